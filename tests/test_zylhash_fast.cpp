// The fast hash path must give the reference's bytes for every nonce, at every level this CPU has.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/golden_hashes.h"
#include "test_support.h"
#include "zylhash.h"
#include "zylhash_fast_testing.h"

namespace {

// Random cases per level in CI: at least 10^5 in the normal build; sanitizers run the same code
// about ten times slower, so they check a tenth.
#ifdef ZYL_SANITIZED
constexpr size_t kCases = 10000;
#else
constexpr size_t kCases = 100000;
#endif
constexpr size_t kLongCases = 4000000; // with ZYL_LONG_TESTS=1, on up to eight threads

bool long_tests() {
    const char *v = getenv("ZYL_LONG_TESTS");
    return v && strcmp(v, "1") == 0;
}

// One random job: header, timestamp and the nonces to hash with its matrix.
struct Job {
    std::unique_ptr<State> state = std::make_unique<State>();
    std::vector<uint64_t> nonces;
};

// Jobs of `per_job` nonces: random 64-bit nonces, some runs of consecutive ones (as a miner thread
// hashes them), and the extremes.
std::vector<Job> random_jobs(uint64_t seed, size_t cases, size_t per_job) {
    std::mt19937_64 rng(seed);
    std::vector<Job> jobs;
    for (size_t done = 0; done < cases; done += per_job) {
        Job job;
        memset(job.state.get(), 0, sizeof(State));
        for (auto &b : job.state->PrevHeader)
            b = static_cast<uint8_t>(rng());
        job.state->Timestamp = static_cast<int64_t>(rng() >> (rng() % 64));
        if (rng() % 8 == 0)
            job.state->Timestamp = -job.state->Timestamp;
        generateZylhashMatrix(job.state->PrevHeader, job.state->mat);
        const size_t count = std::min(per_job, cases - done);
        const uint64_t start = rng();
        for (size_t k = 0; k < count; k++)
            job.nonces.push_back(k % 3 == 0 ? rng() : start + k);
        if (count > 2) {
            job.nonces[0] = 0;
            job.nonces[1] = UINT64_MAX;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

std::vector<std::array<uint8_t, 32>> reference_hashes(const Job &job) {
    std::vector<std::array<uint8_t, 32>> out(job.nonces.size());
    State state;
    memcpy(&state, job.state.get(), sizeof state);
    for (size_t k = 0; k < job.nonces.size(); k++) {
        state.Nonce = job.nonces[k];
        CalculateProofOfWorkValue(&state, out[k].data());
    }
    return out;
}

// Hashes the job's nonces at `level` in batches of varying sizes (1 to 40, so the split of batches
// above the limit and every partial vector are taken too); counts the hashes unlike the reference's.
size_t mismatches(int level, int maths, const Job &job, const std::vector<std::array<uint8_t, 32>> &want,
                  uint64_t seed, std::string *first) {
    auto fast_job = std::make_unique<FastJob>();
    zylhash_fast_prepare(fast_job.get(), job.state.get());
    std::mt19937_64 rng(seed);
    std::vector<std::array<uint8_t, 32>> got(job.nonces.size());
    for (size_t k = 0; k < job.nonces.size();) {
        size_t n = 1 + rng() % 40;
        if (rng() % 2)
            n = ZYL_FAST_BATCH;
        n = std::min(n, job.nonces.size() - k);
        zylhash_fast_batch_maths(level, maths, fast_job.get(), &job.nonces[k], n,
                                 reinterpret_cast<uint8_t(*)[32]>(got[k].data()));
        k += n;
    }
    size_t bad = 0;
    for (size_t k = 0; k < got.size(); k++) {
        if (got[k] == want[k])
            continue;
        if (bad++ == 0 && first)
            *first = "header " + hex_of(job.state->PrevHeader, 32) + " timestamp " +
                     std::to_string(job.state->Timestamp) + " nonce " + std::to_string(job.nonces[k]) +
                     ": got " + hex_of(got[k].data(), 32) + ", want " + hex_of(want[k].data(), 32);
    }
    return bad;
}

std::vector<int> supported_levels() {
    std::vector<int> levels;
    for (int level = 0; level < ZYL_FAST_LEVELS; level++)
        if (zylhash_fast_level_supported(level))
            levels.push_back(level);
    return levels;
}

// Each level with each maths: the own routines where the level has them, the C library's calls
// (which a level keeps when its start-up check of the own routines fails) everywhere.
class ZylhashFastLevel : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    int level() const { return std::get<0>(GetParam()); }
    int maths() const { return std::get<1>(GetParam()); }
    // The reference calls the C library, so with the own routines a test against it holds the one to the
    // other; the golden table's fixed hashes do not.
    bool held_to_library() const { return maths() == ZYL_MATHS_OWN; }
    void SetUp() override {
        if (!zylhash_fast_level_supported(level()))
            GTEST_SKIP() << "this CPU has no " << zylhash_fast_level_name(level());
        if (maths() == ZYL_MATHS_OWN && level() == ZYL_FAST_SSE2)
            GTEST_SKIP() << "sse2 keeps the C library";
    }
};

// The reference is the slow side, so it is computed once and compared against each level in turn.
struct RandomCases {
    std::vector<Job> jobs;
    std::vector<std::vector<std::array<uint8_t, 32>>> want;
};

const RandomCases &ci_cases() {
    static const RandomCases cases = [] {
        RandomCases c;
        c.jobs = random_jobs(0x5EED2024, kCases, 500);
        for (const auto &job : c.jobs)
            c.want.push_back(reference_hashes(job));
        return c;
    }();
    return cases;
}

TEST_P(ZylhashFastLevel, MatchesReferenceOnRandomCases) {
    if (held_to_library())
        ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    const RandomCases &cases = ci_cases();
    size_t bad = 0, total = 0;
    std::string first;
    for (size_t i = 0; i < cases.jobs.size(); i++) {
        bad += mismatches(level(), maths(), cases.jobs[i], cases.want[i], i,
                          first.empty() ? &first : nullptr);
        total += cases.jobs[i].nonces.size();
    }
    EXPECT_EQ(total, kCases);
    EXPECT_EQ(bad, 0u) << "first: " << first;
}

// Matrices the random headers never give: all zero (the generator stays at zero), every entry 0 or
// 1000000, and a header whose first hash nibbles vary as usual.
TEST_P(ZylhashFastLevel, MatchesReferenceOnEdgeMatrices) {
    if (held_to_library())
        ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    struct Case {
        const char *name;
        void (*fill)(State *);
    };
    const Case cases[] = {
        {"all-zero header", [](State *s) { generateZylhashMatrix(s->PrevHeader, s->mat); }},
        {"all entries 1000000",
         [](State *s) {
             for (auto &row : s->mat)
                 for (auto &m : row)
                     m = 1000000.0;
         }},
        {"alternating 0 and 1000000",
         [](State *s) {
             for (int i = 0; i < 64; i++)
                 for (int j = 0; j < 64; j++)
                     s->mat[i][j] = (i + j) % 2 ? 1000000.0 : 0.0;
         }},
        {"tiny entries",
         [](State *s) {
             for (int i = 0; i < 64; i++)
                 for (int j = 0; j < 64; j++)
                     s->mat[i][j] = (1 + i * 64 + j) * (1000000.0 / 4294967295.0);
         }},
    };
    for (const Case &c : cases) {
        Job job;
        memset(job.state.get(), 0, sizeof(State));
        job.state->Timestamp = INT64_MIN;
        c.fill(job.state.get());
        for (uint64_t k = 0; k < 300; k++)
            job.nonces.push_back(k * 0x100 + (k & 0xFF)); // every low byte, several high parts
        std::string first;
        EXPECT_EQ(mismatches(level(), maths(), job, reference_hashes(job), 7, &first), 0u)
            << c.name << ": " << first;
    }
}

// The miner's batch of its own sequence: nonce index, index + step, ... in one call of 32.
TEST_P(ZylhashFastLevel, MinerSequenceBatch) {
    if (held_to_library())
        ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    Job job = std::move(random_jobs(99, ZYL_FAST_BATCH, ZYL_FAST_BATCH)[0]);
    for (size_t k = 0; k < ZYL_FAST_BATCH; k++)
        job.nonces[k] = 3 + 15 * k;
    const auto want = reference_hashes(job);
    auto fast_job = std::make_unique<FastJob>();
    zylhash_fast_prepare(fast_job.get(), job.state.get());
    uint8_t got[ZYL_FAST_BATCH][32];
    zylhash_fast_batch_maths(level(), maths(), fast_job.get(), job.nonces.data(), ZYL_FAST_BATCH, got);
    for (size_t k = 0; k < ZYL_FAST_BATCH; k++)
        EXPECT_EQ(hex_of(got[k], 32), hex_of(want[k].data(), 32)) << "nonce " << job.nonces[k];
}

// Each golden hash at a different lane of a full batch (the other lanes hash neighbouring nonces).
TEST_P(ZylhashFastLevel, GoldenTable) {
    auto state = std::make_unique<State>();
    auto job = std::make_unique<FastJob>();
    size_t row = 0;
    for (const auto &g : golden_hashes) {
        memset(state.get(), 0, sizeof(State));
        const auto header = bytes_of_hex(g.header_hex);
        ASSERT_EQ(header.size(), 32u);
        memcpy(state->PrevHeader, header.data(), 32);
        generateZylhashMatrix(state->PrevHeader, state->mat);
        state->Timestamp = g.timestamp;
        zylhash_fast_prepare(job.get(), state.get());
        const size_t at = (row * 7) % ZYL_FAST_BATCH;
        uint64_t nonces[ZYL_FAST_BATCH];
        for (size_t k = 0; k < ZYL_FAST_BATCH; k++)
            nonces[k] = g.nonce + k - at;
        uint8_t out[ZYL_FAST_BATCH][32];
        zylhash_fast_batch_maths(level(), maths(), job.get(), nonces, ZYL_FAST_BATCH, out);
        EXPECT_EQ(hex_of(out[at], 32), g.hash_hex)
            << g.header_hex << " " << g.timestamp << " " << g.nonce << " at lane " << at;
        row++;
    }
    EXPECT_GT(row, 0u);
}

TEST_P(ZylhashFastLevel, LongRandomCases) {
    if (held_to_library())
        ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    if (!long_tests())
        GTEST_SKIP() << "set ZYL_LONG_TESTS=1 for " << kLongCases << " cases per level";
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const uint64_t seed = std::random_device{}();
    std::vector<size_t> bad(threads, 0);
    std::vector<std::string> first(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            const auto jobs = random_jobs(seed + t, kLongCases / threads, 2000);
            for (size_t i = 0; i < jobs.size(); i++)
                bad[t] += mismatches(level(), maths(), jobs[i], reference_hashes(jobs[i]), i,
                                     first[t].empty() ? &first[t] : nullptr);
        });
    }
    for (auto &th : pool)
        th.join();
    for (unsigned t = 0; t < threads; t++)
        EXPECT_EQ(bad[t], 0u) << "seed " << seed + t << ", first: " << first[t];
}

INSTANTIATE_TEST_SUITE_P(Levels, ZylhashFastLevel,
                         ::testing::Combine(::testing::Values(ZYL_FAST_SSE2, ZYL_FAST_AVX2, ZYL_FAST_AVX512),
                                            ::testing::Values(ZYL_MATHS_LIBRARY, ZYL_MATHS_OWN)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                             return std::string(zylhash_fast_level_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == ZYL_MATHS_OWN ? "_own" : "_library");
                         });

TEST(ZylhashFast, ChoosesTheHighestSupportedLevel) {
    const auto levels = supported_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), ZYL_FAST_SSE2);
    EXPECT_EQ(zylhash_fast_level(), levels.back())
        << "a supported level failed its check against the reference";
}

