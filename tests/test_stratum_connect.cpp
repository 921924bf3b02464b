#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "miner-zylhash.h"
#include "pool_fixture.h"
#include "stratum.h"
#include "tls_server.h"

namespace {

// Null outside the environment's SetUp and TearDown, so it can be used in test bodies but not in
// static initialisers or parameter tables.
TestCa *test_ca = nullptr;

// The CA must be trusted before the first TLS context loads the default verify paths; writes to a closed
// peer must come back as errors, as they do in the miner, which ignores SIGPIPE.
class NetworkEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        test_ca = new TestCa();
        test_ca->trust_only_this_ca();
    }
    void TearDown() override {
        delete test_ca;
        test_ca = nullptr;
    }
};
// The initialiser registers the environment before main starts running tests. GoogleTest owns the
// object and deletes it, so it must not be deleted here.
const auto *const network_environment = ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

// Lets a test drop its connection with ctx.reset(), and frees the context too when a failed ASSERT
// leaves the test early.
struct ContextDeleter {
    void operator()(StratumContext *c) const { free_stratum_context(c); }
};
using ContextPtr = std::unique_ptr<StratumContext, ContextDeleter>;

ContextPtr new_context() {
    ContextPtr ctx(init_stratum_context());
    // This value ends up in the subscribe request, so it has to agree with the version text in
    // kSubscribeLine.
    ctx->version = "0.3.4";
    return ctx;
}

struct Captured {
    std::string out, err;
};

// Runs fn with both streams redirected and returns what it wrote. GoogleTest allows one active
// capture per stream, so calls must not be nested.
template <typename F> Captured capture(F &&fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Whether the resolver, asked the way the miner asks, gives an address of this family for the host.
std::vector<std::pair<int, std::string>> resolve_like_the_miner(const char *host, int port,
                                                                int *code = nullptr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG leaves out address families the machine has no configured address for, so even
    // a numeric IPv6 address can fail to resolve on an IPv4-only host.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    if (code)
        *code = rc;
    // On failure the list is not valid, so an empty vector is returned without reading or freeing
    // it; the caller can tell the reason from code.
    std::vector<std::pair<int, std::string>> out;
    if (rc != 0)
        return out;
    // The resolver's order is kept, because the localhost test predicts the sequence of connection
    // attempts from it.
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN];
        const void *a =
            ai->ai_family == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr)
                : &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
        inet_ntop(ai->ai_family, a, buf, sizeof buf);
        out.emplace_back(ai->ai_family, buf);
    }
    freeaddrinfo(list);
    return out;
}

// Only resolves the address and opens no connection, so the port number 1 has no bearing on the
// result.
bool family_reachable(int family, const char *address) {
    for (const auto &[f, a] : resolve_like_the_miner(address, 1))
        if (f == family)
            return true;
    return false;
}

const char *family_name(int family) {
    return family == AF_INET ? "IPv4" : "IPv6";
}

// The iterator's own open directory is counted as well. The number is therefore only meaningful
// when compared with another call of this function.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

const char kCauses[] = "Possible causes:\n"
                       "  - Host is unreachable or down\n"
                       "  - Port is not open or blocked by firewall\n"
                       "  - Network connectivity issues\n"
                       "  - DNS resolution problems (if using hostname)\n";

TEST(StratumContext, StartsDisconnectedWithAnEmptyFifo) {
    ContextPtr ctx(init_stratum_context());
    EXPECT_EQ(ctx->running.load(), 1);
    EXPECT_EQ(ctx->sockfd, -1);
    EXPECT_EQ(ctx->ssl, nullptr);
    EXPECT_EQ(ctx->ssl_ctx, nullptr);
    EXPECT_EQ(ctx->worker, nullptr);
    EXPECT_EQ(ctx->current_stratum_index, 0);
    EXPECT_EQ(ctx->cpu_device_count + ctx->opencl_device_count + ctx->cuda_device_count, 0u);
    EXPECT_EQ(ctx->opencl_resources, nullptr);
    EXPECT_EQ(ctx->cuda_resources, nullptr);
    EXPECT_EQ(ctx->hd, nullptr);
    EXPECT_EQ(ctx->ms, nullptr);
    EXPECT_EQ(ctx->recv_thread_created, 0);
    EXPECT_EQ(ctx->mining_submit_fifo.count, 0);
    int out;
    // Taking from an empty queue returns 0 at once instead of waiting for an item.
    EXPECT_EQ(dequeue_int_fifo(&ctx->mining_submit_fifo, &out), 0);
}

