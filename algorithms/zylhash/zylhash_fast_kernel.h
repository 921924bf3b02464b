#pragma once
// The matrix step of the fast path, written once over a small set of vector operations and compiled
// once per instruction-set level (zylhash_fast_sse2.cpp, _avx2.cpp, _avx512.cpp, each with its own
// target flags). Only those files include the kernel template, and it sits in an anonymous namespace,
// so no inline function built for a wider level can stand in for the narrower one at link time.
// For the same reason the kernel uses no inline function of the C++ library.
#include <math.h>
#include <stdint.h>

#include "zylhash_fast.h"

// One batch of nonces, lane k being nonce k. Every value is laid out lane-minor so that a group of
// lanes is one aligned vector load.
struct FastLanes {
    alignas(64) double v[64][ZYL_FAST_BATCH];       // nibble j of the first hash, as a double
    alignas(64) double product[64][ZYL_FAST_BATCH]; // out: the row sums
    alignas(64) double hash_mod[ZYL_FAST_BATCH];    // xor of the first hash's eight words
    alignas(64) double nonce_mod[ZYL_FAST_BATCH];   // the nonce's low byte
    int count;                                      // lanes in use, 1 to ZYL_FAST_BATCH; the rest are zero
};

// The matrix step of every lane, one function per level.
void zylhash_fast_matrix_sse2(const FastJob *job, FastLanes *lanes);
void zylhash_fast_matrix_avx2(const FastJob *job, FastLanes *lanes);
void zylhash_fast_matrix_avx512(const FastJob *job, FastLanes *lanes);

