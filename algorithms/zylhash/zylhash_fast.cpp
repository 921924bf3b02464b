#include "zylhash_fast.h"

#include <math.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "zylhash_fast_kernel.h"
#include "zylhash_fast_testing.h"

using MatrixStep = void (*)(const FastJob *, FastLanes *);

static void write_le64(uint64_t v, uint8_t *p) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Must run again whenever the matrix, header or timestamp changes, since hashing reads only the
// job.
void zylhash_fast_prepare(FastJob *job, const State *state) {
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            // For an entry of 500000, scaled is 50 / 1024, about 0.0488.
            job->cell[i][j].mat = state->mat[i][j];
            // The reference's linear term is (0.0001 * mat) * v: the first product is the same per job.
            job->cell[i][j].scaled = (0.0001 * state->mat[i][j]) * (1.0 / 1024.0);
        }
    }
    uint8_t timestamp[8];
    static const uint8_t zeros[32] = {0};
    write_le64(static_cast<uint64_t>(state->Timestamp), timestamp);
    // These 72 bytes fill more than one 64-byte BLAKE3 block, so the first block is compressed
    // here once and not per nonce.
    blake3_hasher_init(&job->prefix);
    blake3_hasher_update(&job->prefix, state->PrevHeader, 32);
    blake3_hasher_update(&job->prefix, timestamp, 8);
    blake3_hasher_update(&job->prefix, zeros, 32);
}

// Up to ZYL_FAST_BATCH nonces: first hashes, the SIMD matrix step, then each lane's packing and hash.
static void hash_lanes(MatrixStep step, int maths, const FastJob *job, const uint64_t *nonces, int n,
                       uint8_t (*out)[32]) {
    FastLanes lanes;
    uint8_t first[ZYL_FAST_BATCH][32];
    lanes.count = n;
    lanes.maths = maths;
    for (int k = 0; k < n; k++) {
        blake3_hasher hasher = job->prefix;
        uint8_t nonce[8];
        write_le64(nonces[k], nonce);
        blake3_hasher_update(&hasher, nonce, 8);
        blake3_hasher_finalize(&hasher, first[k], 32);

        uint32_t hash_xor = 0;
        for (int w = 0; w < 8; w++) {
            hash_xor ^= (static_cast<uint32_t>(first[k][4 * w]) << 24) |
                        (static_cast<uint32_t>(first[k][4 * w + 1]) << 16) |
                        (static_cast<uint32_t>(first[k][4 * w + 2]) << 8) |
                        static_cast<uint32_t>(first[k][4 * w + 3]);
        }
        lanes.hash_mod[k] = static_cast<double>(hash_xor);
        lanes.nonce_mod[k] = static_cast<double>(static_cast<uint8_t>(nonces[k] & 0xFF));
        for (int b = 0; b < 32; b++) {
            lanes.v[2 * b][k] = static_cast<double>(first[k][b] >> 4);
            lanes.v[2 * b + 1][k] = static_cast<double>(first[k][b] & 0x0F);
        }
    }
    // Lanes past n still run in the last vector: keep them defined (and cheap).
    for (int k = n; k < ZYL_FAST_BATCH; k++) {
        lanes.hash_mod[k] = 0.0;
        lanes.nonce_mod[k] = 0.0;
        for (int j = 0; j < 64; j++)
            lanes.v[j][k] = 0.0;
    }

    for (int j = 0; j < 64; j++) {
        uint32_t live = 0;
        for (int k = 0; k < n; k++)
            live |= static_cast<uint32_t>(lanes.v[j][k] != 0.0) << k;
        lanes.live[j] = live;
    }

    step(job, &lanes);

    for (int k = 0; k < n; k++) {
        uint8_t result[32];
        for (int b = 0; b < 32; b++) {
            const uint64_t sum = static_cast<uint64_t>(lanes.product[2 * b][k]) +
                                 static_cast<uint64_t>(lanes.product[2 * b + 1][k]);
            result[b] = first[k][b] ^ static_cast<uint8_t>(sum & 0xFF);
        }
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, result, sizeof result);
        blake3_hasher_finalize(&hasher, out[k], 32);
    }
}

bool zylhash_fast_level_supported(int level) {
    __builtin_cpu_init();
    switch (level) {
        case ZYL_FAST_SSE2:
            return true;
        // Both wider levels are built with fma for the own sin, cos and exp.
        case ZYL_FAST_AVX2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case ZYL_FAST_AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
        default:
            return false;
    }
}