class ConnectByFamily : public ::testing::TestWithParam<int> {
  protected:
    // A skip in SetUp keeps the test body from running, so a machine without IPv6 passes over
    // those cases instead of failing them. The server is not started, since these tests only look
    // at the connect itself.
    void SetUp() override {
        server = std::make_unique<LoopbackServer>(GetParam());
        if (!server->ok())
            GTEST_SKIP() << "no " << family_name(GetParam()) << " loopback on this machine";
        if (!family_reachable(GetParam(), server->address()))
            GTEST_SKIP() << "the resolver hides " << family_name(GetParam()) << " here (AI_ADDRCONFIG)";
    }
    std::unique_ptr<LoopbackServer> server;
};

TEST_P(ConnectByFamily, ByAddress) {
    const char *addr = server->address();
    int port = server->port;
    int fd = -1;
    Captured c = capture([&] { fd = connect_to_stratum_server(addr, port, nullptr); });
    ASSERT_GE(fd, 0) << c.err;
    std::string p = std::to_string(port);
    EXPECT_EQ(c.out, std::string("Attempting to resolve ") + addr + ":" + p + "...\n" +
                         "Attempting to connect to " + addr + ":" + p +
                         " (family: " + family_name(GetParam()) + ")...\n" + "Connected to " + addr +
                         " (resolved IP: " + addr + ")\n");
    EXPECT_EQ(c.err, "");

    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket stays blocking";
    sockaddr_storage peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.ss_family, GetParam());
    close(fd);
}

TEST_P(ConnectByFamily, ByTheNameLocalhost) {
    int family = GetParam();
    int port = server->port;
    auto addresses = resolve_like_the_miner("localhost", port);
    bool has_family = false;
    for (const auto &a : addresses)
        has_family |= a.first == family && a.second == server->address();
    if (!has_family)
        GTEST_SKIP() << "localhost does not resolve to " << server->address() << " on this machine";

    // The addresses before the listening one are refused: each gives its attempt and a "connect failed" line.
    std::string p = std::to_string(port);
    std::string out = "Attempting to resolve localhost:" + p + "...\n", err;
    for (const auto &[f, a] : addresses) {
        out += "Attempting to connect to localhost:" + p + " (family: " + family_name(f) + ")...\n";
        if (f == family && a == server->address()) {
            out += "Connected to localhost (resolved IP: " + a + ")\n";
            break;
        }
        err += "connect failed: Connection refused\n";
    }
    int fd = -1;
    Captured c = capture([&] { fd = connect_to_stratum_server("localhost", port, nullptr); });
    ASSERT_GE(fd, 0) << c.err;
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    close(fd);
}

TEST_P(ConnectByFamily, RefusedPortReportsEachAttemptAndTheCauses) {
    int port = 0;
    int reserved = reserve_refused_port(GetParam(), &port);
    ASSERT_GE(reserved, 0);
    const char *addr = server->address();
    int fds_before = open_fd_count();
    int fd = 0;
    Captured c = capture([&] { fd = connect_to_stratum_server(addr, port, nullptr); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_fd_count(), fds_before) << "the failed socket is closed";
    std::string p = std::to_string(port);
    EXPECT_EQ(c.out, std::string("Attempting to resolve ") + addr + ":" + p +
                         "...\nAttempting to connect to " + addr + ":" + p +
                         " (family: " + family_name(GetParam()) + ")...\n");
    EXPECT_EQ(c.err, std::string("connect failed: Connection refused\nFailed to connect to ") + addr + ":" +
                         p + " - all connection attempts failed\n" + kCauses);
    close(reserved);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectByFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return std::string(family_name(info.param)); });

