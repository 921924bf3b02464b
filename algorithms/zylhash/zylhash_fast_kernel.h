#pragma once
// The matrix step of the fast path, written once over a small set of vector operations and compiled
// once per instruction-set level (zylhash_fast_sse2.cpp, _avx2.cpp, _avx512.cpp, each with its own
// target flags). Only those files include the kernel template, and it sits in an anonymous namespace,
// so no inline function built for a wider level can stand in for the narrower one at link time.
// For the same reason the kernel uses no inline function of the C++ library.
#include <math.h>
#include <stdint.h>

#include "zylhash_fast.h"
#include "zylhash_libm.h"

// One batch of nonces, lane k being nonce k. Every value is laid out lane-minor so that a group of
// lanes is one aligned vector load.
struct FastLanes {
    alignas(64) double v[64][ZYL_FAST_BATCH];       // nibble j of the first hash, as a double
    alignas(64) double product[64][ZYL_FAST_BATCH]; // out: the row sums
    alignas(64) double hash_mod[ZYL_FAST_BATCH];    // xor of the first hash's eight words
    alignas(64) double nonce_mod[ZYL_FAST_BATCH];   // the nonce's low byte
    uint32_t live[64]; // bit k: lane k is in use and its nibble j is not zero (else both terms are 0)
    int count;         // lanes in use, 1 to ZYL_FAST_BATCH; the rest are zero
    int maths;         // a FastMaths: the C library or the own routines for sin, cos and exp
};

// The matrix step of every lane, one function per level.
void zylhash_fast_matrix_sse2(const FastJob *job, FastLanes *lanes);
void zylhash_fast_matrix_avx2(const FastJob *job, FastLanes *lanes);
void zylhash_fast_matrix_avx512(const FastJob *job, FastLanes *lanes);

// out[k] = the medium family's value (t1[k] < 0.33) or the intermediate one's at x[k], non-finite
// values given as 0, as the level's matrix step computes it with `maths`.
using TermsFn = void (*)(int maths, const double *x, const double *t1, int n, double *out);
void zylhash_fast_terms_sse2(int maths, const double *x, const double *t1, int n, double *out);
void zylhash_fast_terms_avx2(int maths, const double *x, const double *t1, int n, double *out);
void zylhash_fast_terms_avx512(int maths, const double *x, const double *t1, int n, double *out);

