// The fast path's matrix step on two lanes with SSE2 only: runs on every x86-64 CPU.
#define ZYL_FAST_KERNEL
#include "zylhash_fast_kernel.h"

#include <emmintrin.h>

namespace {

struct OpsSse2 {
    using V = __m128d;
    using M = __m128d;
    static constexpr bool fma = false;
    static constexpr int L = 2;
    static V zero() { return _mm_setzero_pd(); }
    static V set1(double x) { return _mm_set1_pd(x); }
    static V load(const double *p) { return _mm_load_pd(p); }
    static void store(double *p, V x) { _mm_store_pd(p, x); }
    static V put(V v, int k, double x) {
        return k == 0 ? _mm_move_sd(v, _mm_set_sd(x)) : _mm_unpacklo_pd(v, _mm_set_sd(x));
    }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static M lt(V a, V b) { return _mm_cmplt_pd(a, b); }
    static M le(V a, V b) { return _mm_cmple_pd(a, b); }
    static M eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static V select(M m, V if_set, V if_clear) {
        return _mm_or_pd(_mm_and_pd(m, if_set), _mm_andnot_pd(m, if_clear));
    }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    static M mask_at(unsigned b, int shift) {
        alignas(16) static const uint64_t masks[4][2] = {{0, 0}, {~0ull, 0}, {0, ~0ull}, {~0ull, ~0ull}};
        return _mm_load_pd(reinterpret_cast<const double *>(masks[(b >> shift) & 3]));
    }
    // No rounding instruction before SSE4.1: adding and removing 2^52 (with x's sign) rounds to an
    // integer exactly for |x| < 2^52, then one step down where that rounded up; larger values and NaN
    // are integral already (or stay NaN).
    static V floor(V x) {
        const V big = _mm_set1_pd(4503599627370496.0);
        const V magic = _mm_or_pd(_mm_and_pd(x, _mm_set1_pd(-0.0)), big);
        V r = _mm_sub_pd(_mm_add_pd(x, magic), magic);
        r = _mm_sub_pd(r, _mm_and_pd(_mm_cmpgt_pd(r, x), _mm_set1_pd(1.0)));
        return select(_mm_cmplt_pd(abs(x), big), r, x);
    }
    // The row sums divided by 1024 are in [0, 2^13): truncation to int32 is their floor.
    static V frac(V y) { return _mm_sub_pd(y, _mm_cvtepi32_pd(_mm_cvttpd_epi32(y))); }
};

} // namespace

void zylhash_fast_matrix_sse2(const FastJob *job, FastLanes *lanes) {
    matrix_step<OpsSse2, 8>(job, lanes);
}

void zylhash_fast_terms_sse2(int maths, const double *x, const double *t1, int n, double *out) {
    terms<OpsSse2>(maths, x, t1, n, out);
}
