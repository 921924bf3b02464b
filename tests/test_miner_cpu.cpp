// The CPU miner thread's batches: its nonce sequence, a share in the middle of a batch, and a job
// change between batches. A real thread mines a job of the ring; one end of a socket pair is the pool.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datatypes.h"
#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"
#include "test_support.h"
#include "zylhash.h"
#include "zylhash_fast.h"

namespace {

const int64_t job_timestamp = 1725374568455LL;

std::vector<uint8_t> header_of(int seed) {
    std::vector<uint8_t> header(32);
    for (int i = 0; i < 32; i++)
        header[i] = static_cast<uint8_t>(i * 29 + seed * 97 + 5);
    return header;
}

// Reference hashes of a job, for the nonces the test asks about.
struct ReferenceJob {
    std::unique_ptr<State> state = std::make_unique<State>();

    explicit ReferenceJob(const std::vector<uint8_t> &header) {
        memset(state.get(), 0, sizeof(State));
        memcpy(state->PrevHeader, header.data(), 32);
        state->Timestamp = job_timestamp;
        generateZylhashMatrix(state->PrevHeader, state->mat);
    }
    std::vector<uint8_t> hash(uint64_t nonce) {
        std::vector<uint8_t> out(32);
        state->Nonce = nonce;
        CalculateProofOfWorkValue(state.get(), out.data());
        return out;
    }
};

// The hash read as the little-endian number the share test compares; as a big-endian target it
// is the hardest target this hash still meets.
std::vector<uint8_t> target_equal_to(const std::vector<uint8_t> &hash) {
    return std::vector<uint8_t>(hash.rbegin(), hash.rend());
}

bool below(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

std::string submit_line(const char *job_id, uint64_t nonce, const std::vector<uint8_t> &hash) {
    char nonce_hex[17];
    snprintf(nonce_hex, sizeof nonce_hex, "%016lx", static_cast<unsigned long>(nonce));
    return std::string(R"({"id":1,"method":"mining.submit","params":["w",")") + job_id + "\",\"" + nonce_hex +
           "\",\"" + hex_of(hash.data(), hash.size()) + "\"]}\n";
}

struct CpuThreadFixture : ::testing::Test {
    ZylminerConfig config{};
    StratumContext *context = nullptr;
    MiningState *ms = nullptr;
    int pool_end = -1;
    pthread_t thread{};
    bool thread_started = false;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        context = init_stratum_context();
        context->config = &config;
        context->worker = "w";
        ms = init_mining_state();
        context->ms = ms;
        context->hd = init_hashrate_display(1);
        ASSERT_EQ(add_reporting_device(context->hd, init_reporting_device(0, "CPU")), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        context->sockfd = pair[0];
        pool_end = pair[1];
        context->running = 1;
    }
    void TearDown() override {
        context->running = 0;
        if (thread_started)
            pthread_join(thread, nullptr);
        close(pool_end);
        free_hashrate_display(context->hd);
        free_mining_state(ms);
        free_stratum_context(context);
    }

    // One CPU thread of a set of `count`; the thread releases its record.
    void start_thread(int index, int count) {
        ms->num_cpu_threads = count;
        ASSERT_EQ(pthread_create(&thread, nullptr, mining_cpu_thread, new MiningThread{index, context}), 0);
        thread_started = true;
    }

    void set_target(const std::vector<uint8_t> &target) {
        std::lock_guard<std::mutex> lock(ms->target_mutex);
        free(ms->global_target);
        ms->global_target = static_cast<uint8_t *>(malloc(32));
        memcpy(ms->global_target, target.data(), 32);
    }

    void publish(const char *job_id, const std::vector<uint8_t> &header) {
        publish_job(ms, job_id, header.data(), job_timestamp, false);
    }

    uint64_t counted() {
        std::lock_guard<std::mutex> lock(context->hd->hashrate_mutex);
        return context->hd->devices[0]->nonces_processed;
    }

    bool wait_for_count(uint64_t at_least) {
        for (int i = 0; i < 60000 && context->running; i++) {
            if (counted() >= at_least)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // One line from the pool's end, or "" after 60 s.
    std::string read_line() {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            pollfd p{pool_end, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                return "";
            char c;
            if (read(pool_end, &c, 1) != 1)
                return "";
            line += c;
        }
        return line;
    }
};

} // namespace

// Thread 2 of 4 tries 2, 6, 10, ... The first batch holds three shares: only the first in sequence
// order goes out, and the next job starts again at that very nonce, so its first share is the same.
TEST_F(CpuThreadFixture, OnlyTheFirstShareOfABatchIsSubmittedAndTheNextJobResumesAtIt) {
    const int index = 2, count = 4;
    std::vector<uint8_t> header, target;
    uint64_t share_nonce = 0;
    std::vector<uint8_t> share_hash;
    // A job whose first share is neither the batch's first nor its last nonce.
    for (int seed = 0; seed < 50 && share_hash.empty(); seed++) {
        header = header_of(seed);
        ReferenceJob job(header);
        std::vector<std::vector<uint8_t>> hashes;
        for (int k = 0; k < ZYL_FAST_BATCH; k++)
            hashes.push_back(job.hash(static_cast<uint64_t>(index + k * count)));
        std::vector<int> order(ZYL_FAST_BATCH);
        for (int k = 0; k < ZYL_FAST_BATCH; k++)
            order[k] = k;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return below(hashes[a], hashes[b]); });
        const int first = std::min({order[0], order[1], order[2]});
        if (first == 0)
            continue;
        target = target_equal_to(hashes[order[2]]);
        share_nonce = static_cast<uint64_t>(index + first * count);
        share_hash = hashes[first];
    }
    ASSERT_FALSE(share_hash.empty());

    set_target(target);
    publish("job-a", header);
    start_thread(index, count);
    EXPECT_EQ(read_line(), submit_line("job-a", share_nonce, share_hash));
    EXPECT_EQ(counted(), static_cast<uint64_t>(ZYL_FAST_BATCH)); // one batch, counted whole

    publish("job-b", header);
    EXPECT_EQ(read_line(), submit_line("job-b", share_nonce, share_hash));
    EXPECT_EQ(counted(), static_cast<uint64_t>(2 * ZYL_FAST_BATCH));

    int device = -1;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(dequeue_int_fifo(&context->mining_submit_fifo, &device), 1);
        EXPECT_EQ(device, 0);
    }
    EXPECT_EQ(dequeue_int_fifo(&context->mining_submit_fifo, &device), 0);
}