const char *zylhash_fast_level_name(int level) {
    switch (level) {
        case ZYL_FAST_SSE2:
            return "sse2";
        case ZYL_FAST_AVX2:
            return "avx2";
        case ZYL_FAST_AVX512:
            return "avx512";
        default:
            return "?";
    }
}

static MatrixStep step_of(int level) {
    switch (level) {
        case ZYL_FAST_AVX512:
            return zylhash_fast_matrix_avx512;
        case ZYL_FAST_AVX2:
            return zylhash_fast_matrix_avx2;
        default:
            return zylhash_fast_matrix_sse2;
    }
}

static TermsFn terms_of(int level) {
    switch (level) {
        case ZYL_FAST_AVX512:
            return zylhash_fast_terms_avx512;
        case ZYL_FAST_AVX2:
            return zylhash_fast_terms_avx2;
        default:
            return zylhash_fast_terms_sse2;
    }
}

static void batch_with(MatrixStep step, int maths, const FastJob *job, const uint64_t *nonces, size_t n,
                       uint8_t (*out)[32]) {
    for (size_t base = 0; base < n; base += ZYL_FAST_BATCH) {
        const size_t left = n - base;
        hash_lanes(step, maths, job, nonces + base,
                   left < ZYL_FAST_BATCH ? static_cast<int>(left) : ZYL_FAST_BATCH, out + base);
    }
}

double zylhash_fast_library_family(double x, double t1) {
    return t1 < 0.33 ? MediumComplexNonLinear(x) : IntermediateComplexNonLinear(x);
}

// The arguments of the start-up check: the hash's own (about 1e15 to 1.2e17), the rest of the
// specialised range and the small ones below it, and near each exponent's multiples of pi/2, where
// the reduction cancels most bits, the nearest doubles and two neighbours either side.
static std::vector<double> check_arguments() {
    std::vector<double> xs;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] { // splitmix64: fixed, so every run checks the same table
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    auto uniform = [&next] { return static_cast<double>(next() >> 11) * 0x1p-53; };
    for (int i = 0; i < 2048; i++)
        xs.push_back(exp(log(1e15) + uniform() * (log(1.2e17) - log(1e15))));
    for (int i = 0; i < 512; i++)
        xs.push_back(exp(uniform() * log(0x1p74)));
    for (double x :
         {0.0, 1.0, 1.5707963267948966, 4.71238898038469, 105414349.0, 105414350.0, 0x1p51, 0x1p74})
        xs.push_back(x);
    // pi/2 in three doubles; m * pi/2 to well within an ulp in two fma steps.
    const double hp0 = 0x1.921FB54442D18p0, hp1 = 0x1.1A62633145C07p-54;
    for (int e = 26; e < 74; e++) {
        for (int j = 0; j < 8; j++) {
            const double m = floor(ldexp(1.0 + j / 8.0 + uniform() / 8.0, e) / hp0);
            const double p = m * hp0;
            const double x = p + fma(m, hp1, fma(m, hp0, -p));
            uint64_t bits;
            memcpy(&bits, &x, sizeof bits);
            for (int d = -2; d <= 2; d++) {
                const uint64_t near = bits + static_cast<uint64_t>(d); // x > 0: d ulps up
                double y;
                memcpy(&y, &near, sizeof y);
                xs.push_back(y);
            }
        }
    }
    return xs;
}

void zylhash_fast_terms(int level, int maths, const double *x, const double *t1, int n, double *out) {
    if (!zylhash_fast_level_supported(level))
        level = ZYL_FAST_SSE2;
    terms_of(level)(maths, x, t1, n, out);
}

static bool maths_agree(int level, double (*library)(double x, double t1)) {
    static const std::vector<double> xs = check_arguments();
    const TermsFn terms = terms_of(level);
    double own[256];
    const double t1s[2] = {0.0, 0.5}; // the medium family, then the intermediate one
    for (double t1 : t1s) {
        const std::vector<double> t1v(256, t1);
        for (size_t base = 0; base < xs.size(); base += 256) {
            const int n = static_cast<int>(std::min<size_t>(256, xs.size() - base));
            terms(ZYL_MATHS_OWN, &xs[base], t1v.data(), n, own);
            for (int k = 0; k < n; k++) {
                const double want = library(xs[base + k], t1);
                if (memcmp(&own[k], &want, sizeof want) != 0) // every bit, the sign of a zero too
                    return false;
            }
        }
    }
    return true;
}

