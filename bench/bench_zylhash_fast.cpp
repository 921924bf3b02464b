// Single-thread hash rate, side by side: the literal reference and the fast path at each level this
// CPU has, on the same job. Rates are in the "hashes/s" counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zylhash.h"
#include "zylhash_fast_testing.h"

static std::unique_ptr<State> bench_state() {
    auto state = std::make_unique<State>();
    memset(state.get(), 0, sizeof *state);
    for (int i = 0; i < 32; i++)
        state->PrevHeader[i] = static_cast<uint8_t>(i * 37 + 11);
    generateZylhashMatrix(state->PrevHeader, state->mat);
    state->Timestamp = 1725374568455;
    return state;
}

static void BM_Reference(benchmark::State &st) {
    auto state = bench_state();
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
BENCHMARK(BM_Reference);

// One iteration is one batch of ZYL_FAST_BATCH consecutive nonces, as a miner thread hashes them.
static void BM_Fast(benchmark::State &st) {
    const int level = static_cast<int>(st.range(0));
    st.SetLabel(zylhash_fast_level_name(level));
    if (!zylhash_fast_level_supported(level)) {
        st.SkipWithError("this CPU lacks the level");
        return;
    }
    auto state = bench_state();
    auto job = std::make_unique<FastJob>();
    zylhash_fast_prepare(job.get(), state.get());
    uint64_t nonces[ZYL_FAST_BATCH];
    uint8_t out[ZYL_FAST_BATCH][32];
    uint64_t next = 0;
    for (auto _ : st) {
        for (auto &n : nonces)
            n = next++;
        zylhash_fast_batch_level(level, job.get(), nonces, ZYL_FAST_BATCH, out);
        benchmark::DoNotOptimize(out);
    }
    st.counters["hashes/s"] = benchmark::Counter(static_cast<double>(st.iterations()) * ZYL_FAST_BATCH,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fast)->ArgName("level")->Arg(ZYL_FAST_SSE2)->Arg(ZYL_FAST_AVX2)->Arg(ZYL_FAST_AVX512);

// The reference and the fast path with either maths side by side in fine alternation (one batch of
// each per iteration), so that a busy machine slows all alike. "speedup" is the fast path's rate with
// the maths it uses by default over the reference's; "library speedup" and "own speedup" force the
// C library's calls and the own routines (a level without them, SSE2, runs the library for both).
static void BM_SideBySide(benchmark::State &st) {
    using clock = std::chrono::steady_clock;
    const int level = static_cast<int>(st.range(0));
    st.SetLabel(std::string(zylhash_fast_level_name(level)) + ", default maths: " +
                zylhash_fast_maths_name(zylhash_fast_maths(level)));
    if (!zylhash_fast_level_supported(level)) {
        st.SkipWithError("this CPU lacks the level");
        return;
    }
    auto state = bench_state();
    auto job = std::make_unique<FastJob>();
    zylhash_fast_prepare(job.get(), state.get());
    // Each side hashes nonces of its own: hashing the same ones twice in a row would let the second
    // find its data-dependent branches already learnt (worth about 4% here).
    uint64_t nonces[3][ZYL_FAST_BATCH];
    uint8_t out[ZYL_FAST_BATCH][32];
    uint64_t next = 0;
    clock::duration reference{}, library{}, own{};
    for (auto _ : st) {
        for (auto &side : nonces)
            for (auto &n : side)
                n = next++;
        const auto t0 = clock::now();
        for (uint64_t n : nonces[0]) {
            state->Nonce = n;
            CalculateProofOfWorkValue(state.get(), out[0]);
        }
        const auto t1 = clock::now();
        zylhash_fast_batch_maths(level, ZYL_MATHS_LIBRARY, job.get(), nonces[1], ZYL_FAST_BATCH, out);
        const auto t2 = clock::now();
        zylhash_fast_batch_maths(level, ZYL_MATHS_OWN, job.get(), nonces[2], ZYL_FAST_BATCH, out);
        const auto t3 = clock::now();
        benchmark::DoNotOptimize(out);
        reference += t1 - t0;
        library += t2 - t1;
        own += t3 - t2;
    }
    const double hashes = static_cast<double>(st.iterations()) * ZYL_FAST_BATCH;
    const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    st.counters["reference hashes/s"] = hashes / seconds(reference);
    st.counters["library hashes/s"] = hashes / seconds(library);
    st.counters["own hashes/s"] = hashes / seconds(own);
    st.counters["library speedup"] = seconds(reference) / seconds(library);
    st.counters["own speedup"] = seconds(reference) / seconds(own);
    st.counters["speedup"] =
        seconds(reference) / seconds(zylhash_fast_maths(level) == ZYL_MATHS_OWN ? own : library);
}
BENCHMARK(BM_SideBySide)->ArgName("level")->Arg(ZYL_FAST_SSE2)->Arg(ZYL_FAST_AVX2)->Arg(ZYL_FAST_AVX512);

// One nonlinear value (sincos and exp, or sin) of the hash's arguments as a level computes it, by the
// C library or the own routines: "independent" calls have their arguments ready, "dependent" ones
// wait for the previous result, as the hash's switch test does. Rates in "calls/s".
static void BM_NonlinearTerm(benchmark::State &st) {
    const int level = static_cast<int>(st.range(0));
    const int maths = static_cast<int>(st.range(1));
    const bool dependent = st.range(2) != 0;
    if (!zylhash_fast_level_supported(level)) {
        st.SkipWithError("this CPU lacks the level");
        return;
    }
    st.SetLabel(std::string(zylhash_fast_level_name(level)) + ", " + zylhash_fast_maths_name(maths) +
                (dependent ? ", dependent" : ", independent"));
    // Random families too, as in the hash: a repeating pattern would train the branch predictor.
    constexpr int n = 8192;
    std::vector<double> x(n), t1(n), out(n);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto uniform = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) * 0x1p-53;
    };
    for (int k = 0; k < n; k++) {
        x[k] = std::exp(std::log(1e15) + uniform() * (std::log(1.12e17) - std::log(1e15)));
        t1[k] = 0.66 * uniform();
    }
    for (auto _ : st) {
        if (dependent) {
            double r = 0.0;
            for (int k = 0; k < n; k++) {
                const double arg = x[k] + r * 0x1p-1000; // the same argument, once r is known
                zylhash_fast_terms(level, maths, &arg, &t1[k], 1, &r);
            }
            benchmark::DoNotOptimize(r);
        } else {
            for (int k = 0; k < n; k += 64)
                zylhash_fast_terms(level, maths, &x[k], &t1[k], 64, &out[k]);
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.counters["calls/s"] = benchmark::Counter(static_cast<double>(st.iterations()) * n,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NonlinearTerm)
    ->ArgNames({"level", "own", "dependent"})
    ->ArgsProduct({{ZYL_FAST_AVX2, ZYL_FAST_AVX512}, {ZYL_MATHS_LIBRARY, ZYL_MATHS_OWN}, {0, 1}});

// The per-job preparation (copy and scale the matrix, BLAKE3 of the fixed prefix).
static void BM_FastPrepare(benchmark::State &st) {
    auto state = bench_state();
    auto job = std::make_unique<FastJob>();
    for (auto _ : st) {
        zylhash_fast_prepare(job.get(), state.get());
        benchmark::DoNotOptimize(job->cell[63][63].scaled);
    }
}
BENCHMARK(BM_FastPrepare);