TEST(ZylhashFast, DefaultLevelAndEmptyBatch) {
    Job job = std::move(random_jobs(5, 40, 40)[0]);
    const auto want = reference_hashes(job);
    auto fast_job = std::make_unique<FastJob>();
    zylhash_fast_prepare(fast_job.get(), job.state.get());
    std::vector<std::array<uint8_t, 32>> got(job.nonces.size());
    got.push_back({});
    got.back().fill(0xAB);
    zylhash_fast_batch(fast_job.get(), job.nonces.data(), 0, reinterpret_cast<uint8_t(*)[32]>(got[0].data()));
    zylhash_fast_batch(fast_job.get(), job.nonces.data(), job.nonces.size(),
                       reinterpret_cast<uint8_t(*)[32]>(got[0].data()));
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(got[k], want[k]) << "nonce " << job.nonces[k];
    for (uint8_t b : got.back())
        ASSERT_EQ(b, 0xAB) << "wrote past the batch";
}

// A level the CPU lacks falls back to the chosen one instead of an illegal instruction.
TEST(ZylhashFast, UnsupportedLevelFallsBack) {
    Job job = std::move(random_jobs(6, 4, 4)[0]);
    const auto want = reference_hashes(job);
    auto fast_job = std::make_unique<FastJob>();
    zylhash_fast_prepare(fast_job.get(), job.state.get());
    uint8_t got[4][32];
    for (int level : {-1, int(ZYL_FAST_LEVELS), int(ZYL_FAST_AVX512)}) {
        zylhash_fast_batch_level(level, fast_job.get(), job.nonces.data(), 4, got);
        for (size_t k = 0; k < 4; k++)
            EXPECT_EQ(hex_of(got[k], 32), hex_of(want[k].data(), 32)) << "level " << level;
    }
    EXPECT_STREQ(zylhash_fast_level_name(-1), "?");
}

