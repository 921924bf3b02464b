// The driver: start-up, device initialisation, the reconnect loop, signals, clean-up and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "config.h"
#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"
#include "test_support.h"
#include "zylhash_fast.h"
#include "zylminer.h"

namespace {

// Returns the last line without its newline, ignoring one newline at the very end. For "a\nb\n"
// end becomes 3, the search from 2 finds the newline at 1, and the result is "b". Text without an
// inner newline comes back whole.
std::string last_line(const std::string &out) {
    size_t end = out.size();
    if (end > 0 && out[end - 1] == '\n')
        end--;
    size_t start = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(start == std::string::npos ? 0 : start + 1,
                      end - (start == std::string::npos ? 0 : start + 1));
}

// The output after the clean-up line holds at most the API's stop line and the display thread's last table.
bool only_tables_after(const std::string &out, const std::string &marker) {
    // Without the marker the answer is false, so a run that never cleaned up cannot pass as having
    // a quiet ending.
    size_t at = out.find(marker);
    if (at == std::string::npos)
        return false;
    std::string rest = out.substr(at + marker.size());
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t nl = rest.find('\n', pos);
        std::string line = rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A table line has to start with "[" and have its first "] " at index 9, which leaves
        // eight characters between the brackets, as in "[12:34:56] ". Any other line counts as
        // output from a thread that should have stopped.
        if (line != "API shutdown" && (line.rfind("[", 0) != 0 || line.find("] ") != 9))
            return false;
        pos = nl == std::string::npos ? rest.size() : nl + 1;
    }
    return true;
}

} // namespace

TEST(Driver, HelpPrintsBannerAndUsageAndSucceeds) {
    ProcessResult r = run_process({ZYL_BINARY, "--help"}, 30);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // output begins with this text.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Welcome to Zylminer v0.3.4\nUsage: ") + ZYL_BINARY + " [--stratum", 0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("Cleanup initiated"), std::string::npos);
}

TEST(Driver, DebugPrintsTheSelfTestLines) {
    ProcessResult r = run_process({ZYL_BINARY, "--debug", "--list-gpus", "--api-disabled"}, 60);
    EXPECT_EQ(r.status, 1) << "--list-gpus ends with status 1";
    const std::string dashes(62, '-');
    const std::string expected = "Welcome to Zylminer v0.3.4\n"
                                 "[self-test] Running zylhash test vectors...\n"
                                 "[self-test] " +
                                 dashes +
                                 "\n"
                                 "[self-test] Vector1 PrevHeader: : "
                                 "0xa49dbc7d44ae83253823592fd388f219f3cb83639d54c9e4c3154db36f2b5157\n"
                                 "[self-test] Vector1 Timestamp: 1725374568455, Nonce: 7598630810654817703\n"
                                 "[self-test] Vector1 Output: : "
                                 "0xef799688a9be14c60f0e62bba2e86bac14427a0b9d48ae16f1a937217b167987\n"
                                 "[self-test] " +
                                 dashes +
                                 "\n"
                                 "[self-test] Vector2 PrevHeader: : "
                                 "0xb7c8f43d8a99aecdd37912c9ad4f2e51c8009f7ce1cdf6e3be2767972cc68a1c\n"
                                 "[self-test] Vector2 Timestamp: 1725374568234, Nonce: 14449448288038978941\n"
                                 "[self-test] Vector2 Output: : "
                                 "0xcbb7ec2bfc3706cf469cd62dd7d405809c5fb1d9903af939168c4709f9167500\n"
                                 "[self-test] CPU hash path: " +
                                 zylhash_fast_level_name(zylhash_fast_level()) + ", nonlinear maths: " +
                                 zylhash_fast_maths_name(zylhash_fast_maths(zylhash_fast_level())) +
                                 "\n"
                                 "Executable directory: ";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
    EXPECT_EQ(r.out.find("Cleanup initiated"), std::string::npos) << "--list-gpus skips the clean-up";

    ProcessResult quiet = run_process({ZYL_BINARY, "--list-gpus", "--api-disabled"}, 60);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.find("[self-test]"), std::string::npos);
}

// The test build of the miner takes PoCL's CPU device as an OpenCL GPU.
TEST(Driver, ListGpusShowsTheOpenClDeviceAfterTheCpu) {
    ProcessResult r =
        run_process({ZYL_BINARY_CL_ANY_DEVICE, "--list-gpus", "--disable-cuda", "--api-disabled"}, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("| Device Name \t\t\t | Device Index | Device BUS id  |\n"), std::string::npos)
        << r.out;
    // The pattern begins with the padding after the name, so the row is recognised whatever the
    // OpenCL device is called.
    EXPECT_NE(r.out.find("\t\t\t\t | 1\t\t| 0\t\t |\n"), std::string::npos)
        << "one row, index 1 after the CPU\n"
        << r.out;
    EXPECT_EQ(r.out.find("Cleanup initiated"), std::string::npos);
}

