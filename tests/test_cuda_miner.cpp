// The CUDA miner thread on the fake driver and runtime: its start-up checks, its nonce partition,
// its decisions on a missing target, a failed batch and a reported share, and end to end against
// the test pool.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "cuda-host.h"
#include "fake_cuda_access.h"
#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "test_support.h"
#include "zylhash.h"
#include "zylminer.h"

namespace {

// Shared by all tests in the process and filled once, by the first SetUp. The fake's state
// therefore outlives a test, which is why SetUp and TearDown both reset it.
FakeCudaEntryPoints fake_api;

struct Output {
    std::string out, err;
};

class CudaMiner : public ::testing::Test {
  protected:
    FakeCudaControl *fake = nullptr;
    TempDir exe_dir;
    ZylminerConfig config{};
    StratumContext *ctx = nullptr;
    std::vector<pthread_t> threads;
    char host[16] = "127.0.0.1";

    void SetUp() override {
        // A static local, so the library is loaded once per process and later tests reuse the
        // result.
        static bool loaded = load_fake_cuda(&fake_api);
        ASSERT_TRUE(loaded) << "the fake libcuda.so.1 must be on the library path (" ZYL_FAKE_LIB_DIR ")";
        fake = fake_api.control();
        fake_api.reset();
        fake_api.runtime(&cuda_runtime);
        // Without this, a write to a socket the peer has closed would kill the whole test process
        // instead of failing with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        // BLAKE3's C library detects the CPU's features lazily on its first hash; do that on one thread
        static bool hashed_once = [] {
            auto state = std::make_unique<State>();
            uint8_t out[32];
            CalculateProofOfWorkValue(state.get(), out);
            return true;
        }();
        (void)hashed_once;

        config.username = "cuda/worker";
        config.password = "x";
        config.algorithm = "zylhash";
        // With no OpenCL devices counted, CUDA device i is also reporting device i, and the tests
        // index ctx->hd->devices on that basis.
        config.disable_cpu = true;
        config.disable_opencl = true;
        config.gpu_work_multiplier = 1;
        ctx = init_stratum_context();
        ctx->version = "0.3.4";
        ctx->config = &config;
        ctx->worker = config.username;
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(2);

        char image[64];
        fake_api.image("Zylhash_hash", image, sizeof image);
        std::string dir = exe_dir.path() + "/cubins";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        // The sm_86 in the name matches the major 8 and minor 6 that add_devices gives its
        // devices. The file has to exist before add_devices runs, since the start-up gets exe_dir
        // as its program directory.
        std::ofstream(dir + "/zylhash_sm_86.cubin", std::ios::binary) << image;
    }

    // The order matters: threads are joined before the CUDA resources they use are released, and
    // those are released while ctx still holds them. The live counts are read after that clean-up
    // and before the reset, so they show what the clean-up left behind.
    void TearDown() override {
        stop_threads();
        cleanup_all_cuda_gpus(ctx->cuda_resources, ctx->cuda_device_count);
        free_mining_state(ctx->ms);
        free_hashrate_display(ctx->hd);
        free_stratum_context(ctx);
        EXPECT_EQ(fake->live_buffers, 0);
        EXPECT_EQ(fake->live_modules, 0);
        fake_api.reset();
    }