// ---- The own sin, cos and exp against the running C library ----

// Arguments of the nonlinear term as the hash makes them: a job's matrix entry times the xor of the
// first hash's words times a nibble, plus the nonce's low byte, then the family's argument form.
double hash_argument(std::mt19937_64 &rng, const State &job) {
    const double mat = job.mat[rng() % 64][rng() % 64];
    const double in = ((static_cast<double>(static_cast<uint32_t>(rng())) * mat) * (1 + rng() % 15)) +
                      static_cast<double>(rng() % 256);
    const double a4 = (in * 1e-06) * 0.25;
    const double t2 = a4 - std::floor(a4), f = 1.0 + t2;
    return t2 < 0.25 ? in + f : t2 < 0.5 ? in - f : t2 < 0.75 ? in * f : in / f;
}

// The double nearest m * pi/2 and how far it is from it, relative (pi/2 in three doubles; the
// products are split exactly by fma).
double near_multiple(double m, double *relative) {
    const double hp0 = 0x1.921FB54442D18p0, hp1 = 0x1.1A62633145C07p-54, hp2 = -0x1.F1976B7ED8FBCp-110;
    const double p = m * hp0, e = std::fma(m, hp0, -p);
    const double q = e + std::fma(m, hp1, m * hp2);
    const double x = p + q;
    *relative = std::fabs((x - p) - q) / x;
    return x;
}

