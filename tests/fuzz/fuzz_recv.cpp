// Fuzzes the pool receive path: the input is the byte stream a pool sends, cut into reads of
// pseudo-random sizes (drawn from a hash of the input, so a crash input replays exactly), fed
// through the receive thread's framing into the real dispatcher, mining state, FIFO and counters.
// After every read the invariants that the miner threads and the reply crediting rely on are checked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "miner-zylhash.h"
#include "reporting.h"
#include "stratum.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_recv: invariant broken: %s\n", what);
    abort();
}

void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

uint64_t hash_of(const uint8_t *data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ULL; // FNV-1a
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

struct Random {
    uint64_t s;
    uint64_t next() { // splitmix64
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A read size as the socket might hand it out: single bytes, small pieces, or up to a full read.
    size_t read_size() {
        static const size_t limits[] = {1, 16, 512, 16383};
        uint64_t r = next();
        return 1 + (r >> 2) % limits[r & 3];
    }
};

const int devices_registered = 3;
// Device counts of the context (CPU, OpenCL, CUDA) against the three registered reporting devices:
// consistent, none, more than the display holds, and a GPU-only miner.
const unsigned device_counts[][3] = {{1, 1, 1}, {0, 0, 0}, {1, 2, 1}, {0, 1, 0}};

// FIFO entry i, as the miner threads would have appended it. The devices' shares are uneven, so a reply
// credited to the wrong device soon exceeds what that device's own replies allow; -1 and 3 lie outside
// the device list.
int entry_at(int i) {
    static const int pattern[] = {0, 0, 0, 1, -1, 0, 2, 3};
    return pattern[i % (sizeof pattern / sizeof pattern[0])];
}

struct Counters {
    uint64_t accepted, stales, rejected;
};

Counters counters_of(ReportingDevice *d) {
    std::lock_guard<std::mutex> lock(d->device_mutex);
    return {d->accepted, d->stales, d->rejected};
}

struct Harness {
    ZylminerConfig config{};
    StratumContext *ctx = nullptr;
    LineBuffer *lines = nullptr;
    int fifo_start = 0;
    Counters previous[devices_registered] = {};
    int replies_seen = 0;                      // FIFO entries taken so far
    uint64_t replies[devices_registered] = {}; // of those, the ones each device may be credited for

    Harness(uint64_t flags) {
        config.debug = flags & 1;
        ctx = new StratumContext{};
        init_int_fifo(&ctx->mining_submit_fifo);
        ctx->running = 1;
        ctx->sockfd = -1;
        ctx->config = &config;
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(1);
        static const char *names[devices_registered] = {"CPU", "GPU[BUS_ID: 1]", "GPU[BUS_ID: 2]"};
        for (int i = 0; i < devices_registered; i++)
            add_reporting_device(ctx->hd, init_reporting_device(i, names[i]));
        const unsigned *counts = device_counts[(flags >> 1) % 4];
        ctx->cpu_device_count = counts[0];
        ctx->opencl_device_count = counts[1];
        ctx->cuda_device_count = counts[2];
        for (int i = 0; i < INT_FIFO_SIZE; i++)
            enqueue_int_fifo(&ctx->mining_submit_fifo, entry_at(i));
        fifo_start = INT_FIFO_SIZE;
        lines = new LineBuffer{}; // as the thread's: zero-filled at the start of a connection
    }
    ~Harness() {
        delete lines;
        free_mining_state(ctx->ms);
        free_hashrate_display(ctx->hd);
        delete ctx;
    }

    void check_framing() {
        check(lines->pending <= STRATUM_LINE_BUFFER_SIZE - 1, "pending length above 32767");
        check(lines->data[lines->pending] == '\0', "no zero byte after the pending bytes");
    }

    void check_ring() {
        JobQueue &q = ctx->ms->job_queue;
        std::lock_guard<std::mutex> lock(q.queue_mutex);
        check(q.head >= 0 && q.head < JOB_QUEUE_SIZE, "ring head out of range");
        check(q.tail >= 0 && q.tail < JOB_QUEUE_SIZE, "ring tail out of range");
        int live = (q.tail - q.head + JOB_QUEUE_SIZE) % JOB_QUEUE_SIZE;
        check(live <= JOB_QUEUE_SIZE - 1, "more than three live jobs");
        for (int k = 0; k < JOB_QUEUE_SIZE; k++) {
            int slot = (q.head + k) % JOB_QUEUE_SIZE;
            if (k < live)
                check(q.jobs[slot].job_id != nullptr, "a live job without an id");
            else
                check(q.jobs[slot].job_id == nullptr, "a slot outside the live range keeps an id");
        }
    }

    // Counters only grow, and each device gains at most what the replies to its own FIFO entries can give:
    // one accepted and one stale share, or two rejected, per reply.
    void check_counters() {
        IntFifo &fifo = ctx->mining_submit_fifo;
        int remaining;
        {
            std::lock_guard<std::mutex> lock(fifo.fifo_mutex);
            check(fifo.count >= 0 && fifo.count <= INT_FIFO_SIZE, "FIFO count out of range");
            check(fifo.head >= 0 && fifo.head < INT_FIFO_SIZE, "FIFO head out of range");
            check(fifo.tail == (fifo.head + fifo.count) % INT_FIFO_SIZE, "FIFO tail does not follow head");
            remaining = fifo.count;
        }
        check(remaining <= fifo_start, "the receive path added FIFO entries");
        int taken = fifo_start - remaining;
        unsigned devices = ctx->cpu_device_count + ctx->opencl_device_count + ctx->cuda_device_count;
        check(devices > 0 || taken == 0, "a reply took an entry with no device registered");

        check(taken >= replies_seen, "FIFO entries came back");
        for (; replies_seen < taken; replies_seen++) {
            int entry = entry_at(replies_seen);
            if (entry >= 0 && static_cast<unsigned>(entry) < devices && entry < devices_registered)
                replies[entry]++;
        }
        for (int d = 0; d < devices_registered; d++) {
            Counters now = counters_of(ctx->hd->devices[d]);
            check(now.accepted >= previous[d].accepted, "accepted count went down");
            check(now.stales >= previous[d].stales, "stale count went down");
            check(now.rejected >= previous[d].rejected, "rejected count went down");
            check(now.accepted <= replies[d], "more accepted shares than replies to the device's shares");
            check(now.stales <= replies[d], "more stale shares than replies to the device's shares");
            check(now.rejected <= 2 * replies[d], "more rejected shares than its replies can give");
            previous[d] = now;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Random random{hash_of(data, size)};
    Harness harness(random.next());
    size_t pos = 0;
    while (pos < size) {
        size_t n = random.read_size();
        if (n > size - pos)
            n = size - pos;
        // A buffer of exactly the read's size, so a read past the bytes received is caught.
        std::vector<char> read(data + pos, data + pos + n);
        stratum_frame_bytes(harness.lines, read.data(), n, harness.ctx);
        pos += n;
        harness.check_framing();
        harness.check_ring();
        harness.check_counters();
    }
    return 0;
}
