#pragma once
// Entry points of the fast CPU path for tests and benchmarks: a level or maths of their choice, and
// the start-up maths check with a stand-in library. The miner uses zylhash_fast.h alone.
#include "zylhash_fast.h"

// zylhash_fast_batch at a given level; the CPU must have it (zylhash_fast_level_supported).
void zylhash_fast_batch_level(int level, const FastJob *job, const uint64_t *nonces, size_t n,
                              uint8_t (*out)[32]);

// The same with the given FastMaths; the own routines at a level without them (SSE2) give way to the
// library. The miner lets zylhash_fast_maths decide.
void zylhash_fast_batch_maths(int level, int maths, const FastJob *job, const uint64_t *nonces, size_t n,
                              uint8_t (*out)[32]);

// The start-up choice of zylhash_fast_maths itself, with `library` standing in for the C library's
// value of a nonlinear family (t1 < 0.33: exp(sin x + cos x), else sin x squared): ZYL_MATHS_OWN only
// where every value of the own routines on the check's arguments has the same bits.
int zylhash_fast_choose_maths(int level, double (*library)(double x, double t1));

// The C library's value of that family, as the reference computes it.
double zylhash_fast_library_family(double x, double t1);

// out[k] = that family's value at x[k] (0 where it is not finite), as `level` computes it with
// `maths`.
void zylhash_fast_terms(int level, int maths, const double *x, const double *t1, int n, double *out);
