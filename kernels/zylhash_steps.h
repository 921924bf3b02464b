// The proof-of-work steps as the GPUs run them, written once: nvcc compiles them into the CUDA device
// code (zylhash_pow.cuh, zylhash.cu), the build pastes them into the OpenCL text (zylhash.cl), and the
// host compiler compiles them into the tests and the fake CUDA driver, which hold them bit for bit to
// the reference in algorithms/zylhash. So the text is C that all three accept (no references, no C++
// casts); what they spell differently is in zylhash_lang.h. The entry points (kernels, the result
// record and its claim) are each language's own.
//
// Every floating-point operation is rounded on its own, in the order written: CUDA builds with
// --fmad=false, the OpenCL text turns FP_CONTRACT off and the host side builds with -ffp-contract=off,
// or hashes change. With sin, cos and exp of our own (zylhash_libm.h) the devices give the host's bytes.
#pragma once
#include "zylhash_libm.h"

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

// The 32 bytes of a hash held as eight little-endian words.
ZYL_HD void zyl_b3_output(const uint32_t cv[8], uint8_t out[32]) {
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)cv[i];
        out[4 * i + 1] = (uint8_t)(cv[i] >> 8);
        out[4 * i + 2] = (uint8_t)(cv[i] >> 16);
        out[4 * i + 3] = (uint8_t)(cv[i] >> 24);
    }
}