TEST(Connect, UnresolvableNameGivesTheResolverLines) {
    const char *host = "no-such-pool.invalid";
    int code = 0;
    resolve_like_the_miner(host, 3333, &code);
    ASSERT_NE(code, 0) << "a name under .invalid must not resolve";
    std::string detail;
    switch (code) {
        case EAI_NONAME:
            detail = std::string("Hostname '") + host +
                     "' could not be resolved. Check if the hostname is correct and DNS is working.\n";
            break;
        case EAI_AGAIN:
            detail = "Temporary failure in name resolution. Try again later.\n";
            break;
        case EAI_FAIL:
            detail = "Non-recoverable failure in name resolution.\n";
            break;
        default:
            detail = "Unknown getaddrinfo error: " + std::to_string(code) + "\n";
    }
    int fd = 0;
    Captured c = capture([&] { fd = connect_to_stratum_server(host, 3333, nullptr); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(c.out, std::string("Attempting to resolve ") + host + ":3333...\n");
    EXPECT_EQ(c.err,
              std::string("getaddrinfo error for ") + host + ": " + gai_strerror(code) + "\n" + detail);
}

TEST(Connect, PortTextIsCutToFiveCharacters) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    if (server.port < 10000)
        GTEST_SKIP() << "ephemeral port has fewer than five digits";
    int long_port = server.port * 10 + 7;
    int fd = -1;
    Captured c = capture([&] { fd = connect_to_stratum_server("127.0.0.1", long_port, nullptr); });
    ASSERT_GE(fd, 0) << c.err;
    EXPECT_NE(c.out.find("Attempting to resolve 127.0.0.1:" + std::to_string(long_port) + "...\n"),
              std::string::npos);
    close(fd);
}

// In a raw string the backslash before the slash is a real character on the wire. The line end
// needs a separate ordinary literal, as \n inside the raw one would be two characters.
const char kSubscribeLine[] = R"({"id":1,"method":"mining.subscribe","params":["Zylminer\/0.3.4"]})"
                              "\n";
// Holds a quote, a backslash and a slash, the three characters that must appear escaped in the
// JSON line.
const char kTrickyUser[] = "a\"b\\c/d";
const char kAuthorizeLine[] = R"({"id":1,"method":"mining.authorize","params":["a\"b\\c\/d","s3cret"]})"
                              "\n";
// The console form of kAuthorizeLine: the same bytes except that the password is replaced by three
// asterisks.
const char kAuthorizeShown[] = R"({"id":1,"method":"mining.authorize","params":["a\"b\\c\/d","***"]})"
                               "\n";

// A context connected over plain TCP to a recording server.
struct PlainConnection {
    LoopbackServer server;
    ContextPtr ctx = new_context();

    PlainConnection() {
        server.start();
        capture([&] { ctx->sockfd = connect_to_stratum_server("127.0.0.1", server.port, nullptr); });
    }
    // Closes the client side and waits for the server to see the end of the stream.
    void finish() {
        ctx.reset();
        server.join();
    }
};

TEST(OpeningRequests, ExactLinesOnTheWireAndAMaskedConsoleCopy) {
    PlainConnection conn;
    ASSERT_GE(conn.ctx->sockfd, 0);
    int sub = -1, auth = -1;
    Captured c = capture([&] {
        sub = stratum_subscribe(conn.ctx->sockfd, conn.ctx.get(), nullptr);
        auth = stratum_authenticate(conn.ctx->sockfd, kTrickyUser, "s3cret", nullptr, nullptr);
    });
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(auth, 0);
    conn.finish();
    EXPECT_TRUE(conn.server.peer_closed) << "freeing the context closes the socket";
    EXPECT_EQ(conn.server.received, std::string(kSubscribeLine) + kAuthorizeLine);
    EXPECT_EQ(c.out, std::string("Stratum subscription message sent:\n ") + kSubscribeLine +
                         "Stratum authenticate message sent:\n" + kAuthorizeShown);
    EXPECT_EQ(c.out.find("s3cret"), std::string::npos) << "the password is never printed";
    EXPECT_EQ(c.err, "");
}

