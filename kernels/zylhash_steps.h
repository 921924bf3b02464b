// The proof of work as the GPU runs it, written once: nvcc compiles this text into the device code
// (kernels/zylhash.cu), and the host compiler compiles the very same text into the tests and the fake
// driver, which compare it bit for bit with the reference in algorithms/zylhash.
//
// Every floating-point operation is rounded on its own, in the order written; build the device code
// with --fmad=false and the host side without contraction (-ffp-contract=off), or hashes change.
// With sin, cos and exp of our own (zylhash_libm.h) the device gives the host's bytes.
#pragma once

// sqrt is correctly rounded and floor exact everywhere; sin, cos and exp are our own.
#include "zylhash_libm.h"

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
// The hash stays in its eight little-endian words, the form the next steps read it in.
ZYL_HD void zyl_first_pass(const uint8_t header[32], int64_t timestamp, uint64_t nonce, uint32_t cv[8]) {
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
}

// BLAKE3 of 32 bytes given as eight little-endian words; the hash replaces them.
ZYL_HD void zyl_final_pass(uint32_t words[8]) {
    uint32_t block[16];
    for (int i = 0; i < 8; i++)
        block[i] = words[i];
    for (int i = 8; i < 16; i++)
        block[i] = 0;
    zyl_b3_init(words);
    zyl_b3_compress(words, block, 32, ZYL_B3_CHUNK_START | ZYL_B3_CHUNK_END | ZYL_B3_ROOT);
}

// ---- the nonlinear terms ----

ZYL_HD double zyl_transform_factor(double x) {
    double y = x / 1024.0;
    return y - floor(y);
}

// The range-specialised sine and cosine: fewer branches and registers for the hash's arguments.
ZYL_HD double zyl_medium_complex_non_linear(double x) {
    return zyl_exp_sin_plus_cos(x);
}

// The intermediate family given s = sin(x).
ZYL_HD double zyl_intermediate_of_sine(double x, double s) {
    if (x == 1.5707963267948966 || x == 4.71238898038469)
        return 0.0;
    return s * s;
}

ZYL_HD double zyl_intermediate_complex_non_linear(double x) {
    return zyl_intermediate_of_sine(x, zyl_sin_fast(x));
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

    // The medium and intermediate families take the sine of the same argument: one reduction
    // serves whichever it is, so threads of a warp that differ in family share it.
    if (t1 < 0.66) {
        double s, c;
        zyl_sincos_fast(arg, &s, &c);
        if (t1 < 0.33)
            return zyl_exp(s + c);
        return zyl_intermediate_of_sine(arg, s);
    }
    return zyl_high_complex_non_linear(arg);
}

// Same neutral fallback as the reference for a value the matrix step never produces.
ZYL_HD double zyl_for_complex(double x) {
    double value = zyl_complex_non_linear(x);
    return ZYL_ISFINITE(value) ? value : 0.0;
}

// ---- the matrix step and the whole hash ----

