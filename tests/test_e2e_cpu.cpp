// The real zylminer binary mining on CPU threads against the test pool on 127.0.0.1.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <csignal>
#include <map>
#include <set>
#include <string>

#include "pool_fixture.h"

namespace {

// A difficulty at which a share takes a few hundred hashes, and one at which no share ever comes.
const char *const easy = "1e-7";
const char *const impossible = "1e9";

// Yields nullptr when the key is absent. The result is borrowed from object, so it must not be
// released here or used after its parent is gone.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    json_object_object_get_ex(object, key, &value);
    return value;
}

// Builds a new PoolEvents on each call, so a wait_until condition can poll it for shares that came
// in meanwhile. Being a set, it counts jobs and not shares: three accepted shares of one job still
// give a size of 1.
std::set<std::string> accepted_jobs(const TestPool &pool) {
    PoolEvents events(pool);
    std::set<std::string> jobs;
    for (json_object *e : events.of("share"))
        if (json_string(e, "verdict") == "accepted")
            jobs.insert(json_string(e, "job_id"));
    return jobs;
}

// Considers table rows that start at offset from or later in the output. The result is 0 both when
// there is no such row and when none shows an accepted share, so callers that need rows to exist
// must check that themselves.
long max_accepted(const std::string &output, size_t from = 0) {
    long best = 0;
    for (const CpuRow &row : cpu_rows(output))
        if (row.offset >= from)
            best = std::max(best, row.accepted);
    return best;
}

// The (nonce, hash) pairs of the miner's "Solution found" lines.
std::multiset<std::pair<unsigned long long, std::string>> solutions(const std::string &output) {
    static const std::string head = "Solution found, Nonce: ";
    std::multiset<std::pair<unsigned long long, std::string>> found;
    // The search resumes one character after the last match, so a line that fails to parse does
    // not hide the ones after it.
    for (size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
        Cursor c{output, at + head.size()};
        unsigned long long nonce;
        if (!c.integer(nonce) || !c.expect(", PoW hash: "))
            continue;
        std::string hash = c.word();
        // Requiring 64 characters and the line end leaves out a line that is cut short or has
        // another thread's text inside it. The multiset keeps repeats, so a solution printed twice
        // does not compare equal to one submitted once.
        if (hash.size() == 64 && c.expect("\n"))
            found.insert({nonce, hash});
    }
    return found;
}

} // namespace

