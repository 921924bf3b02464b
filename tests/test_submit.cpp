// Share submission: the wire line, the console line, and the pairing of FIFO entries with lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "datatypes.h"
#include "miner-zylhash.h"
#include "stratum.h"

namespace {

// A context whose connection is one end of a socket pair; the test reads the pool's end.
struct SubmitFixture : ::testing::Test {
    ZylminerConfig config{};
    StratumContext *context = nullptr;
    MiningState *ms = nullptr;
    // A value of -1 means closed, so a test that closes this end itself must set it to keep
    // TearDown from closing it again.
    int pool_end = -1;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        context = init_stratum_context();
        context->config = &config;
        ms = init_mining_state();
        context->ms = ms;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        context->sockfd = pair[0];
        pool_end = pair[1];
    }
    void TearDown() override {
        if (pool_end >= 0)
            close(pool_end);
        free_mining_state(ms);
        free_stratum_context(context);
    }

    // Reads byte by byte, so nothing beyond the newline is taken from the next line. It blocks
    // while the connection is open and silent, and at its end returns what it has, possibly an
    // empty string.
    std::string read_line() {
        std::string line;
        char c;
        while (read(pool_end, &c, 1) == 1) {
            line += c;
            if (c == '\n')
                break;
        }
        return line;
    }

    int fifo_count() {
        std::lock_guard<std::mutex> lock(context->mining_submit_fifo.fifo_mutex);
        return context->mining_submit_fifo.count;
    }

    void publish(const char *job_id) {
        uint8_t header[32] = {1, 2, 3};
        publish_job(ms, job_id, header, 1725374568455LL, false);
    }
};

// Every byte differs from its neighbours, so a reversed or shifted hash would show in the hex
// text.
const uint8_t counting_hash[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::string counting_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

} // namespace

TEST_F(SubmitFixture, LineOnTheWireAndItsFifoEntry) {
    const struct {
        uint64_t nonce;
        const char *nonce_text;
    } cases[] = {{255, "00000000000000ff"}, {0, "0000000000000000"}, {UINT64_MAX, "ffffffffffffffff"}};
    for (const auto &c : cases) {
        ASSERT_EQ(submit_mining_solution(context->sockfd, "w/1\"\\", "5f/x", c.nonce, counting_hash, ms,
                                         context, 3, ANY_JOB_GENERATION),
                  0);
        EXPECT_EQ(read_line(),
                  std::string(R"({"id":1,"method":"mining.submit","params":["w\/1\"\\","5f\/x",")") +
                      c.nonce_text + "\",\"" + counting_hex + "\"]}\n");
        int index = -1;
        ASSERT_EQ(dequeue_int_fifo(&context->mining_submit_fifo, &index), 1);
        EXPECT_EQ(index, 3);
        EXPECT_EQ(fifo_count(), 0);
    }
}

TEST_F(SubmitFixture, ShareCompletesItsJobBeforeAnythingIsSent) {
    publish("job-a");
    char *id = nullptr;
    QueuedJob copy;
    ASSERT_EQ(get_current_job(ms, &copy, &id), 1);
    close(pool_end); // even a share that cannot be sent ends the job for every device
    pool_end = -1;
    submit_mining_solution(context->sockfd, "w", "job-a", 1, counting_hash, ms, context, 0,
                           ANY_JOB_GENERATION);
    EXPECT_EQ(is_job_valid(ms, id, ANY_JOB_GENERATION), 0);
    EXPECT_EQ(get_current_job(ms, &copy, &id), 0);
    free(id);
}

TEST_F(SubmitFixture, ConsoleLineShowsDecimalNonceAndHash) {
    ProcessResult r = run_in_child([&] {
        submit_mining_solution(context->sockfd, "w", "j", 255, counting_hash, ms, context, 0,
                               ANY_JOB_GENERATION);
    });
    EXPECT_EQ(r.out, "Solution found, Nonce: 255, PoW hash: " + counting_hex + "\n");
    EXPECT_EQ(r.err, "");
}

