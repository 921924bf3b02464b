// The shared locks of one CPU miner turn (the job check, the nonce count, the target copy), taken
// back to back by every thread with no hashing in between: the most turns per second the three
// mutexes let all threads together make. A miner thread needs one turn per batch of 32 hashes, so
// this bounds how many cores the locks can feed before they, not the hashing, set the pace.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "miner-zylhash.h"
#include "reporting.h"

namespace {

struct Shared {
    MiningState *ms;
    HashrateDisplay *hd;
    char *job_id = nullptr;
};

Shared &shared() {
    static Shared s = [] {
        Shared made{init_mining_state(), init_hashrate_display(1)};
        add_reporting_device(made.hd, init_reporting_device(0, "CPU"));
        uint8_t header[32] = {7};
        publish_job(made.ms, "bench-job", header, 1725374568455LL, false);
        made.ms->global_target = static_cast<uint8_t *>(calloc(32, 1));
        made.job_id = strdup("bench-job");
        return made;
    }();
    return s;
}

} // namespace

static void BM_LockTurn(benchmark::State &st) {
    Shared &s = shared();
    ReportingDevice *device = s.hd->devices[0];
    uint8_t target[32];
    for (auto _ : st) {
        benchmark::DoNotOptimize(is_job_valid(s.ms, s.job_id));
        {
            std::lock_guard<std::mutex> lock(s.hd->hashrate_mutex);
            device->nonces_processed += 32;
        }
        {
            std::lock_guard<std::mutex> lock(s.ms->target_mutex);
            memcpy(target, s.ms->global_target, sizeof target);
        }
        benchmark::DoNotOptimize(target);
    }
    // Summed over the threads: turns per second of all threads together.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_LockTurn)->ThreadRange(1, 8)->Threads(15)->UseRealTime();