#ifdef ZYL_FAST_KERNEL
namespace {

// Ops (one per level) gives: V (a vector of L doubles), M (a lane mask), L, zero, set1, load, store,
// put(v, k, x) (v with lane k set to x), add, sub, mul, div, sqrt, abs, floor (exact, any finite
// value), frac (y - floor(y), exact for the row sums, which lie in [0, 2^13) once divided by 1024),
// lt, le, eq, select(m, if_set, if_clear), bits (mask to an integer, lane k = bit k) and mask_at(b, s)
// (the inverse of bits for bits s to s + L - 1 of b).
//
// The reference keeps the row sum p and tests frac(p / 1024) <= 0.02. The kernel keeps y = p / 1024
// instead and adds term / 1024: dividing by a power of two is exact and commutes with rounding while
// the values stay normal, which they do (every nonzero term is above 1e-40), so y * 1024 is exactly
// the reference's sum and frac(y) exactly its switch value.
//
// A pass runs G vectors of L lanes (up to 32 lanes) through the 4096 elements side by side, the row
// sums in registers. About 3% of a lane's elements take the nonlinear term; each element where any
// lane of the pass does is one branch into element(), which works only on the groups concerned, takes
// sine and cosine only for the lanes whose family needs them, and merges the results in vectors. Lanes
// whose nibble is zero never go there (their term is zero either way). With 32 lanes per pass that is
// about 80 such elements per hash, against about 130 for one lane at a time.
template <class Ops, bool Own> struct Kernel {
    using V = typename Ops::V;
    using M = typename Ops::M;
    static constexpr int L = Ops::L;
    static constexpr unsigned lane_bits = (1u << L) - 1u;

    // The argument of the nonlinear term for one vector of lanes, its form chosen by masks; t1 (the
    // family's selector) comes back too.
    __attribute__((always_inline)) static V argument(V in, V *t1) {
        // (in * 1e-06) * 0.125 and * 0.25 in one product each: the scaling is exact.
        const V a8 = Ops::mul(in, Ops::set1(1e-06 * 0.125));
        *t1 = Ops::sub(a8, Ops::floor(a8));
        const V a4 = Ops::mul(in, Ops::set1(1e-06 * 0.25));
        const V t2 = Ops::sub(a4, Ops::floor(a4));
        const V f = Ops::add(Ops::set1(1.0), t2);
        V arg = Ops::select(Ops::lt(t2, Ops::set1(0.5)), Ops::sub(in, f), Ops::mul(in, f));
        arg = Ops::select(Ops::lt(t2, Ops::set1(0.25)), Ops::add(in, f), arg);
        return Ops::select(Ops::lt(t2, Ops::set1(0.75)), arg, Ops::div(in, f));
    }

    // The square-root family in every lane (correctly rounded, as the scalar one). It is non-finite
    // only for a NaN argument, where the reference's fallback gives 0.
    __attribute__((always_inline)) static V square_root_family(V arg) {
        const V high = Ops::div(Ops::set1(1.0), Ops::sqrt(Ops::add(Ops::abs(arg), Ops::set1(1.0))));
        return Ops::select(Ops::eq(arg, arg), high, Ops::zero());
    }

    // The nonlinear term's factor for one vector of lanes: argument form, then family. The
    // square-root family is computed in every lane; trig_family is called for the lanes of `want`
    // whose family needs it, and its results replace those lanes.
    __attribute__((always_inline)) static V nonlinear(V in, unsigned want) {
        V t1;
        const V arg = argument(in, &t1);
        V fc = square_root_family(arg);
        unsigned calls = Ops::bits(Ops::lt(t1, Ops::set1(0.66))) & want;
        if (calls) {
            alignas(64) double arg_s[L], t1_s[L];
            Ops::store(arg_s, arg);
            Ops::store(t1_s, t1);
            do {
                const int k = __builtin_ctz(calls);
                fc = Ops::put(fc, k, trig_family(arg_s[k], t1_s[k]));
                calls &= calls - 1;
            } while (calls);
        }
        return fc;
    }

    // The two families that take sine and cosine, the medium (t1 < 0.33) or the intermediate one, of
    // one lane, by the C library or by the own routines. The own ones take sine and cosine from one
    // reduction and compute both families, so the family's choice is a select, not a branch (exp of
    // a sum in [-2, 2] is always finite).
    static double trig_family(double x, double t1) {
        double r;
        if constexpr (Own) {
            double s, c;
            zyl_sincos_fast(x, &s, &c);
            const double medium = zyl_exp(s + c);
            const double intermediate = (x == 1.5707963267948966 || x == 4.71238898038469) ? 0.0 : s * s;
            // Weights 1 and 0 pick one of two values >= 0 exactly. Loaded by index: as a conditional
            // expression the compiler makes it a branch, which the random families mispredict.
            static const double weight[2] = {0.0, 1.0};
            const double w = weight[t1 < 0.33];
            r = fma(w, medium, (1.0 - w) * intermediate);
        } else if (t1 < 0.33) {
            double s, c;
            sincos(x, &s, &c);
            r = exp(s + c);
        } else if (x == 1.5707963267948966 || x == 4.71238898038469) {
            r = 0.0;
        } else {
            const double s = sin(x);
            r = s * s;
        }
        return __builtin_isfinite(r) ? r : 0.0;
    }

    // Element (i, j) for the G groups of the pass at lane0: the lanes of `take` (bit g*L + k is lane
    // k of group g) add the nonlinear term, the others the linear one. Each step below is the
    // reference's, in its order; the argument form is chosen by masks, and trig_family is called per
    // lane only where the family needs sin/cos/exp.
    template <int G>
    __attribute__((always_inline)) static void element(const FastJob *job, const FastLanes *ln, int i, int j,
                                                       int lane0, unsigned take, V *y) {
        const double *vj = &ln->v[j][lane0];
        const V m = Ops::set1(job->cell[i][j].mat);
        // Most often the taken lanes are all in one group: its values then stay in registers, with
        // no store-to-load round trip on the way to the next element's take decision. The general
        // path below (measured faster for several groups than one call of nonlinear() per group)
        // repeats nonlinear()'s steps over all the groups before any library call.
        const int g0 = __builtin_ctz(take) / L;
        if (__builtin_expect((take & ~(lane_bits << (g0 * L))) == 0, 1)) {
            const int lane = lane0 + g0 * L;
            const V v = Ops::load(vj + g0 * L);
            const V in = Ops::add(Ops::mul(Ops::mul(Ops::load(&ln->hash_mod[lane]), m), v),
                                  Ops::load(&ln->nonce_mod[lane]));
            const V fc = nonlinear(in, (take >> (g0 * L)) & lane_bits);
            // (fc * v) * 1234 / 1024 in one product: 1234 / 1024 is exact, and scaling by 2^-10
            // commutes with the rounding of the product. Only group g0 selects it.
            const V term = Ops::mul(Ops::mul(fc, v), Ops::set1(1234.0 / 1024.0));
            const V ms = Ops::set1(job->cell[i][j].scaled);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                const M nl = Ops::mask_at(take, g * L);
                y[g] = Ops::add(y[g], Ops::select(nl, term, Ops::mul(ms, Ops::load(vj + g * L))));
            }
            return;
        }
        // Lane g*L + k of the pass. fc_s is cleared by vector stores: an initialiser becomes a slow
        // string store here.
        alignas(64) double arg_s[G * L], t1_s[G * L], fc_s[G * L];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++)
            Ops::store(&fc_s[g * L], Ops::zero());
        unsigned calls = 0;