// Arguments of one kind, `n` of them from `seed`: the hash's own (as it makes them, and log-uniform
// over 1e15 to 1.12e17), the whole range from 2^-30 to 2^80 (below and above the specialised
// reduction too), and doubles within 2^-56 (relative) of multiples of pi/2, every exponent of the
// specialised range in turn, where the reduction cancels the most bits.
enum ArgumentKind { kHashMade, kHashRange, kWholeRange, kNearMultiples, kArgumentKinds };
const char *const kKindNames[] = {"as the hash makes them", "log-uniform over the hash's range",
                                  "log-uniform over 2^-30 to 2^80", "near multiples of pi/2"};

std::vector<double> arguments(int kind, uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xs;
    xs.reserve(n);
    auto job = std::make_unique<State>();
    for (auto &b : job->PrevHeader)
        b = static_cast<uint8_t>(rng());
    generateZylhashMatrix(job->PrevHeader, job->mat);
    while (xs.size() < n) {
        switch (kind) {
            case kHashMade:
                xs.push_back(hash_argument(rng, *job));
                break;
            case kHashRange:
                xs.push_back(std::exp(std::log(1e15) + unit(rng) * (std::log(1.12e17) - std::log(1e15))));
                break;
            case kWholeRange:
                xs.push_back(std::ldexp(1.0 + unit(rng), -30 + static_cast<int>(rng() % 110)));
                break;
            default: {
                const int e = 26 + static_cast<int>(xs.size() % 48); // 2^26 to 2^74
                const double m = std::floor(std::ldexp(1.0 + unit(rng), e) / 0x1.921FB54442D18p0);
                double relative;
                const double x = near_multiple(m, &relative);
                if (relative <= 0x1p-56)
                    xs.push_back(x);
            }
        }
    }
    return xs;
}

