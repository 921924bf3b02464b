#include "zylminer.h"

#include <libgen.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "api.h"
#include "config.h"
#include "cuda-host.h"
#include "miner-zylhash.h"
#include "opencl-host.h"
#include "platform_compat.h"
#include "reporting.h"
#include "stratum.h"
#include "zylhash_fast.h"
#include "zylhash.h"

StratumContext *ctx = nullptr;
char *exe_path = nullptr;
std::atomic<int> pending_signal{0};
pthread_t main_thread;
MHD_Daemon *api_daemon = nullptr;

// main's configuration; file-wide so that the clean-up can release it.
static ZylminerConfig *main_config = nullptr;

// Only main reads these; the library build (ZYL_NO_MAIN) leaves main out.
[[maybe_unused]] static const int RECONNECT_TIMEOUT = 30;
[[maybe_unused]] static const char *const version_text = "0.3.4";

// ---------------------------------------------------------------------------
// Debug self-test
// ---------------------------------------------------------------------------

struct SelfTestVector {
    uint64_t words[4];
    int64_t timestamp;
    uint64_t nonce;
};

static const SelfTestVector self_test_vectors[2] = {
    {{0x2583ae447dbc9da4ULL, 0x19f288d32f592338ULL, 0xe4c9549d6383cbf3ULL, 0x57512b6fb34d15c3ULL},
     1725374568455LL,
     7598630810654817703ULL},
    {{0xcdae998a3df4c8b7ULL, 0x512e4fadc91279d3ULL, 0xe3f6cde17c9f00c8ULL, 0x1c8ac62c976727beULL},
     1725374568234LL,
     14449448288038978941ULL},
};

static const char *const self_test_separator =
    "[self-test] --------------------------------------------------------------";

void self_test_hash_endianness() {}

void self_test_from_main_vectors() {
    // The matrix alone is 32 KiB: keep it off the stack.
    auto state = std::make_unique<State>();
    printf("%s\n", self_test_separator);
    for (int v = 0; v < 2; v++) {
        const SelfTestVector &vector = self_test_vectors[v];
        memset(state.get(), 0, sizeof(State));
        uint8_t result[32] = {0};
        uint8_t header[32];
        smallJobHeader(vector.words[0], vector.words[1], vector.words[2], vector.words[3], header);
        memcpy(state->PrevHeader, header, sizeof header);
        state->Timestamp = vector.timestamp;
        state->Nonce = vector.nonce;
        generateZylhashMatrix(header, state->mat);
        CalculateProofOfWorkValue(state.get(), result);

        if (v > 0)
            printf("%s\n", self_test_separator);
        printf("[self-test] Vector%d PrevHeader: ", v + 1);
        print_hex("", header, sizeof header);
        printf("[self-test] Vector%d Timestamp: %lu, Nonce: %lu\n", v + 1,
               static_cast<unsigned long>(state->Timestamp), static_cast<unsigned long>(state->Nonce));
        printf("[self-test] Vector%d Output: ", v + 1);
        print_hex("", result, sizeof result);
    }
}

// ---------------------------------------------------------------------------
// Device initialisation and reporting registration
// ---------------------------------------------------------------------------

int get_cpu_threads() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 4;
}

// The OpenCL block of start-up: discovery, then (not for --list-gpus, and only for "zylhash") the
// kernel build on every device; the first failure ends the start-up.
static int opencl_startup(StratumContext *ctx, const char *algorithm) {
    ctx->opencl_resources = initalize_all_opencl_gpus(ctx, &ctx->opencl_device_count);
    if (ctx->config->list_gpus)
        return 0;
    printf("OpenCL devices found: %d\n", static_cast<int>(ctx->opencl_device_count));
    if (strcmp(algorithm, "zylhash") != 0)
        return 0;
    for (unsigned int i = 0; i < ctx->opencl_device_count; i++) {
        cl_int err = compile_zylhash_kernel(ctx, &ctx->opencl_resources[i]);
        if (err != CL_SUCCESS) {
            printf("Failed to initialize OpenCL kernels, Error code %d.\n", err);
            return -1;
        }
        printf("Loaded OpenCL Zylhash kernel for device %u\n", ctx->cpu_device_count + i);
    }
    return 0;
}

// The CUDA block of start-up (src/cuda-host): discovery, then (not for --list-gpus, and only for
// "zylhash") each device's code file found, checked and loaded; the first failure ends the start-up.
static int cuda_startup(StratumContext *ctx, const char *algorithm, const char *exe_dir) {
    return initialize_cuda_mining(ctx, algorithm, exe_dir);
}

// Names of the OpenCL reporting devices; the devices only point at them, so they live as long as
// the process.
static std::vector<std::unique_ptr<char[]>> opencl_device_names;

