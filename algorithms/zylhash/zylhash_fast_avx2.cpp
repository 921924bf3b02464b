// The fast path's matrix step on four lanes (built with -mavx2 -mfma; called only where the CPU has both).
#define ZYL_FAST_KERNEL
#include "zylhash_fast_kernel.h"

#include <immintrin.h>

namespace {

struct OpsAvx2 {
    using V = __m256d;
    using M = __m256d;
    static constexpr bool fma = true;
    static constexpr int L = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    // Needs a 32-byte aligned address; groups of four doubles in the 64-byte aligned FastLanes
    // arrays start on one.
    static V load(const double *p) { return _mm256_load_pd(p); }
    static void store(double *p, V x) { _mm256_store_pd(p, x); }
    static V put(V v, int k, double x) {
        const __m256i lane = _mm256_cmpeq_epi64(_mm256_set1_epi64x(k), _mm256_setr_epi64x(0, 1, 2, 3));
        return _mm256_blendv_pd(v, _mm256_set1_pd(x), _mm256_castsi256_pd(lane));
    }
    // Add and multiply stay separate: a fused form rounds once and could change the last bit.
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // Ordered compares are false for NaN, as in scalar code; eq(x, x) thus detects NaN.
    static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static V select(M m, V if_set, V if_clear) { return _mm256_blendv_pd(if_clear, if_set, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    // One broadcast of b serves every group: the shift is a constant per group.
    static M mask_at(unsigned b, int shift) {
        // For b = 0x50 and shift 4 the lane bits are 16, 32, 64 and 128, so lanes 0 and 2 are set.
        const __m256i lane_bit = _mm256_slli_epi64(_mm256_setr_epi64x(1, 2, 4, 8), shift);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(b), lane_bit);
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, lane_bit));
    }
    static V floor(V x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    static V frac(V y) { return _mm256_sub_pd(y, floor(y)); }
};

} // namespace

void zylhash_fast_matrix_avx2(const FastJob *job, FastLanes *lanes) {
    matrix_step<OpsAvx2, 8>(job, lanes);
}

void zylhash_fast_terms_avx2(int maths, const double *x, const double *t1, int n, double *out) {
    terms<OpsAvx2>(maths, x, t1, n, out);
}