    // CUDA devices of the given multiprocessor counts (a batch is 768 nonces per multiprocessor),
    // found, loaded (for "zylhash") and registered as the start-up does it.
    void add_devices(const std::vector<int> &multiprocessors, const char *algorithm = "zylhash") {
        for (size_t i = 0; i < multiprocessors.size(); i++) {
            FakeCudaDevice &d = fake->devices[fake->device_count++];
            snprintf(d.name, sizeof d.name, "Fake GPU %zu", i);
            d.major = 8;
            d.minor = 6;
            d.pci_bus_id = static_cast<int>(10 + i);
            d.multi_processor_count = multiprocessors[i];
            d.max_threads_per_block = 1024;
            d.max_threads_per_multiprocessor = 1536;
            d.max_grid_size = 2147483647;
        }
        testing::internal::CaptureStdout();
        int rc = initialize_cuda_mining(ctx, algorithm, exe_dir.path().c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(ctx->cuda_device_count, multiprocessors.size());
        register_cuda_reporting_devices(ctx);
    }

    void start_thread(int index) {
        pthread_t t;
        // The MiningThread is allocated on the heap because the new thread may read it after this
        // function has returned.
        ASSERT_EQ(pthread_create(&t, nullptr, mining_cuda_thread, new MiningThread{index, ctx}), 0);
        threads.push_back(t);
    }

    // Clearing ctx->running asks the threads to end, and the joins wait until they have. Emptying
    // the list makes a second call harmless: TearDown calls this again after run_until, and
    // joining a thread twice is undefined.
    void stop_threads() {
        ctx->running = 0;
        for (pthread_t t : threads)
            pthread_join(t, nullptr);
        threads.clear();
    }

    // Runs the threads of all devices until done() holds (or the time-out) and returns what they printed.
    Output run_until(const std::function<bool()> &done, double seconds) {
        // Capturing starts before the first thread and ends after the last join, so no line of the
        // threads is missed or leaks into the test log.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (unsigned int i = 0; i < ctx->cuda_device_count; i++)
            start_thread(static_cast<int>(i));
        // The result is ignored: a time-out looks the same as success here, so callers check for
        // themselves what was reached.
        wait_until(done, seconds * slow_factor());
        stop_threads();
        Output o;
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }
    // The condition never holds, so the threads run for the full time. This suits tests that
    // expect something not to happen.
    Output run_for(double seconds) {
        return run_until([] { return false; }, seconds);
    }
    // For use while the mining threads run. Once they are joined, the tests read the fake's fields
    // directly.
    int launches() { return fake_api.launches(); }

    // One connection to the test pool with the miner threads of every enabled kind, until done() holds
    // (or the time-out); the threads are joined. The connection's result, 0 when it was made.
    int mine_against(const TestPool &pool, const std::function<bool()> &done, double seconds, Output *o) {
        config.stratum_urls[0].pool_ip = host;
        config.stratum_urls[0].pool_port = pool.port();
        config.stratum_urls[0].ssl_enabled = false;
        config.stratum_urls_num = 1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ctx->running = 1;
        int rc = start_stratum_connection(ctx, &config);
        if (rc == 0)
            wait_until(done, seconds * slow_factor());
        ctx->running = 0;
        stop_connection(ctx);
        o->out = testing::internal::GetCapturedStdout();
        o->err = testing::internal::GetCapturedStderr();
        return rc;
    }

    // Byte i of the header is seed * 31 + i * 7, cut to eight bits: with seed 6, byte 0 is 186 and
    // byte 10 is 256, stored as 0. ShareIsSubmittedWithTheHostsHash rebuilds this header and
    // timestamp, so a change here must be made there too.
    void publish(const char *job_id, uint8_t seed) {
        uint8_t header[32];
        for (int i = 0; i < 32; i++)
            header[i] = static_cast<uint8_t>(seed * 31 + i * 7);
        publish_job(ctx->ms, job_id, header, 1725374568455, false);
    }

    // Stores a malloc'd copy, so the caller's array may be local. Null leaves the state without a
    // target. The swap happens under target_mutex because mining threads may be reading the old
    // pointer.
    void set_target(const uint8_t *target) {
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        free(ctx->ms->global_target);
        ctx->ms->global_target = nullptr;
        if (target) {
            ctx->ms->global_target = static_cast<uint8_t *>(malloc(32));
            memcpy(ctx->ms->global_target, target, 32);
        }
    }

    uint64_t counted(unsigned int reporting_index) {
        std::lock_guard<std::mutex> lock(ctx->hd->hashrate_mutex);
        return ctx->hd->devices[reporting_index]->nonces_processed;
    }
};

// The search resumes one character after each match, so overlapping matches count separately.
int count_of_text(const std::string &haystack, const std::string &needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(CudaMiner, ThreadChecksItsParametersAndReportingDevice) {
    add_devices({1});
    testing::internal::CaptureStderr();
    // Runs on the test's own thread, so returning at all shows that the index was refused. With
    // one device only index 0 is valid.
    mining_cuda_thread(new MiningThread{1, ctx});
    std::string err = testing::internal::GetCapturedStderr();
    // The pointers in the message differ from run to run, so only the text around them is
    // compared.
    const std::string head = "Invalid CUDA thread parameters: mt=0x",
                      tail = ", threadIndex=1, device_count=1\n";
    EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
    EXPECT_NE(err.find(", ctx=0x"), std::string::npos) << err;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);

    // the reporting list lacks the device: registered after one OpenCL device that never was
    ctx->opencl_device_count = 1;
    testing::internal::CaptureStderr();
    mining_cuda_thread(new MiningThread{0, ctx});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CUDA reporting index 1 exceeds device count 1 or is negative\n");
}

TEST_F(CudaMiner, NoTargetMeansNoLaunchAndNothingCounted) {
    add_devices({1});
    {
        std::lock_guard<std::mutex> lock(ctx->hd->hashrate_mutex);
        // A non-zero start value makes the later check for 0 prove that the thread clears the
        // count, not merely that it added nothing.
        ctx->hd->devices[0]->nonces_processed = 12345; // left from an earlier connection
    }
    publish("j1", 1);
    Output o = run_for(0.5);
    EXPECT_EQ(fake->launches, 0);
    EXPECT_EQ(counted(0), 0u);
    EXPECT_EQ(o.err, "");
}

TEST_F(CudaMiner, FailedBatchesAreReportedAndNotCounted) {
    add_devices({1});
    uint8_t target[32] = {};
    set_target(target);
    publish("j1", 2);
    fake->launch_result = 701;
    Output o = run_for(0.3);
    // A grid of 3 blocks of 256 is the 768 nonces of one multiprocessor. This line carries the
    // injected code 701, while the thread's own line below carries 719.
    EXPECT_GE(count_of_text(o.err, "Kernel launch failed for Fake GPU 0: 701 (grid=3, block=256)\n"), 1);
    EXPECT_GE(count_of_text(o.err, "Device 0: Kernel execution failed: 719\n"), 1);
    EXPECT_EQ(counted(0), 0u);
}

// Another algorithm loads no device code: the thread says so once and ends, where it used to fail
// every batch at once in a busy loop.
TEST_F(CudaMiner, DeviceWithoutDeviceCodeSaysSoOnceAndStaysIdle) {
    config.algorithm = "other";
    add_devices({1}, "other");
    ASSERT_EQ(ctx->cuda_resources[0].kernel, nullptr);
    uint8_t target[32] = {};
    set_target(target);
    publish("j1", 2);
    Output o = run_for(0.3);
    EXPECT_EQ(o.err, "Device 0: no kernel built for algorithm other; the device stays idle\n");
    EXPECT_EQ(fake->launches, 0);
}

TEST_F(CudaMiner, EachDeviceWalksItsOwnRangeInItsBatches) {
    // batches of 768, 1536 and 768 nonces, each device from the start of its own third of the region
    add_devices({1, 2, 1});
    uint8_t target[32] = {}; // nothing is a share, so every device keeps going
    set_target(target);
    publish("j1", 3);
    run_until([&] { return launches() >= 12; }, 10);
    ASSERT_GE(fake->launch_log_count, 6);
    const uint64_t sizes[3] = {768, 1536, 768};
    std::vector<int> seen(3, 0);
    for (int i = 0; i < fake->launch_log_count; i++) {
        const auto &l = fake->launch_log[i];
        ASSERT_LT(l.device, 3);
        EXPECT_EQ(l.nonces, sizes[l.device]);
        const NonceRange range =
            device_nonce_range(NonceKind::Cuda, static_cast<unsigned int>(l.device), {0, 0, 3}, nullptr);
        EXPECT_EQ(l.first_nonce, range.first + sizes[l.device] * static_cast<uint64_t>(seen[l.device]))
            << "device " << l.device << " batch " << seen[l.device];
        seen[l.device]++;
    }
    for (int d = 0; d < 3; d++)
        EXPECT_GE(seen[d], 1) << d;
    // every batch that ran is counted for its device
    if (fake->launch_log_count < static_cast<int>(sizeof fake->launch_log / sizeof fake->launch_log[0])) {
        for (unsigned int d = 0; d < 3; d++)
            EXPECT_EQ(counted(d), sizes[d] * static_cast<uint64_t>(seen[d]));
    }
}

TEST_F(CudaMiner, ExtranonceTakesTheHighWord) {
    add_devices({1, 1});
    {
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        ctx->ms->extranonce = strdup("7");
    }
    uint8_t target[32] = {};
    set_target(target);
    publish("j1", 4);
    run_until([&] { return launches() >= 4; }, 10);
    bool first_of[2] = {false, false};
    for (int i = 0; i < fake->launch_log_count; i++) {
        const auto &l = fake->launch_log[i];
        if (!first_of[l.device]) {
            const NonceRange range =
                device_nonce_range(NonceKind::Cuda, static_cast<unsigned int>(l.device), {0, 0, 2}, "7");
            EXPECT_EQ(l.first_nonce, range.first) << l.device;
            EXPECT_EQ(l.first_nonce >> 32, 7u);
            first_of[l.device] = true;
        }
    }
    EXPECT_TRUE(first_of[0] && first_of[1]);
}

TEST_F(CudaMiner, HostRecheckDecidesWhatIsSubmitted) {
    add_devices({1});
    // a device that claims nonce 42 with a zero hash: the host's own hash of 42 does not meet the target
    uint8_t strict[32] = {};
    // One non-zero byte is enough for the forged zero hash to meet the target, so the claim
    // reaches the host's recheck.
    strict[2] = 0x01;
    set_target(strict);
    publish("j1", 5);
    fake->forge_nonce = 42;
    Output o = run_until([&] { return launches() >= 3; }, 10);
    EXPECT_EQ(count_of_text(o.out, "Solution found"), 0) << o.out;
    EXPECT_GE(count_of_text(o.err, "Device 0: nonce 42 reported with a hash the host does not confirm\n"), 1);
    EXPECT_GE(fake->launches, 2) << "a refuted share leaves the thread on the job";
}

TEST_F(CudaMiner, ShareIsSubmittedWithTheHostsHash) {
    add_devices({1});
    uint8_t any[32];
    memset(any, 0xFF, sizeof any);
    set_target(any);
    publish("j1", 6);
    fake->corrupt_hash = 1; // the device's copy of the hash is wrong, the nonce right
    Output o = run_until([&] { return launches() >= 1; }, 10);
    // every nonce is a share: the first batch's first nonce, the start of the device's range, is reported
    const uint64_t first = device_nonce_range(NonceKind::Cuda, 0, {0, 0, 1}, nullptr).first;
    const std::string line = "Solution found, Nonce: " + std::to_string(first) + ", PoW hash: ";
    size_t at = o.out.find(line);
    ASSERT_NE(at, std::string::npos) << o.out;
    std::string reported = o.out.substr(at + line.size(), 65);
    auto state = std::make_unique<State>();
    auto job = std::make_unique<QueuedJob>();
    char *id = nullptr;
    ASSERT_EQ(get_current_job(ctx->ms, job.get(), &id), 0) << "the share completed the job";
    free(id);
    uint8_t header[32];
    for (int i = 0; i < 32; i++)
        header[i] = static_cast<uint8_t>(6 * 31 + i * 7);
    memcpy(state->PrevHeader, header, 32);
    generateZylhashMatrix(header, state->mat);
    state->Timestamp = 1725374568455;
    state->Nonce = first;
    uint8_t expected[32];
    CalculateProofOfWorkValue(state.get(), expected);
    EXPECT_EQ(reported, hex_of(expected, 32) + "\n");
    EXPECT_NE(o.err.find("Device 0: nonce " + std::to_string(first) +
                         " reported with a hash the host does not confirm\n"),
              std::string::npos);
    EXPECT_EQ(count_of_text(o.out, "Solution found"), 1) << "one share completes the job for every device";
}

TEST_F(CudaMiner, MinesAgainstTheTestPool) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e-7", "--job-interval", "1"});
    add_devices({1, 1});