TEST(OpeningRequests, FailedWritePrintsNoCopy) {
    ContextPtr ctx = new_context();
    int sub = 0, auth = 0, line = 0;
    Captured c = capture([&] {
        sub = stratum_subscribe(-1, ctx.get(), nullptr);
        auth = stratum_authenticate(-1, "u", "p", nullptr, nullptr);
        line = stratum_send_line(ctx.get(), "{}");
    });
    EXPECT_EQ(sub, -1);
    EXPECT_EQ(auth, -1);
    EXPECT_EQ(line, -1);
    EXPECT_EQ(c.out, "");
}

TEST(OpeningRequests, WriteOnAClosedConnectionFailsWithoutACopy) {
    PlainConnection conn;
    ASSERT_GE(conn.ctx->sockfd, 0);
    // The sending side closed: every write fails with EPIPE (SIGPIPE is ignored, as in the miner).
    ASSERT_EQ(shutdown(conn.ctx->sockfd, SHUT_WR), 0);
    int sub = 0, auth = 0, line = 0;
    Captured c = capture([&] {
        sub = stratum_subscribe(conn.ctx->sockfd, conn.ctx.get(), nullptr);
        auth = stratum_authenticate(conn.ctx->sockfd, "u", "p", nullptr, nullptr);
        line = stratum_send_line(conn.ctx.get(), "{}");
    });
    EXPECT_EQ(sub, -1);
    EXPECT_EQ(auth, -1);
    EXPECT_EQ(line, -1);
    EXPECT_EQ(c.out, "");
    conn.finish();
    EXPECT_EQ(conn.server.received, "");
}

// A context connected to a recording server (over TLS when tls is set) through a send buffer so small that
// a long write waits for the reader many times.
struct SmallBufferConnection {
    TestCertificate cert;
    LoopbackServer server;
    ContextPtr ctx = new_context();