// The GPU kernels always use the own sin, cos and exp. Where the C library differs from them (here
// made to by its own tunable that switches off its fma code paths), start-up says once that GPU finds
// may fail the host check; where they agree, or no GPU mines, it says nothing.
TEST(Driver, SaysOnceWhereGpuFindsMayFailTheHostCheck) {
    const std::string warning =
        "Warning: this machine's C library differs from the GPU kernels' own sin, cos "
        "and exp; GPU finds may fail the host check and are then not submitted\n";
    const struct {
        const char *name;
        bool library_off_fma;
        const char *extra;
        int warnings;
    } cases[] = {
        {"OpenCL device, library as it runs", false, "--disable-cuda", c_library_matches_own_maths() ? 0 : 1},
        {"OpenCL device, library off its fma paths", true, "--disable-cuda", 1},
        {"no GPU, library off its fma paths", true, "--disable-gpu", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> argv;
        if (c.library_off_fma)
            argv = {"env", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA"};
        // No pool: after start-up every attempt fails at once.
        argv.insert(argv.end(), {ZYL_BINARY_CL_ANY_DEVICE, "--debug", "--cpu-threads", "1", c.extra,
                                 "--api-disabled", "--opencl-build-options", ""});
        Child miner;
        miner.start(argv, dir.file("out"), dir.file("err"));
        const std::string attempt = "Disconnected from stratum server";
        EXPECT_TRUE(wait_until([&] { return read_file(dir.file("out")).find(attempt) != std::string::npos; },
                               60 * slow_factor()))
            << read_file(dir.file("out")) << read_file(dir.file("err"));
        miner.send_signal(SIGINT);
        EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);
        const std::string out = read_file(dir.file("out")), err = read_file(dir.file("err"));
        if (c.library_off_fma && out.find("nonlinear maths: own exact routines") != std::string::npos)
            GTEST_SKIP() << "this C library keeps its fma code paths under the tunable";
        EXPECT_EQ(count_of(err, warning), c.warnings) << err;
    }
}

TEST(Driver, WithoutPoolGivesUpAfterThirtySecondsWithStatusOne) {
    TempDir dir;
    // The clock starts before the process does, so start-up is included. That can only lengthen
    // the measured time, which suits the lower bound checked below.
    auto started = std::chrono::steady_clock::now();
    Miner miner(dir, {"--api-disabled", "--cpu-threads", "1"});
    int status = miner.wait_exit(60 * slow_factor());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status, 1) << "a time-out is a failure";

    const std::string out = miner.out();
    // Whole seconds can shorten the wait by almost one: a timer started at 10.9 reads 10 and
    // reaches 40 after 29.1 seconds.
    EXPECT_GE(seconds, 29.0) << "the timer runs 30 whole seconds of time()";
    const std::string tail = "Disconnected from stratum server. Reconnecting...\n"
                             "Reconnection timeout after 30 seconds. Terminating miner.\n"
                             "Cleanup initiated due to signal 1\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    int attempts = count_of(miner.err(), "No valid stratum configuration available.\n");
    // With pauses of 0.1 second the loop could make close to 300 attempts, so more than 10 leaves
    // ample room for a slow machine.
    EXPECT_GT(attempts, 10);
    EXPECT_EQ(count_of(out, "Disconnected from stratum server. Reconnecting...\n"), attempts);
    // The last attempt runs into the time-out instead of another pause, hence one pause fewer than
    // attempts.
    EXPECT_EQ(count_of(out, "Reconnecting in 0.1 second...\n"), attempts - 1);
    EXPECT_EQ(out.find("Stratum URLs:"), std::string::npos);
}

// The parameter is the signal number, so both tests below run once for each signal in the list.
class DriverSignal : public ::testing::TestWithParam<int> {};

TEST_P(DriverSignal, WhileConnectedCleansUpWithoutReconnecting) {
    const int signum = GetParam();
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e9", "--job-interval", "0.5"});
    Miner miner(dir,
                {"--stratum", pool.url(), "--cpu-threads", "2", "--api-port", std::to_string(unused_port())});
    // The signal is held back until a CPU row has been printed; sent sooner, it could arrive
    // during start-up and test a different path.
    ASSERT_TRUE(wait_until([&] { return !cpu_rows(miner.out()).empty(); }, 30 * slow_factor()))
        << miner.out();
    miner.send_signal(signum);
    ASSERT_EQ(miner.wait_exit(20 * slow_factor()), 1) << miner.out() << miner.err();

    const std::string out = miner.out();
    const std::string cleanup_line = "Cleanup initiated due to signal " + std::to_string(signum) + "\n";
    // Exactly one line, so the clean-up must not run again while the threads are being stopped.
    EXPECT_EQ(count_of(out, cleanup_line), 1) << out;
    EXPECT_EQ(out.find("Disconnected from stratum server"), std::string::npos);
    EXPECT_EQ(out.find("Reconnecting"), std::string::npos);
    // After the clean-up line: the API's stop line and at most the display thread's last table.
    EXPECT_EQ(count_of(out.substr(out.find(cleanup_line)), "API shutdown\n"), 1) << out;
    EXPECT_TRUE(only_tables_after(out, cleanup_line)) << "every thread is stopped before the process ends\n"
                                                      << out;
    // The pool notices the closed connection in its own time, so its event is polled for instead
    // of read once.
    EXPECT_TRUE(wait_until([&] { return PoolEvents(pool).of("disconnect").size() == 1; }, 5))
        << "the connection is closed";
}

