// One connection attempt: pool choice, what a failed attempt undoes, and the submit FIFO at its start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "config.h"
#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"

namespace {

// Drives start_stratum_connection against pools on the loopback address and checks what a failed
// attempt leaves in the context: the result, socket, TLS pointers, pool index and submit FIFO. The
// fixture wires config, mining state and display into one context, and each test adds the pools it
// needs before the call. Attempts whose printed text matters run in a forked child or under
// CapturedOutput, while PlainListener plays a server that accepts a connection but speaks no TLS.
struct AttemptFixture : ::testing::Test {
    ZylminerConfig config{};
    StratumContext *context = nullptr;
    char host[10] = "127.0.0.1";

    void SetUp() override {
        // Writing to a socket whose peer has closed would otherwise end the whole test process;
        // ignored, the write just fails with an error.
        signal(SIGPIPE, SIG_IGN);
        context = init_stratum_context();
        context->config = &config;
        context->ms = init_mining_state();
        context->hd = init_hashrate_display(1);
        config.username = "user";
        config.password = "x";
    }
    void TearDown() override {
        // State and display are reached through the context, so they must go before it.
        free_mining_state(context->ms);
        free_hashrate_display(context->hd);
        free_stratum_context(context);
    }
    void add_pool(int port, bool tls) {
        StratumConfig &url = config.stratum_urls[config.stratum_urls_num++];
        url.pool_ip = host;
        url.pool_port = port;
        url.ssl_enabled = tls;
    }
    int fifo_count() {
        std::lock_guard<std::mutex> lock(context->mining_submit_fifo.fifo_mutex);
        return context->mining_submit_fifo.count;
    }
};

// Accepts one connection, answers it with a plain text line and closes it.
struct PlainListener {
    int fd = -1;
    int port = 0;
    std::thread thread;
    PlainListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one at bind; getsockname then reads it
        // back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // Listening starts before the constructor returns, so a client may connect at once, even
        // if the thread has not yet reached accept.
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] {
            pollfd ready = {fd, POLLIN, 0};
            // The wait ends after 20 seconds without a client, so the join in the destructor does
            // not hang on a test that never connects.
            if (poll(&ready, 1, 20000) != 1)
                return;
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                const char text[] = "this is no TLS server\n";
                (void)!write(c, text, sizeof text - 1);
                close(c);
            }
        });
    }
    ~PlainListener() {
        // The thread still uses fd until it ends, so the join comes before the close.
        thread.join();
        close(fd);
    }
};

// Sends standard output and error of this process to files while it lives.
struct CapturedOutput {
    int saved_out, saved_err;
    CapturedOutput(const std::string &out, const std::string &err) {
        // Text buffered earlier belongs to the old destination; unflushed, it would land in the
        // capture files.
        fflush(stdout);
        fflush(stderr);
        saved_out = dup(1);
        saved_err = dup(2);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
    }
    ~CapturedOutput() {
        // Flushed before the descriptors are put back, or the last captured text would miss the
        // files.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

} // namespace

TEST_F(AttemptFixture, LeftOverFifoEntriesAreDroppedAtTheStart) {
    for (int i = 0; i < 3; i++)
        enqueue_int_fifo(&context->mining_submit_fifo, 0);
    add_pool(unused_port(), false);
    EXPECT_EQ(start_stratum_connection(context, &config), -1);
    EXPECT_EQ(fifo_count(), 0);
    EXPECT_EQ(context->current_stratum_index, 1) << "a failed attempt still moves on to the next pool";
    EXPECT_EQ(context->sockfd, -1);
}

TEST_F(AttemptFixture, WithoutPoolNothingIsTriedAndTheIndexStays) {
    // The child prints the index itself, because changes made in a forked process do not reach
    // this context.
    ProcessResult r = run_in_child([&] {
        int result = start_stratum_connection(context, &config);
        printf("result %d index %d\n", result, context->current_stratum_index);
    });
    EXPECT_EQ(r.out, "result -1 index 0\n");
    EXPECT_EQ(r.err, "No valid stratum configuration available.\n");
}

TEST_F(AttemptFixture, PoolsAreTakenInTurnAndListedEveryTime) {
    int a = unused_port(), b = unused_port();
    add_pool(a, false);
    add_pool(b, true);
    // All three attempts share one child, so the index carries over: with two pools the third
    // attempt shows index 3 but wraps to the first pool, port a.
    ProcessResult r = run_in_child([&] {
        for (int i = 0; i < 3; i++)
            start_stratum_connection(context, &config);
    });
    const std::string list = "Stratum URLs:\n  1: stratum+tcp://127.0.0.1:" + std::to_string(a) +
                             "\n  2: stratum+ssl://127.0.0.1:" + std::to_string(b) + "\n";
    EXPECT_EQ(count_of(r.out, list), 3) << r.out;
    size_t pos = 0;
    for (int index = 1; index <= 3; index++) {
        int port = index == 2 ? b : a;
        std::string opening = list + "Opening connection to 127.0.0.1, stratum at " + std::to_string(index) +
                              " index\nAttempting to resolve 127.0.0.1:" + std::to_string(port) + "...\n";
        size_t at = r.out.find(opening, pos);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The next search begins after this match, which makes the order of attempts part of the
        // check.
        pos = at + opening.size();
        EXPECT_NE(r.out.find("Failed to connect to stratum server 127.0.0.1.\n", pos), std::string::npos);
    }
}

TEST_F(AttemptFixture, FailedTlsHandshakeClosesTheSocket) {
    PlainListener plain;
    add_pool(plain.port, true);
    // In process, not in a forked child: a child forked beside the listener's thread could inherit held
    // locks.
    TempDir dir;
    // Declared outside the block, so the checks run once the output is restored and the files are
    // complete.
    int result;
    {
        CapturedOutput captured(dir.file("out"), dir.file("err"));
        result = start_stratum_connection(context, &config);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(context->sockfd, -1);
    EXPECT_EQ(context->ssl, nullptr);
    EXPECT_EQ(context->ssl_ctx, nullptr);
    const std::string out = read_file(dir.file("out"));
    EXPECT_NE(out.find("Failed to initialize SSL connection.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Stratum subscription message sent"), std::string::npos);
    EXPECT_NE(read_file(dir.file("err")).find("SSL handshake failed\n"), std::string::npos);
}
