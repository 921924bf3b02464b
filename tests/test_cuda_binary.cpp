// The real binary on a machine without the NVIDIA driver: two lines, and mining goes on elsewhere.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "pool_fixture.h"
#include "test_support.h"

namespace {

const char *const missing_driver =
    "Failed to load libcuda.so.1: libcuda.so.1: cannot open shared object file: No "
    "such file or directory\nCUDA library loading failed, checking for AMD GPUs...\n";

bool system_has_cuda_driver() {
    ProcessResult r = run_process({"/sbin/ldconfig", "-p"});
    return r.out.find("libcuda.so.1 ") != std::string::npos;
}

// The CUDA tests run with the fake driver on the library path; the binary must not find it.
void hide_fake_driver() {
    unsetenv("LD_LIBRARY_PATH");
}

} // namespace

TEST(CudaBinary, MissingDriverPrintsTwoLinesAndTheCpuMines) {
    if (system_has_cuda_driver())
        GTEST_SKIP() << "this machine has a CUDA driver";
    hide_fake_driver();
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e-7"});
    Miner miner(
        dir, {"--stratum", pool.url(), "--user", "w", "--pass", "x", "--cpu-threads", "1", "--api-disabled"});
    EXPECT_TRUE(miner.wait_for_output("Solution found", 60 * slow_factor())) << miner.out() << miner.err();
    miner.send_signal(SIGINT);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1) << miner.out() << miner.err();
    EXPECT_NE(miner.err().find(missing_driver), std::string::npos) << miner.err();
}

TEST(CudaBinary, DisabledCudaLoadsNoDriver) {
    hide_fake_driver();
    ProcessResult with = run_process({ZYL_BINARY, "--list-gpus", "--disable-opencl"});
    ProcessResult without = run_process({ZYL_BINARY, "--list-gpus", "--disable-opencl", "--disable-cuda"});
    if (!system_has_cuda_driver()) {
        EXPECT_NE(with.err.find(missing_driver), std::string::npos) << with.err;
    }
    EXPECT_EQ(without.err.find("libcuda"), std::string::npos) << without.err;
    EXPECT_EQ(without.err.find("CUDA"), std::string::npos) << without.err;
}
