/*
 * Checks the miner's HTTP API from the outside: a real server is started over hand-filled mining
 * state and queried through raw TCP sockets, so status, headers and exact body bytes can be
 * compared. The ApiTest fixture owns the context, the configuration, the display record and the
 * server. A test fills in whatever devices it needs, then calls start(), which reads back the port
 * the system chose. Teardown stops a server still held in daemon before freeing the display that
 * its replies are built from. The last test queries the server while other threads change the
 * counters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "config.h"
#include "cuda-host.h"
#include "datatypes.h"
#include "opencl-host.h"
#include "reporting.h"
#include "stratum.h"

namespace {

// The defaults describe a failed exchange, so http_exchange() can return an untouched reply when
// it cannot connect or the answer is not HTTP/1.1.
struct HttpReply {
    int status = -1;  // -1: no answer
    std::string head; // status line and headers
    std::string body;
};

// Returns a connected IPv4 socket that the caller must close, or -1. A refused connection is an
// expected result here: the test of a stopped server relies on it.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Five seconds per blocking send or receive. A server that never closes the connection then
    // costs a failed or slow test instead of hanging the whole run.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one raw request and reads the answer up to the server's close (bounded by the socket time-outs).
HttpReply http_exchange(uint16_t port, const std::string &request) {
    HttpReply reply;
    int fd = connect_loopback(port);
    if (fd < 0)
        return reply;
    size_t sent = 0;
    // send() may take only part of the request, so the rest is offered again. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would kill the
    // test program. After a failure the answer is still read, since the server may have replied
    // before closing.
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[4096];
    ssize_t n;
    // Zero (the server closed) and -1 (time-out or reset) both end the loop, and whatever arrived
    // by then is judged below.
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        raw.append(buf, static_cast<size_t>(n));
    close(fd);
    // Without the blank line that ends the headers the reply counts as no answer, so status stays
    // -1.
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0)
        return reply;
    // The prefix "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the three characters
    // from index 9 are "200".
    reply.status = std::stoi(raw.substr(9, 3));
    // One CRLF of the blank line is kept, so that even the last header ends in CRLF.
    // is_json_reply() needs that to match a Content-Type in the last place.
    reply.head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    return reply;
}

// "Connection: close" is what lets http_exchange() finish promptly, because it reads until the
// server closes. Text passed in extra must be whole header lines, each with its own CRLF, as the
// blank line is added right behind it.
HttpReply http_request(uint16_t port, const std::string &method, const std::string &path,
                       const std::string &extra = "") {
    return http_exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                   extra + "\r\n");
}

// The CRLF on both sides makes this match a complete header line, so a longer value such as one
// with a charset parameter is refused. Letter case counts too.
bool is_json_reply(const HttpReply &reply) {
    return reply.head.find("\r\nContent-Type: application/json\r\n") != std::string::npos;
}

// Binds an ephemeral port and keeps it listening, so that nobody else can take it.
struct BusyPort {
    // Stays -1 when the port could not be taken, which callers test. With a port given to the
    // constructor, the same type serves as a probe for whether that port is free.
    int fd = -1;
    uint16_t port = 0;
    explicit BusyPort(uint16_t wanted = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed when only old connections in TIME_WAIT remain on the port, so a
        // probe does not take those for a running server.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(wanted);
        // Listening on every local address makes the port clash with a server whichever IPv4
        // address that one binds.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        // getsockname() comes last because a request for port 0 gets its real number only at the
        // bind. A failure in any of the three steps gives the socket up.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        port = ntohs(addr.sin_port);
    }
    ~BusyPort() {
        if (fd >= 0)
            close(fd);
    }
};

// The whole reply is compared as text, so the spaces inside the empty arrays matter as much as the
// values.
const char EMPTY_GPU_BODY[] = "{ \"busid\": [ ], \"hash\": [ ], \"units\": \"hs\", \"air\": [ 0, 0, 0 ], "
                              "\"shares\": { \"accepted\": [ ], \"rejected\": [ ], \"invalid\": [ ] }, "
                              "\"miner_name\": \"Zylminer\", \"miner_version\": \"0.3.4\" }";

// A context as the driver leaves it after registration, with devices and counters set by each test.
class ApiTest : public ::testing::Test {
  protected:
    StratumContext ctx{};
    ZylminerConfig config{};
    HashrateDisplay *hd = init_hashrate_display(1);
    // Non-null means that TearDown() must stop it. A test that stops the server itself has to
    // reset this to null, or it would be stopped twice.
    MHD_Daemon *daemon = nullptr;
    uint16_t port = 0;
    std::string start_output;
    // These vectors hold the memory that the device pointers in ctx refer to. As fixture members
    // they outlive the server, which TearDown() stops.
    std::vector<OpenCLResources> opencl;
    std::vector<CudaResources> cuda;

    // Device arrays as discovery leaves them (sorted by bus number); only the bus number is read.
    void set_gpus(std::vector<unsigned int> opencl_buses, std::vector<unsigned int> cuda_buses) {
        // Call this before start(): assigning can move the arrays, and ctx gets its new pointers
        // only at the end.
        opencl.assign(opencl_buses.size(), OpenCLResources{});
        for (size_t i = 0; i < opencl.size(); i++)
            opencl[i].pci_bus_id = opencl_buses[i];
        cuda.assign(cuda_buses.size(), CudaResources{});
        for (size_t i = 0; i < cuda.size(); i++)
            cuda[i].pci_bus_id = cuda_buses[i];
        // No devices is presented as a null pointer with a count of zero.
        ctx.opencl_resources = opencl.empty() ? nullptr : opencl.data();
        ctx.opencl_device_count = static_cast<unsigned int>(opencl.size());
        ctx.cuda_resources = cuda.empty() ? nullptr : cuda.data();
        ctx.cuda_device_count = static_cast<unsigned int>(cuda.size());
    }

    void SetUp() override {
        ctx.version = "0.3.4";
        ctx.cpu_device_count = 1;
        ctx.running = 1;
        ctx.sockfd = -1;
        ctx.config = &config;
        // hd was created by a member initializer, where no assertion can be made, so its result is
        // checked here before ctx receives it.
        ASSERT_NE(hd, nullptr);
        ctx.hd = hd;
        config.api_port = 0; // the system picks the port; it is read back from the server
        config.api_enabled = true;
    }

    void TearDown() override {
        if (daemon != nullptr) {
            testing::internal::CaptureStdout();
            stop_api(daemon);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "API shutdown\n");
        }
        // Must follow the stop, because a request still being answered could read the display.
        free_hashrate_display(hd);
    }

    // Devices are appended, so the order of calls fixes their places in the "hash" and share
    // arrays and has to agree with the "busid" order. Note that stales come before rejected in the
    // parameters.
    ReportingDevice *add_device(const char *name, double hashrate = 0, uint64_t accepted = 0,
                                uint64_t stales = 0, uint64_t rejected = 0) {
        ReportingDevice *d = init_reporting_device(hd->device_count, name);
        // EXPECT is used because ASSERT can only return from a function without a result.
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(add_reporting_device(hd, d), 0);
        d->hashrate = hashrate;
        d->accepted = accepted;
        d->stales = stales;
        d->rejected = rejected;
        return d;
    }

    void start() {
        testing::internal::CaptureStdout();
        daemon = start_api(&ctx, &config);
        // The capture ends before the first assertion, so the server's own message is available to
        // explain a failed start.
        start_output = testing::internal::GetCapturedStdout();
        ASSERT_NE(daemon, nullptr) << start_output;
        // With port 0 configured, the number in config is of no use to a client, so the bound port
        // is asked from the daemon.
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        ASSERT_NE(info, nullptr);
        port = info->port;
        ASSERT_NE(port, 0);
    }

    std::string gpu_body() {
        HttpReply reply = http_request(port, "GET", "/gpu");
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(is_json_reply(reply)) << reply.head;
        return reply.body;
    }
};

} // namespace

TEST_F(ApiTest, HelloAndStartMessage) {
    start();
    // The message repeats the configured port, 0 in this fixture, and not the port that was bound.
    EXPECT_EQ(start_output, "API running on port 0.\n");
    HttpReply reply = http_request(port, "GET", "/api/hello");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(is_json_reply(reply)) << reply.head;
    EXPECT_EQ(reply.body, "{\"message\": \"Hello from Zylminer\"}");
}

TEST_F(ApiTest, RoutingByMethodThenPath) {
    add_device("CPU", 5.0, 1);
    start();
    const std::string not_allowed = "{\"error\": \"Method not allowed\"}";
    const std::string not_found = "{\"error\": \"Not found\"}";
    // The rows pin down the order of the checks: DELETE on an unknown path gives 405, not 404, so
    // the method is judged first. Methods and paths are case-sensitive, and a trailing slash makes
    // another path. A query string is ignored and escapes are decoded: %67 is "g", so "/%67pu"
    // reaches "/gpu".
    struct Case {
        const char *method;
        const char *path;
        const char *extra;
        int status;
        std::string body; // "*" for the statistics
    } cases[] = {
        {"HEAD", "/gpu", "", 405, ""}, // a HEAD answer carries no body
        {"HEAD", "/api/hello", "", 405, ""},
        {"POST", "/gpu", "Content-Length: 5\r\n", 405, not_allowed},
        {"POST", "/api/hello", "", 405, not_allowed},
        {"get", "/gpu", "", 405, not_allowed},
        {"DELETE", "/no/such/path", "", 405, not_allowed},
        {"GET", "/gpu/", "", 404, not_found},
        {"GET", "/GPU", "", 404, not_found},
        {"GET", "/", "", 404, not_found},
        {"GET", "/api/hello/", "", 404, not_found},
        {"GET", "/gpu?x=1", "", 200, "*"},
        {"GET", "/%67pu", "", 200, "*"},
        {"GET", "/api/hello?x=1&y", "", 200, "{\"message\": \"Hello from Zylminer\"}"},
    };
    // Taken once beforehand; nothing changes the counters during this test, so later statistics
    // must be identical to the byte.
    const std::string stats = gpu_body();
    for (const Case &c : cases) {
        std::string request = std::string(c.method) + " " + c.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.extra + "\r\n";
        // "hello" is the five bytes announced by Content-Length: 5 in the one POST row that has a
        // body.
        if (std::string(c.method) == "POST" && c.extra[0] != '\0')
            request += "hello";
        HttpReply reply = http_exchange(port, request);
        // Placed before the checks so that a failure in this row names its request.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(is_json_reply(reply)) << reply.head;
        EXPECT_EQ(reply.body, c.body == "*" ? stats : c.body);
    }
}

// Rates are cut to whole numbers, so 152.9 gives 152 and 0.99 gives 0. A device's "rejected" is
// its stales plus its rejected shares: 2 + 1 = 3 for the CPU. In "air", the first number is the
// accepted total, 7 + 10 + 0 + 1 = 18, and the last the rejected total, 3 + 0 + 4 + 6 = 13.
TEST_F(ApiTest, StatisticsOfCpuAndGpus) {
    set_gpus({1, 3}, {5});
    add_device("CPU", 152.9, 7, 2, 1);
    add_device("GPU[BUS_ID: 1]", 1e6, 10);
    add_device("GPU[BUS_ID: 3]", 0.99, 0, 4);
    add_device("GPU[BUS_ID: 5]", 2.5e7, 1, 0, 6);
    start();
    EXPECT_EQ(gpu_body(), "{ \"busid\": [ \"cpu\", 1, 3, 5 ], \"hash\": [ 152, 1000000, 0, 25000000 ], "
                          "\"units\": \"hs\", \"air\": [ 18, 0, 13 ], "
                          "\"shares\": { \"accepted\": [ 7, 10, 0, 1 ], \"rejected\": [ 3, 0, 4, 6 ], "
                          "\"invalid\": [ 0, 0, 0, 0 ] }, "
                          "\"miner_name\": \"Zylminer\", \"miner_version\": \"0.3.4\" }");
}

// "busid" follows the same switches as the registration, so its entries line up with "hash".
TEST_F(ApiTest, BusIdsFollowTheSwitches) {
    set_gpus({2, 4}, {7});
    struct Case {
        bool disable_cpu, disable_gpu, disable_opencl, disable_cuda;
        const char *busid;
    } cases[] = {
        {false, false, false, false, "[ \"cpu\", 2, 4, 7 ]"}, {false, false, true, false, "[ \"cpu\", 7 ]"},
        {false, false, false, true, "[ \"cpu\", 2, 4 ]"},     {false, true, false, false, "[ \"cpu\" ]"},
        {true, false, false, false, "[ 2, 4, 7 ]"},           {true, true, false, false, "[ ]"},
    };
    // Each row gets a server of its own, started after the switches are set and stopped before the
    // next row changes them.
    for (const Case &c : cases) {
        config.disable_cpu = c.disable_cpu;
        config.disable_gpu = c.disable_gpu;
        config.disable_opencl = c.disable_opencl;
        config.disable_cuda = c.disable_cuda;
        start();
        std::string body = gpu_body();
        SCOPED_TRACE(body);
        // Only the text before "hash" is compared, since this test registers no reporting devices
        // to fill the other arrays.
        EXPECT_EQ(body.substr(0, body.find(", \"hash\"")), std::string("{ \"busid\": ") + c.busid);
        testing::internal::CaptureStdout();
        stop_api(daemon);
        testing::internal::GetCapturedStdout();
        daemon = nullptr;
    }
}

TEST_F(ApiTest, NoDeviceGivesEmptyArrays) {
    config.disable_cpu = true;
    ctx.cpu_device_count = 0;
    start();
    EXPECT_EQ(gpu_body(), EMPTY_GPU_BODY);
}

// The CPU row passes 32 bits: 2^32 + 5 is 4294967301, and 2^31 stales plus 7 rejected is
// 2147483655. The GPU row passes 64 bits: UINT64_MAX + 1 would wrap to 0, but must be reported as
// the largest signed value, 9223372036854775807. The totals in "air" have to stop at that same
// limit.
TEST_F(ApiTest, NumbersBeyond32BitsNeverWrap) {
    add_device("CPU", 3e9, (1ull << 32) + 5, 1ull << 31, 7);
    add_device("GPU[BUS_ID: 3]", 2147483648.0, UINT64_MAX, UINT64_MAX, 1);
    set_gpus({3}, {});
    start();
    EXPECT_EQ(gpu_body(),
              "{ \"busid\": [ \"cpu\", 3 ], \"hash\": [ 3000000000, 2147483648 ], \"units\": \"hs\", "
              "\"air\": [ 9223372036854775807, 0, 9223372036854775807 ], "
              "\"shares\": { \"accepted\": [ 4294967301, 9223372036854775807 ], "
              "\"rejected\": [ 2147483655, 9223372036854775807 ], \"invalid\": [ 0, 0 ] }, "
              "\"miner_name\": \"Zylminer\", \"miner_version\": \"0.3.4\" }");
}

TEST_F(ApiTest, PortInUseFailsAndLeavesNoServer) {
    BusyPort busy;
    ASSERT_GE(busy.fd, 0);
    config.api_port = busy.port;
    testing::internal::CaptureStdout();
    MHD_Daemon *d = start_api(&ctx, &config);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to start API\n");
    EXPECT_EQ(d, nullptr);
    // This server is held in a local variable that TearDown() does not know, so an unexpected
    // success is cleaned up here.
    if (d != nullptr)
        MHD_stop_daemon(d);
}

TEST_F(ApiTest, PortTakesItsLow16Bits) {
    config.api_port = 70000; // 70000 - 65536
    testing::internal::CaptureStdout();
    daemon = start_api(&ctx, &config);
    std::string out = testing::internal::GetCapturedStdout();
    // A failed start has two possible causes. If the probe cannot bind 4464 either, another
    // program holds the port and the test is skipped; if it can, the assertion below reports a
    // real failure.
    if (daemon == nullptr) {
        BusyPort probe(4464);
        if (probe.fd < 0)
            GTEST_SKIP() << "port 4464 is taken on this machine";
    }
    ASSERT_NE(daemon, nullptr) << out;
    EXPECT_EQ(out, "API running on port 4464.\n");
    EXPECT_EQ(http_request(4464, "GET", "/api/hello").status, 200);
}

TEST_F(ApiTest, StopEndsServingEvenWithAnIdleClient) {
    start();
    int idle = connect_loopback(port); // never sends a request
    ASSERT_GE(idle, 0);
    testing::internal::CaptureStdout();
    stop_api(daemon);
    // Reset at once, before any check, so that TearDown() does not stop the server again.
    daemon = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "API shutdown\n");
    char c;
    EXPECT_LE(recv(idle, &c, 1, 0), 0); // the server closed it
    close(idle);
    // The port number is still known from start(), and -1 shows that nothing answers there any
    // more.
    EXPECT_EQ(http_request(port, "GET", "/api/hello").status, -1);
}

// Clients hammer the server while miner threads count nonces and the reply handler credits shares.
TEST_F(ApiTest, ConcurrentRequestsWhileCountersMove) {
    add_device("CPU");
    add_device("GPU[BUS_ID: 1]");
    add_device("GPU[BUS_ID: 2]");
    set_gpus({1, 2}, {});
    // Must happen before the reply worker starts, as it queues its first entry straight away.
    init_int_fifo(&ctx.mining_submit_fifo);
    start();
    FILE *sink = fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // Each thread adds to one device, under the display's mutex, and releases the lock before
    // yielding so that other threads get a turn.
    for (int t = 0; t < 3; t++) // miner threads
        workers.emplace_back([&, t] {
            while (!stop) {
                {
                    std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                    hd->devices[t]->nonces_processed += 1000;
                }
                std::this_thread::yield();
            }
        });
    // The pool-reply handler credits replies as the receive thread does, through the submit FIFO.
    json_object *verdicts[] = {json_tokener_parse("{\"id\": 4, \"result\": true, \"error\": null}"),
                               json_tokener_parse("{\"id\": 4, \"result\": null, \"error\": [21, \"x\"]}"),
                               json_tokener_parse("{\"id\": 4, \"result\": false, \"error\": null}")};
    workers.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            enqueue_int_fifo(&ctx.mining_submit_fifo, i % 3);
            // Mostly true results with failures mixed in: i = 0 and 5 pick the false result, 7 the
            // null one with an error, and 35 the false one, because the test for 5 comes first.
            process_stratum_message(verdicts[i % 5 == 0 ? 2 : i % 7 == 0 ? 1 : 0], &ctx, nullptr);
            std::this_thread::yield();
        }
    });
    workers.emplace_back([&] { // the display tick, faster than real
        // The clock is made up: each pass moves it on by a full second, though only about a
        // millisecond goes by.
        for (time_t now = 0; !stop; now++) {
            print_hashrate_table(hd, now, sink);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const int clients = 8, requests = 40;
    std::atomic<int> good{0};
    // One slot per client, so the threads write without a lock; the slots are read only after the
    // joins.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> client_threads;
    for (int c = 0; c < clients; c++)
        client_threads.emplace_back([&, c] {
            int64_t last_accepted = 0;
            for (int r = 0; r < requests; r++) {
                // Requests 4, 9, 14 and so on ask for the greeting, which makes 8 of the 40; the
                // other 32 ask for statistics.
                bool hello = (r % 5) == 4;
                HttpReply reply = http_request(port, "GET", hello ? "/api/hello" : "/gpu");
                if (reply.status != 200 || !is_json_reply(reply)) {
                    failures[c] = "status " + std::to_string(reply.status) + ": " + reply.head;
                    return;
                }
                if (hello) {
                    if (reply.body != "{\"message\": \"Hello from Zylminer\"}") {
                        failures[c] = reply.body;
                        return;
                    }
                    good++;
                    continue;
                }
                json_object *root = json_tokener_parse(reply.body.c_str());
                json_object *busid, *hash, *air, *shares, *accepted, *rejected, *invalid;
                // The chain stops at the first missing member, so later pointers may be unset.
                // Everything below that uses them is therefore guarded by ok.
                bool ok = root && json_object_object_get_ex(root, "busid", &busid) &&
                          json_object_array_length(busid) == 3 &&
                          json_object_object_get_ex(root, "hash", &hash) &&
                          json_object_object_get_ex(root, "air", &air) &&
                          json_object_object_get_ex(root, "shares", &shares) &&
                          json_object_object_get_ex(shares, "accepted", &accepted) &&
                          json_object_object_get_ex(shares, "rejected", &rejected) &&
                          json_object_object_get_ex(shares, "invalid", &invalid) &&
                          json_object_array_length(hash) == 3 && json_object_array_length(accepted) == 3 &&
                          json_object_array_length(rejected) == 3 && json_object_array_length(invalid) == 3 &&
                          json_object_array_length(air) == 3;
                int64_t sum_accepted = 0, sum_rejected = 0;
                for (size_t i = 0; ok && i < 3; i++) {
                    sum_accepted += json_object_get_int64(json_object_array_get_idx(accepted, i));
                    sum_rejected += json_object_get_int64(json_object_array_get_idx(rejected, i));
                    ok = json_object_get_int64(json_object_array_get_idx(hash, i)) >= 0;
                }
                // Totals and arrays come from one copy, and the counters only grow.
                ok = ok && json_object_get_int64(json_object_array_get_idx(air, 0)) == sum_accepted &&
                     json_object_get_int64(json_object_array_get_idx(air, 2)) == sum_rejected &&
                     sum_accepted >= last_accepted;
                last_accepted = sum_accepted;
                // Released before the branch so that the failure path frees it too; the message is
                // taken from the reply text, not from this object.
                json_object_put(root);
                if (!ok) {
                    failures[c] = reply.body;
                    return;
                }
                good++;
            }
        });
    for (auto &t : client_threads)
        t.join();
    // Set only after the clients have finished, so the counters are still moving during the last
    // request.
    stop = true;
    for (auto &t : workers)
        t.join();
    // The display worker writes to this stream, so it can be closed only after the joins above.
    fclose(sink);
    for (json_object *v : verdicts)
        json_object_put(v);
    for (int c = 0; c < clients; c++)
        EXPECT_EQ(failures[c], "") << "client " << c;
    // 8 clients times 40 requests must give 320 good replies; a client that gave up early leaves
    // the sum short.
    EXPECT_EQ(good, clients * requests);
}
