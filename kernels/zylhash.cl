#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#pragma OPENCL SELECT_ROUNDING_MODE rte
#pragma OPENCL FP_CONTRACT OFF

// zylhash on the device: one work item tests one nonce. The hash steps are the ones the CUDA code and
// the host's tests compile: the build pastes zylhash_steps.h and the files it includes in below (the
// runtime compiles this text without an include path). Every floating-point operation there is
// written out in the host's order; fma() appears only where the host's maths library fuses.

#define DOMAIN_HASH_SIZE 32
#define COMPLEX_TRANSFORM_MULTIPLIER 0.000001
#define PI 3.14159265358979323846

#define BLAKE3_VERSION_STRING "1.8.2"
#define BLAKE3_KEY_LEN 32
#define BLAKE3_OUT_LEN 32
#define BLAKE3_BLOCK_LEN 64
#define BLAKE3_CHUNK_LEN 1024
#define BLAKE3_MAX_DEPTH 54

// The language prelude (MATRIX_SPACE: the job matrix in constant memory, or in global memory with
// -DZYL_MATRIX_GLOBAL), sin, cos and exp as the host's maths library computes them, BLAKE3's
// compression and the proof-of-work steps.
#include "zylhash_steps.h"

// ---------------------------------------------------------------------------------------------
// BLAKE3, single lane, unkeyed, over the steps' compression. The kernel hashes 80- and 32-byte
// messages, so one chunk (counter 0) is all the hasher ever holds; input past BLAKE3_CHUNK_LEN bytes
// is not supported. The hash path compresses its blocks as words; this byte-wise hasher is kept for
// other messages.

enum blake3_flags {
    CHUNK_START = 1 << 0,
    CHUNK_END = 1 << 1,
    PARENT = 1 << 2,
    ROOT = 1 << 3,
    KEYED_HASH = 1 << 4,
    DERIVE_KEY_CONTEXT = 1 << 5,
    DERIVE_KEY_MATERIAL = 1 << 6,
};

typedef struct {
    uint cv[8];
    uchar buf[BLAKE3_BLOCK_LEN];
    uchar buf_len;
    uchar blocks_compressed;
} blake3_hasher;

// One compression of a block of bytes.
void blake3_compress_in_place(uint *cv, const uchar *block, uint block_len, uint flags) {
    uint m[16];
    for (int i = 0; i < 16; i++)
        m[i] = zyl_load_le32(block + 4 * i);
    zyl_b3_compress(cv, m, block_len, flags);
}

uint blake3_chunk_start_flag(const blake3_hasher *self) {
    return self->blocks_compressed == 0 ? CHUNK_START : 0;
}

void blake3_hasher_init(blake3_hasher *self) {
    zyl_b3_init(self->cv);
    for (int i = 0; i < BLAKE3_BLOCK_LEN; i++)
        self->buf[i] = 0;
    self->buf_len = 0;
    self->blocks_compressed = 0;
}

void blake3_hasher_update(blake3_hasher *self, const uchar *input, size_t input_len) {
    while (input_len > 0) {
        // A full buffer is compressed only once more input arrives: the last block is the root's.
        if (self->buf_len == BLAKE3_BLOCK_LEN) {
            blake3_compress_in_place(self->cv, self->buf, BLAKE3_BLOCK_LEN, blake3_chunk_start_flag(self));
            self->blocks_compressed++;
            for (int i = 0; i < BLAKE3_BLOCK_LEN; i++)
                self->buf[i] = 0;
            self->buf_len = 0;
        }
        size_t take = BLAKE3_BLOCK_LEN - (size_t)self->buf_len;
        if (take > input_len)
            take = input_len;
        for (size_t i = 0; i < take; i++)
            self->buf[self->buf_len + i] = input[i];
        self->buf_len = (uchar)(self->buf_len + take);
        input += take;
        input_len -= take;
    }
}

void blake3_hasher_finalize(const blake3_hasher *self, uchar *out, size_t out_len) {
    uint cv[8];
    for (int i = 0; i < 8; i++)
        cv[i] = self->cv[i];
    blake3_compress_in_place(cv, self->buf, self->buf_len, blake3_chunk_start_flag(self) | CHUNK_END | ROOT);
    uchar full[BLAKE3_OUT_LEN];
    zyl_b3_output(cv, full);
    for (size_t i = 0; i < out_len && i < BLAKE3_OUT_LEN; i++)
        out[i] = full[i];
}

