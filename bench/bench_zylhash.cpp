/*
 * Times two things apart: the proof-of-work hash on one job with a new nonce each turn, and the
 * building of the 64 by 64 matrix from a header. The first builds its matrix before the loop, so
 * that cost stays out of the hash rate.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "zylhash.h"

static void BM_CalculateProofOfWorkValue(benchmark::State &st) {
    auto state = std::make_unique<State>();
    uint8_t header[32];
    for (int i = 0; i < 32; i++)
        header[i] = static_cast<uint8_t>(i * 37 + 11);
    generateZylhashMatrix(header, state->mat);
    memcpy(state->PrevHeader, header, 32);
    state->Timestamp = 1725374568455;
    uint8_t out[32];
    uint64_t nonce = 0;
    for (auto _ : st) {
        state->Nonce = nonce++;
        CalculateProofOfWorkValue(state.get(), out);
        benchmark::DoNotOptimize(out);
    }
    st.counters["hashes/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CalculateProofOfWorkValue);

static void BM_generateZylhashMatrix(benchmark::State &st) {
    auto mat = std::make_unique<double[][64]>(64);
    uint8_t header[32] = {0x25, 0x83};
    for (auto _ : st) {
        // Gives each turn a different header; the byte wraps, so headers repeat after 256 turns.
        header[0]++;
        generateZylhashMatrix(header, mat.get());
        benchmark::DoNotOptimize(mat[63][63]);
    }
}
BENCHMARK(BM_generateZylhashMatrix);