// Own routines and library side by side on `n` arguments of `kind` per thread, both families each;
// returns the number of differing values and the first.
size_t maths_mismatches(int level, int kind, size_t n, uint64_t seed, std::string *first) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<size_t> bad(threads, 0);
    std::vector<std::string> firsts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            constexpr int chunk = 4096;
            std::vector<double> own(chunk);
            for (size_t done = 0; done < n / threads; done += chunk) {
                const auto xs = arguments(kind, seed + t * 1000003 + done, chunk);
                for (double t1 : {0.1, 0.5}) { // the medium family, the intermediate one
                    const std::vector<double> t1s(chunk, t1);
                    zylhash_fast_terms(level, ZYL_MATHS_OWN, xs.data(), t1s.data(), chunk, own.data());
                    for (int k = 0; k < chunk; k++) {
                        const double want = zylhash_fast_library_family(xs[k], t1);
                        if (memcmp(&own[k], &want, sizeof want) == 0)
                            continue;
                        if (bad[t]++ == 0) {
                            char text[160];
                            snprintf(text, sizeof text, "x %a t1 %.1f: own %a, library %a", xs[k], t1, own[k],
                                     want);
                            firsts[t] = text;
                        }
                    }
                }
            }
        });
    }
    size_t total = 0;
    for (unsigned t = 0; t < threads; t++) {
        pool[t].join();
        total += bad[t];
        if (first->empty())
            *first = firsts[t];
    }
    return total;
}

class ZylhashOwnMaths : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (GetParam() == ZYL_FAST_SSE2 || !zylhash_fast_level_supported(GetParam()))
            GTEST_SKIP() << "no own routines at " << zylhash_fast_level_name(GetParam()) << " on this CPU";
        ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    }
};

// 10^7 arguments in all (a tenth under the sanitizers), most of them the hash's own.
TEST_P(ZylhashOwnMaths, MatchTheCLibrary) {
#ifdef ZYL_SANITIZED
    const size_t scale = 100000;
#else
    const size_t scale = 1000000;
#endif
    const size_t counts[kArgumentKinds] = {4 * scale, 4 * scale, scale, scale};
    for (int kind = 0; kind < kArgumentKinds; kind++) {
        std::string first;
        EXPECT_EQ(maths_mismatches(GetParam(), kind, counts[kind], 1000 + kind, &first), 0u)
            << kKindNames[kind] << ", first: " << first;
    }
}