// Waits for a share of each header format, lets the console table catch up with the pool, stops
// the miner, and then compares what was printed with what the pool logged.
TEST(EndToEnd, SharesFoundOnCpuAreValidAndCountedAccepted) {
    TempDir dir;
    TestPool pool(dir, "pool",
                  {"--difficulty", easy, "--job-interval", "0.7", "--header-format", "alternate"});
    Miner miner(dir, {"--stratum", pool.url(), "--user", "e2e/worker", "--pass", "s3cret", "--cpu-threads",
                      "2", "--api-disabled"});

    // Jobs 0, 1 and 2 carry their header as integers, as 64 hex digits and as hex strings.
    ASSERT_TRUE(wait_until(
        [&] {
            // One snapshot serves all three lookups, so the event log is read once per poll.
            std::set<std::string> jobs = accepted_jobs(pool);
            return jobs.count("j1-0") && jobs.count("j1-1") && jobs.count("j1-2");
        },
        60 * slow_factor()))
        << miner.out() << miner.err();
    // Taken while mining goes on, so it is a lower bound: more shares may arrive before the miner
    // stops. It counts share events whatever their verdict; the loop over the verdicts further
    // down checks that they were accepted.
    long pool_accepted = static_cast<long>(PoolEvents(pool).of("share").size());
    // The table shows a reply some time after the pool has logged it. Stopping the miner without
    // this wait could end the output before a row with the full count.
    ASSERT_TRUE(wait_until([&] { return max_accepted(miner.out()) >= pool_accepted; }, 10 * slow_factor()))
        << miner.out();
    miner.send_signal(SIGINT);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1) << miner.out() << miner.err();
    // The result is not checked: this just gives the pool time to log the disconnect before the
    // events are read for the comparisons below.
    wait_until([&] { return !PoolEvents(pool).of("disconnect").empty(); }, 5);

    PoolEvents events(pool);
    ASSERT_EQ(events.connections(), 1);
    std::vector<json_object *> received = events.of("recv", 1);
    // Must be an ASSERT, since the next checks index the first two elements.
    ASSERT_GE(received.size(), 2u);
    // The raw line is compared, so key order and spacing count too, as does json-c's habit of
    // writing a slash as \/.
    EXPECT_EQ(json_string(received[0], "line"),
              R"({"id":1,"method":"mining.subscribe","params":["Zylminer\/0.3.4"]})");
    EXPECT_EQ(json_string(received[1], "line"),
              R"({"id":1,"method":"mining.authorize","params":["e2e\/worker","s3cret"]})");

    const std::string out = miner.out();
    // The console shows the same message with the password masked, while the line on the wire,
    // checked above, carries the real one.
    EXPECT_NE(out.find("Stratum authenticate message sent:\n"
                       R"({"id":1,"method":"mining.authorize","params":["e2e\/worker","***"]})"),
              std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the password must never reach the console";

    // Every share the miner printed reached the pool, and the pool found every one valid.
    std::vector<json_object *> submits = events.received("mining.submit");
    std::vector<json_object *> verdicts = events.of("share");
    ASSERT_FALSE(submits.empty());
    EXPECT_EQ(submits.size(), verdicts.size());
    std::multiset<std::pair<unsigned long long, std::string>> on_wire;
    for (json_object *v : verdicts) {
        EXPECT_EQ(json_string(v, "verdict"), "accepted") << json_object_to_json_string(v);
        EXPECT_EQ(json_string(v, "worker"), "e2e/worker");
        // The pool logs the nonce as hex text, so it is parsed in base 16 to compare as a number:
        // "1f" becomes 31.
        on_wire.insert({std::stoull(json_string(v, "nonce"), nullptr, 16), json_string(v, "hash")});
    }
    // Equality works in both directions: a share printed but not received fails, and so does one
    // received but not printed, or a different number of repeats.
    EXPECT_EQ(solutions(out), on_wire);

    // The hex-digit job's header was shown as parsed, exactly as the pool made it.
    for (json_object *job : events.of("job")) {
        // The loop cannot pass for lack of this job, because the first wait already required an
        // accepted share for j1-1.
        if (json_string(job, "job_id") == "j1-1") {
            EXPECT_NE(out.find("Parsed Hex Header: 0x" + json_string(job, "header") + "\n"),
                      std::string::npos);
        }
    }

    // The pool's verdicts are what the table counts: accepted only, never more than the pool accepted.
    std::vector<CpuRow> rows = cpu_rows(out);
    ASSERT_FALSE(rows.empty());
    for (const CpuRow &row : rows) {
        EXPECT_EQ(row.stales, 0);
        EXPECT_EQ(row.rejected, 0);
        EXPECT_LE(row.accepted, static_cast<long>(verdicts.size()));
    }
    EXPECT_GE(max_accepted(out), pool_accepted);
}

TEST(EndToEnd, MalformedPoolLinesDoNotStopMining) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", easy, "--job-interval", "1", "--malformed"});
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "2", "--api-disabled"});
    // The size counts distinct jobs, so mining must have moved on to a second job; many shares of
    // the first would not do.
    ASSERT_TRUE(wait_until([&] { return accepted_jobs(pool).size() >= 2; }, 60 * slow_factor()))
        << miner.out() << miner.err();
    miner.send_signal(SIGTERM);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);
    PoolEvents events(pool);
    EXPECT_EQ(events.connections(), 1) << "a malformed line must not cost the connection";
    for (json_object *v : events.of("share"))
        EXPECT_EQ(json_string(v, "verdict"), "accepted") << json_object_to_json_string(v);
    EXPECT_NE(miner.out().find("stratum_receive_thread: Failed to parse JSON: this is not json\n"),
              std::string::npos);
}