#ifdef ZYL_FAST_KERNEL
namespace {

// Ops (one per level) gives: V (a vector of L doubles), M (a lane mask), L, zero, set1, load, store,
// put(v, k, x) (v with lane k set to x), add, sub, mul, div, sqrt, abs, floor (exact, any finite value), frac (y - floor(y), exact for the
// row sums, which lie in [0, 2^13) once divided by 1024), lt, le, eq, select(m, if_set, if_clear),
// bits (mask to an integer, lane k = bit k) and le_bits(a, b, active, &m): m = a <= b in the lanes of
// `active`, returned as bits.
//
// The reference keeps the row sum p and tests frac(p / 1024) <= 0.02. The kernel keeps y = p / 1024
// instead and adds term / 1024: dividing by a power of two is exact and commutes with rounding while
// the values stay normal, which they do (every nonzero term is above 1e-40), so y * 1024 is exactly
// the reference's sum and frac(y) exactly its switch value.
template <class Ops> struct Kernel {
    using V = typename Ops::V;
    using M = typename Ops::M;
    static constexpr int L = Ops::L;

    // The nonlinear term of the lanes in `take` (their bits are `take_bits`); the others keep
    // `linear`. Each step below is the reference's, in its order; the argument form is chosen by
    // masks, and the C library is called per lane only where the family needs sin/cos/exp. This
    // path's latency is what the whole batch waits for, so the results stay in registers.
    __attribute__((noinline)) static V nonlinear(const FastJob *job, const FastLanes *ln, int i, int j,
                                                 int lane, V v, M take, unsigned take_bits, V linear) {
        const V in = Ops::add(Ops::mul(Ops::mul(Ops::load(&ln->hash_mod[lane]), Ops::set1(job->cell[i][j].mat)), v),
                              Ops::load(&ln->nonce_mod[lane]));
        const V a = Ops::mul(in, Ops::set1(1e-06));
        const V a8 = Ops::mul(a, Ops::set1(0.125));
        const V t1 = Ops::sub(a8, Ops::floor(a8));
        const V a4 = Ops::mul(a, Ops::set1(0.25));
        const V t2 = Ops::sub(a4, Ops::floor(a4));
        const V f = Ops::add(Ops::set1(1.0), t2);
        V arg = Ops::select(Ops::lt(t2, Ops::set1(0.5)), Ops::sub(in, f), Ops::mul(in, f));
        arg = Ops::select(Ops::lt(t2, Ops::set1(0.25)), Ops::add(in, f), arg);
        arg = Ops::select(Ops::lt(t2, Ops::set1(0.75)), arg, Ops::div(in, f));

        // Lanes to call the C library for; a zero nibble makes the term exactly zero whatever the
        // (finite) value, so its call is skipped.
        unsigned calls = take_bits & ~Ops::bits(Ops::eq(v, Ops::zero())) &
                         Ops::bits(Ops::lt(t1, Ops::set1(0.66)));
        alignas(64) double arg_s[L], t1_s[L];
        Ops::store(arg_s, arg);
        Ops::store(t1_s, t1);

        // The square-root family in every lane (correctly rounded, as the scalar one); it is
        // non-finite only for a NaN argument, where the reference's fallback gives 0.
        V fc = Ops::div(Ops::set1(1.0), Ops::sqrt(Ops::add(Ops::abs(arg), Ops::set1(1.0))));
        fc = Ops::select(Ops::eq(arg, arg), fc, Ops::zero());
        while (calls) {
            const int k = __builtin_ctz(calls);
            calls &= calls - 1;
            const double x = arg_s[k];
            double r;
            if (t1_s[k] < 0.33) {
                double s, c;
                sincos(x, &s, &c);
                r = exp(s + c);
            } else if (x == 1.5707963267948966 || x == 4.71238898038469) {
                r = 0.0;
            } else {
                const double s = sin(x);
                r = s * s;
            }
            fc = Ops::put(fc, k, __builtin_isfinite(r) ? r : 0.0);
        }
        // (fc * v) * 1234 / 1024 in one product: 1234 / 1024 is exact, and scaling by 2^-10 commutes
        // with the rounding of the product.
        const V term = Ops::mul(Ops::mul(fc, v), Ops::set1(1234.0 / 1024.0));
        return Ops::select(take, term, linear);
    }

    // Lanes lane0 .. lane0 + G*L - 1; active[g] has a bit for each lane of group g in use. The groups
    // are independent chains interleaved for the out-of-order core: with the switch branch predicted,
    // each chain's critical path is one addition per element.
    template <int G> static void rows(const FastJob *job, FastLanes *ln, int lane0, const unsigned *active) {
        V sw[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++)
            sw[g] = Ops::zero();
        const V limit = Ops::set1(0.02);
        for (int i = 0; i < 64; i++) {
            V y[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                y[g] = Ops::zero();
            const FastCell *row = job->cell[i];
            for (int j = 0; j < 64; j++) {
                const V ms = Ops::set1(row[j].scaled);
                const double *vj = &ln->v[j][lane0];
#pragma GCC unroll 8
                for (int g = 0; g < G; g++) {
                    const V v = Ops::load(vj + g * L);
                    V t = Ops::mul(ms, v);
                    M take;
                    const unsigned bits = Ops::le_bits(sw[g], limit, active[g], &take);
                    if (__builtin_expect(bits != 0, 0))
                        t = nonlinear(job, ln, i, j, lane0 + g * L, v, take, bits, t);
                    y[g] = Ops::add(y[g], t);
                    sw[g] = Ops::frac(y[g]);
                }
            }
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                Ops::store(&ln->product[i][lane0 + g * L], Ops::mul(y[g], Ops::set1(1024.0)));
        }
    }

    // All lanes of the batch, up to GMAX groups of L lanes at a time.
    template <int GMAX> static void run(const FastJob *job, FastLanes *ln) {
        static_assert(GMAX >= 1 && GMAX <= 8, "groups per pass");
        for (int lane0 = 0; lane0 < ln->count; lane0 += GMAX * L) {
            const int left = ln->count - lane0;
            int groups = (left + L - 1) / L;
            if (groups > GMAX)
                groups = GMAX;
            unsigned active[GMAX];
            for (int g = 0; g < GMAX; g++) {
                int in_use = left - g * L;
                in_use = in_use < 0 ? 0 : (in_use > L ? L : in_use);
                active[g] = (1u << in_use) - 1u;
            }
            switch (groups) {
                case 1: rows<1>(job, ln, lane0, active); break;
                case 2: if constexpr (GMAX >= 2) rows<2>(job, ln, lane0, active); break;
                case 3: if constexpr (GMAX >= 3) rows<3>(job, ln, lane0, active); break;
                case 4: if constexpr (GMAX >= 4) rows<4>(job, ln, lane0, active); break;
                case 5: if constexpr (GMAX >= 5) rows<5>(job, ln, lane0, active); break;
                case 6: if constexpr (GMAX >= 6) rows<6>(job, ln, lane0, active); break;
                case 7: if constexpr (GMAX >= 7) rows<7>(job, ln, lane0, active); break;
                default: if constexpr (GMAX >= 8) rows<8>(job, ln, lane0, active); break;
            }
        }
    }
};

} // namespace
#endif