    auto accepted = [&](unsigned int i) {
        std::lock_guard<std::mutex> lock(ctx->hd->devices[i]->device_mutex);
        return ctx->hd->devices[i]->accepted;
    };
    Output o;
    int rc = mine_against(pool, [&] { return accepted(0) >= 2 && accepted(1) >= 2; }, 60, &o);
    ASSERT_EQ(rc, 0) << o.out << o.err;
    ASSERT_TRUE(accepted(0) >= 2 && accepted(1) >= 2) << o.out << o.err;

    // every share the miner sent was valid in the pool's own check, and credited to its device
    PoolEvents events(pool);
    long pool_accepted = 0;
    for (json_object *e : events.of("share")) {
        EXPECT_EQ(json_string(e, "verdict"), "accepted");
        pool_accepted += json_string(e, "verdict") == "accepted";
    }
    EXPECT_GE(pool_accepted, 4);
    EXPECT_LE(static_cast<long>(accepted(0) + accepted(1)), pool_accepted);
    EXPECT_EQ(o.err.find("Kernel execution failed"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("GPU[BUS_ID: 10]"), std::string::npos) << "the table names the devices by bus";
}

// CPU threads and a CUDA device mine the jobs of one connection side by side, at a difficulty where
// both find shares: each kind mines a region of its own, so the pool never sees a share twice.
TEST_F(CudaMiner, CpuAndCudaNeverSubmitTheSameShare) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e-7", "--job-interval", "0.2"});
    config.disable_cpu = false;
    ctx->cpu_device_count = 1;
    ctx->ms->num_cpu_threads = 2;
    ASSERT_EQ(add_reporting_device(ctx->hd, init_reporting_device(0, "CPU")), 0);
    add_devices({1});

    const uint64_t cuda_from = device_nonce_range(NonceKind::Cuda, 0, {1, 0, 1}, nullptr).first;
    auto both_found = [&] {
        ShareTally t = tally_shares(pool, cuda_from);
        return t.accepted_below >= 3 && t.accepted_above >= 3;
    };
    Output o;
    ASSERT_EQ(mine_against(pool, both_found, 20, &o), 0) << o.out << o.err;
    EXPECT_TRUE(both_found()) << o.out << o.err;

    ShareTally t = tally_shares(pool, cuda_from);
    EXPECT_EQ(t.duplicates, 0) << "CPU " << t.accepted_below << ", CUDA " << t.accepted_above;
    EXPECT_EQ(t.other_errors, 0);
}