// False when a device could not be registered; the devices after it are then left out.
static bool register_opencl_devices(StratumContext *ctx) {
    for (unsigned int i = 0; i < ctx->opencl_device_count; i++) {
        char name[64];
        snprintf(name, sizeof name, "GPU[BUS_ID: %d]", static_cast<int>(ctx->opencl_resources[i].pci_bus_id));
        std::unique_ptr<char[]> copy(new (std::nothrow) char[strlen(name) + 1]);
        ReportingDevice *device = nullptr;
        if (copy) {
            memcpy(copy.get(), name, strlen(name) + 1);
            device = init_reporting_device(ctx->cpu_device_count + i, copy.get());
        }
        if (!device || add_reporting_device(ctx->hd, device) != 0) {
            // The later devices would take this one's position and be counted under its name; they stay
            // unregistered instead, and their threads refuse to start.
            fprintf(stderr, "Failed to register reporting device %s\n", name);
            delete device;
            return false;
        }
        opencl_device_names.push_back(std::move(copy));
    }
    return true;
}

static void register_cuda_devices(StratumContext *ctx) { register_cuda_reporting_devices(ctx); }

// Every miner thread is joined: the records' queues, kernels and buffers have no user left.
static void release_opencl_devices(StratumContext *ctx) {
    cleanup_all_opencl_gpus(ctx->opencl_resources, ctx->opencl_device_count);
    ctx->opencl_resources = nullptr;
    ctx->opencl_device_count = 0;
}

static void release_cuda_devices(StratumContext *ctx) {
    cleanup_all_cuda_gpus(ctx->cuda_resources, ctx->cuda_device_count);
    ctx->cuda_resources = nullptr;
    ctx->cuda_device_count = 0;
}

bool c_library_matches_own_maths() {
    return zylhash_fast_maths(zylhash_fast_level()) == ZYL_MATHS_OWN;
}

int initialize_mining(StratumContext *ctx, const char *username, const char *algorithm, const char *exe_dir) {
    const ZylminerConfig *config = ctx->config;
    MiningState *ms = ctx->ms;
    ctx->worker = username;

    ms->num_cpu_threads = get_cpu_threads();
    if (config->cpu_threads > 0)
        ms->num_cpu_threads = config->cpu_threads;
    ms->num_opencl_threads = 0;
    ms->num_cuda_threads = 0;

    if (config->disable_gpu)
        return 0;
    if (!config->disable_opencl && opencl_startup(ctx, algorithm) != 0)
        return -1;
    if (!config->disable_cuda && cuda_startup(ctx, algorithm, exe_dir) != 0)
        return -1;
    return 0;
}

void initialize_reporting_devices(StratumContext *ctx) {
    const ZylminerConfig *config = ctx->config;
    // A device that fails to register stops the registrations after it: they would take its position
    // in the list and be counted under its name.
    if (!config->disable_cpu) {
        ReportingDevice *cpu = init_reporting_device(0, "CPU");
        if (add_reporting_device(ctx->hd, cpu) != 0) {
            // Without its entry every CPU thread ends at once, so say why.
            fprintf(stderr, "Failed to register reporting device %s\n", "CPU");
            delete cpu;
            return;
        }
    }
    if (config->disable_gpu)
        return;
    if (!config->disable_opencl && !register_opencl_devices(ctx))
        return;
    if (config->disable_cuda)
        return;
    register_cuda_devices(ctx);
}

// ---------------------------------------------------------------------------
// Signals, thread shutdown and clean-up
// ---------------------------------------------------------------------------

void record_signal(int signum) {
    int expected = 0;
    pending_signal.compare_exchange_strong(expected, signum);
    // Only the main thread acts on it; wake it from whatever it blocks in.
    if (!pthread_equal(pthread_self(), main_thread))
        pthread_kill(main_thread, signum);
}

// Handles exist only for threads that were created (the arrays start zeroed), so only those are joined.
static void join_thread_array(pthread_t *&threads, int count) {
    if (!threads)
        return;
    for (int i = 0; i < count; i++)
        if (threads[i] != 0)
            pthread_join(threads[i], nullptr);
    free(threads);
    threads = nullptr;
}

void stop_connection(StratumContext *ctx) {
    if (ctx->hd && ctx->hd->display_thread_created) {
        pthread_join(ctx->hd->display_thread, nullptr);
        ctx->hd->display_thread_created = 0;
    }
    if (ctx->recv_thread_created) {
        pthread_join(ctx->recv_thread, nullptr);
        ctx->recv_thread_created = 0;
    }
    if (MiningState *ms = ctx->ms) {
        join_thread_array(ms->mining_cpu_threads, ms->num_cpu_threads);
        join_thread_array(ms->mining_opencl_threads, ms->num_opencl_threads);
        join_thread_array(ms->mining_cuda_threads, ms->num_cuda_threads);
    }
    if (ctx->sockfd >= 0) {
        socket_close_portable(ctx->sockfd);
        ctx->sockfd = -1;
    }
}

static void free_config(ZylminerConfig *config) {
    if (!config)
        return;
    for (int i = 0; i < config->stratum_urls_num && i < MAX_STRATUM_URLS; i++)
        free(config->stratum_urls[i].pool_ip);
    free(config->build_options);
    delete config;
}

