/*
 * Checks how pool messages change a miner's state, first by handing parsed JSON straight to
 * process_stratum_message, then by sending bytes through a socket pair to a running
 * stratum_receive_thread, in plain text and over TLS. The test classes build on one another:
 * message tests own the context, the next layer adds the socket and the thread, and the last puts
 * a TLS session on the same socket. Tests look at the effects through locked snapshots of the
 * counters, the submit FIFO, the target and the job ring, and through captured output. Device
 * indexes are put in the FIFO before the replies that use them, because a reply is credited to the
 * device at the FIFO's head. Once the thread runs, a test has to wait for an effect before it
 * compares, and has to join the thread before the context is freed.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "test_support.h"
#include "tls_server.h"

namespace {

// A plain copy of one device's counters, so a whole result can be written as {accepted, stales,
// rejected} and compared in one step.
struct Counts {
    uint64_t accepted, stales, rejected;
    bool operator==(const Counts &o) const {
        return accepted == o.accepted && stales == o.stales && rejected == o.rejected;
    }
};

// Lets a failed EXPECT_EQ print the three numbers by name instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Counts &c) {
    return os << "{accepted " << c.accepted << ", stales " << c.stales << ", rejected " << c.rejected << "}";
}

// A context as the driver builds it: a CPU and one GPU registered, an empty FIFO, a fresh mining state.
class PoolMessages : public testing::Test {
  protected:
    // SIGPIPE is ignored so that writing to a closed peer returns an error instead of ending the
    // test process. The context only points at config, a member of the test object, so a test can
    // switch debug on later and the next message sees it. Index 0 is the CPU and index 1 the GPU;
    // the two counts add up to the two registered devices.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ctx = new StratumContext{};
        init_int_fifo(&ctx->mining_submit_fifo);
        ctx->running = 1;
        ctx->sockfd = -1;
        ctx->config = &config;
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(1);
        add_reporting_device(ctx->hd, init_reporting_device(0, "CPU"));
        add_reporting_device(ctx->hd, init_reporting_device(1, "GPU[BUS_ID: 1]"));
        ctx->cpu_device_count = 1;
        ctx->opencl_device_count = 1;
    }
    // The mining state and the display are reached through ctx, so they go before it. No receive
    // thread may still be running here.
    void TearDown() override {
        free_mining_state(ctx->ms);
        free_hashrate_display(ctx->hd);
        delete ctx;
    }

    // Drops the target, extranonce and job ring but keeps the devices, the FIFO and config. Use it
    // only while no receive thread holds the old pointer.
    void fresh_mining_state() {
        free_mining_state(ctx->ms);
        ctx->ms = init_mining_state();
    }

    // Dispatches one message as the receive thread would; returns what it printed.
    std::string dispatch(const std::string &text) {
        json_object *message = json_tokener_parse(text.c_str());
        // This check does not stop the test. json-c also returns a null pointer for the valid text
        // "null", so that text cannot be tested through this helper.
        EXPECT_NE(message, nullptr) << "test message does not parse: " << text;
        // GoogleTest allows one stdout capture at a time, so dispatch cannot be called between
        // start() and stop() of the receive thread tests.
        testing::internal::CaptureStdout();
        process_stratum_message(message, ctx, ctx->ms);
        std::string out = testing::internal::GetCapturedStdout();
        // Drops this function's reference only after the handler is done with the message tree.
        json_object_put(message);
        return out;
    }

    Counts counts(int index) {
        ReportingDevice *d = ctx->hd->devices[index];
        // The lock is held while the return value is built, so the three numbers belong to the
        // same moment even with the receive thread running.
        std::lock_guard<std::mutex> lock(d->device_mutex);
        return {d->accepted, d->stales, d->rejected};
    }

    int fifo_count() {
        std::lock_guard<std::mutex> lock(ctx->mining_submit_fifo.fifo_mutex);
        return ctx->mining_submit_fifo.count;
    }

    // Copies the 32 bytes under the lock. An empty vector means there is no target at all, which
    // differs from a target whose bytes are zero.
    std::vector<uint8_t> target() {
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        if (!ctx->ms->global_target)
            return {};
        return std::vector<uint8_t>(ctx->ms->global_target, ctx->ms->global_target + 32);
    }

    // The newest job of the ring: id, header hex, timestamp; empty id when the ring is empty.
    struct Published {
        std::string id, header;
        int64_t timestamp = 0;
        int live = 0;
    };
    Published newest_job() {
        JobQueue &q = ctx->ms->job_queue;
        std::lock_guard<std::mutex> lock(q.queue_mutex);
        Published p;
        // Adding the size before the modulo handles a wrapped ring: with tail 1 and head
        // JOB_QUEUE_SIZE - 1 the result is 2. Equal head and tail count as empty.
        p.live = (q.tail - q.head + JOB_QUEUE_SIZE) % JOB_QUEUE_SIZE;
        if (p.live == 0)
            return p;
        // tail is the slot after the newest job, so the newest is one back; with tail 0 that is
        // slot JOB_QUEUE_SIZE - 1.
        QueuedJob &slot = q.jobs[(q.tail + JOB_QUEUE_SIZE - 1) % JOB_QUEUE_SIZE];
        p.id = slot.job_id;
        p.header = hex_of(slot.header, 32);
        p.timestamp = slot.timestamp;
        return p;
    }

    ZylminerConfig config{};
    StratumContext *ctx = nullptr;
};

// The expected bytes come from the program's own conversion, so these tests show that the right
// difficulty reached it, not that the conversion itself is correct. The returned buffer belongs to
// the caller and is freed here after the copy.
std::vector<uint8_t> target_for(double difficulty) {
    uint8_t *t = target_from_pool_difficulty(difficulty, 32);
    std::vector<uint8_t> bytes(t, t + 32);
    free(t);
    return bytes;
}

// Little-endian 64-bit words as header hex.
std::string words_hex(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
    uint8_t header[32];
    smallJobHeader(w0, w1, w2, w3, header);
    return hex_of(header, 32);
}

} // namespace

TEST_F(PoolMessages, SetDifficulty) {
    ASSERT_EQ(dispatch(R"({"id":null,"method":"mining.set_difficulty","params":[1]})"), "");
    ASSERT_EQ(target(), target_for(1.0));

    struct Case {
        const char *message;
        // Kept means the earlier target stays, None that it is removed, and Set that it is
        // replaced by the one for difficulty.
        enum { Kept, None, Set } effect;
        double difficulty;
    };
    // A number that gives no usable target (0, -4, or 1e400, which overflows a double to infinity)
    // removes the target. A missing value or one of the wrong type, even the string "512", leaves
    // it alone. Extra params are ignored and the method name is case-sensitive.
    const Case cases[] = {
        {R"({"method":"mining.set_difficulty","params":[0]})", Case::None, 0},
        {R"({"method":"mining.set_difficulty","params":["512"]})", Case::Kept, 0},
        {R"({"method":"mining.set_difficulty","params":[1.5]})", Case::Set, 1.5},
        {R"({"method":"mining.set_difficulty","params":[512, "extra"]})", Case::Set, 512},
        {R"({"method":"mining.set_difficulty","params":[-4]})", Case::None, 0},
        {R"({"method":"mining.set_difficulty","params":[1e400]})", Case::None, 0},
        {R"({"method":"mining.set_difficulty","params":[null]})", Case::Kept, 0},
        {R"({"method":"mining.set_difficulty","params":[]})", Case::Kept, 0},
        {R"({"method":"mining.set_difficulty","params":2})", Case::Kept, 0},
        {R"({"method":"mining.set_difficulty"})", Case::Kept, 0},
        {R"({"method":"Mining.Set_Difficulty","params":[8]})", Case::Kept, 0},
    };
    for (const Case &c : cases) {
        // Each row starts from difficulty 2, a value no row sets, so a kept target can be told
        // from a new one and a removed one from one that was never there.
        dispatch(R"({"method":"mining.set_difficulty","params":[2]})");
        ASSERT_EQ(target(), target_for(2.0));
        EXPECT_EQ(dispatch(c.message), "") << c.message;
        if (c.effect == Case::Kept)
            EXPECT_EQ(target(), target_for(2.0)) << c.message;
        else if (c.effect == Case::None)
            EXPECT_TRUE(target().empty()) << c.message;
        else
            EXPECT_EQ(target(), target_for(c.difficulty)) << c.message;
    }

    // Switched on only after the table, whose rows expect no output. The line is printed for
    // difficulty 0 too, although that value removes the target.
    config.debug = true;
    EXPECT_EQ(dispatch(R"({"method":"mining.set_difficulty","params":[1.5]})"),
              "Received new difficulty 1.500000\n");
    EXPECT_EQ(dispatch(R"({"method":"mining.set_difficulty","params":[0]})"),
              "Received new difficulty 0.000000\n");
}

TEST_F(PoolMessages, SetExtranonce) {
    auto extranonce = [this]() -> std::string {
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        return ctx->ms->extranonce ? ctx->ms->extranonce : "<none>";
    };
    EXPECT_EQ(dispatch(R"({"method":"set_extranonce","params":[5]})"), "");
    EXPECT_EQ(extranonce(), "<none>") << "a number is not an extranonce text";
    EXPECT_EQ(dispatch(R"({"method":"set_extranonce","params":["5", "ignored"]})"), "");
    EXPECT_EQ(extranonce(), "5");
    EXPECT_EQ(dispatch(R"({"method":"mining.set_extranonce","params":["7"]})"), "");
    EXPECT_EQ(extranonce(), "5") << "the prefixed name is an unknown method";
    // Neither a null element nor params that are no array may clear or replace the "5" set before;
    // only the later "12" does.
    EXPECT_EQ(dispatch(R"({"method":"set_extranonce","params":[null]})"), "");
    EXPECT_EQ(dispatch(R"({"method":"set_extranonce","params":"9"})"), "");
    EXPECT_EQ(extranonce(), "5");
    EXPECT_EQ(dispatch(R"({"method":"set_extranonce","params":["12"]})"), "");
    EXPECT_EQ(extranonce(), "12");
    EXPECT_EQ(fifo_count(), 0);
}

TEST_F(PoolMessages, Notify) {
    // The same 32 bytes in both cases: upper case goes in, and both the printed line and the
    // stored header are expected in lower case.
    const std::string hex_upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    const std::string hex_lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string words1234 = words_hex(1, 2, 3, 4);
    // Replaces characters 10 and 11 with "g0" and keeps the length at 64, so the row fails on the
    // digit and not on the length check.
    const std::string bad_pair = hex_lower.substr(0, 10) + "g0" + hex_lower.substr(12);
    struct Case {
        std::string message;
        std::string printed;
        std::string id; // empty: nothing published
        std::string header;
        // Signed, so large unsigned values from the pool appear wrapped: 18446744073709551615 is
        // expected as -1, and 1.8e19 as -446744073709551616.
        int64_t timestamp;
    };
    // Header words may be JSON numbers or hexadecimal strings. A negative number becomes 0, while
    // the string " -1" wraps to the largest 64-bit value; "0x10" is 16, and a string of 18 f
    // digits stops at the maximum. A string that is no number, such as "zz", drops the job without
    // a message, whereas a wrong JSON type names the index.
    const Case cases[] = {
        {R"({"method":"mining.notify","params":["j1",["1","2","3","4"],900]})", "", "j1", words1234, 900},
        {R"({"method":"mining.notify","params":["j1",[1,2,3,4],900]})", "", "j1", words1234, 900},
        {R"({"method":"mining.notify","params":["j2",[-1,18446744073709551615,"0x10"," -1"],7]})", "", "j2",
         words_hex(0, UINT64_MAX, 16, UINT64_MAX), 7},
        {R"({"method":"mining.notify","params":["j3",["ffffffffffffffffff","1","2","3"],7]})", "", "j3",
         words_hex(UINT64_MAX, 1, 2, 3), 7},
        {R"({"method":"mining.notify","params":["j4",")" + hex_upper + R"(",1725374568455]})",
         "Parsed Hex Header: 0x" + hex_lower + "\n", "j4", hex_lower, 1725374568455},
        {R"({"method":"mining.notify","params":["j5",")" + hex_upper.substr(1) + R"(",1]})",
         "Invalid hex string length: 63\n", "", "", 0},
        {R"({"method":"mining.notify","params":["j6",")" + bad_pair + R"(",1]})",
         "Failed to parse hex header: " + bad_pair + "\n", "", "", 0},
        {R"({"method":"mining.notify","params":["j7",[1,2,3],1]})", "Invalid header array size: 3\n", "", "",
         0},
        {R"({"method":"mining.notify","params":["j8",[1,2.5,3,4],1]})", "Invalid header element at index 1\n",
         "", "", 0},
        {R"({"method":"mining.notify","params":["j9",[1,2,null,4],1]})",
         "Invalid header element at index 2\n", "", "", 0},
        {R"({"method":"mining.notify","params":["j10",["1","zz","3","4"],1]})", "", "", "", 0},
        {R"({"method":"mining.notify","params":["j11",{"a":1},1]})",
         "Invalid header format in mining.notify\n", "", "", 0},
        {R"({"method":"mining.notify","params":["j12",[1,2,3,4],"900"]})",
         "mining.notify: Invalid parameters\n", "", "", 0},
        {R"({"method":"mining.notify","params":[12,[1,2,3,4],900]})", "mining.notify: Invalid parameters\n",
         "", "", 0},
        {R"({"method":"mining.notify","params":["j13",null,900]})", "mining.notify: Invalid parameters\n", "",
         "", 0},
        {R"({"method":"mining.notify","params":["j14",[1,2,3,4]]})", "mining.notify: Invalid parameters\n",
         "", "", 0},
        {R"({"method":"mining.notify","params":{"job":"j15"}})",
         "mining.notify: params missing or not an array\n", "", "", 0},
        {R"({"method":"mining.notify"})", "mining.notify: params missing or not an array\n", "", "", 0},
        {R"({"method":"mining.notify","params":["j16",[1,2,3,4],900,"a","b","c","d",true,"e"]})", "", "j16",
         words1234, 900},
        // Timestamps: integers as unsigned 64 bits, doubles truncated, unusable doubles 0.
        {R"({"method":"mining.notify","params":["t1",[1,2,3,4],-5]})", "", "t1", words1234, 0},
        {R"({"method":"mining.notify","params":["t2",[1,2,3,4],18446744073709551615]})", "", "t2", words1234,
         -1},
        {R"({"method":"mining.notify","params":["t3",[1,2,3,4],900.9]})", "", "t3", words1234, 900},
        {R"({"method":"mining.notify","params":["t4",[1,2,3,4],-900.5]})", "", "t4", words1234, 0},
        {R"({"method":"mining.notify","params":["t5",[1,2,3,4],1e30]})", "", "t5", words1234, 0},
        {R"({"method":"mining.notify","params":["t6",[1,2,3,4],-1e400]})", "", "t6", words1234, 0},
        {R"({"method":"mining.notify","params":["t7",[1,2,3,4],1.8e19]})", "", "t7", words1234,
         static_cast<int64_t>(18000000000000000000ULL)},
    };
    for (const Case &c : cases) {
        // A new, empty ring for each row makes the live count exactly 0 or 1, and no job of an
        // earlier row can be mistaken for this one's.
        fresh_mining_state();
        EXPECT_EQ(dispatch(c.message), c.printed) << c.message;
        Published p = newest_job();
        if (c.id.empty()) {
            EXPECT_EQ(p.live, 0) << "a dropped job leaves the ring alone: " << c.message;
            continue;
        }
        EXPECT_EQ(p.live, 1) << c.message;
        EXPECT_EQ(p.id, c.id) << c.message;
        EXPECT_EQ(p.header, c.header) << c.message;
        EXPECT_EQ(p.timestamp, c.timestamp) << c.message;
    }

    // With --debug the job's line comes after the header line, from the publish itself.
    fresh_mining_state();
    config.debug = true;
    EXPECT_EQ(dispatch(R"({"method":"mining.notify","params":["jd",")" + hex_lower + R"(",1]})"),
              "Parsed Hex Header: 0x" + hex_lower + "\nReceived new job jd\n");
}

TEST_F(PoolMessages, UnknownMethodsAreIgnored) {
    // Gives the first message something to use up: it carries "result":true as well as a method,
    // so it would credit device 0 if the result were looked at before the method.
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    EXPECT_EQ(dispatch(R"({"method":"mining.ping","result":true,"params":[1]})"), "");
    EXPECT_EQ(dispatch(R"({"method":"client.show_message","params":["hello"]})"), "");
    EXPECT_EQ(fifo_count(), 1) << "a method message is not a reply";
    EXPECT_EQ(counts(0), (Counts{0, 0, 0}));
    EXPECT_EQ(newest_job().live, 0);
}

// The error and the result of one reply are counted separately. Error 23 with result false
// therefore gives two rejected, and error 21 with result true gives one accepted and one stale.
TEST_F(PoolMessages, Replies) {
    struct Case {
        const char *reply;
        Counts counted;
        std::string printed;
    };
    // Codes 21 and "20" count as stale and print nothing; another code or an empty error array
    // counts as rejected and prints the reply. An error that is no array and a result that is no
    // boolean count nothing. A method that is no string leaves the message a reply, and even a
    // bare array or string uses up an entry.
    const Case cases[] = {
        {R"({"id":1,"result":null,"error":[21,"Job not found",null]})", {0, 1, 0}, ""},
        {R"({"id":1,"result":false,"error":[23,"Low difficulty share",null]})",
         {0, 0, 2},
         "Error: { \"id\": 1, \"result\": false, \"error\": [ 23, \"Low difficulty share\", null ] }\n"},
        {R"({"id":1,"result":true,"error":null})", {1, 0, 0}, ""},
        {R"({"id":1,"result":null,"error":[]})",
         {0, 0, 1},
         "Error: { \"id\": 1, \"result\": null, \"error\": [ ] }\n"},
        {R"({"id":1,"result":null,"error":["20"]})", {0, 1, 0}, ""},
        {R"({"id":1,"result":true,"error":[21]})", {1, 1, 0}, ""},
        {R"({"id":1,"result":false})", {0, 0, 1}, ""},
        {R"({"id":1,"result":[1,2],"error":null})", {0, 0, 0}, ""},
        {R"({"id":1,"result":"true"})", {0, 0, 0}, ""},
        {R"({"id":1,"error":{"code":21}})", {0, 0, 0}, ""},
        {R"({"method":null,"result":true})", {1, 0, 0}, ""},
        {R"({"method":7,"result":true})", {1, 0, 0}, ""},
        {R"([true])", {0, 0, 0}, ""},
        {R"("text")", {0, 0, 0}, ""},
    };
    for (const Case &c : cases) {
        ReportingDevice *gpu = ctx->hd->devices[1];
        // Reset without the device lock, which works because dispatch runs on this same thread and
        // nothing else touches the device here.
        gpu->accepted = gpu->stales = gpu->rejected = 0;
        enqueue_int_fifo(&ctx->mining_submit_fifo, 1);
        EXPECT_EQ(dispatch(c.reply), c.printed) << c.reply;
        EXPECT_EQ(counts(1), c.counted) << c.reply;
        EXPECT_EQ(counts(0), (Counts{0, 0, 0})) << "only the FIFO's device is credited: " << c.reply;
        EXPECT_EQ(fifo_count(), 0) << "each reply uses up one entry: " << c.reply;
    }
}

TEST_F(PoolMessages, RepliesWithoutAUsableEntry) {
    // An empty FIFO: the replies to subscribe and authorize count nothing.
    EXPECT_EQ(dispatch(R"({"id":1,"result":true,"error":null})"), "");
    EXPECT_EQ(dispatch(R"({"id":1,"result":false,"error":[23]})"), "");
    EXPECT_EQ(counts(0), (Counts{0, 0, 0}));
    EXPECT_EQ(counts(1), (Counts{0, 0, 0}));

    // Entries outside the device list are used up and count nothing.
    for (int entry : {2, -1, 1000}) {
        // Valid indexes are 0 and 1, so 2 is the first one past the end. The entry has to go even
        // though nobody is credited, or the next reply would be matched with the wrong share.
        enqueue_int_fifo(&ctx->mining_submit_fifo, entry);
        EXPECT_EQ(dispatch(R"({"id":1,"result":true})"), "") << entry;
        EXPECT_EQ(fifo_count(), 0) << entry;
    }
    // More devices counted than registered: the registered list bounds the index too.
    ctx->cuda_device_count = 1;
    // The three counts now add up to 3, so index 2 passes that bound, yet only devices 0 and 1 are
    // registered.
    enqueue_int_fifo(&ctx->mining_submit_fifo, 2);
    EXPECT_EQ(dispatch(R"({"id":1,"result":true})"), "");
    EXPECT_EQ(fifo_count(), 0);
    EXPECT_EQ(counts(0), (Counts{0, 0, 0}));
    EXPECT_EQ(counts(1), (Counts{0, 0, 0}));

    // No device at all: no entry is taken.
    ctx->cpu_device_count = ctx->opencl_device_count = ctx->cuda_device_count = 0;
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    EXPECT_EQ(dispatch(R"({"id":1,"result":true})"), "");
    // The entry queued above is still there, unlike in the cases with an index out of range.
    EXPECT_EQ(fifo_count(), 1);
    EXPECT_EQ(counts(0), (Counts{0, 0, 0}));
}

TEST_F(PoolMessages, DebugLinesOfAReply) {
    config.debug = true;
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    // The 0 is the index taken from the FIFO, and the 2 fits the one CPU and one OpenCL device of
    // SetUp. The text has to match letter for letter.
    EXPECT_EQ(dispatch(R"({"id":1,"result":true})"), "device index 0\ndeivces 2\n");
    EXPECT_EQ(counts(0), (Counts{1, 0, 0}));
}

namespace {

// Loops because send may take only part of the data. A failed ASSERT leaves this helper but not
// the calling test, which goes on to its next line.
void send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, 0);
        ASSERT_GT(n, 0) << strerror(errno);
        sent += static_cast<size_t>(n);
    }
}

// The receive thread on one end of a socket pair; the test plays the pool on the other end.
class ReceiveThread : public PoolMessages {
  protected:
    // Connects the two ends but does not start the thread, so a test can fill the FIFO before any
    // reply can arrive.
    void SetUp() override {
        PoolMessages::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ctx->sockfd = fds[0];
        pool = fds[1];
    }
    void TearDown() override {
        // Covers a test that left early on a failed ASSERT. The thread uses ctx, so it must be
        // joined before the base class frees it, and stop() also ends the open stdout capture.
        if (started)
            stop();
        if (pool >= 0)
            close(pool);
        close(ctx->sockfd);
        PoolMessages::TearDown();
    }

    void start() {
        // Capturing starts before the thread exists, so its first line cannot be missed.
        testing::internal::CaptureStdout();
        ASSERT_EQ(pthread_create(&thread, nullptr, stratum_receive_thread, ctx), 0);
        started = true;
    }
    // Closes the pool's end and collects what the thread printed.
    std::string close_and_join() {
        close(pool);
        // Marks the descriptor as closed so that TearDown does not close it a second time.
        pool = -1;
        // Waits for the thread to clear running by itself; stop() writes the same 0 and would
        // otherwise hide a thread that never did.
        EXPECT_TRUE(wait_until([this] { return ctx->running == 0; }, 10)) << "peer close must clear running";
        return stop();
    }
    // Joins before reading the capture, so the result holds everything the thread printed.
    // Clearing started keeps TearDown from joining twice.
    std::string stop() {
        ctx->running = 0;
        pthread_join(thread, nullptr);
        started = false;
        return testing::internal::GetCapturedStdout();
    }
    // Returns at the first match, so a change that comes later goes unnoticed; later checks and
    // the FIFO count have to catch it.
    bool counted(int index, Counts expected) {
        return wait_until([&] { return counts(index) == expected; }, 10);
    }
    // Waits until the thread has taken every byte sent so far off its socket.
    bool taken_off_the_socket() {
        return wait_until(
            [this] {
                // FIONREAD gives the bytes still waiting in the kernel. Zero shows that the thread
                // has read them, not that it has finished handling them.
                int unread = -1;
                return ioctl(ctx->sockfd, FIONREAD, &unread) == 0 && unread == 0;
            },
            10);
    }

    int pool = -1;
    pthread_t thread{};
    bool started = false;
};

// The 0 is what a read returns when the peer has closed the connection in an orderly way.
const std::string kLost = "stratum_receive_thread: Connection lost or error (0)\n";

} // namespace

TEST_F(ReceiveThread, TwoMessagesInOneReadAreDispatchedInOrder) {
    // The order of these entries is what the test relies on: the accepted reply must go to device
    // 0 and the rejected one to device 1. Swapped dispatch would swap the counts.
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    enqueue_int_fifo(&ctx->mining_submit_fifo, 1);
    start();
    send_all(pool, "{\"id\":1,\"result\":true}\n{\"id\":1,\"result\":false}\n");
    EXPECT_TRUE(counted(1, {0, 0, 1}));
    // Needs no wait of its own: the second reply has been counted, so the first one was handled
    // before it.
    EXPECT_EQ(counts(0), (Counts{1, 0, 0}));
    EXPECT_EQ(close_and_join(), kLost);
}

TEST_F(ReceiveThread, MessageSplitOverThreeReads) {
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    start();
    send_all(pool, "{\"id\":1,");
    // Without this wait the pieces could gather in the socket and arrive in a single read, and the
    // joining of parts would not be tested.
    ASSERT_TRUE(taken_off_the_socket());
    send_all(pool, "\"result\":tr");
    ASSERT_TRUE(taken_off_the_socket());
    EXPECT_EQ(counts(0), (Counts{0, 0, 0})) << "nothing is dispatched before the newline";
    EXPECT_EQ(fifo_count(), 1);
    send_all(pool, "ue}\n");
    EXPECT_TRUE(counted(0, {1, 0, 0}));
    EXPECT_EQ(close_and_join(), kLost);
}

TEST_F(ReceiveThread, CrLfAndEmptyLines) {
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    start();
    // Three lines: a reply ending in a carriage return, an empty line and another reply. Both
    // replies count, and the empty line is reported as a parse failure with nothing after the
    // colon.
    send_all(pool, "{\"id\":1,\"result\":true}\r\n\n{\"id\":1,\"result\":true}\n");
    EXPECT_TRUE(counted(0, {2, 0, 0}));
    EXPECT_EQ(close_and_join(), "stratum_receive_thread: Failed to parse JSON: \n" + kLost);
}

TEST_F(ReceiveThread, ParseFailuresAffectOnlyTheirLine) {
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    start();
    // json-c returns a null pointer for the text null, so that line is reported just like broken
    // JSON. Neither bad line uses up the single FIFO entry, which is left for the third line.
    send_all(pool, "null\nnot json\n{\"id\":1,\"result\":true}\n");
    EXPECT_TRUE(counted(0, {1, 0, 0}));
    EXPECT_EQ(close_and_join(), "stratum_receive_thread: Failed to parse JSON: null\n"
                                "stratum_receive_thread: Failed to parse JSON: not json\n" +
                                    kLost);
}

TEST_F(ReceiveThread, OverlongLineIsSkippedUpToItsNewline) {
    // One entry for each of the three replies that should count. The two over-long lines must take
    // none, which the final FIFO count of 0 confirms.
    for (int i = 0; i < 3; i++)
        enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    start();
    // The tail of the over-long line is itself a reply: it must not be taken for a line of its own.
    const std::string overlong = std::string(40000, ' ') + "{\"id\":1,\"result\":true}\n";
    // 20000 bytes do not overflow by themselves, so the limit has to apply to bytes kept from an
    // earlier read together with the new ones.
    send_all(pool, overlong.substr(0, 20000));
    ASSERT_TRUE(taken_off_the_socket());
    send_all(pool, overlong.substr(20000) + "{\"id\":1,\"result\":false}\n");
    EXPECT_TRUE(counted(0, {0, 0, 1}));

    // The longest line that fits: 32766 bytes and its newline; one byte more overflows.
    const std::string reply = "{\"id\":1,\"result\":true}";
    // The reply has 22 characters, so 32744 spaces fill the line up to 32766 bytes.
    send_all(pool, std::string(32766 - reply.size(), ' ') + reply + "\n");
    EXPECT_TRUE(counted(0, {1, 0, 1}));
    // One space more makes the line overflow, so its accepted reply is skipped. The stale reply
    // behind it still counts, which shows that reading resumes right after the newline.
    send_all(pool, std::string(32767 - reply.size(), ' ') + reply + "\n{\"id\":1,\"error\":[21]}\n");
    EXPECT_TRUE(counted(0, {1, 1, 1}));

    const std::string overflow = "stratum_receive_thread: Buffer overflow, processing partial\n";
    EXPECT_EQ(close_and_join(), overflow + overflow + kLost);
    EXPECT_EQ(fifo_count(), 0);
}

TEST_F(ReceiveThread, ZeroByteRejectsTheWholeLine) {
    enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    enqueue_int_fifo(&ctx->mining_submit_fifo, 1);
    start();
    // The visible part before the zero byte is a complete reply, but the line as a whole is not.
    const char stream[] = "{\"id\":1,\"result\":true}\0{\"x\"\n{\"id\":1,\"result\":false}\n";
    // The explicit length keeps the zero byte inside the text, and the minus one drops only the
    // terminator that the compiler adds.
    send_all(pool, std::string(stream, sizeof stream - 1));
    // The rejected reply gets device 0 because the refused line took no entry; the entry for
    // device 1 is still in the FIFO at the end.
    EXPECT_TRUE(counted(0, {0, 0, 1}));
    EXPECT_EQ(counts(1), (Counts{0, 0, 0}));
    EXPECT_EQ(close_and_join(),
              "stratum_receive_thread: Failed to parse JSON: {\"id\":1,\"result\":true}\n" + kLost);
    EXPECT_EQ(fifo_count(), 1);
}

TEST_F(ReceiveThread, JobAndDifficultyThroughTheSocket) {
    start();
    send_all(pool, "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1.5]}\n"
                   "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"abc\",[1,2,3,4],900,true]}\n");
    EXPECT_TRUE(wait_until([this] { return newest_job().id == "abc"; }, 10));
    // The difficulty was sent ahead of the job, so once the job is visible the target must be
    // there already.
    EXPECT_EQ(target(), target_for(1.5));
    EXPECT_EQ(close_and_join(), kLost);
}

TEST_F(ReceiveThread, PeerCloseClearsRunningAndKeepsTheSocket) {
    start();
    std::string out = close_and_join();
    EXPECT_EQ(out, kLost);
    EXPECT_EQ(ctx->running, 0);
    // fcntl returns -1 for a closed descriptor, so any other result shows that the thread left the
    // socket open.
    EXPECT_NE(fcntl(ctx->sockfd, F_GETFD), -1) << "the driver closes the socket, not the thread";
}

TEST_F(ReceiveThread, EndsWhenRunningIsCleared) {
    start();
    ctx->running = 0;
    // The pool's end is still open and silent, so the join returns only if the thread notices the
    // flag without any data arriving. No lost connection may be printed.
    EXPECT_EQ(stop(), "");
    EXPECT_NE(fcntl(ctx->sockfd, F_GETFD), -1);
}

namespace {

// Over TLS, as the connection set-up leaves it: the handshake done and the miner's socket non-blocking.
// The pool's end uses the library's defaults (TLS 1.3, session tickets) and reads with a time limit.
class TlsReceiveThread : public ReceiveThread {
  protected:
    void SetUp() override {
        ReceiveThread::SetUp();
        certificate = ca.issue("IP:127.0.0.1", true);
        server_ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, certificate.cert), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, certificate.key), 1);
        server = SSL_new(server_ctx);
        SSL_set_fd(server, pool);

        // Verification is the set-up's concern, tested with it.
        SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
        SSL *client = SSL_new(client_ctx);
        SSL_set_fd(client, ctx->sockfd);
        // From here the context holds the client session. The thread is expected to free it and
        // null both pointers, so TearDown frees only the server's objects.
        ctx->ssl = client;
        ctx->ssl_ctx = client_ctx;
        ctx->tls = true;
        int accepted = 0;
        // Each side of a handshake waits for the other, so the server's half needs its own thread.
        // It is joined before accepted is read.
        std::thread handshake([&] { accepted = SSL_accept(server); });
        int connected = SSL_connect(client);
        handshake.join();
        ASSERT_EQ(connected, 1);
        ASSERT_EQ(accepted, 1);
        // Done only after the handshake, because SSL_connect on a non-blocking socket could return
        // before it is complete.
        ASSERT_EQ(fcntl(ctx->sockfd, F_SETFL, fcntl(ctx->sockfd, F_GETFL) | O_NONBLOCK), 0);
        // Five seconds, so that a test reading from the pool's end fails instead of hanging when
        // nothing arrives.
        timeval limit = {5, 0};
        setsockopt(pool, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void TearDown() override {
        // Runs first because it joins the thread and closes the socket. SSL_set_fd does not hand
        // over the descriptor, so freeing the session afterwards does not close it again.
        ReceiveThread::TearDown();
        SSL_free(server);
        SSL_CTX_free(server_ctx);
    }

    TestCa ca;
    TestCertificate certificate;
    SSL_CTX *server_ctx = nullptr;
    SSL *server = nullptr;
};

} // namespace

// Bytes the session decrypted beyond one read are taken without new socket data, a close notification
// is a lost connection on standard error, and the thread ends the session itself.
TEST_F(TlsReceiveThread, ReadsAndTeardown) {
    // One full 16384-byte record of 16 lines: a 16383-byte read leaves the last newline in the session.
    std::string record;
    for (int i = 0; i < 16; i++) {
        std::string line = "{\"id\":1,\"result\":true}";
        // Each line is 1024 bytes: 22 of reply, 1001 spaces and the newline. Sixteen of them make
        // 16384, the most that one TLS record can carry.
        record += line + std::string(1023 - line.size(), ' ') + "\n";
        enqueue_int_fifo(&ctx->mining_submit_fifo, 0);
    }
    ASSERT_EQ(record.size(), 16384u);
    testing::internal::CaptureStderr();
    start();
    ASSERT_EQ(SSL_write(server, record.data(), static_cast<int>(record.size())), 16384);
    // A thread that waited on the socket before asking the session for leftover bytes would stop
    // at 15, as the socket itself is already empty.
    EXPECT_TRUE(counted(0, {16, 0, 0})) << "the last line waited for more socket data";

    // Sends a close notification but leaves the TCP connection open, so the thread has to react to
    // the TLS message and not to a closed socket.
    SSL_shutdown(server);
    EXPECT_TRUE(wait_until([this] { return ctx->running == 0; }, 10));
    std::string out = stop();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // rfind with position 0 asks whether the text starts with this line; more error output may
    // follow it.
    EXPECT_EQ(err.rfind("stratum_receive_thread: SSL connection lost or error (0)\n", 0), 0u) << err;
    EXPECT_EQ(ctx->ssl, nullptr);
    EXPECT_EQ(ctx->ssl_ctx, nullptr);
}

// Records that carry no line (a session ticket, a key update, the start of a record whose rest never comes)
// leave the connection lock free: a share goes out at once, and the thread ends at its next wait.
class TlsRecordWithoutALine : public TlsReceiveThread, public testing::WithParamInterface<AfterReply> {};

TEST_P(TlsRecordWithoutALine, LeavesTheLockFreeForShares) {
    testing::internal::CaptureStderr();
    start();
    switch (GetParam()) {
        case AfterReply::SessionTicket:
            // This call only queues the ticket; SSL_do_handshake then sends it without any
            // application data.
            ASSERT_EQ(SSL_new_session_ticket(server), 1);
            ASSERT_EQ(SSL_do_handshake(server), 1);
            break;
        case AfterReply::KeyUpdate:
            // Queued in the same way. The flag also asks the miner's side to change its own
            // sending keys.
            ASSERT_EQ(SSL_key_update(server, SSL_KEY_UPDATE_REQUESTED), 1);
            ASSERT_EQ(SSL_do_handshake(server), 1);
            break;
        default:
            // A TLS record header has five bytes, so after three the receiver cannot even tell how
            // long the record will be.
            send_all(pool, "\x17\x03\x03");
    }
    // Makes sure that the thread has met the incomplete or empty input before the share competes
    // for the lock.
    ASSERT_TRUE(taken_off_the_socket());

    const std::string share = "{\"id\":1,\"method\":\"mining.submit\"}";
    std::atomic<bool> written{false};
    int rc = -1;
    // Sent from a separate thread so that a blocked send shows up as a timeout. rc is a plain int,
    // read only after the join.
    std::thread miner([&] {
        rc = stratum_send_line(ctx, share.c_str());
        written = true;
    });
    bool in_time = wait_until([&] { return written.load(); }, 5);
    if (!in_time)
        shutdown(pool, SHUT_WR); // ends a read stuck under the lock, so the test ends
    miner.join();
    EXPECT_TRUE(in_time) << "the share waited for the pool's next line";
    EXPECT_EQ(rc, 0);
    char line[256];
    // Skipped after a timeout, since the share may never have been written properly. The length
    // guard below turns a failed read into an empty string.
    int n = in_time ? SSL_read(server, line, sizeof line) : 0;
    EXPECT_EQ(std::string(line, n > 0 ? n : 0), share + "\n");

    auto cleared = std::chrono::steady_clock::now();
    std::string out = stop();
    // Clearing running must be enough to end the thread, even while it holds part of a record that
    // will never be completed.
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(5));
    EXPECT_EQ(out, "");
    std::string err = testing::internal::GetCapturedStderr();
    // After a timeout the shutdown above may itself have caused a lost connection, so error output
    // is checked only in the good case.
    if (in_time) {
        EXPECT_EQ(err, "") << "no connection was lost";
    }
    EXPECT_EQ(ctx->ssl, nullptr) << "the thread ends the session on its way out";
}

INSTANTIATE_TEST_SUITE_P(Pool, TlsRecordWithoutALine,
                         testing::Values(AfterReply::SessionTicket, AfterReply::KeyUpdate,
                                         AfterReply::PartialRecord),
                         [](const auto &info) {
                             // These texts become part of the test names, so they must be unique
                             // and made of letters, digits or underscores.
                             switch (info.param) {
                                 case AfterReply::SessionTicket:
                                     return "SessionTicket";
                                 case AfterReply::KeyUpdate:
                                     return "KeyUpdate";
                                 default:
                                     return "PartialRecord";
                             }
                         });

// After the pool's close_notify the thread frees the session while TCP stays open: a share found just then
// fails and takes its FIFO entry back, and no byte outside a TLS record reaches the pool.
TEST_F(TlsReceiveThread, NoPlainTextOnceThePoolEndedTheSession) {
    testing::internal::CaptureStderr();
    start();
    SSL_shutdown(server);
    // Waits until the thread has seen the close by itself; after the join in stop() the session
    // pointer can be read without a race.
    EXPECT_TRUE(wait_until([this] { return ctx->running == 0; }, 10));
    stop();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ctx->ssl, nullptr);

    ctx->worker = "w";
    uint8_t hash[32] = {};
    testing::internal::CaptureStdout();
    // The socket is still open here, so a plain send on it would succeed. The call must fail
    // because the session is gone, not because the connection is.
    int rc =
        submit_mining_solution(ctx->sockfd, ctx->worker, "j1", 42, hash, ctx->ms, ctx, 0, ANY_JOB_GENERATION);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(fifo_count(), 0) << "the share took its entry back";

    std::string raw;
    char buf[4096];
    ssize_t n;
    // Reads the socket directly instead of through SSL_read, so bytes outside TLS would show up as
    // they are. MSG_DONTWAIT ends the loop once nothing is left, since the connection is not
    // closed.
    while ((n = recv(pool, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        raw.append(buf, static_cast<size_t>(n));
    EXPECT_FALSE(raw.empty()) << "the thread answers with its own close_notify";
    EXPECT_TRUE(only_tls_records(raw)) << printable(raw);
    // Names the leak directly: the share's method would be readable here if it had been sent
    // without encryption.
    EXPECT_EQ(raw.find("mining.submit"), std::string::npos);
}