// ---------------------------------------------------------------------------------------------
// Word converter. The hash path keeps a 32-byte hash as eight little-endian words (byte 4k + b
// in bits 8b to 8b + 7 of word k), the form BLAKE3 computes in.

// Byte i of a hash held as words.
uchar hash_byte(const uint *words, int i) { return (uchar)(words[i >> 2] >> (8 * (i & 3))); }

// ---------------------------------------------------------------------------------------------
// The proof-of-work functions under the host's names.

double TransformFactor(double x) { return zyl_transform_factor(x); }
double MediumComplexNonLinear(double x) { return zyl_medium_complex_non_linear(x); }
double IntermediateComplexNonLinear(double x) { return zyl_intermediate_complex_non_linear(x); }
double HighComplexNonLinear(double x) { return zyl_high_complex_non_linear(x); }
double ComplexNonLinear(double x) { return zyl_complex_non_linear(x); }
double ForComplex(double x) { return zyl_for_complex(x); }

// ---------------------------------------------------------------------------------------------
// Helpers that the kernel does not call.

void ConvertBytesToUint32Array(uint H[8], const uchar *bytes) {
    for (int k = 0; k < 8; k++)
        H[k] = zyl_bswap32(zyl_load_le32(bytes + 4 * k));
}

ulong rotl(const ulong x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256** on a four-word state.
ulong xoshiro256_next(__global ulong *s) {
    const ulong result = rotl(s[1] * 5, 7) * 9;
    const ulong t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

void print_hash(const uchar *hash) {
    for (int i = 0; i < DOMAIN_HASH_SIZE; i++)
        printf("%02x", hash[i]);
    printf("\n");
}

// ---------------------------------------------------------------------------------------------
// The share test: -1, 0 or 1 comparing the hash (as words) with the big-endian target.

int compare_target(const uint *hash, __global const uchar *target) { return zyl_compare_target(hash, target); }

// ---------------------------------------------------------------------------------------------
// The matrix step: hashWords the first hash as words, output the final hash as words.

void ZylhashMatrixMultiplication(MATRIX_SPACE const double *matrix, const uint *hashWords, uint *output,
                                 ulong nonce) {
    zyl_matrix_step(matrix, hashWords, nonce, output);
}

// ---------------------------------------------------------------------------------------------
// The head of the host's result buffer: the reported nonce (0: none) and its hash.

typedef struct {
    ulong nonce;
    uchar hash[32];
} Result;

// The 32 bytes of a hash held as words.
void store_hash(volatile __global uchar *out, const uint *hash) {
    for (int i = 0; i < 32; i++)
        out[i] = hash_byte(hash, i);
}

// The proof-of-work hash of one nonce from the header as little-endian words: BLAKE3 of header,
// timestamp, 32 zero bytes and nonce, then the matrix step.
void zylhash_pow(const uint *header, long timestamp, MATRIX_SPACE const double *matrix, ulong nonce,
                 uint *hash) {
    uint firstPass[8];
    zyl_first_pass(header, timestamp, nonce, firstPass);
    ZylhashMatrixMultiplication(matrix, firstPass, hash, nonce);
}

// The job header as words, read from global memory.
void load_header(uint *header, __global const uchar *previous_header) {
    for (int i = 0; i < 8; i++)
        header[i] = ((uint)previous_header[4 * i]) | ((uint)previous_header[4 * i + 1] << 8) |
                    ((uint)previous_header[4 * i + 2] << 16) | ((uint)previous_header[4 * i + 3] << 24);
}

__kernel void Zylhash_hash(const ulong local_size, const ulong start_nonce,
                           __global const uchar *previous_header, __global const long *timestamp,
                           MATRIX_SPACE const double *matrix, __global const uchar *target,
                           volatile __global Result *result) {
#ifdef PAL
    ulong gid = (ulong)get_group_id(0) * local_size + (ulong)get_local_id(0);
#else
    ulong gid = (ulong)get_global_id(0);
#endif
    ulong nonce = start_nonce + gid;

    uint header[8];
    load_header(header, previous_header);
    uint hash[8];
    zylhash_pow(header, timestamp[0], matrix, nonce, hash);

    // Nonce 0 is the record's "nothing found", so it is never reported.
    if (nonce != 0 && compare_target(hash, target) <= 0) {
        if (atom_cmpxchg(&result->nonce, 0UL, nonce) == 0UL)
            store_hash(result->hash, hash);
    }
}