    SmallBufferConnection(bool tls, size_t read_chunk, int read_pause_ms) {
        if (tls) {
            cert = test_ca->issue("DNS:localhost");
            server.certificate = &cert;
        }
        server.read_chunk = read_chunk;
        server.read_pause_ms = read_pause_ms;
        server.start();
        capture([&] { ctx->sockfd = connect_to_stratum_server("127.0.0.1", server.port, nullptr); });
        if (ctx->sockfd >= 0 && tls) {
            EXPECT_EQ(capture([&] { init_ssl_connection(ctx.get(), "localhost"); }).err, "");
        }
        int small = 4096;
        setsockopt(ctx->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    // Closes the client once the server holds n bytes (no thread reads the session tickets here, so the
    // close is a reset, which drops what is not sent yet), then waits for the server to end.
    void finish(size_t n) {
        server.wait_received(n, 20);
        ctx.reset();
        server.join();
    }
};

// Plain and TLS: over TLS, unserialised writes would also corrupt the session's records.
class SendLineTwoThreads : public ::testing::TestWithParam<bool> {};

TEST_P(SendLineTwoThreads, PutTwoWholeLinesOnTheWire) {
    SmallBufferConnection conn(GetParam(), 4096, 0);
    StratumContext *ctx = conn.ctx.get();
    ASSERT_GE(ctx->sockfd, 0);

    // Big lines, so unserialised writes would block half-way and interleave.
    const std::string a(1 << 20, 'A'), b(1 << 20, 'B');
    std::atomic<int> ready{0};
    int rc_a = -1, rc_b = -1;
    auto sender = [&](const std::string &text, int *rc) {
        ready++;
        while (ready < 2) {
        }
        *rc = stratum_send_line(ctx, text.c_str());
    };
    std::thread ta(sender, std::cref(a), &rc_a), tb(sender, std::cref(b), &rc_b);
    ta.join();
    tb.join();
    EXPECT_EQ(rc_a, 0);
    EXPECT_EQ(rc_b, 0);
    conn.finish(a.size() + b.size() + 2);
    const std::string &got = conn.server.received;
    ASSERT_EQ(got.size(), a.size() + b.size() + 2);
    EXPECT_TRUE(got == a + "\n" + b + "\n" || got == b + "\n" + a + "\n") << "the lines interleaved";
}

INSTANTIATE_TEST_SUITE_P(SendLine, SendLineTwoThreads, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Plain"); });

// An empty handler is enough, and it has to be a real one: a signal set to SIG_IGN would not
// interrupt a blocked write.
void ignore_signal(int) {}

// SIGUSR1 with a handler and without SA_RESTART, for the test's lifetime: it cuts a blocked send short (or
// fails it with EINTR before any byte went out) in the thread it is sent to.
struct InterruptingSignal {
    struct sigaction old {};
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = ignore_signal;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

class SendLineInterrupted : public ::testing::TestWithParam<bool> {};

TEST_P(SendLineInterrupted, ShortWritesAreContinued) {
    SmallBufferConnection conn(GetParam(), 4096, 1);
    ASSERT_GE(conn.ctx->sockfd, 0);
    InterruptingSignal interrupting;

    const std::string line(256 * 1024, 'Z');
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread writer([&] {
        rc = stratum_send_line(conn.ctx.get(), line.c_str());
        done = true;
    });
    pthread_t handle = writer.native_handle();
    while (!done) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    writer.join();

    EXPECT_EQ(rc, 0);
    conn.finish(line.size() + 1);
    EXPECT_EQ(conn.server.received.size(), line.size() + 1);
    EXPECT_TRUE(conn.server.received == line + "\n");
}

INSTANTIATE_TEST_SUITE_P(SendLine, SendLineInterrupted, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Plain"); });

// The main thread's opening requests: signals that are not recorded end nothing, and one signal, once
// recorded (as the driver's handler does), ends a write that waits for room after a partial send.
class OpeningWriteInterrupted : public ::testing::TestWithParam<bool> {};

TEST_P(OpeningWriteInterrupted, EndsOnlyOnceASignalIsRecorded) {
    SmallBufferConnection conn(GetParam(), 1, 60000); // after one byte the pool reads no more
    StratumContext *ctx = conn.ctx.get();
    ASSERT_GE(ctx->sockfd, 0);
    InterruptingSignal interrupting;

    const std::string user(8 << 20, 'u'); // far more than the socket buffers hold
    std::atomic<int> recorded{0};
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread writer([&] {
        rc = stratum_authenticate(ctx->sockfd, user.c_str(), "p", ctx->ssl, &recorded);
        done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!done && std::chrono::steady_clock::now() < end) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(done) << "the write ended without a recorded signal";
    recorded = SIGTERM;
    pthread_kill(writer.native_handle(), SIGUSR1);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ended = done;
    if (!ended)
        shutdown(ctx->sockfd, SHUT_RDWR); // fails the stuck write, so the test ends
    writer.join();
    EXPECT_TRUE(ended) << "the recorded signal did not end the write";
    EXPECT_EQ(rc, -1);
    conn.server.stop();
    conn.finish(0);
}

INSTANTIATE_TEST_SUITE_P(OpeningRequests, OpeningWriteInterrupted, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Plain"); });

// Descriptors held open so that the next ones are numbered above 1024, where an fd_set ends.
struct HighDescriptors {
    std::vector<int> held;
    rlimit old{};
    bool ok = false;
    HighDescriptors() {
        const rlim_t needed = 1200;
        if (getrlimit(RLIMIT_NOFILE, &old) != 0 || (old.rlim_max != RLIM_INFINITY && old.rlim_max < needed))
            return;
        rlimit raised = old;
        if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < needed)
            raised.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return;
        int fd;
        while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd <= 1100)
            held.push_back(fd);
        if (fd >= 0)
            held.push_back(fd);
        ok = fd > 1100;
    }
    ~HighDescriptors() {
        for (int fd : held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old);
    }
};

// A connection whose socket is numbered above 1024, plain and TLS: the opening write, the receive thread's
// waits and reads, and a share line all work on it (the sanitizer builds stop on a write past an fd_set).
class HighNumberedSocket : public ::testing::TestWithParam<bool> {};

TEST_P(HighNumberedSocket, CarriesAConnection) {
    HighDescriptors high;
    if (!high.ok)
        GTEST_SKIP() << "cannot hold 1100 descriptors open";
    TestCertificate cert;
    LoopbackServer server;
    if (GetParam()) {
        cert = test_ca->issue("IP:127.0.0.1");
        server.certificate = &cert;
    }
    server.reply_after_first_read = "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[2]}\n";
    server.start();

    ContextPtr ctx = new_context();
    ZylminerConfig config{};
    ctx->config = &config;
    ctx->ms = init_mining_state();
    capture([&] {
        ctx->sockfd = connect_to_stratum_server("127.0.0.1", server.port, nullptr);
        if (GetParam() && ctx->sockfd >= 0)
            init_ssl_connection(ctx.get(), "127.0.0.1");
    });
    ASSERT_GT(ctx->sockfd, 1024);
    ASSERT_EQ(ctx->ssl != nullptr, GetParam());
    int sub = -1;
    capture([&] { sub = stratum_subscribe(ctx->sockfd, ctx.get(), ctx->ssl); });
    EXPECT_EQ(sub, 0);
    pthread_t receiver;
    ASSERT_EQ(pthread_create(&receiver, nullptr, stratum_receive_thread, ctx.get()), 0);
    auto has_target = [&] {
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        return ctx->ms->global_target != nullptr;
    };
    EXPECT_TRUE(wait_until(has_target, 10 * slow_factor())) << "the pool's line was not read";
    EXPECT_EQ(stratum_send_line(ctx.get(), "{\"id\":1,\"method\":\"mining.submit\"}"), 0);
    const std::string lines = std::string(kSubscribeLine) + "{\"id\":1,\"method\":\"mining.submit\"}\n";
    EXPECT_TRUE(server.wait_received(lines.size(), 10 * slow_factor()));
    ctx->running = 0;
    pthread_join(receiver, nullptr);
    EXPECT_EQ(server.received_so_far(), lines);
    free_mining_state(ctx->ms);
    ctx.reset();
    server.join();
}

INSTANTIATE_TEST_SUITE_P(Loopback, HighNumberedSocket, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Plain"); });

// TLS: the client side always connects to 127.0.0.1; the host text given to the handshake is what is checked.
struct TlsCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    const char *subject_alt_name; // nullptr: a plain TCP server
    // Only used when subject_alt_name is set, because a plain server gets no certificate.
    bool self_signed;
    // Passed to the handshake as the name to verify, and expected back as the SNI value unless it
    // is the IP address.
    const char *host;
    bool succeeds;
    bool library_lines;        // the failure comes from the library, which queues its reasons
    const char *verify_reason; // the certificate check's reason, when that is what failed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of TlsCase.
// Without it a failing parameter would be shown as raw bytes.
void PrintTo(const TlsCase &k, std::ostream *os) {
    *os << k.name;
}

class TlsHandshake : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsHandshake, VerifiesThePool) {
    const TlsCase &k = GetParam();
    TestCertificate cert;
    LoopbackServer server;
    if (k.subject_alt_name) {
        cert = test_ca->issue(k.subject_alt_name, k.self_signed);
        server.certificate = &cert;
    } else {
        server.reply_after_first_read = "{\"id\":1,\"result\":true,\"error\":null}\n";
    }
    server.time_limit_seconds = 10;
    server.start();

    ContextPtr ctx = new_context();
    capture([&] { ctx->sockfd = connect_to_stratum_server("127.0.0.1", server.port, nullptr); });
    ASSERT_GE(ctx->sockfd, 0);
    int rc = 0;
    Captured c = capture([&] { rc = init_ssl_connection(ctx.get(), k.host); });
    if (k.succeeds) {
        ASSERT_EQ(rc, 0) << c.err;
        EXPECT_EQ(c.out, "SSL connection established\n");
        EXPECT_EQ(c.err, "");
        ASSERT_NE(ctx->ssl, nullptr);
        ASSERT_NE(ctx->ssl_ctx, nullptr);
        EXPECT_EQ(SSL_get_fd(ctx->ssl), ctx->sockfd);
        EXPECT_GE(SSL_version(ctx->ssl), TLS1_2_VERSION);
        int sub = -1, auth = -1, line = -1;
        Captured sent = capture([&] {
            sub = stratum_subscribe(ctx->sockfd, ctx.get(), ctx->ssl);
            auth = stratum_authenticate(ctx->sockfd, kTrickyUser, "s3cret", ctx->ssl, nullptr);
            line = stratum_send_line(ctx.get(), "{\"id\":1,\"method\":\"mining.submit\"}");
        });
        EXPECT_EQ(sub, 0);
        EXPECT_EQ(auth, 0);
        EXPECT_EQ(line, 0);
        EXPECT_EQ(sent.out, std::string("Stratum subscription message sent:\n ") + kSubscribeLine +
                                "Stratum authenticate message sent:\n" + kAuthorizeShown);
        const std::string lines =
            std::string(kSubscribeLine) + kAuthorizeLine + "{\"id\":1,\"method\":\"mining.submit\"}\n";
        server.wait_received(lines.size(), 10); // the unread session tickets make the close a reset
        ctx.reset();
        server.join();
        EXPECT_TRUE(server.handshake_ok);
        bool is_ip = strcmp(k.host, "127.0.0.1") == 0;
        EXPECT_EQ(server.server_name, is_ip ? "" : k.host) << "SNI is sent for names only";
        EXPECT_EQ(server.received, lines);
        EXPECT_TRUE(server.tls_close_notify) << "freeing the context shuts the session down";
        return;
    }

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ctx->ssl, nullptr);
    EXPECT_EQ(ctx->ssl_ctx, nullptr);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err.rfind("SSL handshake failed\n", 0), 0u) << c.err;
    if (k.library_lines) {
        EXPECT_NE(c.err.find(":error:"), std::string::npos) << "the library's error lines follow:\n" << c.err;
    }
    if (k.verify_reason) {
        EXPECT_NE(c.err.find("certificate verify failed"), std::string::npos) << c.err;
        EXPECT_NE(c.err.find(std::string("Certificate verification failed: ") + k.verify_reason + "\n"),
                  std::string::npos)
            << c.err;
    }
    EXPECT_GE(fcntl(ctx->sockfd, F_GETFD), 0) << "the socket is the caller's to close";
    ctx.reset();
    server.stop();
    server.join();
    EXPECT_FALSE(server.handshake_ok);
}

const TlsCase kTlsCases[] = {
    {"CertificateNamingLocalhost", "DNS:localhost", false, "localhost", true, false, nullptr},
    {"CertificateNamingTheIp", "IP:127.0.0.1", false, "127.0.0.1", true, false, nullptr},
    {"PlainTcpServer", nullptr, false, "localhost", false, true, nullptr},
    {"SelfSignedCertificate", "DNS:localhost", true, "localhost", false, true, "self-signed certificate"},
    {"CertificateForAnotherHost", "DNS:pool.other.example", false, "localhost", false, true,
     "hostname mismatch"},
    {"NameCertificateForAnIpHost", "DNS:localhost", false, "127.0.0.1", false, true, "IP address mismatch"},
    {"IpCertificateForANameHost", "IP:127.0.0.1", false, "localhost", false, true, "hostname mismatch"},
    {"EmptyHostIsNotLeftUnchecked", "DNS:localhost", false, "", false, false, nullptr},
};

// Each row runs as its own test under its name, so a single case can be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Loopback, TlsHandshake, ::testing::ValuesIn(kTlsCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
