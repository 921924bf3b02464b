// The proof of work as the GPU runs it, written once: nvcc compiles this text into the device code
// (kernels/zylhash.cu), and the host compiler compiles the very same text into the tests and the fake
// driver, which compare it bit for bit with the reference in algorithms/zylhash.
//
// Every floating-point operation is rounded on its own, in the order written; build the device code
// with --fmad=false and the host side without contraction (-ffp-contract=off), or hashes change.
// With sin, cos and exp of our own (zylhash_libm.cuh) the device gives the host's bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__CUDACC__)
#define ZYL_HD __device__ inline
#define ZYL_ISFINITE(x) isfinite(x)
#else
#include <math.h>
#define ZYL_HD static inline
#define ZYL_ISFINITE(x) __builtin_isfinite(x)
#endif

// sqrt is correctly rounded and floor exact everywhere; sin, cos and exp are our own.
#include "zylhash_libm.cuh"

// The batch result as the kernel writes it; the host's CudaResult has the same 40-byte layout.
struct ZylKernelResult {
    uint64_t nonce; // 0: nothing found
    uint8_t hash[32];
};

// First writer wins: the old value comes back, so 0 means this caller now owns the result.
ZYL_HD uint64_t zyl_claim_result(uint64_t *slot, uint64_t nonce) {
#if defined(__CUDACC__)
    return static_cast<uint64_t>(atomicCAS(reinterpret_cast<unsigned long long *>(slot), 0ull,
                                           static_cast<unsigned long long>(nonce)));
#else
    uint64_t expected = 0;
    __atomic_compare_exchange_n(slot, &expected, nonce, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
#endif
}

// ---- BLAKE3, one lane, messages of one chunk (the proof of work hashes 80 and 32 bytes) ----

#define ZYL_B3_CHUNK_START 1u
#define ZYL_B3_CHUNK_END 2u
#define ZYL_B3_ROOT 8u

ZYL_HD uint32_t zyl_rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

ZYL_HD void zyl_b3_g(uint32_t *v, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    v[a] = v[a] + v[b] + mx;
    v[d] = zyl_rotr32(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = zyl_rotr32(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + my;
    v[d] = zyl_rotr32(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = zyl_rotr32(v[b] ^ v[c], 7);
}

// One compression with chunk counter 0; the new chaining value replaces cv.
ZYL_HD void zyl_b3_compress(uint32_t cv[8], const uint32_t block[16], uint32_t block_len, uint32_t flags) {
    uint32_t v[16] = {cv[0],      cv[1],      cv[2],      cv[3],      cv[4], cv[5], cv[6],     cv[7],
                      0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0,     0,     block_len, flags};
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = block[i];
    const int permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    for (int round = 0; round < 7; round++) {
        zyl_b3_g(v, 0, 4, 8, 12, m[0], m[1]);
        zyl_b3_g(v, 1, 5, 9, 13, m[2], m[3]);
        zyl_b3_g(v, 2, 6, 10, 14, m[4], m[5]);
        zyl_b3_g(v, 3, 7, 11, 15, m[6], m[7]);
        zyl_b3_g(v, 0, 5, 10, 15, m[8], m[9]);
        zyl_b3_g(v, 1, 6, 11, 12, m[10], m[11]);
        zyl_b3_g(v, 2, 7, 8, 13, m[12], m[13]);
        zyl_b3_g(v, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            uint32_t p[16];
            for (int i = 0; i < 16; i++)
                p[i] = m[permutation[i]];
            for (int i = 0; i < 16; i++)
                m[i] = p[i];
        }
    }
    for (int i = 0; i < 8; i++)
        cv[i] = v[i] ^ v[i + 8];
}

ZYL_HD void zyl_b3_init(uint32_t cv[8]) {
    const uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    for (int i = 0; i < 8; i++)
        cv[i] = iv[i];
}

ZYL_HD void zyl_b3_output(const uint32_t cv[8], uint8_t out[32]) {
    for (int i = 0; i < 8; i++) {
        out[4 * i] = static_cast<uint8_t>(cv[i]);
        out[4 * i + 1] = static_cast<uint8_t>(cv[i] >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(cv[i] >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(cv[i] >> 24);
    }
}

ZYL_HD uint32_t zyl_load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// BLAKE3 of header (32) | timestamp (8, LE) | 32 zero bytes | nonce (8, LE): two blocks of one chunk.
ZYL_HD void zyl_first_pass(const uint8_t header[32], int64_t timestamp, uint64_t nonce, uint8_t out[32]) {
    uint32_t cv[8];
    zyl_b3_init(cv);
    uint32_t block[16];
    for (int i = 0; i < 8; i++)
        block[i] = zyl_load_le32(header + 4 * i);
    uint64_t ts = static_cast<uint64_t>(timestamp);
    block[8] = static_cast<uint32_t>(ts);
    block[9] = static_cast<uint32_t>(ts >> 32);
    for (int i = 10; i < 16; i++)
        block[i] = 0;
    zyl_b3_compress(cv, block, 64, ZYL_B3_CHUNK_START);
    // bytes 64..79: the last 8 zero bytes, then the nonce
    for (int i = 0; i < 16; i++)
        block[i] = 0;
    block[2] = static_cast<uint32_t>(nonce);
    block[3] = static_cast<uint32_t>(nonce >> 32);
    zyl_b3_compress(cv, block, 16, ZYL_B3_CHUNK_END | ZYL_B3_ROOT);
    zyl_b3_output(cv, out);
}

ZYL_HD void zyl_final_pass(const uint8_t in[32], uint8_t out[32]) {
    uint32_t cv[8];
    zyl_b3_init(cv);
    uint32_t block[16];
    for (int i = 0; i < 8; i++)
        block[i] = zyl_load_le32(in + 4 * i);
    for (int i = 8; i < 16; i++)
        block[i] = 0;
    zyl_b3_compress(cv, block, 32, ZYL_B3_CHUNK_START | ZYL_B3_CHUNK_END | ZYL_B3_ROOT);
    zyl_b3_output(cv, out);
}

// ---- the nonlinear terms ----

ZYL_HD double zyl_transform_factor(double x) {
    double y = x / 1024.0;
    return y - floor(y);
}

ZYL_HD double zyl_medium_complex_non_linear(double x) {
    double s, c;
    zyl_sincos(x, &s, &c);
    return zyl_exp(s + c);
}

ZYL_HD double zyl_intermediate_complex_non_linear(double x) {
    if (x == 1.5707963267948966 || x == 4.71238898038469)
        return 0.0;
    double s = zyl_sin(x);
    return s * s;
}

ZYL_HD double zyl_high_complex_non_linear(double x) {
    return 1.0 / sqrt(fabs(x) + 1.0);
}

ZYL_HD double zyl_complex_non_linear(double x) {
    double a = x * 1e-06;
    double a8 = a * 0.125;
    double t1 = a8 - floor(a8);
    double a4 = a * 0.25;
    double t2 = a4 - floor(a4);
    double f = 1.0 + t2;

    double arg;
    if (t2 < 0.25)
        arg = x + f;
    else if (t2 < 0.5)
        arg = x - f;
    else if (t2 < 0.75)
        arg = x * f;
    else
        arg = x / f;

    if (t1 < 0.33)
        return zyl_medium_complex_non_linear(arg);
    if (t1 < 0.66)
        return zyl_intermediate_complex_non_linear(arg);
    return zyl_high_complex_non_linear(arg);
}

// Same neutral fallback as the reference for a value the matrix step never produces.
ZYL_HD double zyl_for_complex(double x) {
    double value = zyl_complex_non_linear(x);
    return ZYL_ISFINITE(value) ? value : 0.0;
}

// ---- the matrix step and the whole hash ----

// mat is 64 rows of 64 doubles, row after row. Only the sums of the current row pair are kept:
// a row's sum is final when the row ends, so the 64-entry product vector is never needed at once.
ZYL_HD void zyl_matrix_step(const double *__restrict__ mat, const uint8_t first[32], uint64_t nonce,
                            uint8_t out[32]) {
    uint32_t hash_xor = 0;
    for (int k = 0; k < 8; k++)
        hash_xor ^= (static_cast<uint32_t>(first[4 * k]) << 24) |
                    (static_cast<uint32_t>(first[4 * k + 1]) << 16) |
                    (static_cast<uint32_t>(first[4 * k + 2]) << 8) | static_cast<uint32_t>(first[4 * k + 3]);
    const double hash_mod = static_cast<double>(hash_xor);
    const double nonce_mod = static_cast<double>(static_cast<uint8_t>(nonce & 0xFF));

    uint8_t mixed[32];
    double sw = 0.0;
    double even_row_sum = 0.0;
    for (int i = 0; i < 64; i++) {
        double sum = 0.0;
        for (int j = 0; j < 64; j++) {
            uint8_t byte = first[j >> 1];
            uint8_t nibble = (j & 1) ? static_cast<uint8_t>(byte & 0x0F) : static_cast<uint8_t>(byte >> 4);
            double v = static_cast<double>(nibble);
            double m = mat[i * 64 + j];
            double term;
            if (sw <= 0.02) {
                // a zero nibble makes the (finite) term exactly zero: skip the transcendental work
                term = 0.0;
                if (nibble != 0) {
                    double in = ((hash_mod * m) * v) + nonce_mod;
                    term = (zyl_for_complex(in) * v) * 1234.0;
                }
            } else {
                term = (0.0001 * m) * v;
            }
            sum = sum + term;
            sw = zyl_transform_factor(sum);
        }
        if (i & 1) {
            uint64_t pair = static_cast<uint64_t>(even_row_sum) + static_cast<uint64_t>(sum);
            mixed[i >> 1] = static_cast<uint8_t>(first[i >> 1] ^ static_cast<uint8_t>(pair & 0xFF));
        } else {
            even_row_sum = sum;
        }
    }
    zyl_final_pass(mixed, out);
}

ZYL_HD void zyl_pow_value(const double *__restrict__ mat, const uint8_t header[32], int64_t timestamp,
                          uint64_t nonce, uint8_t out[32]) {
    uint8_t first[32];
    zyl_first_pass(header, timestamp, nonce, first);
    zyl_matrix_step(mat, first, nonce, out);
}

// The share test: the hash read little-endian is not above the target read big-endian.
ZYL_HD bool zyl_meets_target(const uint8_t hash[32], const uint8_t target[32]) {
    for (int i = 0; i < 32; i++) {
        uint8_t h = hash[31 - i];
        uint8_t t = target[i];
        if (h > t)
            return false;
        if (h < t)
            return true;
    }
    return true;
}

// What one kernel thread does for its nonce. A hit at nonce 0 is not claimed: 0 means "nothing
// found", and a claim by it would let a second thread overwrite the hash of the first.
ZYL_HD void zyl_hash_nonce(uint64_t nonce, const uint8_t *header, int64_t timestamp, const double *mat,
                           const uint8_t *target, ZylKernelResult *result) {
    uint8_t hash[32];
    zyl_pow_value(mat, header, timestamp, nonce, hash);
    if (!zyl_meets_target(hash, target) || nonce == 0)
        return;
    if (zyl_claim_result(&result->nonce, nonce) == 0) {
        for (int i = 0; i < 32; i++)
            result->hash[i] = hash[i];
    }
}
