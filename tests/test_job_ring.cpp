/*
 * Drives the job ring that hands work from the pool side to the miner threads, then the hex and
 * byte-order helpers that build headers. Jobs enter through publish_job, a Consumer takes its own
 * copy through get_current_job, and is_job_valid and mark_job_completed decide whether that copy
 * is still worth mining. The ring tests check both what a consumer sees and the raw head, tail and
 * slots, so they depend on the ring's layout: head is the oldest live job, tail the next free
 * slot, and head == tail means empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "miner-zylhash.h"
#include "test_support.h"
#include "zylhash.h"

namespace {

// Lets a unique_ptr release the state through free_mining_state, also when a failed ASSERT leaves
// a test early.
struct MiningStateDeleter {
    void operator()(MiningState *ms) const { free_mining_state(ms); }
};
using MiningStatePtr = std::unique_ptr<MiningState, MiningStateDeleter>;

// A miner thread's view: its job copy and its own id copy.
struct Consumer {
    // On the heap because the record carries a 64 x 64 matrix of doubles, 32 KB with 8-byte
    // doubles.
    std::unique_ptr<QueuedJob> job = std::make_unique<QueuedJob>();
    // Null until the first job is taken. get_current_job receives its address and may replace the
    // string, so a pointer saved from an earlier call can go stale. The Consumer owns it and
    // releases it with free, not delete.
    char *id = nullptr;
    ~Consumer() { free(id); }
    // Returns 1 when the copied job may be mined, 0 otherwise. A 0 does not mean that nothing was
    // copied: with a completed newest job, job and id are still updated.
    int get(MiningState *ms) { return get_current_job(ms, job.get(), &id); }
};

// Turns a tag into a recognisable header: its bytes first, zeros after, cut at 32 bytes. Tags that
// share their first 32 bytes give the same header.
void header_for(const std::string &tag, uint8_t header[32]) {
    memset(header, 0, 32);
    memcpy(header, tag.data(), tag.size() < 32 ? tag.size() : 32);
}

// Without a header_tag the id doubles as the header text, so different short ids also get
// different headers and matrices. Pass a tag to send one id with different headers.
void publish(MiningState *ms, const char *id, int64_t timestamp, const std::string &header_tag = "") {
    uint8_t header[32];
    header_for(header_tag.empty() ? id : header_tag, header);
    publish_job(ms, id, header, timestamp, false);
}

// The ids of the live slots from oldest to newest.
std::vector<std::string> live_ids(MiningState *ms) {
    std::vector<std::string> ids;
    JobQueue &q = ms->job_queue;
    // The modulo follows a wrapped ring: with four slots, head 2 and tail 1 it visits 2, 3, 0. No
    // lock is taken here, so call this only while no other thread changes the ring.
    for (int i = q.head; i != q.tail; i = (i + 1) % JOB_QUEUE_SIZE)
        ids.push_back(q.jobs[i].job_id ? q.jobs[i].job_id : "<none>");
    return ids;
}

// Walks the other part of the ring, from tail up to head, and counts ids left behind in slots that
// are no longer live. It needs at least one live job to say anything: with head == tail the loop
// ends at once and the result is 0.
int free_slots_holding_an_id(MiningState *ms) {
    JobQueue &q = ms->job_queue;
    int count = 0;
    for (int i = q.tail; i != q.head; i = (i + 1) % JOB_QUEUE_SIZE)
        count += q.jobs[i].job_id != nullptr;
    return count;
}

} // namespace

TEST(JobRing, StartsEmpty) {
    MiningStatePtr ms(init_mining_state());
    EXPECT_EQ(ms->global_target, nullptr);
    EXPECT_EQ(ms->extranonce, nullptr);
    EXPECT_EQ(ms->job_queue.head, 0);
    EXPECT_EQ(ms->job_queue.tail, 0);

    Consumer c;
    // The fill pattern makes a write to the record visible, even one that only stores zeros.
    memset(c.job.get(), 0xA5, sizeof(QueuedJob));
    EXPECT_EQ(c.get(ms.get()), 0);
    std::vector<unsigned char> untouched(sizeof(QueuedJob), 0xA5);
    EXPECT_EQ(memcmp(c.job.get(), untouched.data(), sizeof(QueuedJob)), 0)
        << "output record must stay as passed";
    EXPECT_EQ(c.id, nullptr);
    EXPECT_EQ(is_job_valid(ms.get(), "anything", ANY_JOB_GENERATION), 0);
}

TEST(JobRing, PublishedSlotCarriesHeaderTimestampAndMatrix) {
    MiningStatePtr ms(init_mining_state());
    int64_t now = time(nullptr);
    publish(ms.get(), "job-a", now);

    Consumer c;
    ASSERT_EQ(c.get(ms.get()), 1);
    ASSERT_NE(c.id, nullptr);
    EXPECT_STREQ(c.id, "job-a");
    EXPECT_NE(c.id, ms->job_queue.jobs[0].job_id) << "the thread needs its own copy of the id";
    EXPECT_EQ(c.job->timestamp, now);
    uint8_t header[32];
    header_for("job-a", header);
    EXPECT_EQ(memcmp(c.job->header, header, 32), 0);
    // The matrix is computed again from the header and compared bit for bit, so publishing has to
    // store exactly what generateZylhashMatrix yields, with no rounding or conversion on the way.
    auto expected = std::make_unique<double[][64]>(64);
    generateZylhashMatrix(header, expected.get());
    EXPECT_EQ(memcmp(c.job->matrix, expected.get(), sizeof(double) * 64 * 64), 0);
    // Still 1 although a consumer has already taken the job: get_current_job does not clear the
    // flag.
    EXPECT_EQ(ms->new_job_available, 1);
    EXPECT_EQ(is_job_valid(ms.get(), "job-a", ANY_JOB_GENERATION), 1);
    EXPECT_EQ(is_job_valid(ms.get(), "job-b", ANY_JOB_GENERATION), 0);

    // The same id again keeps the thread's copy; a new id replaces it.
    char *before = c.id;
    ASSERT_EQ(c.get(ms.get()), 1);
    EXPECT_EQ(c.id, before);
    publish(ms.get(), "job-b", now);
    ASSERT_EQ(c.get(ms.get()), 1);
    EXPECT_STREQ(c.id, "job-b");
    EXPECT_EQ(is_job_valid(ms.get(), "job-a", ANY_JOB_GENERATION), 0)
        << "a newer job ends work on the older one";
}

TEST(JobRing, FourthJobEvictsOldestAndIndexesWrap) {
    MiningStatePtr ms(init_mining_state());
    int64_t now = time(nullptr);
    JobQueue &q = ms->job_queue;
    publish(ms.get(), "j1", now);
    publish(ms.get(), "j2", now);
    publish(ms.get(), "j3", now);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"j1", "j2", "j3"}));
    // Three live jobs are the most the four slots hold. The free slot at tail tells a full ring
    // from an empty one, since filling it would make head == tail.
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 3);

    // The ring expected right after publishing id: indexes and live ids, oldest first.
    struct Step {
        const char *id;
        int head, tail;
        std::vector<std::string> live;
    };
    // Each publish here meets a full ring, so head and tail both move by one. For j4, head 0 and
    // tail 3 become 1 and 0: j1 is dropped from slot 0 and j4 is written to slot 3.
    const Step steps[] = {
        {"j4", 1, 0, {"j2", "j3", "j4"}}, // tail wraps 3 -> 0
        {"j5", 2, 1, {"j3", "j4", "j5"}}, {"j6", 3, 2, {"j4", "j5", "j6"}},
        {"j7", 0, 3, {"j5", "j6", "j7"}}, // head wraps 3 -> 0
        {"j8", 1, 0, {"j6", "j7", "j8"}},
    };
    Consumer c;
    for (const Step &s : steps) {
        publish(ms.get(), s.id, now);
        EXPECT_EQ(q.head, s.head) << s.id;
        EXPECT_EQ(q.tail, s.tail) << s.id;
        EXPECT_EQ(live_ids(ms.get()), s.live) << s.id;
        EXPECT_EQ(free_slots_holding_an_id(ms.get()), 0) << "an evicted slot keeps no id, after " << s.id;
        ASSERT_EQ(c.get(ms.get()), 1);
        EXPECT_STREQ(c.id, s.id);
    }
}

// Runs `scenario` with the calendar second it was started in; retried when the second ticks over
// meanwhile, so the comparison with "now - 250" is made against the same second as the test's.
template <typename Scenario> std::vector<std::string> within_one_second(Scenario scenario) {
    // Each attempt builds a new state, so jobs from a discarded attempt cannot show up in the
    // result.
    for (int attempt = 0; attempt < 20; attempt++) {
        MiningStatePtr ms(init_mining_state());
        time_t start = time(nullptr);
        scenario(ms.get(), static_cast<int64_t>(start));
        if (time(nullptr) == start)
            return live_ids(ms.get());
    }
    // The empty list returned after this also fails the caller's comparison, as its expected lists
    // are not empty.
    ADD_FAILURE() << "the clock never held still for one publish";
    return {};
}

TEST(JobRing, AgeRuleEvictsJobsOlderThan250Seconds) {
    // The first job gets the shifted timestamp; it is the publish of "new" that applies the age
    // rule to it.
    auto aged = [](int64_t offset) {
        return within_one_second([offset](MiningState *ms, int64_t now) {
            publish(ms, "old", now + offset);
            publish(ms, "new", now);
        });
    };
    // The limit is strict: a job goes when its timestamp is below now - 250, so 251 seconds is too
    // old and exactly 250 still stays.
    EXPECT_EQ(aged(-251), (std::vector<std::string>{"new"}));
    EXPECT_EQ(aged(-250), (std::vector<std::string>{"old", "new"}));

    // A timestamp of 0 has no special meaning; it is simply far below now - 250.
    auto zero = within_one_second([](MiningState *ms, int64_t now) {
        publish(ms, "zero", 0);
        publish(ms, "new", now);
    });
    EXPECT_EQ(zero, (std::vector<std::string>{"new"}));

    // Only the oldest job is looked at: an aged job behind a young one stays.
    auto behind = within_one_second([](MiningState *ms, int64_t now) {
        publish(ms, "young", now);
        publish(ms, "aged", now - 1000);
        publish(ms, "new", now);
    });
    EXPECT_EQ(behind, (std::vector<std::string>{"young", "aged", "new"}));

    // Millisecond timestamps are far above "now - 250" in seconds: only the full-ring rule evicts.
    MiningStatePtr ms(init_mining_state());
    int64_t now_ms = static_cast<int64_t>(time(nullptr)) * 1000;
    // An hour old in milliseconds, yet it stays. With a clock of 1,700,000,000 s the value is
    // about 1.7 million million, compared with a limit of 1,699,999,750.
    publish(ms.get(), "m1", now_ms - 3600 * 1000);
    publish(ms.get(), "m2", now_ms);
    publish(ms.get(), "m3", now_ms);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST(JobRing, CompletingTheOnlyJobEmptiesTheRing) {
    MiningStatePtr ms(init_mining_state());
    publish(ms.get(), "only", time(nullptr));
    Consumer c;
    ASSERT_EQ(c.get(ms.get()), 1);

    // The completed job is at head, so its slot is released and head moves from 0 to 1, where tail
    // already is.
    mark_job_completed(ms.get(), "only", ANY_JOB_GENERATION);
    EXPECT_EQ(ms->job_queue.head, ms->job_queue.tail);
    EXPECT_EQ(ms->job_queue.jobs[0].job_id, nullptr);
    // c.id is still readable here because it is the consumer's own string; the slot's id is
    // already gone.
    EXPECT_EQ(is_job_valid(ms.get(), c.id, ANY_JOB_GENERATION), 0);
    EXPECT_EQ(c.get(ms.get()), 0);

    // Completing again cannot move head past tail.
    mark_job_completed(ms.get(), "only", ANY_JOB_GENERATION);
    EXPECT_EQ(ms->job_queue.head, 1);
    EXPECT_EQ(ms->job_queue.tail, 1);

    publish(ms.get(), "next", time(nullptr));
    EXPECT_EQ(c.get(ms.get()), 1);
    EXPECT_STREQ(c.id, "next");
}

TEST(JobRing, CompletedNewestJobNeverFallsBackToAnOlderOne) {
    MiningStatePtr ms(init_mining_state());
    int64_t now = time(nullptr);
    publish(ms.get(), "older", now);
    publish(ms.get(), "newest", now);

    // "older" holds head, so "newest" is only marked as completed in its slot.
    mark_job_completed(ms.get(), "newest", ANY_JOB_GENERATION);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"older", "newest"}))
        << "a completed job that is not at head stays in the ring";

    Consumer c;
    // The consumer gets no work although "older" was never completed: only the newest slot is
    // considered.
    EXPECT_EQ(c.get(ms.get()), 0);
    EXPECT_STREQ(c.id, "newest") << "the newest slot is copied even when it may not be mined";
    EXPECT_EQ(c.job->completed, 1);
    EXPECT_EQ(c.job->running, 0);
    EXPECT_EQ(is_job_valid(ms.get(), "older", ANY_JOB_GENERATION), 0);
    EXPECT_EQ(is_job_valid(ms.get(), "newest", ANY_JOB_GENERATION), 0);

    publish(ms.get(), "fresh", now);
    EXPECT_EQ(c.get(ms.get()), 1);
    EXPECT_STREQ(c.id, "fresh");
}

// A job the pool sends again under the same id with another header is a new job: threads on the old
// copy leave it, and shares of the old header complete the old slot only, never the new job.
TEST(JobRing, RepeatedIdWithANewHeaderIsANewJob) {
    MiningStatePtr ms(init_mining_state());
    int64_t now = time(nullptr);
    publish(ms.get(), "dup", now, "first header");
    Consumer a, b;
    ASSERT_EQ(a.get(ms.get()), 1);
    ASSERT_EQ(b.get(ms.get()), 1);
    // Saved now because the next a.get overwrites the record. Consumer b does not fetch again and
    // stands for a thread still on the old header.
    const uint64_t old_generation = a.job->generation;
    EXPECT_EQ(is_job_valid(ms.get(), a.id, old_generation), 1);

    publish(ms.get(), "dup", now, "second header");
    EXPECT_EQ(is_job_valid(ms.get(), a.id, old_generation), 0) << "the old copy is left";
    ASSERT_EQ(a.get(ms.get()), 1);
    uint8_t second[32];
    header_for("second header", second);
    EXPECT_EQ(memcmp(a.job->header, second, 32), 0);
    const uint64_t new_generation = a.job->generation;
    // The ids are equal, so the generation is what tells the two jobs apart.
    EXPECT_NE(new_generation, old_generation);
    EXPECT_EQ(is_job_valid(ms.get(), a.id, new_generation), 1);

    // Two shares of the old header (a and b found them before their next check): the first completes
    // the old slot, which leaves the ring from head; the second finds no slot of its own.
    for (int share = 0; share < 2; share++) {
        // In the first pass "dup" with the old generation is at head and leaves. In the second,
        // the remaining "dup" has the new generation, so nothing matches. Matching by id alone
        // would complete the new job here.
        mark_job_completed(ms.get(), b.id, old_generation);
        EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"dup"})) << share;
        EXPECT_EQ(is_job_valid(ms.get(), a.id, new_generation), 1) << share;
    }
    mark_job_completed(ms.get(), a.id, new_generation);
    EXPECT_EQ(is_job_valid(ms.get(), a.id, new_generation), 0);
    EXPECT_EQ(a.get(ms.get()), 0);

    // Without a generation the id alone decides: the first live slot of the id is the one completed.
    publish(ms.get(), "any", now, "first header");
    publish(ms.get(), "any", now, "second header");
    // Both jobs match by id and the search starts at the oldest, so the one with the first header
    // leaves from head and the second stays valid as the newest.
    mark_job_completed(ms.get(), "any", ANY_JOB_GENERATION);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"any"}));
    EXPECT_EQ(is_job_valid(ms.get(), "any", ANY_JOB_GENERATION), 1);
}

TEST(JobRing, CompletingAnUnknownIdChangesNothing) {
    MiningStatePtr ms(init_mining_state());
    int64_t now = time(nullptr);
    publish(ms.get(), "a", now);
    publish(ms.get(), "b", now);
    mark_job_completed(ms.get(), "zzz", ANY_JOB_GENERATION);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(is_job_valid(ms.get(), "b", ANY_JOB_GENERATION), 1);
    // A completion in the middle of the ring leaves head alone.
    publish(ms.get(), "c", now);
    mark_job_completed(ms.get(), "b", ANY_JOB_GENERATION);
    EXPECT_EQ(live_ids(ms.get()), (std::vector<std::string>{"a", "b", "c"}));
    // Slot 1 is "b", as a new state fills slots 0, 1 and 2 in order. The mark stays in the slot
    // without ending work on "c", the newest.
    EXPECT_EQ(ms->job_queue.jobs[1].completed, 1);
    EXPECT_EQ(is_job_valid(ms.get(), "c", ANY_JOB_GENERATION), 1);
}

// One producer and several consumers: every copy a consumer takes matches its header's matrix.
TEST(JobRing, ConsumersNeverSeeAHalfWrittenSlot) {
    MiningStatePtr ms(init_mining_state());
    const int kHeaders = 8;
    std::vector<std::unique_ptr<double[][64]>> matrices;
    for (int h = 0; h < kHeaders; h++) {
        // The first byte, h + 1, names the matrix that belongs to the header. Starting at 1 keeps
        // an all-zero header from passing as a known one.
        uint8_t header[32] = {static_cast<uint8_t>(h + 1)};
        matrices.push_back(std::make_unique<double[][64]>(64));
        generateZylhashMatrix(header, matrices.back().get());
    }

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> consumers;
    for (int t = 0; t < 3; t++) {
        consumers.emplace_back([&] {
            Consumer c;
            while (!done) {
                if (c.get(ms.get()) == 1) {
                    // Undoes the + 1: first byte 2 belongs to matrices[1]. The range check must
                    // come before the lookup, since a torn header could give an index outside the
                    // vector.
                    int h = c.job->header[0] - 1;
                    if (h < 0 || h >= kHeaders ||
                        memcmp(c.job->matrix, matrices[h].get(), sizeof(double) * 64 * 64) != 0)
                        bad++;
                    // Completing jobs while the producer publishes makes head move from both
                    // sides. Another thread may publish or complete between these two calls, so
                    // the id may have left the ring by the second one. The ids job0 to job399 are
                    // unique, so no generation is needed.
                    if (is_job_valid(ms.get(), c.id, ANY_JOB_GENERATION))
                        mark_job_completed(ms.get(), c.id, ANY_JOB_GENERATION);
                }
            }
        });
    }
    int64_t now = time(nullptr);
    for (int i = 0; i < 400; i++) {
        uint8_t header[32] = {static_cast<uint8_t>(i % kHeaders + 1)};
        publish_job(ms.get(), ("job" + std::to_string(i)).c_str(), header, now, false);
    }
    // Set after the last publish. The joins must come before the ring is read without a lock
    // below.
    done = true;
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(free_slots_holding_an_id(ms.get()), 0);
}

TEST(HeaderHelpers, HexToBytes) {
    // Lower-case digits in the first half and upper-case ones in the second, so both are covered.
    const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    uint8_t out[32];
    ASSERT_EQ(hex_to_bytes(hex64.c_str(), out, 32), 0);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], i);

    // The text must have exactly two digits per output byte: 63, 65 and 0 characters are refused
    // for 32 bytes.
    EXPECT_EQ(hex_to_bytes(hex64.substr(0, 63).c_str(), out, 32), -1);
    EXPECT_EQ(hex_to_bytes((hex64 + "0").c_str(), out, 32), -1);
    EXPECT_EQ(hex_to_bytes("", out, 32), -1);

    // "zz" as the fifth pair: -1 after the first four bytes were written.
    std::string bad = "aabbccddzz" + std::string(54, '0');
    // The text has the right length, 10 + 54 = 64, so the failure comes from the pair itself. The
    // 0x55 fill shows that the fifth byte was not written.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(hex_to_bytes(bad.c_str(), out, 32), -1);
    EXPECT_EQ(hex_of(out, 5), "aabbccdd55");

    uint8_t one;
    EXPECT_EQ(hex_to_bytes("0A", &one, 1), 0);
    EXPECT_EQ(one, 0x0A);
    EXPECT_EQ(hex_to_bytes("0a", &one, 1), 0);
    EXPECT_EQ(one, 0x0A);

    // A pair is read on its own: a blank cannot borrow a digit from the next pair.
    uint8_t two[2] = {0, 0};
    // The pairs are " 1" and "23". The return value of 0 shows that a pair with a leading blank is
    // accepted.
    EXPECT_EQ(hex_to_bytes(" 123", two, 2), 0);
    EXPECT_EQ(two[0], 0x01);
    EXPECT_EQ(two[1], 0x23);
}

TEST(HeaderHelpers, SmallJobHeaderAndLittleEndian) {
    uint8_t header[32];
    // 258 is 0x0102, so its low byte 02 comes first. The last argument starts at byte 24, after 48
    // hex characters, which fits four 8-byte little-endian numbers in a row.
    smallJobHeader(258, 0, 0, 1, header);
    std::string expected = "0201" + std::string(44, '0') + "01" + std::string(14, '0');
    EXPECT_EQ(hex_of(header, 32), expected);

    uint8_t bytes[8];
    uint64_to_little_endian(0x0102030405060708ULL, bytes);
    EXPECT_EQ(hex_of(bytes, 8), "0807060504030201");
    EXPECT_EQ(little_endian_to_uint64(bytes), 0x0102030405060708ULL);
    // With all bits set, a byte lost or shifted in a narrower type would change the value read
    // back.
    uint64_to_little_endian(UINT64_MAX, bytes);
    EXPECT_EQ(little_endian_to_uint64(bytes), UINT64_MAX);
}

TEST(HeaderHelpers, PrintHex) {
    const uint8_t bytes[] = {0x01, 0xAB};
    testing::internal::CaptureStdout();
    print_hex("Parsed Hex Header", bytes, 2);
    // A length of 0 still prints the label, the 0x prefix and the line end.
    print_hex("Empty", bytes, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parsed Hex Header: 0x01ab\nEmpty: 0x\n");
}
