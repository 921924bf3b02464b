// The proof of work on several threads from the process's first hash on, as the miner threads run it.
// Under ThreadSanitizer this shows any state the hash sets up lazily without synchronisation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "zylhash.h"

TEST(HashThreads, FirstHashesOfTheProcessOnSeveralThreadsAtOnce) {
    const int threads = 8;
    std::vector<std::unique_ptr<State>> states;
    for (int t = 0; t < threads; t++) {
        states.push_back(std::make_unique<State>());
        memset(states.back().get(), 0, sizeof(State));
        states.back()->Nonce = static_cast<uint64_t>(t);
    }
    uint8_t results[threads][32];
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            // All start together, so the first hash of the process runs on every thread at the same time.
            waiting--;
            while (waiting.load() > 0) {
            }
            CalculateProofOfWorkValue(states[t].get(), results[t]);
        });
    }
    for (std::thread &th : pool)
        th.join();

    // The same input on one thread gives each thread's result.
    for (int t = 0; t < threads; t++) {
        uint8_t again[32];
        CalculateProofOfWorkValue(states[t].get(), again);
        EXPECT_EQ(memcmp(again, results[t], 32), 0) << "thread " << t;
    }
}
