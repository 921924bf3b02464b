/*
 * Drives the bounded integer queue of datatypes.h through its calls and checks their return codes
 * together with the ring's own head, tail and count. The fixture hands each test a freshly
 * initialised queue. The single-threaded tests fill, drain and wrap the ring to pin down the slot
 * arithmetic. The last two let several threads share one queue and check that values are neither
 * lost nor doubled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "datatypes.h"

namespace {

struct FifoTest : ::testing::Test {
    // gtest builds a new fixture for each test, so entries left behind by one test cannot reach
    // the next.
    std::unique_ptr<IntFifo> fifo = std::make_unique<IntFifo>();
    void SetUp() override { init_int_fifo(fifo.get()); }
};

TEST_F(FifoTest, EmptyTakeFailsAndLeavesTheOutputAlone) {
    // A recognisable start value: a write to the output on the failing path would show.
    int out = 12345;
    EXPECT_EQ(dequeue_int_fifo(fifo.get(), &out), 0);
    EXPECT_EQ(out, 12345);
    EXPECT_EQ(fifo->count, 0);
}

TEST_F(FifoTest, HoldsExactlyAThousandAndDropsTheNext) {
    for (int i = 0; i < INT_FIFO_SIZE; i++)
        ASSERT_EQ(enqueue_int_fifo(fifo.get(), i), 1) << "append " << i;
    EXPECT_EQ(fifo->count, 1000);
    // A full queue refuses the new value instead of overwriting the oldest. -7 lies outside
    // 0..999, so it would stand out in the drain below.
    EXPECT_EQ(enqueue_int_fifo(fifo.get(), -7), 0);
    EXPECT_EQ(fifo->count, 1000);
    // After 1000 appends tail has wrapped from 999 to 0 and equals head, just as in an empty
    // queue; count tells the two apart.
    EXPECT_EQ(fifo->tail, 0);

    for (int i = 0; i < INT_FIFO_SIZE; i++) {
        int out = -1;
        ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
        ASSERT_EQ(out, i) << "the dropped value must not appear";
    }
    int out = 99;
    EXPECT_EQ(dequeue_int_fifo(fifo.get(), &out), 0);
    EXPECT_EQ(out, 99);
}

TEST_F(FifoTest, WrapsAroundTheEndOfTheRing) {
    for (int i = 0; i < INT_FIFO_SIZE; i++)
        ASSERT_EQ(enqueue_int_fifo(fifo.get(), i), 1);
    int out;
    for (int i = 0; i < INT_FIFO_SIZE; i++)
        ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    EXPECT_EQ(fifo->head, 0);
    EXPECT_EQ(fifo->tail, 0);

    ASSERT_EQ(enqueue_int_fifo(fifo.get(), -42), 1);
    EXPECT_EQ(fifo->data[0], -42) << "the next entry goes to slot 0 again";

    // Keep the queue half full while pushing far past the end: order must survive every wrap.
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(enqueue_int_fifo(fifo.get(), i), 1);
    ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    EXPECT_EQ(out, -42);
    // The queue now holds 0..499, so appends go on at 500 while takes start at 0. Appending first
    // keeps count between 500 and 501, and 3000 rounds carry both indexes three times round the
    // ring.
    int next_in = 500, next_out = 0;
    for (int round = 0; round < 3000; round++) {
        ASSERT_EQ(enqueue_int_fifo(fifo.get(), next_in++), 1);
        ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
        ASSERT_EQ(out, next_out++);
    }
    EXPECT_EQ(fifo->count, 500);
    // Here head is 1 again, as before the rounds, and tail is 501.
    EXPECT_EQ(fifo->tail, (fifo->head + fifo->count) % INT_FIFO_SIZE);
}

TEST_F(FifoTest, DropNewestTakesBackTheLastAppendAcrossTheWrap) {
    EXPECT_EQ(drop_newest_int_fifo(fifo.get()), 0);

    // Bring tail to slot 0 so taking back the newest has to step back to slot 999.
    int out;
    for (int i = 0; i < INT_FIFO_SIZE; i++)
        ASSERT_EQ(enqueue_int_fifo(fifo.get(), i), 1);
    // Leaves the values 998 and 999 in the slots of the same number, with head at 998.
    for (int i = 0; i < INT_FIFO_SIZE - 2; i++)
        ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    ASSERT_EQ(fifo->tail, 0);

    EXPECT_EQ(drop_newest_int_fifo(fifo.get()), 1);
    EXPECT_EQ(fifo->tail, 999);
    EXPECT_EQ(fifo->count, 1);
    // 77 lands in slot 999, where the dropped value 999 was.
    ASSERT_EQ(enqueue_int_fifo(fifo.get(), 77), 1);
    ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    EXPECT_EQ(out, 998);
    ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    EXPECT_EQ(out, 77) << "the re-used slot carries the new value";
    EXPECT_EQ(dequeue_int_fifo(fifo.get(), &out), 0);
}

TEST_F(FifoTest, ClearEmptiesAndTheQueueStaysUsable) {
    for (int i = 0; i < 10; i++)
        enqueue_int_fifo(fifo.get(), i);
    clear_int_fifo(fifo.get());
    int out = 5;
    EXPECT_EQ(dequeue_int_fifo(fifo.get(), &out), 0);
    EXPECT_EQ(out, 5);
    ASSERT_EQ(enqueue_int_fifo(fifo.get(), 3), 1);
    ASSERT_EQ(dequeue_int_fifo(fifo.get(), &out), 1);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(fifo->tail, (fifo->head + fifo->count) % INT_FIFO_SIZE);
}

TEST_F(FifoTest, ConcurrentAppendsLoseNothing) {
    // 1000 / 8 = 125 values per thread fill the queue exactly, so every append must succeed
    // without a take in between.
    constexpr int threads = 8, per_thread = INT_FIFO_SIZE / threads;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++)
                ASSERT_EQ(enqueue_int_fifo(fifo.get(), t * per_thread + i), 1);
        });
    for (auto &w : workers)
        w.join();
    // The joins order all appends before this read, so count needs no lock here.
    EXPECT_EQ(fifo->count, threads * per_thread);

    std::vector<int> seen;
    int out;
    while (dequeue_int_fifo(fifo.get(), &out))
        seen.push_back(out);
    ASSERT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
    // Each thread's own values keep their order; together they are every value exactly once.
    for (int t = 0; t < threads; t++) {
        // Dividing by 125 gives back the appending thread: 380 / 125 = 3, whose values are
        // 375..499.
        int last = -1;
        for (int v : seen)
            if (v / per_thread == t) {
                EXPECT_GT(v, last);
                last = v;
            }
    }
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < threads * per_thread; i++)
        ASSERT_EQ(seen[i], i);
}

TEST_F(FifoTest, AppendsAndTakesFromDifferentThreadsPairUp) {
    constexpr int producers = 4, per_producer = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < producers; t++)
        workers.emplace_back([&, t] {
            // i advances on success alone, so a value refused by a full queue is tried again.
            for (int i = 0; i < per_producer;)
                if (enqueue_int_fifo(fifo.get(), t))
                    i++;
                else
                    std::this_thread::yield();
        });
    long taken[producers] = {};
    // Taking has to run alongside the producers: 20000 values do not fit in 1000 slots, so joining
    // first would wait forever.
    for (int got = 0; got < producers * per_producer;) {
        int out;
        if (dequeue_int_fifo(fifo.get(), &out)) {
            // The range is checked before the value is used as an index into taken.
            ASSERT_GE(out, 0);
            ASSERT_LT(out, producers);
            taken[out]++;
            got++;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < producers; t++)
        EXPECT_EQ(taken[t], per_producer);
    EXPECT_EQ(fifo->count, 0);
}

} // namespace
