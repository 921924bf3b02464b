#pragma once
// The fast CPU path of zylhash: many nonces of one job per call, SIMD lanes across nonces.
// Every hash it gives is byte for byte the hash CalculateProofOfWorkValue gives.
#include <cstddef>
#include <cstdint>

#include "blake3.h"
#include "zylhash.h"

// Instruction-set levels of the fast path, lowest first.
enum FastLevel {
    ZYL_FAST_SSE2 = 0,   // two lanes; every x86-64 CPU has it
    ZYL_FAST_AVX2 = 1,   // four lanes
    ZYL_FAST_AVX512 = 2, // eight lanes (AVX-512 F)
    ZYL_FAST_LEVELS = 3
};

// Where the nonlinear term's sin, cos and exp come from. Both give the same bits where the own
// routines are used at all: they are checked against the running C library first.
enum FastMaths {
    ZYL_MATHS_LIBRARY = 0, // the C library's calls
    ZYL_MATHS_OWN = 1      // our own routines (kernels/zylhash_libm.h), on levels with hardware fma
};

// A batch of this many nonces fills the widest level's lanes; larger batches are split.
#define ZYL_FAST_BATCH 32

// What a job costs to prepare once, so no nonce repeats it. Prepared by zylhash_fast_prepare, then
// only read: any number of threads may hash with one FastJob at once.
// One matrix entry. The linear term is read for every element, the entry itself only for the rare
// nonlinear one: side by side, the latter is in cache whenever it is needed.
struct FastCell {
    double scaled; // (0.0001 * mat[i][j]) * 2^-10: the linear term's factor, pre-divided by 1024
    double mat;    // mat[i][j], for the nonlinear term's argument
};

struct FastJob {
    alignas(64) FastCell cell[64][64]; // the job matrix, row-major
    blake3_hasher prefix;              // BLAKE3 after header, timestamp and the 32 zero bytes
};

// Fills `job` from the matrix, header and timestamp of `state` (its Nonce is not read).
void zylhash_fast_prepare(FastJob *job, const State *state);

// out[k] = the hash of nonce nonces[k] of the job, for k < n, at the level zylhash_fast_level chose.
void zylhash_fast_batch(const FastJob *job, const uint64_t *nonces, size_t n, uint8_t (*out)[32]);

// The maths `level` uses by default: ZYL_MATHS_OWN where the level has them and they gave the C
// library's results on a fixed table of arguments (checked once per level), else ZYL_MATHS_LIBRARY.
int zylhash_fast_maths(int level);

// "own exact routines" or "C library".
const char *zylhash_fast_maths_name(int maths);

// Whether this CPU (and its operating system) runs `level`.
bool zylhash_fast_level_supported(int level);

// The level zylhash_fast_batch uses: the highest supported one whose hashes match the reference on a
// fixed set of inputs, checked once per process (the first call takes a few milliseconds).
int zylhash_fast_level();

// "sse2", "avx2", "avx512", or "?" for a number that is no level.
const char *zylhash_fast_level_name(int level);