        for (unsigned rest = take; rest;) {
            const int g = __builtin_ctz(rest) / L;
            const int lane = lane0 + g * L;
            rest &= ~(lane_bits << (g * L));
            const V v = Ops::load(vj + g * L);
            const V in = Ops::add(Ops::mul(Ops::mul(Ops::load(&ln->hash_mod[lane]), m), v),
                                  Ops::load(&ln->nonce_mod[lane]));
            V t1;
            const V arg = argument(in, &t1);
            Ops::store(&arg_s[g * L], arg);
            Ops::store(&t1_s[g * L], t1);
            calls |= Ops::bits(Ops::lt(t1, Ops::set1(0.66))) << (g * L);
            // Every lane gets the square-root family; the calls below overwrite the other two's.
            Ops::store(&fc_s[g * L], square_root_family(arg));
        }

        for (calls &= take; calls; calls &= calls - 1) {
            const int k = __builtin_ctz(calls);
            // Read-modify-write of the whole vector: a scalar store under a vector load would stall
            // the load until the store retires.
            double *group = &fc_s[k / L * L];
            Ops::store(group, Ops::put(Ops::load(group), k % L, trig_family(arg_s[k], t1_s[k])));
        }

        const V ms = Ops::set1(job->cell[i][j].scaled);
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            const M nl = Ops::mask_at(take, g * L);
            const V v = Ops::load(vj + g * L);
            // (fc * v) * 1234 / 1024 in one product: 1234 / 1024 is exact, and scaling by 2^-10
            // commutes with the rounding of the product.
            const V term = Ops::mul(Ops::mul(Ops::load(&fc_s[g * L]), v), Ops::set1(1234.0 / 1024.0));
            y[g] = Ops::add(y[g], Ops::select(nl, term, Ops::mul(ms, v)));
        }
    }

    // Element (i, j) of the G groups from lane0: adds each lane's term to y, then sets `take` to the
    // lanes that the next element, (i, j + 1) or (i + 1, 0), sends to the nonlinear term.
    template <int G>
    __attribute__((always_inline)) static void step(const FastJob *job, const FastLanes *ln, int i, int j,
                                                    int lane0, unsigned pass, unsigned &take, V *y) {
        // The hint only keeps element() out of line, so the linear loop stays compact (measured
        // faster). y is copied so that its own address is never taken and it stays in registers.
        if (__builtin_expect(take != 0, 0)) {
            V ys[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                ys[g] = y[g];
            element<G>(job, ln, i, j, lane0, take, ys);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                y[g] = ys[g];
        } else {
            const V ms = Ops::set1(job->cell[i][j].scaled);
            const double *vj = &ln->v[j][lane0];
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                y[g] = Ops::add(y[g], Ops::mul(ms, Ops::load(vj + g * L)));
        }
        const V limit = Ops::set1(0.02);
        unsigned next = 0;
#pragma GCC unroll 8
        for (int g = 0; g < G; g++)
            next |= Ops::bits(Ops::le(Ops::frac(y[g]), limit)) << (g * L);
        take = next & (ln->live[(j + 1) & 63] >> lane0) & pass;
    }

    // The G groups of L lanes from lane0 (G * L <= 32), `pass` the bits of the lanes in use.
    template <int G> static void rows(const FastJob *job, FastLanes *ln, int lane0, unsigned pass) {
        static_assert(G * L <= 32, "one bit per lane of a pass");
        // Element (0, 0) always takes the nonlinear term (the switch value starts at 0).
        unsigned take = (ln->live[0] >> lane0) & pass;
        for (int i = 0; i < 64; i++) {
            V y[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                y[g] = Ops::zero();
            for (int j = 0; j < 64; j++)
                step<G>(job, ln, i, j, lane0, pass, take, y);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                Ops::store(&ln->product[i][lane0 + g * L], Ops::mul(y[g], Ops::set1(1024.0)));
        }
    }

    // Two passes of G groups each (lanes 0.. and G * L..), interleaved element by element: each
    // pass's take decision waits on its own sums only, and the other pass's work can run meanwhile
    // (measured faster than one pass over all the lanes).
    template <int G> static void rows_pair(const FastJob *job, FastLanes *ln) {
        static_assert(2 * G * L <= 32, "one bit per lane of a pass");
        constexpr int lane1 = G * L;
        constexpr unsigned pass = G * L == 32 ? 0xFFFFFFFFu : (1u << (G * L)) - 1u;
        unsigned take0 = ln->live[0] & pass;
        unsigned take1 = (ln->live[0] >> lane1) & pass;
        for (int i = 0; i < 64; i++) {
            V y0[G], y1[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                y0[g] = Ops::zero();
                y1[g] = Ops::zero();
            }
            for (int j = 0; j < 64; j++) {
                step<G>(job, ln, i, j, 0, pass, take0, y0);
                step<G>(job, ln, i, j, lane1, pass, take1, y1);
            }
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                Ops::store(&ln->product[i][g * L], Ops::mul(y0[g], Ops::set1(1024.0)));
                Ops::store(&ln->product[i][lane1 + g * L], Ops::mul(y1[g], Ops::set1(1024.0)));
            }
        }
    }

    // All lanes of the batch, GMAX groups of L lanes at a time.
    template <int GMAX> static void run(const FastJob *job, FastLanes *ln) {
        static_assert(GMAX >= 1 && GMAX <= 8, "groups per pass");
        if constexpr (GMAX * L == 32 && GMAX % 2 == 0) {
            if (ln->count == 32) {
                rows_pair<GMAX / 2>(job, ln);
                return;
            }
        }
        for (int lane0 = 0; lane0 < ln->count; lane0 += GMAX * L) {
            const int left = ln->count - lane0;
            const int in_use = left < GMAX * L ? left : GMAX * L;
            const unsigned pass = in_use == 32 ? 0xFFFFFFFFu : (1u << in_use) - 1u;
            switch ((in_use + L - 1) / L) {
                case 1:
                    rows<1>(job, ln, lane0, pass);
                    break;
                case 2:
                    if constexpr (GMAX >= 2)
                        rows<2>(job, ln, lane0, pass);
                    break;
                case 3:
                    if constexpr (GMAX >= 3)
                        rows<3>(job, ln, lane0, pass);
                    break;
                case 4:
                    if constexpr (GMAX >= 4)
                        rows<4>(job, ln, lane0, pass);
                    break;
                case 5:
                    if constexpr (GMAX >= 5)
                        rows<5>(job, ln, lane0, pass);
                    break;
                case 6:
                    if constexpr (GMAX >= 6)
                        rows<6>(job, ln, lane0, pass);
                    break;
                case 7:
                    if constexpr (GMAX >= 7)
                        rows<7>(job, ln, lane0, pass);
                    break;
                default:
                    if constexpr (GMAX >= 8)
                        rows<8>(job, ln, lane0, pass);
                    break;
            }
        }
    }
};

// The matrix step with the lanes' maths; a level without hardware fma keeps the C library.
template <class Ops, int GMAX> void matrix_step(const FastJob *job, FastLanes *ln) {
    if constexpr (Ops::fma) {
        if (ln->maths == ZYL_MATHS_OWN) {
            Kernel<Ops, true>::template run<GMAX>(job, ln);
            return;
        }
    }
    Kernel<Ops, false>::template run<GMAX>(job, ln);
}

template <class Ops> void terms(int maths, const double *x, const double *t1, int n, double *out) {
    for (int k = 0; k < n; k++) {
        if constexpr (Ops::fma) {
            if (maths == ZYL_MATHS_OWN) {
                out[k] = Kernel<Ops, true>::trig_family(x[k], t1[k]);
                continue;
            }
        }
        out[k] = Kernel<Ops, false>::trig_family(x[k], t1[k]);
    }
}

} // namespace
#endif