TEST_P(ZylhashOwnMaths, LongMatchTheCLibrary) {
    if (!long_tests())
        GTEST_SKIP() << "set ZYL_LONG_TESTS=1 for 10^9 arguments per level";
    const uint64_t seed = std::random_device{}();
    const size_t counts[kArgumentKinds] = {500000000, 300000000, 100000000, 100000000};
    for (int kind = 0; kind < kArgumentKinds; kind++) {
        std::string first;
        EXPECT_EQ(maths_mismatches(GetParam(), kind, counts[kind], seed + kind, &first), 0u)
            << kKindNames[kind] << ", seed " << seed + kind << ", first: " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, ZylhashOwnMaths,
                         ::testing::Values(ZYL_FAST_SSE2, ZYL_FAST_AVX2, ZYL_FAST_AVX512),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(zylhash_fast_level_name(info.param));
                         });

// A library that differs from the own routines in one last bit somewhere in the check's arguments.
double library_bit_off_medium(double x, double t1) {
    const double v = zylhash_fast_library_family(x, t1);
    return t1 < 0.33 ? std::nextafter(v, 0.0) : v;
}
double library_bit_off_intermediate(double x, double t1) {
    const double v = zylhash_fast_library_family(x, t1);
    return t1 >= 0.33 ? std::nextafter(v, 2.0) : v;
}
double library_off_above_2_56(double x, double t1) {
    const double v = zylhash_fast_library_family(x, t1);
    return x >= 0x1p56 ? std::nextafter(v, 2.0) : v;
}
double library_off_below_reduction(double x, double t1) {
    const double v = zylhash_fast_library_family(x, t1);
    return x < 105414350.0 ? std::nextafter(v, 2.0) : v;
}
double library_off_near_multiples(double x, double t1) {
    const double v = zylhash_fast_library_family(x, t1);
    double relative;
    const double m = std::nearbyint(x / 0x1.921FB54442D18p0);
    const bool near = x >= 0x1p40 && near_multiple(m, &relative) == x && relative <= 0x1p-56;
    return near ? std::nextafter(v, 2.0) : v;
}

// The start-up check keeps the C library wherever it sees one differing value, in either family,
// in every part of the range; with the real library the own routines win on the fma levels.
TEST(ZylhashFastMaths, CheckFallsBackToTheLibraryOnAnyDifference) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS(); // there the real library already makes it fall back
    const struct {
        const char *name;
        double (*library)(double, double);
    } cases[] = {{"medium family", library_bit_off_medium},
                 {"intermediate family", library_bit_off_intermediate},
                 {"arguments above 2^56", library_off_above_2_56},
                 {"arguments below the large reduction", library_off_below_reduction},
                 {"near multiples of pi/2 above 2^40", library_off_near_multiples}};
    for (int level : {int(ZYL_FAST_AVX2), int(ZYL_FAST_AVX512)}) {
        if (!zylhash_fast_level_supported(level))
            continue;
        for (const auto &c : cases)
            EXPECT_EQ(zylhash_fast_choose_maths(level, c.library), ZYL_MATHS_LIBRARY)
                << zylhash_fast_level_name(level) << ": " << c.name;
        EXPECT_EQ(zylhash_fast_choose_maths(level, zylhash_fast_library_family), ZYL_MATHS_OWN)
            << zylhash_fast_level_name(level);
        EXPECT_EQ(zylhash_fast_maths(level), ZYL_MATHS_OWN) << zylhash_fast_level_name(level);
    }
    EXPECT_EQ(zylhash_fast_choose_maths(ZYL_FAST_SSE2, zylhash_fast_library_family), ZYL_MATHS_LIBRARY);
    EXPECT_EQ(zylhash_fast_maths(ZYL_FAST_SSE2), ZYL_MATHS_LIBRARY);
    EXPECT_STREQ(zylhash_fast_maths_name(ZYL_MATHS_OWN), "own exact routines");
    EXPECT_STREQ(zylhash_fast_maths_name(ZYL_MATHS_LIBRARY), "C library");
}

} // namespace