// A share the pool never got says so, or the find would read as sent.
TEST_F(SubmitFixture, ShareThatCannotBeSentSaysSo) {
    close(pool_end);
    pool_end = -1;
    ProcessResult r = run_in_child([&] {
        submit_mining_solution(context->sockfd, "w", "j", 255, counting_hash, ms, context, 0,
                               ANY_JOB_GENERATION);
    });
    EXPECT_EQ(r.out, "Solution found, Nonce: 255, PoW hash: " + counting_hex +
                         "\nShare not sent, Nonce: 255 (the write to the pool failed)\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SubmitFixture, FailedWriteTakesOnlyItsOwnEntryBack) {
    ASSERT_EQ(enqueue_int_fifo(&context->mining_submit_fifo, 7), 1); // a share still waiting for its reply
    close(pool_end);
    pool_end = -1;
    EXPECT_EQ(submit_mining_solution(context->sockfd, "w", "j", 1, counting_hash, ms, context, 2,
                                     ANY_JOB_GENERATION),
              -1);
    ASSERT_EQ(fifo_count(), 1);
    int index = -1;
    ASSERT_EQ(dequeue_int_fifo(&context->mining_submit_fifo, &index), 1);
    EXPECT_EQ(index, 7);

    // No connection at all: the same.
    close(context->sockfd);
    context->sockfd = -1;
    EXPECT_EQ(submit_mining_solution(-1, "w", "j", 1, counting_hash, ms, context, 2, ANY_JOB_GENERATION), -1);
    EXPECT_EQ(fifo_count(), 0);
}

TEST_F(SubmitFixture, FullFifoDropsTheEntryButStillSendsTheLine) {
    for (int i = 0; i < INT_FIFO_SIZE; i++)
        ASSERT_EQ(enqueue_int_fifo(&context->mining_submit_fifo, 1), 1);
    EXPECT_EQ(submit_mining_solution(context->sockfd, "w", "j", 9, counting_hash, ms, context, 5,
                                     ANY_JOB_GENERATION),
              0);
    EXPECT_NE(read_line().find("\"0000000000000009\""), std::string::npos);
    EXPECT_EQ(fifo_count(), INT_FIFO_SIZE);
    // A failed write must not take back an entry that is not its own.
    close(pool_end);
    pool_end = -1;
    EXPECT_EQ(submit_mining_solution(context->sockfd, "w", "j", 10, counting_hash, ms, context, 5,
                                     ANY_JOB_GENERATION),
              -1);
    EXPECT_EQ(fifo_count(), INT_FIFO_SIZE);
}

TEST_F(SubmitFixture, ConcurrentSharesKeepFifoInTheOrderOfTheLines) {
    const int per_thread = 300;
    std::vector<std::string> lines;
    std::thread reader([&] {
        for (int i = 0; i < 2 * per_thread; i++)
            lines.push_back(read_line());
    });
    auto submitter = [&](int device, const char *job) {
        for (int i = 0; i < per_thread; i++)
            submit_mining_solution(context->sockfd, "w", job, static_cast<uint64_t>(i), counting_hash, ms,
                                   context, device, ANY_JOB_GENERATION);
    };
    // 600 console lines are of no interest here.
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::thread a(submitter, 0, "job-of-device-0");
    std::thread b(submitter, 1, "job-of-device-1");
    a.join();
    b.join();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    reader.join();

    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * per_thread));
    for (const std::string &line : lines) {
        ASSERT_EQ(line.back(), '\n');
        int index = -1;
        ASSERT_EQ(dequeue_int_fifo(&context->mining_submit_fifo, &index), 1);
        const std::string expected_job = "job-of-device-" + std::to_string(index);
        EXPECT_NE(line.find("\"" + expected_job + "\""), std::string::npos) << line;
    }
    EXPECT_EQ(fifo_count(), 0);
}