TEST(EndToEnd, JobBeforeDifficultyIsHashedAndShareCompletesJobForAllThreads) {
    TempDir dir;
    // The first job comes 1.5 s before any difficulty; the second 3.5 s after the first.
    TestPool pool(dir, "pool", {"--difficulty", easy, "--difficulty-delay", "1.5", "--job-interval", "3.5"});
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "3", "--debug", "--api-disabled"});
    // An accepted share for the second job means the first one is over, so the output holds the
    // whole life of j1-0 and the start of j1-1.
    ASSERT_TRUE(wait_until([&] { return accepted_jobs(pool).count("j1-1") > 0; }, 60 * slow_factor()))
        << miner.out() << miner.err();
    miner.send_signal(SIGTERM);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    // Nothing reached the pool before the difficulty did.
    PoolEvents events(pool);
    // Relies on the events coming in the order they were logged: the flag turns true at the first
    // difficulty, and a submit met before that fails.
    bool difficulty_seen = false;
    for (json_object *e : events.all()) {
        if (json_string(e, "event") == "difficulty")
            difficulty_seen = true;
        if (json_string(e, "event") == "recv" &&
            json_string(member(e, "json"), "method") == "mining.submit") {
            EXPECT_TRUE(difficulty_seen) << "share submitted before any difficulty";
        }
    }

    const std::string out = miner.out();
    // Row offsets and this position both index into out, so comparing them tells which was printed
    // first.
    size_t first_share = out.find("Solution found");
    ASSERT_NE(first_share, std::string::npos);
    bool hashed_before_share = false;
    for (const CpuRow &row : cpu_rows(out))
        if (row.offset < first_share && row.rate > 0)
            hashed_before_share = true;
    EXPECT_TRUE(hashed_before_share) << "the job must be hashed while there is no target";

    // All three threads worked on the first job and each left it once the share was found.
    EXPECT_EQ(count_of(out, "Starting job j1-0\n"), 3) << out;
    EXPECT_EQ(count_of(out, "Job j1-0: runtime: "), 3) << out;
    // Its "Solution found" line follows on the same line, unless another thread's line slips in between.
    int submits = count_of(out, "Submitting solution for job j1-0");
    EXPECT_GE(submits, 1);
    EXPECT_LE(submits, 3) << "after the first share each thread submits at most what it already had in hand";

    // Between that share and the next job no thread hashed: a whole display second shows no hashes.
    size_t second_job = out.find("Starting job j1-1\n");
    // Without this guard a missing line would give npos, and the search below would take in rows
    // up to the end of the output.
    ASSERT_NE(second_job, std::string::npos);
    // The first job arrives at 0 s, the difficulty at 1.5 s and the second job at 3.5 s. A share
    // found soon after the difficulty leaves nearly 2 s without work, enough for a display row
    // with rate 0.
    bool idle_second = false;
    for (const CpuRow &row : cpu_rows(out))
        if (row.offset > first_share && row.offset < second_job && row.rate == 0)
            idle_second = true;
    EXPECT_TRUE(idle_second) << out;
}

// No share can complete a job at this difficulty, so while the miner runs, a newer job is what
// makes a thread leave the one it has.
TEST(EndToEnd, NewJobMovesEveryThread) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", impossible, "--job-interval", "1"});
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "3", "--debug", "--api-disabled"});
    ASSERT_TRUE(miner.wait_for_output("Starting job j1-2\n", 60 * slow_factor())) << miner.out();
    // The wait above ends when one thread has started j1-2. The others need time to follow, and a
    // signal sent too early could end them before they switch.
    ASSERT_TRUE(wait_until([&] { return miner.count("Starting job j1-2\n") == 3; }, 10 * slow_factor()));
    miner.send_signal(SIGINT);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    const std::string out = miner.out();
    // j1-2 is left out because threads may still be working on it when the signal arrives.
    for (const std::string job : {"j1-0", "j1-1"}) {
        EXPECT_EQ(count_of(out, "Starting job " + job + "\n"), 3) << out;
        EXPECT_EQ(count_of(out, "Job " + job + ": runtime: "), 3) << out;
    }
    static const std::string end_line = "Job j1-0: runtime: ";
    for (size_t at = out.find(end_line); at != std::string::npos; at = out.find(end_line, at + 1)) {
        Cursor c{out, at + end_line.size()};
        double ms;
        unsigned long long nonces = 0;
        // The fields are read from left to right and the chain stops at the first mismatch. nonces
        // then keeps its initial 0, so the check below fails as well.
        EXPECT_TRUE(c.number(ms) && c.expect(" ms, and nonces processed ") && c.integer(nonces) &&
                    c.expect("\n"));
        EXPECT_GT(nonces, 0u);
    }
    EXPECT_EQ(out.find("Solution found"), std::string::npos);
}