// A new job is taken up at the next batch, and the sequence goes on where the old job left it. Every
// round ends with a share at the first nonce of a batch (an all-ones target), where the thread resumes.
// In the last round the pool sends the new job under the old one's id: its header still counts.
TEST_F(CpuThreadFixture, NewJobIsTakenUpBetweenBatchesAndTheSequenceGoesOn) {
    const int index = 1, count = 3;
    start_thread(index, count);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const std::string old_id = "old-" + std::to_string(round);
        const std::string new_id = round == 2 ? old_id : "new-" + std::to_string(round);
        const std::vector<uint8_t> new_header = header_of(10 + round);
        publish(old_id.c_str(), header_of(round)); // no target: hashed and counted, never a share
        ASSERT_TRUE(wait_for_count(counted() + 2 * ZYL_FAST_BATCH));

        publish(new_id.c_str(), new_header);
        // The batch running at the publish may still be counted; the one after it began on the new job.
        ASSERT_TRUE(wait_for_count(counted() + 2 * ZYL_FAST_BATCH));
        set_target(std::vector<uint8_t>(32, 0xFF));

        const std::string line = read_line();
        // Every batch moves the sequence on by a batch, except a share batch, which stays at its share.
        const uint64_t total = counted();
        const uint64_t nonce = index + count * (total - (round + 1) * ZYL_FAST_BATCH);
        EXPECT_EQ(line, submit_line(new_id.c_str(), nonce, ReferenceJob(new_header).hash(nonce)));
        EXPECT_EQ(total % ZYL_FAST_BATCH, 0u);
        std::lock_guard<std::mutex> lock(ms->target_mutex);
        free(ms->global_target);
        ms->global_target = nullptr;
    }
}

// With an extranonce and, as the count says, 4294966 other devices, the CPU's range holds 1000 nonces.
// Thread 1 of 2 hashes its 500 within the first job (the last batch cut short), says so once under
// --debug and hashes no more of that job; the next job goes on round the range, so its first nonce, a
// share, is the thread's first again.
TEST_F(CpuThreadFixture, ARangeUsedUpWithinAJobWaitsForTheNextJob) {
    const unsigned int others = 4294966;
    ASSERT_EQ(device_nonce_range(NonceKind::Cpu, 0, {1, 0, others}, "9").size, 1000u);
    config.debug = true;
    context->cpu_device_count = 1;
    context->cuda_device_count = others; // only counted: the CPU thread touches no CUDA device
    ms->extranonce = strdup("9");
    const std::vector<uint8_t> header = header_of(3);

    fflush(stdout);
    testing::internal::CaptureStdout();
    publish("job-a", header); // no target yet: hashed and counted, never a share
    start_thread(1, 2);
    ASSERT_TRUE(wait_for_count(500));
    // At a few hundred thousand hashes a second, a thread still on the job would be far past 500 by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counted(), 500u);

    set_target(std::vector<uint8_t>(32, 0xFF));
    publish("job-b", header);
    const std::string line = read_line();
    context->running = 0;
    pthread_join(thread, nullptr);
    thread_started = false;
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(line, submit_line("job-b", 1, ReferenceJob(header).hash(1)));
    EXPECT_EQ(counted(), 500u + ZYL_FAST_BATCH);
    const std::string used_up = "CPU thread 1: nonce range used up for job job-a; waiting for the next job\n";
    EXPECT_EQ(count_of(out, used_up), 1) << out;
    EXPECT_EQ(count_of(out, "Starting job job-a\n"), 1) << "the used-up job is not taken up again";
}