// A level is used only once it has given the reference's bytes here: a wrong hash costs the user
// every share, a slower level only some speed. Two jobs, a full batch and a partial one each.
static bool level_matches_reference(int level, int maths) {
    auto state = std::make_unique<State>();
    auto job = std::make_unique<FastJob>();
    memset(state.get(), 0, sizeof *state);
    for (int round = 0; round < 2; round++) {
        for (int b = 0; b < 32; b++)
            state->PrevHeader[b] = static_cast<uint8_t>(b * 37 + 11 + round * 101);
        state->Timestamp = 1725374568455 + round;
        generateZylhashMatrix(state->PrevHeader, state->mat);
        zylhash_fast_prepare(job.get(), state.get());
        uint64_t nonces[ZYL_FAST_BATCH + 5];
        for (size_t k = 0; k < ZYL_FAST_BATCH + 5; k++)
            nonces[k] = 0x9E3779B97F4A7C15ull * (k + 1 + round * 1000);
        uint8_t fast[ZYL_FAST_BATCH + 5][32];
        batch_with(step_of(level), maths, job.get(), nonces, ZYL_FAST_BATCH + 5, fast);
        for (size_t k = 0; k < ZYL_FAST_BATCH + 5; k++) {
            uint8_t reference[32];
            state->Nonce = nonces[k];
            CalculateProofOfWorkValue(state.get(), reference);
            if (memcmp(reference, fast[k], 32) != 0)
                return false;
        }
    }
    return true;
}

static int choose_level() {
    for (int level = ZYL_FAST_LEVELS - 1; level > ZYL_FAST_SSE2; level--) {
        if (!zylhash_fast_level_supported(level))
            continue;
        if (level_matches_reference(level, zylhash_fast_maths(level)))
            return level;
        fprintf(stderr, "zylhash: the %s hash path gives wrong hashes on this CPU, not using it\n",
                zylhash_fast_level_name(level));
    }
    return ZYL_FAST_SSE2;
}

int zylhash_fast_level() {
    // A function-local static is initialised once even when threads race here; the others wait for
    // the check to finish.
    static const int level = choose_level();
    return level;
}

// The own routines copy the C library's fma code paths, which the library picks at run time: a CPU
// or a setting that makes it take others gives other last bits, so they are used only where they
// agreed with the running library.
int zylhash_fast_choose_maths(int level, double (*library)(double x, double t1)) {
    if (level == ZYL_FAST_SSE2 || !zylhash_fast_level_supported(level))
        return ZYL_MATHS_LIBRARY;
    return maths_agree(level, library) ? ZYL_MATHS_OWN : ZYL_MATHS_LIBRARY;
}

int zylhash_fast_maths(int level) {
    switch (level) {
        case ZYL_FAST_AVX2: {
            static const int maths = zylhash_fast_choose_maths(ZYL_FAST_AVX2, zylhash_fast_library_family);
            return maths;
        }
        case ZYL_FAST_AVX512: {
            static const int maths = zylhash_fast_choose_maths(ZYL_FAST_AVX512, zylhash_fast_library_family);
            return maths;
        }
        default:
            return ZYL_MATHS_LIBRARY;
    }
}

const char *zylhash_fast_maths_name(int maths) {
    return maths == ZYL_MATHS_OWN ? "own exact routines" : "C library";
}

void zylhash_fast_batch(const FastJob *job, const uint64_t *nonces, size_t n, uint8_t (*out)[32]) {
    const int level = zylhash_fast_level();
    batch_with(step_of(level), zylhash_fast_maths(level), job, nonces, n, out);
}

void zylhash_fast_batch_maths(int level, int maths, const FastJob *job, const uint64_t *nonces, size_t n,
                              uint8_t (*out)[32]) {
    // A level the CPU lacks would stop the process on an illegal instruction.
    if (!zylhash_fast_level_supported(level))
        level = zylhash_fast_level();
    batch_with(step_of(level), maths, job, nonces, n, out);
}

void zylhash_fast_batch_level(int level, const FastJob *job, const uint64_t *nonces, size_t n,
                              uint8_t (*out)[32]) {
    if (!zylhash_fast_level_supported(level))
        level = zylhash_fast_level();
    zylhash_fast_batch_maths(level, zylhash_fast_maths(level), job, nonces, n, out);
}