ZYL_HD uint32_t zyl_bswap32(uint32_t x) {
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

// Every thread reads the same matrix entries: on the device through the read-only data cache.
ZYL_HD double zyl_matrix_entry(const double *__restrict__ mat, int index) {
#if defined(__CUDACC__)
    return __ldg(mat + index);
#else
    return mat[index];
#endif
}

// One row's sum. Nibble j is the high, then the low half of byte j / 2 of the first hash; `nib`
// holds its words byte-swapped, so rotating a word left by 4 brings its next nibble to the bottom.
// The words themselves rotate by one place per eight nibbles and are back in order at the row's end:
// with only constant indices the first hash stays in registers instead of local memory.
ZYL_HD double zyl_row_sum(const double *__restrict__ row, uint32_t nib[8], double hash_mod, double nonce_mod,
                          double &sw) {
    double sum = 0.0;
    for (int c = 0; c < 8; c++) {
        uint32_t word = nib[0];
        for (int n = 0; n < 8; n++) {
            word = (word << 4) | (word >> 28);
            const uint32_t nibble = word & 0x0F;
            double v = static_cast<double>(nibble);
            double m = zyl_matrix_entry(row, 8 * c + n);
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
        const uint32_t done = nib[0];
        for (int k = 0; k < 7; k++)
            nib[k] = nib[k + 1];
        nib[7] = done;
    }
    return sum;
}

// mat is 64 rows of 64 doubles, row after row; first and out are eight little-endian words. A row's
// sum is final when the row ends, so only the current row pair's sums are ever kept.
ZYL_HD void zyl_matrix_step(const double *__restrict__ mat, const uint32_t first[8], uint64_t nonce,
                            uint32_t out[8]) {
    uint32_t nib[8];
    uint32_t hash_xor = 0;
    for (int k = 0; k < 8; k++) {
        nib[k] = zyl_bswap32(first[k]);
        hash_xor ^= nib[k];
    }
    const double hash_mod = static_cast<double>(hash_xor);
    const double nonce_mod = static_cast<double>(static_cast<uint8_t>(nonce & 0xFF));

    // Row pair p gives byte p of the mixing bytes; four pairs fill a word, and the words move down
    // one place per word so that, again, no index depends on the loop.
    uint32_t pairs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    double sw = 0.0;
    const double *row = mat;
    for (int w = 0; w < 8; w++) {
        uint32_t word = 0;
        double even_row_sum = 0.0;
        // one call of the row loop: the device inlines it, and a second call would double the code
        for (int r = 0; r < 8; r++) {
            const double sum = zyl_row_sum(row, nib, hash_mod, nonce_mod, sw);
            row += 64;
            if (r & 1) {
                uint64_t pair = static_cast<uint64_t>(even_row_sum) + static_cast<uint64_t>(sum);
                word = (word >> 8) | (static_cast<uint32_t>(pair & 0xFF) << 24);
            } else {
                even_row_sum = sum;
            }
        }
        for (int k = 0; k < 7; k++)
            pairs[k] = pairs[k + 1];
        pairs[7] = word;
    }
    for (int k = 0; k < 8; k++)
        out[k] = zyl_bswap32(nib[k]) ^ pairs[k];
    zyl_final_pass(out);
}

// The proof-of-work hash as eight little-endian words: byte i of the hash is byte i % 4 of word i / 4.
ZYL_HD void zyl_pow_words(const double *__restrict__ mat, const uint8_t header[32], int64_t timestamp,
                          uint64_t nonce, uint32_t out[8]) {
    uint32_t first[8];
    zyl_first_pass(header, timestamp, nonce, first);
    zyl_matrix_step(mat, first, nonce, out);
}

ZYL_HD void zyl_pow_value(const double *__restrict__ mat, const uint8_t header[32], int64_t timestamp,
                          uint64_t nonce, uint8_t out[32]) {
    uint32_t words[8];
    zyl_pow_words(mat, header, timestamp, nonce, words);
    zyl_b3_output(words, out);
}

// The share test: the hash read little-endian is not above the target read big-endian. On the
// hash's words, the last holds its most significant bytes.
ZYL_HD bool zyl_words_meet_target(const uint32_t hash[8], const uint8_t target[32]) {
    for (int k = 0; k < 8; k++) {
        const uint32_t h = hash[7 - k];
        const uint32_t t = zyl_bswap32(zyl_load_le32(target + 4 * k));
        if (h > t)
            return false;
        if (h < t)
            return true;
    }
    return true;
}

ZYL_HD bool zyl_meets_target(const uint8_t hash[32], const uint8_t target[32]) {
    uint32_t words[8];
    for (int k = 0; k < 8; k++)
        words[k] = zyl_load_le32(hash + 4 * k);
    return zyl_words_meet_target(words, target);
}

// What one kernel thread does for its nonce. A hit at nonce 0 is not claimed: 0 means "nothing
// found", and a claim by it would let a second thread overwrite the hash of the first.
ZYL_HD void zyl_hash_nonce(uint64_t nonce, const uint8_t *header, int64_t timestamp, const double *mat,
                           const uint8_t *target, ZylKernelResult *result) {
    uint32_t hash[8];
    zyl_pow_words(mat, header, timestamp, nonce, hash);
    if (!zyl_words_meet_target(hash, target) || nonce == 0)
        return;
    if (zyl_claim_result(&result->nonce, nonce) == 0)
        zyl_b3_output(hash, result->hash);
}