TEST_P(DriverSignal, BetweenAttemptsCleansUpAtOnce) {
    const int signum = GetParam();
    TempDir dir;
    Miner miner(dir, {"--stratum", "stratum+tcp://127.0.0.1:" + std::to_string(unused_port()),
                      "--cpu-threads", "1", "--api-disabled"});
    // Three pauses show that the loop is repeating before the signal is sent, so it arrives
    // between or during attempts and not in start-up.
    ASSERT_TRUE(
        wait_until([&] { return miner.count("Reconnecting in 0.1 second...\n") >= 3; }, 30 * slow_factor()))
        << miner.out();
    miner.send_signal(signum);
    ASSERT_EQ(miner.wait_exit(20 * slow_factor()), 1);
    const std::string out = miner.out();
    // Nothing may follow the clean-up line here: the API is disabled, so even its stop line is
    // absent.
    EXPECT_EQ(last_line(out), "Cleanup initiated due to signal " + std::to_string(signum)) << out;
    EXPECT_EQ(out.find("Reconnection timeout"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DriverSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Names the test instances after their signals, so a failure shows
                             // SIGINT or SIGTERM instead of an index.
                             return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

// ---------------------------------------------------------------------------
// Device initialisation and reporting registration, in process
// ---------------------------------------------------------------------------

namespace {

// Builds the records the initialisation functions expect and frees them again, so each case starts
// fresh. The context only points to config, which is a member and outlives the destructor's body.
// The mining state and the display are reached through the context, so they have to be freed
// before it.
struct DriverRecords {
    ZylminerConfig config{};
    StratumContext *context = init_stratum_context();
    DriverRecords() {
        context->config = &config;
        context->ms = init_mining_state();
        context->hd = init_hashrate_display(1);
        config.username = "wallet";
        config.algorithm = "zylhash";
    }
    ~DriverRecords() {
        free_mining_state(context->ms);
        free_hashrate_display(context->hd);
        free_stratum_context(context);
    }
};

} // namespace

TEST(DeviceInit, CpuThreadCountFromOptionOrProcessors) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, and the count then falls back to 4.
    EXPECT_EQ(get_cpu_threads(), online > 0 ? online : 4);
    // Zero and negative options select the detected count. 1000 is taken as given, so the number
    // of processors is no upper limit.
    const struct {
        int option;
        int expected;
    } cases[] = {{0, get_cpu_threads()}, {-3, get_cpu_threads()}, {7, 7}, {1000, 1000}};
    for (const auto &c : cases) {
        DriverRecords r;
        r.config.cpu_threads = c.option;
        ASSERT_EQ(initialize_mining(r.context, "wallet", "zylhash", "."), 0);
        EXPECT_EQ(r.context->ms->num_cpu_threads, c.expected) << "--cpu-threads " << c.option;
        EXPECT_EQ(r.context->ms->num_opencl_threads, 0);
        EXPECT_EQ(r.context->ms->num_cuda_threads, 0);
    }
}

TEST(DeviceInit, WorkerIsTheUserNameAndThreadCountsIgnoreDisableSwitches) {
    for (bool disable_cpu : {false, true})
        for (bool disable_gpu : {false, true}) {
            DriverRecords r;
            r.config.cpu_threads = 3;
            r.config.disable_cpu = disable_cpu;
            r.config.disable_gpu = disable_gpu;
            const char *user = "user-text";
            EXPECT_EQ(initialize_mining(r.context, user, "other-algorithm", "."), 0);
            // Comparing two char pointers compares addresses, not text. The context therefore
            // borrows the caller's string, which has to stay alive for as long as the worker name
            // is used.
            EXPECT_EQ(r.context->worker, user) << "the worker name is the user name itself, not a copy";
            EXPECT_EQ(r.context->ms->num_cpu_threads, 3);
            // Neither device count is filled in by this call, even in the cases where the GPU is
            // enabled.
            EXPECT_EQ(r.context->opencl_device_count + r.context->cuda_device_count, 0u);
        }
}

TEST(DeviceInit, ReportingRegistersTheCpuFirstUnlessDisabled) {
    {
        DriverRecords r;
        initialize_reporting_devices(r.context);
        // The count is asserted before the first entry is read, since an empty list has no
        // devices[0].
        ASSERT_EQ(r.context->hd->device_count, 1u);
        EXPECT_STREQ(r.context->hd->devices[0]->device_name, "CPU");
        EXPECT_EQ(r.context->hd->devices[0]->device_id, 0u);
    }
    {
        DriverRecords r;
        // With the CPU left out and no GPU found in these records, the display stays empty.
        r.config.disable_cpu = true;
        initialize_reporting_devices(r.context);
        EXPECT_EQ(r.context->hd->device_count, 0u);
    }
}
