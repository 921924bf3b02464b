// Scaling of the CPU miner threads, in process.
// BM_CpuThreads: the real mining_cpu_thread, N of them on one job of the ring (no target, so no share
// ever idles a thread), against N threads that run the same fast path and share nothing. One second
// of each alternates, so that other work on the machine and the lower clock of a fully busy CPU slow
// both alike; "scaling" is the miner's rate over the unshared one. On a machine shared with other
// work, "cpu scaling" (hashes per CPU second, the same ratio) leaves out the time other processes
// took, and "waits/s" counts the miner threads' blocking waits (on a lock or a sleep) per thread.
// BM_LockTurn: the shared locks of one miner turn (job check, nonce count, target copy) taken back to
// back with no hashing between: the most turns per second the three mutexes let all threads make.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "miner-zylhash.h"
#include "reporting.h"
#include "stratum.h"
#include "zylhash.h"
#include "zylhash_fast.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t bench_header[32] = {7, 1, 9, 3};
const int64_t bench_timestamp = 1725374568455LL;

struct MinerSetup {
    ZylminerConfig config{};
    StratumContext *ctx = init_stratum_context();

    MinerSetup() {
        ctx->config = &config;
        ctx->worker = "bench";
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(1);
        add_reporting_device(ctx->hd, init_reporting_device(0, "CPU"));
        publish_job(ctx->ms, "bench-job", bench_header, bench_timestamp, false);
    }
    ~MinerSetup() {
        free_hashrate_display(ctx->hd);
        free_mining_state(ctx->ms);
        free_stratum_context(ctx);
    }
    uint64_t counted() {
        std::lock_guard<std::mutex> lock(ctx->hd->hashrate_mutex);
        return ctx->hd->devices[0]->nonces_processed;
    }
};

// What one slice measured, over the whole process (the measuring thread only sleeps).
struct Slice {
    double hashes = 0, seconds = 0, cpu_seconds = 0, waits = 0;
    Slice &operator+=(const Slice &o) {
        hashes += o.hashes, seconds += o.seconds, cpu_seconds += o.cpu_seconds, waits += o.waits;
        return *this;
    }
};

struct Mark {
    Clock::time_point wall;
    double cpu;
    long waits;
    uint64_t hashes;
};

Mark mark(uint64_t hashes) {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {Clock::now(), static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9,
            usage.ru_nvcsw, hashes};
}

Slice between(const Mark &a, const Mark &b) {
    return {static_cast<double>(b.hashes - a.hashes), std::chrono::duration<double>(b.wall - a.wall).count(),
            b.cpu - a.cpu, static_cast<double>(b.waits - a.waits)};
}

// `threads` miner threads over `slice`, after they have taken up the job.
Slice miner_slice(MinerSetup &setup, int threads, Clock::duration slice) {
    setup.ctx->ms->num_cpu_threads = threads;
    setup.ctx->running = 1;
    std::vector<pthread_t> handles(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++)
        pthread_create(&handles[i], nullptr, mining_cpu_thread, new MiningThread{i, setup.ctx});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Mark m0 = mark(setup.counted());
    std::this_thread::sleep_for(slice);
    const Mark m1 = mark(setup.counted());
    setup.ctx->running = 0;
    for (pthread_t h : handles)
        pthread_join(h, nullptr);
    return between(m0, m1);
}

struct alignas(64) LaneCount {
    std::atomic<uint64_t> hashes{0};
};

// The same hashing with nothing shared: each thread its own job copy, its own sequence, its own count.
Slice independent_slice(const State &job_state, int threads, Clock::duration slice) {
    std::atomic<bool> stop{false};
    std::vector<LaneCount> counts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            auto job = std::make_unique<FastJob>();
            zylhash_fast_prepare(job.get(), &job_state);
            uint64_t nonces[ZYL_FAST_BATCH];
            uint8_t out[ZYL_FAST_BATCH][32];
            uint64_t next = static_cast<uint64_t>(i), done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < ZYL_FAST_BATCH; k++)
                    nonces[k] = next + static_cast<uint64_t>(k * threads);
                zylhash_fast_batch(job.get(), nonces, ZYL_FAST_BATCH, out);
                benchmark::DoNotOptimize(out);
                next += static_cast<uint64_t>(ZYL_FAST_BATCH * threads);
                done += ZYL_FAST_BATCH;
                counts[i].hashes.store(done, std::memory_order_relaxed);
            }
        });
    }
    auto total = [&] {
        uint64_t sum = 0;
        for (const LaneCount &c : counts)
            sum += c.hashes.load(std::memory_order_relaxed);
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Mark m0 = mark(total());
    std::this_thread::sleep_for(slice);
    const Mark m1 = mark(total());
    stop = true;
    for (std::thread &w : workers)
        w.join();
    return between(m0, m1);
}

} // namespace

static void BM_CpuThreads(benchmark::State &st) {
    const int threads = static_cast<int>(st.range(0));
    MinerSetup setup;
    auto job_state = std::make_unique<State>();
    memset(job_state.get(), 0, sizeof(State));
    memcpy(job_state->PrevHeader, bench_header, 32);
    job_state->Timestamp = bench_timestamp;
    generateZylhashMatrix(job_state->PrevHeader, job_state->mat);
    zylhash_fast_level(); // its one-time self-check stays out of the slices

    Slice miner, independent;
    for (auto _ : st) {
        miner += miner_slice(setup, threads, std::chrono::seconds(1));
        independent += independent_slice(*job_state, threads, std::chrono::seconds(1));
    }
    const double miner_rate = miner.hashes / miner.seconds, independent_rate = independent.hashes / independent.seconds;
    st.SetLabel(zylhash_fast_level_name(zylhash_fast_level()));
    st.counters["miner hashes/s"] = miner_rate;
    st.counters["per thread"] = miner_rate / threads;
    st.counters["unshared hashes/s"] = independent_rate;
    st.counters["scaling"] = miner_rate / independent_rate;
    st.counters["cpu scaling"] = (miner.hashes / miner.cpu_seconds) / (independent.hashes / independent.cpu_seconds);
    st.counters["waits/s"] = miner.waits / miner.seconds / threads;
}
BENCHMARK(BM_CpuThreads)
    ->ArgName("threads")
    ->Apply([](benchmark::internal::Benchmark *b) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        b->Arg(1);
        if (online > 1)
            b->Arg(online);
    })
    ->Iterations(10)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

static void BM_LockTurn(benchmark::State &st) {
    static MinerSetup *setup = [] {
        MinerSetup *made = new MinerSetup; // shared by every thread of every run; left to the exit
        made->ctx->ms->global_target = static_cast<uint8_t *>(calloc(32, 1));
        return made;
    }();
    MiningState *ms = setup->ctx->ms;
    HashrateDisplay *hd = setup->ctx->hd;
    ReportingDevice *device = hd->devices[0];
    const char *job_id = "bench-job";
    uint8_t target[32];
    for (auto _ : st) {
        benchmark::DoNotOptimize(is_job_valid(ms, job_id, ANY_JOB_GENERATION));
        {
            std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
            device->nonces_processed += ZYL_FAST_BATCH;
        }
        {
            std::lock_guard<std::mutex> lock(ms->target_mutex);
            memcpy(target, ms->global_target, sizeof target);
        }
        benchmark::DoNotOptimize(target);
    }
    // Summed over the threads: turns per second of all threads together.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_LockTurn)
    ->Apply([](benchmark::internal::Benchmark *b) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (long t = 1; t < online && t <= 8; t *= 2)
            b->Threads(static_cast<int>(t));
        b->Threads(static_cast<int>(online));
    })
    ->UseRealTime();
