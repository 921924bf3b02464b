// The fast path's matrix step on eight lanes (built with -mavx512f -mfma; called only where the CPU has
// both).
#define ZYL_FAST_KERNEL
#include "zylhash_fast_kernel.h"

#include <immintrin.h>

namespace {

// The all-lanes masked forms: the unmasked ones trip a false uninitialised-value warning in GCC 12's
// intrinsics header.
struct OpsAvx512 {
    using V = __m512d;
    using M = __mmask8;
    static constexpr bool fma = true;
    static constexpr int L = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static V load(const double *p) { return _mm512_load_pd(p); }
    static void store(double *p, V x) { _mm512_store_pd(p, x); }
    static V put(V v, int k, double x) {
        return _mm512_mask_mov_pd(v, static_cast<M>(1u << k), _mm512_set1_pd(x));
    }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V sqrt(V a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
    static V abs(V a) { return _mm512_abs_pd(a); }
    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static V select(M m, V if_set, V if_clear) { return _mm512_mask_blend_pd(m, if_clear, if_set); }
    static unsigned bits(M m) { return static_cast<unsigned>(m); }
    static M mask_at(unsigned b, int shift) { return static_cast<M>(b >> shift); }
    static V floor(V x) {
        return _mm512_maskz_roundscale_pd(0xFF, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    static V frac(V y) { return _mm512_sub_pd(y, floor(y)); }
};

} // namespace

void zylhash_fast_matrix_avx512(const FastJob *job, FastLanes *lanes) {
    matrix_step<OpsAvx512, 4>(job, lanes);
}

void zylhash_fast_terms_avx512(int maths, const double *x, const double *t1, int n, double *out) {
    terms<OpsAvx512>(maths, x, t1, n, out);
}
