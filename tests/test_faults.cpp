// The real zylminer binary against a test pool that misbehaves: bad lines, broken connections, TLS
// servers it must not trust, and replies that must be credited to the right shares.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pool_fixture.h"
#include "tls_server.h"

namespace {

const char *const easy = "1e-7";

// The pool's verdicts, by the shape the miner's reply handling distinguishes.
struct Verdicts {
    int accepted = 0;
    int unknown_job = 0; // error 21: a job of an earlier connection, still in the miner's ring
    int other = 0;       // anything else: a share the miner should never have sent
    std::set<std::string> accepted_jobs;
    std::vector<std::string> others;
};

Verdicts verdicts_of(const TestPool &pool) {
    PoolEvents events(pool);
    Verdicts v;
    for (json_object *e : events.of("share")) {
        std::string verdict = json_string(e, "verdict");
        if (verdict == "accepted") {
            v.accepted++;
            v.accepted_jobs.insert(json_string(e, "job_id"));
        } else if (verdict == "error" && json_number(e, "code") == 21) {
            v.unknown_job++;
        } else if (verdict == "error") {
            v.other++;
            v.others.push_back(json_object_to_json_string(e));
        }
    }
    return v;
}

std::string all_of(const std::vector<std::string> &texts) {
    std::string s;
    for (const std::string &t : texts)
        s += t + "\n";
    return s;
}

// The highest job number accepted for a connection: job ids are j<connection>-<n>.
bool accepted_on_connection(const TestPool &pool, int connection) {
    std::string prefix = "j" + std::to_string(connection) + "-";
    for (const std::string &job : verdicts_of(pool).accepted_jobs)
        if (job.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// GET of one path on the miner's API; the body, or empty when it did not answer.
std::string http_get(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string response;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                response.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// Per-device share counters from the API's /gpu: accepted, and stale plus rejected.
struct ApiShares {
    bool ok = false;
    std::vector<long> accepted, refused;
};

ApiShares api_shares(int port) {
    ApiShares s;
    json_object *root = json_tokener_parse(http_get(port, "/gpu").c_str());
    json_object *shares = nullptr, *accepted = nullptr, *refused = nullptr;
    if (root && json_object_object_get_ex(root, "shares", &shares) &&
        json_object_object_get_ex(shares, "accepted", &accepted) &&
        json_object_object_get_ex(shares, "rejected", &refused)) {
        for (size_t i = 0; i < json_object_array_length(accepted); i++)
            s.accepted.push_back(json_object_get_int64(json_object_array_get_idx(accepted, i)));
        for (size_t i = 0; i < json_object_array_length(refused); i++)
            s.refused.push_back(json_object_get_int64(json_object_array_get_idx(refused, i)));
        s.ok = !s.accepted.empty() && s.accepted.size() == s.refused.size();
    }
    json_object_put(root);
    return s;
}

// The test pool's arguments to serve TLS with this certificate, written to PEM files in dir.
std::vector<std::string> pool_tls_args(const TempDir &dir, const TestCertificate &cert) {
    std::string cert_file = dir.file("pool.crt"), key_file = dir.file("pool.key");
    FILE *f = fopen(cert_file.c_str(), "w");
    EXPECT_TRUE(f && PEM_write_X509(f, cert.cert));
    if (f)
        fclose(f);
    f = fopen(key_file.c_str(), "w");
    EXPECT_TRUE(f && PEM_write_PrivateKey(f, cert.key, nullptr, nullptr, 0, nullptr, nullptr));
    if (f)
        fclose(f);
    return {"--tls-cert", cert_file, "--tls-key", key_file};
}

std::string tls_url(const TestPool &pool) {
    return "stratum+ssl://127.0.0.1:" + std::to_string(pool.port());
}

// Ends the miner the way an operator does; it must still be running and end by the signal.
void stop_miner(Miner &miner) {
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1) << miner.out() << miner.err();
}

} // namespace

// Lines no pool should send, or sends in awkward pieces: mining goes on over the one connection, and every
// share reaching the pool is valid, those of jobs with numbers at the ends of their ranges included.
struct LineCase {
    const char *name;
    std::vector<std::string> pool_args;
    std::vector<std::string> jobs; // each must get an accepted share
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class BadPoolLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(BadPoolLines, MiningGoesOnAndOnlyValidSharesAreSent) {
    const LineCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--difficulty", easy, "--job-interval", "1"};
    args.insert(args.end(), c.pool_args.begin(), c.pool_args.end());
    TestPool pool(dir, "pool", args);
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-disabled"});

    ASSERT_TRUE(wait_until(
        [&] {
            Verdicts v = verdicts_of(pool);
            for (const std::string &job : c.jobs)
                if (!v.accepted_jobs.count(job))
                    return false;
            return true;
        },
        90 * slow_factor()))
        << miner.out() << miner.err();
    stop_miner(miner);

    Verdicts v = verdicts_of(pool);
    EXPECT_EQ(v.other + v.unknown_job, 0) << all_of(v.others);
    EXPECT_EQ(PoolEvents(pool).connections(), 1) << "no bad line may cost the connection";
    EXPECT_EQ(miner.count("Disconnected from stratum server"), 0);
    for (const CpuRow &row : cpu_rows(miner.out())) {
        EXPECT_LE(row.accepted, v.accepted);
        EXPECT_EQ(row.stales + row.rejected, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pool, BadPoolLines,
    ::testing::Values(LineCase{"HostileLinesAndNumbersAtTheEndsOfTheirRanges",
                               {"--hostile"},
                               {"h1-0", "h1-1", "h1-2", "h1-3", "j1-0", "j1-1"}},
                      LineCase{"EveryByteInASegmentOfItsOwn", {"--split-bytes"}, {"j1-0", "j1-1"}},
                      LineCase{"CrLfLineEnds", {"--crlf", "--malformed"}, {"j1-0", "j1-1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Connections that break: the miner connects again and again, goes on mining on the connections that
// work, sends only shares the pool finds valid (or of jobs of an earlier connection) and never exits.
struct ConnectionCase {
    const char *name;
    std::vector<std::string> pool_args;
    int connections; // at least this many before the check
    int mining_on;   // a connection that must get an accepted share
};

void PrintTo(const ConnectionCase &c, std::ostream *os) {
    *os << c.name;
}

class BrokenConnections : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(BrokenConnections, MinerReconnectsAndNeverExits) {
    const ConnectionCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--difficulty", easy, "--job-interval", "0.4"};
    args.insert(args.end(), c.pool_args.begin(), c.pool_args.end());
    TestPool pool(dir, "pool", args);
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-disabled"});

    ASSERT_TRUE(wait_until(
        [&] {
            return PoolEvents(pool).connections() >= c.connections &&
                   accepted_on_connection(pool, c.mining_on);
        },
        90 * slow_factor()))
        << miner.out() << miner.err();
    stop_miner(miner);

    Verdicts v = verdicts_of(pool);
    EXPECT_EQ(v.other, 0) << all_of(v.others);
    EXPECT_EQ(miner.count("Reconnection timeout"), 0);
    EXPECT_GE(miner.count("Disconnected from stratum server. Reconnecting...\n"), c.connections - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, BrokenConnections,
    ::testing::Values(
        ConnectionCase{"ClosedInTheMiddleOfALine", {"--drop-after", "1.2", "--drop-mode", "mid-line"}, 4, 4},
        ConnectionCase{"ResetAgainAndAgain", {"--drop-after", "0.8", "--drop-mode", "reset"}, 6, 6},
        ConnectionCase{"ClosedAtOnceOnAccept", {"--refuse-first", "12", "--refuse-mode", "close"}, 13, 13},
        ConnectionCase{"ResetAtOnceOnAccept", {"--refuse-first", "12", "--refuse-mode", "reset"}, 13, 13}),
    [](const auto &info) { return std::string(info.param.name); });

// A pool that stops answering but keeps the connection: the miner waits on it (a quiet pool is no lost
// connection) and does not exit; when the pool finally closes, mining resumes on the next connection.
TEST(SilentPool, MinerStaysConnectedThenReconnectsWhenThePoolCloses) {
    TempDir dir;
    TestPool pool(
        dir, "pool",
        {"--difficulty", easy, "--job-interval", "0.4", "--silent-after", "1.5", "--drop-after", "6"});
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(wait_until([&] { return accepted_on_connection(pool, 2); }, 60 * slow_factor()))
        << miner.out() << miner.err();
    stop_miner(miner);

    PoolEvents events(pool);
    std::vector<json_object *> ends = events.of("disconnect", 1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(json_string(ends[0], "reason"), "drop-after") << "the pool, not the miner, ended connection 1";
    EXPECT_GE(json_number(ends[0], "t"), 6.0);
    EXPECT_TRUE(accepted_on_connection(pool, 1));
    Verdicts v = verdicts_of(pool);
    EXPECT_EQ(v.other, 0) << all_of(v.others);
}

// TLS pools the miner must not trust: it never gets as far as a mining session (no line reaches the
// pool), keeps trying, and does not exit. A certificate from the trusted test CA naming the pool works.
struct TlsCase {
    const char *name;
    const char *subject_alt_name; // nullptr: a plain TCP pool behind the TLS URL
    bool self_signed;
    long valid_for_seconds;
    bool trusted;
    const char *reason; // the certificate check's reason for refusing the pool, if it is what refused it
};

void PrintTo(const TlsCase &c, std::ostream *os) {
    *os << c.name;
}

class TlsPool : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsPool, MiningSessionOnlyWithATrustedCertificateForThePool) {
    const TlsCase &c = GetParam();
    TempDir dir;
    TestCa ca;
    ca.trust_only_this_ca(); // the miner inherits it
    std::vector<std::string> args = {"--difficulty", easy, "--job-interval", "0.5"};
    TestCertificate cert;
    if (c.subject_alt_name) {
        cert = ca.issue(c.subject_alt_name, c.self_signed, c.valid_for_seconds);
        std::vector<std::string> tls = pool_tls_args(dir, cert);
        args.insert(args.end(), tls.begin(), tls.end());
    }
    TestPool pool(dir, "pool", args);
    Miner miner(dir, {"--stratum", tls_url(pool), "--cpu-threads", "2", "--api-disabled"});

    if (c.trusted) {
        ASSERT_TRUE(wait_until([&] { return accepted_on_connection(pool, 1); }, 60 * slow_factor()))
            << miner.out() << miner.err();
        stop_miner(miner);
        EXPECT_EQ(PoolEvents(pool).of("tls").size(), 1u);
        EXPECT_EQ(miner.count("SSL connection established\n"), 1);
        return;
    }
    ASSERT_TRUE(wait_until([&] { return miner.count("Failed to initialize SSL connection.\n") >= 3; },
                           60 * slow_factor()))
        << miner.out() << miner.err();
    stop_miner(miner);

    PoolEvents events(pool);
    EXPECT_GE(events.connections(), 3);
    // Each connection ended in the handshake: the miner refused the certificate, or the plain pool the hello.
    size_t refused = events.of(c.subject_alt_name ? "tls-error" : "not-json").size();
    EXPECT_EQ(refused, static_cast<size_t>(events.connections()));
    EXPECT_TRUE(events.of("tls").empty()) << "no TLS session may come up";
    EXPECT_TRUE(events.of("recv").empty()) << "no line may reach the pool";
    EXPECT_EQ(miner.count("SSL connection established"), 0);
    EXPECT_EQ(miner.count("Stratum subscription message sent"), 0);
    EXPECT_EQ(miner.count("Solution found"), 0);
    EXPECT_NE(miner.err().find("SSL handshake failed\n"), std::string::npos) << miner.err();
    if (c.reason) {
        EXPECT_NE(miner.err().find(std::string("Certificate verification failed: ") + c.reason + "\n"),
                  std::string::npos)
            << miner.err();
    }
    EXPECT_EQ(miner.count("Reconnection timeout"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, TlsPool,
    ::testing::Values(
        TlsCase{"TrustedCertificateForTheAddress", "IP:127.0.0.1", false, 86400, true, nullptr},
        TlsCase{"ExpiredCertificate", "IP:127.0.0.1", false, -60, false, "certificate has expired"},
        TlsCase{"CertificateForAnotherHost", "DNS:pool.other.example", false, 86400, false,
                "IP address mismatch"},
        TlsCase{"SelfSignedCertificate", "IP:127.0.0.1", true, 86400, false, "self-signed certificate"},
        TlsCase{"PlainTcpPoolBehindATlsUrl", nullptr, false, 0, false, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A one-connection TLS pool of the test's own (the library's defaults: TLS 1.3, session tickets) for the
// miner binary, trusted through the test CA, which the miner inherits.
struct OwnTlsPool {
    TestCa ca;
    TestCertificate cert;
    LoopbackServer server;

    // The pool sends lines (none when empty) after the miner's first, then does after (on release() only,
    // with on_release), then floods for flood_seconds (LoopbackServer::flood_line).
    OwnTlsPool(const std::string &lines, AfterReply after, bool on_release = false,
               const std::string &flood_line = "", int flood_seconds = 0) {
        ca.trust_only_this_ca();
        cert = ca.issue("IP:127.0.0.1");
        server.certificate = &cert;
        server.time_limit_seconds = 60; // far beyond every bound below
        server.reply_after_first_read = lines;
        server.after_reply = after;
        server.after_reply_on_release = on_release;
        server.flood_line = flood_line;
        server.flood_seconds = flood_seconds;
        server.start();
    }
    std::string url() const { return "stratum+ssl://127.0.0.1:" + std::to_string(server.port); }
    bool got(const std::string &text) const { return server.received_so_far().find(text) != std::string::npos; }
};

const std::string one_job = "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1e-7]}\n"
                            "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"j1\",\"" +
                            std::string(64, '7') + "\",1725374568455]}\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// TLS records that carry no line: the tickets of a pool that then stays silent, or a ticket, a key update or
// the first bytes of a record right after a job. The job's share reaches the pool at once, not with the
// pool's next line, and SIGTERM ends the miner as with any pool (a read stuck under the connection lock would
// hold both until the pool's 60 s are up; a normal shutdown takes about 1 s).
struct RecordCase {
    const char *name;
    bool job;
    AfterReply after;
};

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class TlsPoolRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TlsPoolRecords, ShareGoesOutAtOnceAndSigtermEndsTheMiner) {
    const RecordCase &c = GetParam();
    TempDir dir;
    OwnTlsPool pool(c.job ? one_job : "", c.after);
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-disabled"});

    if (c.job) {
        ASSERT_TRUE(miner.wait_for_output("Solution found", 30 * slow_factor()))
            << miner.out() << miner.err();
        EXPECT_TRUE(wait_until([&] { return pool.got("\"mining.submit\""); }, 5 * slow_factor()))
            << "the share did not reach the pool within 5 s";
    } else {
        ASSERT_TRUE(wait_until([&] { return pool.got("mining.authorize"); }, 30 * slow_factor()))
            << miner.out() << miner.err();
        EXPECT_TRUE(wait_until([&] { return pool.server.peer_read_everything(); }, 10 * slow_factor()))
            << "the miner never read the tickets";
    }
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(5 * slow_factor()), 1) << "SIGTERM did not end the miner within 5 s\n"
                                                     << miner.out() << miner.err();
    EXPECT_EQ(miner.count("Disconnected from stratum server"), 0) << miner.out() << miner.err();
}

INSTANTIATE_TEST_SUITE_P(Pool, TlsPoolRecords,
                         ::testing::Values(RecordCase{"SilentAfterItsTickets", false, AfterReply::Nothing},
                                           RecordCase{"TicketAfterAJob", true, AfterReply::SessionTicket},
                                           RecordCase{"KeyUpdateAfterAJob", true, AfterReply::KeyUpdate},
                                           RecordCase{"PartialRecordAfterAJob", true,
                                                      AfterReply::PartialRecord}),
                         [](const auto &info) { return std::string(info.param.name); });

// A pool that ends its TLS session with close_notify while the miner hashes, keeping TCP open: the miner
// counts the connection as lost, answers with its own close_notify, and writes nothing after that, in clear
// or otherwise. The device is PoCL's, through the test build: its batches run about 0.1 s, so the close,
// sent once the device starts the job, lands inside one, and the share that batch finds comes after the
// close. That share is either still in the session (written before the miner read the close) or not sent.
TEST(TlsPoolClose, NoPlainTextAfterThePoolsCloseNotify) {
    TempDir dir;
    OwnTlsPool pool(one_job, AfterReply::CloseNotify, true);
    Child miner;
    miner.start({ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(), "--disable-cpu", "--disable-cuda",
                 "--opencl-build-options", "", "--api-disabled", "--debug"},
                dir.file("miner.out"), dir.file("miner.err"));
    auto out = [&] { return read_file(dir.file("miner.out")); };
    auto err = [&] { return read_file(dir.file("miner.err")); };
    ASSERT_TRUE(wait_until([&] { return count_of(out(), "Starting job j1") > 0; }, 120 * slow_factor()))
        << out() << err();
    pool.server.release();
    ASSERT_TRUE(wait_until([&] { return count_of(out(), "Disconnected from stratum server") > 0; },
                           120 * slow_factor()))
        << out() << err();
    EXPECT_NE(err().find("stratum_receive_thread: SSL connection lost or error (0)\n"), std::string::npos)
        << err();
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1) << out() << err();
    pool.server.join(); // it saw the miner close the socket
    EXPECT_TRUE(pool.server.tls_close_notify) << "the miner did not end the session with close_notify";
    const std::string &raw = pool.server.raw_after_close;
    EXPECT_EQ(raw, "") << "bytes after the session: " << printable(raw);
    EXPECT_EQ(count_of(out(), "Solution found"), 1) << "the share of the batch the close fell in\n" << out();
    EXPECT_EQ(count_of(pool.server.received, "\"mining.submit\""), 0) << "the share came before the close";
    int in_session = count_of(pool.server.received_after_close, "\"mining.submit\"");
    EXPECT_EQ(in_session + count_of(out(), "Share not sent"), 1)
        << "the share after the close was neither in the session nor reported as not sent\n"
        << out();
}

// Share lines long enough (the worker name is nearly all of each) that a pool that stops reading has the
// socket full within seconds; an argument may hold up to 128 KiB.
const std::string long_user(120000, 'u');

// Waits until no share has been found for 1.5 s although jobs come every 50 ms: every miner thread then
// waits behind a share write that gets no room.
bool shares_held_up(const Miner &miner, double timeout_seconds) {
    int found = -1;
    auto changed = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
            int now = miner.count("Solution found");
            if (now != found) {
                found = now;
                changed = std::chrono::steady_clock::now();
            }
            return found >= 3 && seconds_since(changed) >= 1.5;
        },
        timeout_seconds);
}

// A pool that reads nothing after authorize while its jobs go on, over plain TCP and TLS: the share
// write that finds no room holds up neither the table nor SIGTERM (before: plain TCP never ended but by
// SIGKILL). A normal shutdown takes about 1 s.
class PoolThatStopsReading : public ::testing::TestWithParam<bool> {};

TEST_P(PoolThatStopsReading, TableGoesOnAndSigtermEndsTheMiner) {
    TempDir dir;
    TestCa ca;
    ca.trust_only_this_ca();
    TestCertificate cert = ca.issue("IP:127.0.0.1");
    std::vector<std::string> args = {"--difficulty", easy, "--job-interval", "0.05", "--stop-reading"};
    if (GetParam()) {
        std::vector<std::string> tls = pool_tls_args(dir, cert);
        args.insert(args.end(), tls.begin(), tls.end());
    }
    TestPool pool(dir, "pool", args);
    Miner miner(dir, {"--stratum", GetParam() ? tls_url(pool) : pool.url(), "--user", long_user,
                      "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(shares_held_up(miner, 60 * slow_factor())) << miner.err();
    size_t rows = cpu_rows(miner.out()).size();
    EXPECT_TRUE(wait_until([&] { return cpu_rows(miner.out()).size() >= rows + 2; }, 5 * slow_factor()))
        << "the table stopped while a share waited";
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(5 * slow_factor()), 1) << "SIGTERM did not end the miner within 5 s";
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolThatStopsReading, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Plain"); });

// The same pool, with a second URL: its FIN (without close_notify over TLS) ends the connection as any
// lost connection does, while the share still waits (before: never, plain TCP and TLS); without a FIN, a
// share that puts no byte on the socket for 10 s counts the connection as lost. Either way the next pool
// gets the miner and its shares.
struct StopsReadingCase {
    const char *name;
    bool tls;
    bool fin;
};

void PrintTo(const StopsReadingCase &c, std::ostream *os) {
    *os << c.name;
}

class PoolThatStopsReadingThenFails : public ::testing::TestWithParam<StopsReadingCase> {};

TEST_P(PoolThatStopsReadingThenFails, NextPoolTakesOver) {
    const StopsReadingCase &c = GetParam();
    TempDir dir;
    TestCa ca;
    ca.trust_only_this_ca();
    TestCertificate cert = ca.issue("IP:127.0.0.1");
    std::vector<std::string> args = {"--difficulty", easy, "--job-interval", "0.05", "--stop-reading",
                                     "--job-prefix", "a"};
    if (c.tls) {
        std::vector<std::string> tls = pool_tls_args(dir, cert);
        args.insert(args.end(), tls.begin(), tls.end());
    }
    TestPool first(dir, "first", args);
    TestPool next(dir, "next", {"--difficulty", easy, "--job-interval", "0.5"});
    Miner miner(dir, {"--stratum", c.tls ? tls_url(first) : first.url(), "--stratum", next.url(), "--user",
                      long_user, "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(shares_held_up(miner, 60 * slow_factor())) << miner.err();
    auto held_up = std::chrono::steady_clock::now();
    if (c.fin)
        first.send_signal(SIGUSR1);
    // 10 s of no progress began at the latest when the shares stopped.
    double bound = (c.fin ? 5 : 15) * slow_factor();
    EXPECT_TRUE(wait_until([&] { return PoolEvents(next).connections() >= 1; }, bound))
        << "no fail-over within " << bound << " s\n"
        << miner.err();
    double took = seconds_since(held_up);
    EXPECT_TRUE(wait_until([&] { return accepted_on_connection(next, 1); }, 30 * slow_factor()));
    stop_miner(miner);
    std::string lost = c.fin ? (c.tls ? "SSL connection lost or error" : "Connection lost or error")
                             : "stratum_send_line: no byte written for 10 s, connection lost\n";
    EXPECT_NE((miner.out() + miner.err()).find(lost), std::string::npos)
        << "fail-over after " << took << " s";
    EXPECT_EQ(verdicts_of(next).unknown_job, 0) << "a share of the first pool's job reached the next";
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolThatStopsReadingThenFails,
                         ::testing::Values(StopsReadingCase{"PlainFin", false, true},
                                           StopsReadingCase{"TlsFin", true, true},
                                           StopsReadingCase{"PlainNoByteFor10s", false, false},
                                           StopsReadingCase{"TlsNoByteFor10s", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A single-threaded TLS pool: for 8 s it sends jobs and other lines with blocking writes, which wait
// whenever the miner reads nothing, and only then reads. The miner reads on while its shares wait for room,
// so the pool's sends go through and every share found reaches it (before: 0 of about 30, both stuck).
TEST(SingleThreadedTlsPool, SharesArriveOnceItReadsAgain) {
    TempDir dir;
    const std::string job = "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"j1\",\"" +
                            std::string(64, '7') + "\",1725374568455]}\n";
    const std::string filler =
        "{\"id\":null,\"method\":\"pool.padding\",\"params\":[\"" + std::string(16000, 'p') + "\"]}\n";
    OwnTlsPool pool(one_job, AfterReply::Nothing, false, job + filler + filler, 8);
    Miner miner(dir, {"--stratum", pool.url(), "--user", long_user, "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(wait_until([&] { return pool.server.flood_done.load(); }, 40 * slow_factor())) << miner.err();
    EXPECT_FALSE(pool.server.flood_failed) << "a send of the pool waited 60 s for the miner to read";
    int found = miner.count("Solution found");
    EXPECT_GE(found, 3);
    EXPECT_TRUE(
        wait_until([&] { return count_of(pool.server.received_so_far(), "\"mining.submit\"") >= found; },
                   10 * slow_factor()))
        << count_of(pool.server.received_so_far(), "\"mining.submit\"") << " of " << found
        << " shares arrived";
    stop_miner(miner);
}

// Fail-over from a pool whose job has no share yet to one that sends its difficulty at once and its first
// job 1.5 s after authorize: the first pool's job is not mined for the next pool (before: its share went
// there within 0.5 s and was refused as an unknown job).
TEST(FailOver, NoShareOfTheFirstPoolsJobGoesToTheNext) {
    TempDir dir;
    TestPool first(dir, "first", {"--difficulty", "1e12", "--job-prefix", "a", "--drop-after", "1.5"});
    TestPool next(dir, "next", {"--difficulty", easy, "--job-delay", "1.5", "--job-interval", "0.5"});
    Miner miner(dir,
                {"--stratum", first.url(), "--stratum", next.url(), "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(wait_until([&] { return accepted_on_connection(next, 1); }, 30 * slow_factor()))
        << miner.out() << miner.err();
    stop_miner(miner);
    EXPECT_FALSE(PoolEvents(first).of("job", 1).empty()) << "the first pool sent no job";
    EXPECT_TRUE(verdicts_of(first).accepted_jobs.empty()) << "the first pool's job got a share";
    Verdicts v = verdicts_of(next);
    EXPECT_EQ(v.unknown_job, 0) << "a share of the first pool's job reached the next";
    EXPECT_EQ(v.other, 0) << all_of(v.others);
}

// A pool address that never answers a connect (its SYNs are dropped): after 10 s the next URL is tried
// (before: after the kernel's retries, 134 s), and SIGTERM during the wait ends the miner at once.
TEST(UnansweredConnect, NextUrlAfterTenSecondsAndSigtermEndsTheWait) {
    TempDir dir;
    UnansweredPort silent;
    ASSERT_TRUE(silent.ok());
    const std::string silent_url = "stratum+tcp://127.0.0.1:" + std::to_string(silent.port);
    TestPool next(dir, "next", {"--difficulty", easy, "--job-interval", "0.5"});
    Miner miner(dir,
                {"--stratum", silent_url, "--stratum", next.url(), "--cpu-threads", "2", "--api-disabled"});
    Miner waiting(dir, {"--stratum", silent_url, "--cpu-threads", "2", "--api-disabled"}, "waiting");

    ASSERT_TRUE(waiting.wait_for_output("Attempting to connect", 30 * slow_factor())) << waiting.err();
    ASSERT_TRUE(miner.wait_for_output("Attempting to connect", 30 * slow_factor())) << miner.err();
    auto connecting = std::chrono::steady_clock::now();
    waiting.send_signal(SIGTERM);
    EXPECT_EQ(waiting.wait_exit(5 * slow_factor()), 1) << "SIGTERM did not end the connect within 5 s";
    EXPECT_EQ(waiting.count("Connected to"), 0);

    ASSERT_TRUE(wait_until([&] { return PoolEvents(next).connections() >= 1; }, 20 * slow_factor()))
        << miner.out() << miner.err();
    EXPECT_GE(seconds_since(connecting), 9.5) << "the connect gave up before its 10 s";
    EXPECT_NE(miner.err().find("connect failed: Connection timed out\n"), std::string::npos) << miner.err();
    EXPECT_TRUE(wait_until([&] { return accepted_on_connection(next, 1); }, 30 * slow_factor()));
    stop_miner(miner);
}

// Over a run with reconnects, what the API counts is what the pool answered: no share counted twice,
// none counted with another share's verdict.
TEST(ShareAccounting, ApiCountsNeverExceedThePoolsVerdictsAcrossReconnects) {
    TempDir dir;
    TestPool pool(
        dir, "pool",
        {"--difficulty", "2e-6", "--job-interval", "0.3", "--drop-after", "1.5", "--drop-mode", "reset"});
    int api_port = unused_port();
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "3", "--api-port", std::to_string(api_port)});
    ASSERT_TRUE(
        wait_until([&] { return PoolEvents(pool).connections() >= 5 && verdicts_of(pool).accepted >= 5; },
                   90 * slow_factor()))
        << miner.out() << miner.err();
    // The pool drops the connection with replies perhaps in flight; what arrived is counted by now.
    pool.stop();
    ASSERT_TRUE(wait_until([&] { return miner.count("Disconnected from stratum server") >= 5; }, 10));
    ApiShares api;
    ASSERT_TRUE(wait_until([&] { return (api = api_shares(api_port)).ok; }, 10)) << "no answer from the API";
    stop_miner(miner);

    Verdicts v = verdicts_of(pool);
    ASSERT_EQ(api.accepted.size(), 1u);
    EXPECT_LE(api.accepted[0], v.accepted);
    EXPECT_LE(api.refused[0], v.unknown_job + v.other);
    EXPECT_GT(api.accepted[0], 0);
}

// The pool answers subscribe, sends work, and answers authorize only after the first share has come in:
// the authorize reply is no verdict on that share. Every share is answered as stale here, so a share
// counted as accepted can only be an opening reply taken for a verdict.
TEST(ShareAccounting, OpeningRepliesAreNeverCreditedToShares) {
    TempDir dir;
    TestPool pool(dir, "pool",
                  {"--difficulty", easy, "--job-interval", "0.3", "--hold-authorize", "--verdict", "stale"});
    int api_port = unused_port();
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-port", std::to_string(api_port)});
    ASSERT_TRUE(wait_until([&] { return PoolEvents(pool).received("mining.submit").size() >= 4; },
                           60 * slow_factor()))
        << miner.out() << miner.err();
    ApiShares api;
    ASSERT_TRUE(wait_until(
        [&] {
            api = api_shares(api_port);
            return api.ok && api.refused[0] >= 2;
        },
        10 * slow_factor()))
        << miner.out();
    stop_miner(miner);

    EXPECT_EQ(api.accepted[0], 0) << "the authorize reply was counted as an accepted share";
    for (const CpuRow &row : cpu_rows(miner.out()))
        EXPECT_EQ(row.accepted, 0) << miner.out();
    EXPECT_LE(api.refused[0], static_cast<long>(PoolEvents(pool).received("mining.submit").size()));
}

// Replies with numbers out of range and odd types, one per share: each counts exactly what the rules give
// it (the pool logs that with the reply), no more and no less, also where a reply counts twice or not at all.
TEST(ShareAccounting, OddRepliesCountByTheRules) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", easy, "--job-interval", "0.3", "--verdict", "odd"});
    int api_port = unused_port();
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-port", std::to_string(api_port)});

    struct Expected {
        long shares = 0, accepted = 0, stales = 0, rejected = 0;
    };
    auto expected = [&] {
        Expected e;
        PoolEvents events(pool);
        for (json_object *share : events.of("share")) {
            json_object *counts = nullptr;
            if (json_string(share, "verdict") != "odd" ||
                !json_object_object_get_ex(share, "counts", &counts))
                continue;
            e.shares++;
            e.accepted += json_object_get_int(json_object_array_get_idx(counts, 0));
            e.stales += json_object_get_int(json_object_array_get_idx(counts, 1));
            e.rejected += json_object_get_int(json_object_array_get_idx(counts, 2));
        }
        return e;
    };
    // Once every odd reply is used the pool sends no more jobs, so the counts come to rest.
    Expected e;
    ApiShares api;
    auto counted = [&] {
        e = expected();
        api = api_shares(api_port);
        return e.shares >= 11 && api.ok && api.accepted[0] == e.accepted &&
               api.refused[0] == e.stales + e.rejected;
    };
    ASSERT_TRUE(wait_until(counted, 60 * slow_factor()))
        << "pool expects " << e.accepted << " accepted, " << e.stales + e.rejected << " refused over "
        << e.shares << " shares; API: "
        << (api.ok ? std::to_string(api.accepted[0]) + " / " + std::to_string(api.refused[0]) : "-") << "\n"
        << miner.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(counted()) << "the counts moved on after the replies ended";
    std::vector<CpuRow> rows = cpu_rows(miner.out());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().accepted, e.accepted);
    EXPECT_EQ(rows.back().stales, e.stales);
    EXPECT_EQ(rows.back().rejected, e.rejected);
    stop_miner(miner);
    EXPECT_GE(miner.count("Error: "), 1);
}

// A CPU and an OpenCL device (PoCL's CPU device, through the test build of the miner) across reconnects.
// The pool tells their shares apart by the nonce (the extranonce puts the OpenCL device's above 2^32) and
// answers every OpenCL share as stale: the OpenCL device may never be credited an accepted share, the
// CPU never more stale or rejected ones than its own shares got.
TEST(ShareAccounting, EachDeviceIsCreditedOnlyWithItsOwnSharesVerdicts) {
    TempDir dir;
    const unsigned long long gpu_nonces = 1ULL << 32;
    TestPool pool(dir, "pool",
                  {"--difficulty", easy, "--job-interval", "0.4", "--drop-after", "2", "--drop-mode", "reset",
                   "--extranonce", "1000", "--stale-above", std::to_string(gpu_nonces)});
    int api_port = unused_port();
    Child miner;
    miner.start({ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(), "--cpu-threads", "2", "--disable-cuda",
                 "--opencl-build-options", "", "--api-port", std::to_string(api_port)},
                dir.file("miner.out"), dir.file("miner.err"));
    auto output = [&] { return read_file(dir.file("miner.out")) + read_file(dir.file("miner.err")); };

    struct PerDevice {
        long accepted[2] = {0, 0}, refused[2] = {0, 0};
    };
    auto verdicts = [&] {
        PerDevice p;
        PoolEvents events(pool);
        for (json_object *e : events.of("share")) {
            int device = std::stoull(json_string(e, "nonce"), nullptr, 16) >= gpu_nonces ? 1 : 0;
            (json_string(e, "verdict") == "accepted" ? p.accepted : p.refused)[device]++;
        }
        return p;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            PerDevice p = verdicts();
            return PoolEvents(pool).connections() >= 5 && p.accepted[0] >= 3 && p.refused[1] >= 3;
        },
        120 * slow_factor()))
        << output();
    pool.stop();
    ASSERT_TRUE(wait_until([&] { return count_of(output(), "Disconnected from stratum server") >= 5; }, 20));
    ApiShares api;
    ASSERT_TRUE(wait_until([&] { return (api = api_shares(api_port)).ok; }, 10)) << "no answer from the API";
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1) << output();

    PerDevice p = verdicts();
    ASSERT_EQ(api.accepted.size(), 2u) << "the CPU and the OpenCL device";
    EXPECT_EQ(p.accepted[1], 0);
    EXPECT_EQ(api.accepted[1], 0) << "an accepted CPU share was credited to the OpenCL device";
    EXPECT_LE(api.refused[1], p.refused[1]);
    EXPECT_LE(api.accepted[0], p.accepted[0]);
    EXPECT_LE(api.refused[0], p.refused[0]) << "an OpenCL share's stale verdict was credited to the CPU";
    EXPECT_GT(api.accepted[0], 0);
    EXPECT_GT(api.refused[1], 0);
}