ZYL_HD uint32_t zyl_load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// BLAKE3 of header (32) | timestamp (8, LE) | 32 zero bytes | nonce (8, LE): two blocks of one chunk.
// The header comes as eight little-endian words; the hash stays in that form, which the next steps
// read it in.
ZYL_HD void zyl_first_pass(const uint32_t header[8], int64_t timestamp, uint64_t nonce, uint32_t cv[8]) {
    zyl_b3_init(cv);
    uint32_t block[16];
    for (int i = 0; i < 8; i++)
        block[i] = header[i];
    uint64_t ts = (uint64_t)timestamp;
    block[8] = (uint32_t)ts;
    block[9] = (uint32_t)(ts >> 32);
    for (int i = 10; i < 16; i++)
        block[i] = 0;
    zyl_b3_compress(cv, block, 64, ZYL_B3_CHUNK_START);
    // bytes 64..79: the last 8 zero bytes, then the nonce
    for (int i = 0; i < 16; i++)
        block[i] = 0;
    block[2] = (uint32_t)nonce;
    block[3] = (uint32_t)(nonce >> 32);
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
    return y - ZYL_FLOOR(y);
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

// ComplexNonLinear's argument form; *t1 is the value that picks the family.
ZYL_HD double zyl_complex_argument(double x, double *t1) {
    double a = x * 1e-06;
    double a8 = a * 0.125;
    *t1 = a8 - ZYL_FLOOR(a8);
    double a4 = a * 0.25;
    double t2 = a4 - ZYL_FLOOR(a4);
    double f = 1.0 + t2;
    if (t2 < 0.25)
        return x + f;
    if (t2 < 0.5)
        return x - f;
    if (t2 < 0.75)
        return x * f;
    return x / f;
}

// The family that t1 picks, at arg. The medium and intermediate families take the sine of the same
// argument: one reduction serves whichever it is, so threads of a warp that differ in family share it.
ZYL_HD double zyl_complex_family(double arg, double t1) {
    if (t1 < 0.66) {
        double s, c;
        zyl_sincos_fast(arg, &s, &c);
        if (t1 < 0.33)
            return zyl_exp(s + c);
        return zyl_intermediate_of_sine(arg, s);
    }
    return zyl_high_complex_non_linear(arg);
}

ZYL_HD double zyl_complex_non_linear(double x) {
    double t1;
    const double arg = zyl_complex_argument(x, &t1);
    return zyl_complex_family(arg, t1);
}

// The reference's fallback: 0 for a value that is not finite, which the matrix step never produces.
// Every family is finite at a finite argument, and at an infinite or NaN one it is NaN or (the
// square-root family at infinity) 0, so testing the argument gives the same; the test then stands
// long before the value instead of on its path.
ZYL_HD double zyl_for_complex(double x) {
    double t1;
    const double arg = zyl_complex_argument(x, &t1);
    const double value = zyl_complex_family(arg, t1);
    return isfinite(arg) ? value : 0.0;
}

// ---- the matrix step and the whole hash ----

ZYL_HD uint32_t zyl_bswap32(uint32_t x) {
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

// Moves the eight words down one place and the first to the end. Spelt out, so that no index depends
// on a loop and no compiler leaves a partial copy loop through memory.
ZYL_HD void zyl_rotate_words(uint32_t w[8]) {
    const uint32_t first = w[0];
    w[0] = w[1];
    w[1] = w[2];
    w[2] = w[3];
    w[3] = w[4];
    w[4] = w[5];
    w[5] = w[6];
    w[6] = w[7];
    w[7] = first;
}

// One row's sum. Nibble j is the high, then the low half of byte j / 2 of the first hash; `nib`
// holds its words byte-swapped, so rotating a word left by 4 brings its next nibble to the bottom.
// The words themselves rotate by one place per eight nibbles and are back in order at the row's end:
// with only constant indices the first hash stays in registers instead of local memory.
ZYL_HD double zyl_row_sum(ZYL_MATRIX row, uint32_t nib[8], double hash_mod, double nonce_mod, double *sw) {
    double sum = 0.0;
    for (int c = 0; c < 8; c++) {
        uint32_t word = nib[0];
        for (int n = 0; n < 8; n++) {
            word = (word << 4) | (word >> 28);
            const uint32_t nibble = word & 0x0F;
            double m = ZYL_MATRIX_ENTRY(row, 8 * c + n);
            double term;
            if (*sw <= 0.02) {
                // a zero nibble makes the (finite) term exactly zero: skip the transcendental work
                term = 0.0;
                if (nibble != 0) {
                    double v = (double)nibble;
                    double in = ((hash_mod * m) * v) + nonce_mod;
                    term = (zyl_for_complex(in) * v) * 1234.0;
                }
            } else {
                term = (0.0001 * m) * (double)nibble;
            }
            sum = sum + term;
            *sw = zyl_transform_factor(sum);
        }
        zyl_rotate_words(nib);
    }
    return sum;
}

// mat is 64 rows of 64 doubles, row after row; first and out are eight little-endian words. A row's
// sum is final when the row ends, so only the current row pair's sums are ever kept.
ZYL_HD void zyl_matrix_step(ZYL_MATRIX mat, const uint32_t first[8], uint64_t nonce, uint32_t out[8]) {
    uint32_t nib[8];
    uint32_t hash_xor = 0;
    for (int k = 0; k < 8; k++) {
        nib[k] = zyl_bswap32(first[k]);
        hash_xor ^= nib[k];
    }
    const double hash_mod = (double)hash_xor;
    const double nonce_mod = (double)(uint8_t)(nonce & 0xFF);

    // Row pair p gives byte p of the mixing bytes; four pairs fill a word, and the words move down
    // one place per word so that, again, no index depends on the loop.
    uint32_t pairs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    double sw = 0.0;
    ZYL_MATRIX row = mat;
    for (int w = 0; w < 8; w++) {
        uint32_t word = 0;
        double even_row_sum = 0.0;
        // one call of the row loop: the device inlines it, and a second call would double the code
        for (int r = 0; r < 8; r++) {
            const double sum = zyl_row_sum(row, nib, hash_mod, nonce_mod, &sw);
            row += 64;
            if (r & 1) {
                uint64_t pair = (uint64_t)even_row_sum + (uint64_t)sum;
                word = (word >> 8) | ((uint32_t)(pair & 0xFF) << 24);
            } else {
                even_row_sum = sum;
            }
        }
        zyl_rotate_words(pairs);
        pairs[7] = word;
    }
    for (int k = 0; k < 8; k++)
        out[k] = zyl_bswap32(nib[k]) ^ pairs[k];
    zyl_final_pass(out);
}

// The proof-of-work hash as eight little-endian words (byte i of the hash is byte i % 4 of word
// i / 4), from the header as such words.
ZYL_HD void zyl_pow_words(ZYL_MATRIX mat, const uint32_t header[8], int64_t timestamp, uint64_t nonce,
                          uint32_t out[8]) {
    uint32_t first[8];
    zyl_first_pass(header, timestamp, nonce, first);
    zyl_matrix_step(mat, first, nonce, out);
}

// The share test: -1, 0 or 1 comparing the hash, read as a little-endian number, with the
// big-endian target; a share is not above it. Word 7 of the hash holds its four most significant
// bytes with the most significant on top, so comparing words 7 down to 0 with the target's bytes read
// four at a time big-endian is the bytewise comparison of the reversed hash with the target.
ZYL_HD int zyl_compare_target(const uint32_t hash[8], ZYL_GLOBAL const uint8_t *target) {
    for (int k = 0; k < 8; k++) {
        const uint32_t h = hash[7 - k];
        const uint32_t t = ((uint32_t)target[4 * k] << 24) | ((uint32_t)target[4 * k + 1] << 16) |
                           ((uint32_t)target[4 * k + 2] << 8) | (uint32_t)target[4 * k + 3];
        if (h > t)
            return 1;
        if (h < t)
            return -1;
    }
    return 0;
}