TEST(EndToEnd, FailOverGoesToTheNextPoolInTurn) {
    TempDir dir;
    std::vector<std::string> dropping = {"--difficulty", easy,           "--job-interval",
                                         "0.5",          "--drop-after", "1.5"};
    TestPool first(dir, "first", dropping);
    TestPool second(dir, "second", dropping);
    Miner miner(dir, {"--stratum", first.url(), second.url(), "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(miner.wait_for_output("stratum at 3 index\n", 60 * slow_factor()))
        << miner.out() << miner.err();
    // The console line is printed before the connection is made, so the pool's own log is polled
    // until it shows the second connection.
    ASSERT_TRUE(wait_until([&] { return PoolEvents(first).connections() == 2; }, 10 * slow_factor()));
    miner.send_signal(SIGTERM);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    const std::string out = miner.out();
    const std::string a = std::to_string(first.port()), b = std::to_string(second.port());
    EXPECT_GE(count_of(out, "Stratum URLs:\n  1: stratum+tcp://127.0.0.1:" + a +
                                "\n  2: stratum+tcp://127.0.0.1:" + b + "\n"),
              3);
    // Moves past each opening once it is found, so the messages looked up for one attempt cannot
    // be those of an earlier one.
    size_t pos = 0;
    // The index counts attempts and not pools: with two pools, attempt 3 wraps round to the first,
    // as (3 - 1) % 2 is 0.
    const std::pair<int, std::string> attempts[] = {{1, a}, {2, b}, {3, a}};
    for (const auto &[index, port] : attempts) {
        std::string opening = "Opening connection to 127.0.0.1, stratum at " + std::to_string(index) +
                              " index\nAttempting to resolve 127.0.0.1:" + port + "...\n";
        size_t at = out.find(opening, pos);
        ASSERT_NE(at, std::string::npos) << "attempt " << index << " must go to port " << port << "\n" << out;
        if (index > 1) {
            // A message that is not found gives npos, the largest size_t, so it fails the
            // comparison in which it stands on the left. As at is known to be found, the chain
            // proves both presence and order.
            size_t lost = out.find("stratum_receive_thread: Connection lost or error (0)\n", pos);
            size_t disconnected = out.find("Disconnected from stratum server. Reconnecting...\n", pos);
            size_t reconnecting = out.find("Reconnecting in 0.1 second...\n", pos);
            EXPECT_LT(lost, disconnected);
            EXPECT_LT(disconnected, reconnecting);
            EXPECT_LT(reconnecting, at);
        }
        pos = at + opening.size();
    }
    EXPECT_EQ(PoolEvents(second).connections(), 1);
    EXPECT_EQ(PoolEvents(second).received("mining.authorize").size(), 1u);
    // Both pools got shares (a share for a job of the other pool may be refused as unknown: the ring
    // survives).
    EXPECT_FALSE(accepted_jobs(first).empty());
    EXPECT_FALSE(accepted_jobs(second).empty());
}

// Replies of a new connection must never be credited to shares sent on the one before.
TEST(EndToEnd, LeftOverSharesAreNotCreditedOnTheNextConnection) {
    TempDir dir;
    // Connections last 2.5 s with a job every 0.3 s, which is time for about eight jobs and so for
    // several unanswered shares.
    TestPool silent(
        dir, "silent",
        {"--difficulty", easy, "--job-interval", "0.3", "--ignore-submits", "--drop-after", "2.5"});
    TestPool idle(dir, "idle", {"--no-jobs"});
    Miner miner(dir, {"--stratum", silent.url(), idle.url(), "--cpu-threads", "2", "--api-disabled"});
    ASSERT_TRUE(miner.wait_for_output("stratum at 2 index\n", 60 * slow_factor())) << miner.out();
    size_t second = miner.out().find("stratum at 2 index\n");
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<CpuRow> rows = cpu_rows(miner.out());
            // Counts rows printed after the second connection was opened, so the table has been
            // refreshed while that connection's opening replies could arrive. Both iterators come
            // from the one rows vector, because each cpu_rows call makes a new one.
            return std::count_if(rows.begin(), rows.end(),
                                 [&](const CpuRow &r) { return r.offset > second; }) >= 2;
        },
        20 * slow_factor()));
    miner.send_signal(SIGINT);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    // Two or more unanswered shares were left: the old crediting would count the authorize reply as accepted.
    ASSERT_GE(PoolEvents(silent).received("mining.submit").size(), 2u);
    ASSERT_EQ(PoolEvents(idle).connections(), 1);
    for (const CpuRow &row : cpu_rows(miner.out())) {
        EXPECT_EQ(row.accepted, 0) << miner.out();
        EXPECT_EQ(row.rejected, 0) << miner.out();
    }
}

// Shares sent before the pool has answered subscribe and authorize: each reply still goes to its own request.
TEST(EndToEnd, OpeningRepliesAreNeverCreditedToShares) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", easy, "--late-replies"});
    Miner miner(dir, {"--stratum", pool.url(), "--cpu-threads", "3", "--api-disabled"});
    // Waits for the pool's release event, so the run covers the moment the held replies go out.
    ASSERT_TRUE(wait_until([&] { return !PoolEvents(pool).of("release").empty(); }, 30 * slow_factor()))
        << miner.out();
    // One job only: once its share is in, the counts settle.
    ASSERT_TRUE(wait_until([&] { return cpu_rows(miner.out()).size() >= 3; }, 30 * slow_factor()));
    miner.send_signal(SIGINT);
    ASSERT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    PoolEvents events(pool);
    size_t accepted = 0;
    for (json_object *v : events.of("share")) {
        EXPECT_EQ(json_string(v, "verdict"), "accepted");
        accepted++;
    }
    ASSERT_GE(accepted, 1u);
    std::vector<CpuRow> rows = cpu_rows(miner.out());
    ASSERT_FALSE(rows.empty());
    // Exact equality catches both errors: a count too high would mean an opening reply was taken
    // for a verdict, and one too low that a share's own reply was lost.
    EXPECT_EQ(rows.back().accepted, static_cast<long>(accepted)) << miner.out();
    EXPECT_EQ(rows.back().stales + rows.back().rejected, 0);
}