void cleanup(int reason) {
    printf("Cleanup initiated due to signal %d\n", reason);
    if (ctx) {
        ctx->running = 0;
        if (api_daemon) {
            stop_api(api_daemon);
            api_daemon = nullptr;
        }
        stop_connection(ctx);
        if (ctx->ms) {
            free_mining_state(ctx->ms);
            ctx->ms = nullptr;
        }
        if (ctx->opencl_resources)
            release_opencl_devices(ctx);
        release_cuda_devices(ctx);
        if (ctx->hd) {
            // Every thread that counted into the devices is joined, so they go with the display.
            free_hashrate_display(ctx->hd);
            ctx->hd = nullptr;
        }
        free_stratum_context(ctx);
        ctx = nullptr;
    }
    free(exe_path);
    exe_path = nullptr;
    free_config(main_config);
    main_config = nullptr;
    fflush(stdout);
    // Every way in here is a signal or a failure (start-up, reconnect time-out): never report success.
    exit(1);
}

// ---------------------------------------------------------------------------
// main
// ---------------------------------------------------------------------------

#ifndef ZYL_NO_MAIN
static void install_signal_handlers() {
    main_thread = pthread_self();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a signal must cut a blocking connect or sleep short
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The kernels always use the own sin, cos and exp, while the host hashes every GPU find again with the
// C library: where the two differ, say so once here rather than only share by share.
static void warn_gpu_host_check(const StratumContext *ctx, const char *algorithm) {
    if (ctx->opencl_device_count + ctx->cuda_device_count == 0 || strcmp(algorithm, "zylhash") != 0)
        return;
    if (!c_library_matches_own_maths())
        fprintf(stderr,
                "Warning: this machine's C library differs from the GPU kernels' own sin, cos and exp; "
                "GPU finds may fail the host check and are then not submitted\n");
}

static void check_signal() {
    int signum = pending_signal.load();
    if (signum != 0)
        cleanup(signum);
}

int main(int argc, char **argv) {
    // Progress lines must reach a log file or pipe as they happen, not when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    install_signal_handlers();

    main_config = new (std::nothrow) ZylminerConfig();
    if (!main_config) {
        fprintf(stderr, "Failed to allocate memory for the configuration\n");
        return 1;
    }
    ZylminerConfig *config = main_config;
    config->username = "user";
    config->password = "x";
    config->algorithm = "zylhash";
    check_signal();

    ctx = init_stratum_context();
    ctx->config = config;
    ctx->version = version_text;
    // A signal ends a connect or opening write of the main thread at once; main then runs the clean-up.
    ctx->stop_signal = &pending_signal;
    check_signal();

    printf("Welcome to Zylminer v%s\n", ctx->version);
    parse_args(argc, argv, config);
    check_signal();

    self_test_hash_endianness();
    if (config->debug) {
        printf("[self-test] Running zylhash test vectors...\n");
        self_test_from_main_vectors();
        // Which CPU hash path the miner threads take, and whose sin, cos and exp it uses.
        const int level = zylhash_fast_level();
        printf("[self-test] CPU hash path: %s, nonlinear maths: %s\n", zylhash_fast_level_name(level),
               zylhash_fast_maths_name(zylhash_fast_maths(level)));
    }
    check_signal();

    ctx->ms = init_mining_state();
    ctx->cpu_device_count = config->disable_cpu ? 0 : 1;
    check_signal();

    ctx->hd =
        init_hashrate_display(ctx->cpu_device_count + ctx->opencl_device_count + ctx->cuda_device_count);
    if (!ctx->hd) {
        printf("Failed to initialize hashrate display\n");
        cleanup(1);
    }
    check_signal();

    exe_path = strdup(argc > 0 && argv[0] ? argv[0] : "");
    if (!exe_path) {
        fprintf(stderr, "Failed to allocate memory for executable path\n");
        cleanup(1);
    }
    const char *exe_dir = dirname(exe_path);
    printf("Executable directory: %s\n", exe_dir);
    check_signal();

    if (initialize_mining(ctx, config->username, config->algorithm, exe_dir) != 0) {
        printf("Failed to initialize mining resources.\n");
        cleanup(1);
    }
    check_signal();

    if (config->list_gpus) {
        list_gpus(ctx);
        return 1;
    }
    warn_gpu_host_check(ctx, config->algorithm);

    initialize_reporting_devices(ctx);
    check_signal();

    if (config->api_enabled)
        api_daemon = start_api(ctx, config);
    check_signal();

    time_t reconnect_start_time = 0;
    for (;;) {
        ctx->running = 1;
        int attempt = start_stratum_connection(ctx, config);
        check_signal();
        if (attempt == 0) {
            reconnect_start_time = 0;
            while (ctx->running) {
                sleep_ms(100);
                check_signal();
            }
        }

        printf("Disconnected from stratum server. Reconnecting...\n");
        ctx->running = 0;
        stop_connection(ctx);

        check_signal();
        if (reconnect_start_time == 0) {
            reconnect_start_time = time(nullptr);
        } else if (static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(reconnect_start_time) >=
                   RECONNECT_TIMEOUT) {
            printf("Reconnection timeout after %d seconds. Terminating miner.\n", RECONNECT_TIMEOUT);
            cleanup(1);
        }

        printf("Reconnecting in 0.1 second...\n");
        sleep_ms(100);
        check_signal();
    }
}
#endif
