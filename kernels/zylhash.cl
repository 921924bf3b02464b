#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#pragma OPENCL SELECT_ROUNDING_MODE rte
#pragma OPENCL FP_CONTRACT OFF

// zylhash on the device: one work item tests one nonce. Every floating-point operation is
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

// Address space of the job matrix. Every work item reads the same 4096 doubles in the same order,
// which is what constant memory serves best (one broadcast read for all the work items of a
// wavefront or warp, through its own cache). A device whose constant buffers cannot hold the
// matrix's 32 KiB gets this text built with -DZYL_MATRIX_GLOBAL and reads it from global memory.
#ifdef ZYL_MATRIX_GLOBAL
#define MATRIX_SPACE __global
#else
#define MATRIX_SPACE __constant
#endif

// floor is exact everywhere, but some runtimes' library floor is a long software routine on the
// hash's hottest path; the compiler's own floor is the one instruction of the device where it
// has one.
#if defined(__has_builtin)
#if __has_builtin(__builtin_floor)
#define zyl_floor(x) __builtin_floor(x)
#endif
#endif
#ifndef zyl_floor
#define zyl_floor(x) floor(x)
#endif

// ---------------------------------------------------------------------------------------------
// BLAKE3, single lane, unkeyed. The kernel hashes 80- and 32-byte messages, so one chunk is
// all the hasher ever holds; input past BLAKE3_CHUNK_LEN bytes is not supported. The hash path
// compresses its blocks as words straight away; the byte-wise hasher is kept for other messages.

enum blake3_flags {
    CHUNK_START = 1 << 0,
    CHUNK_END = 1 << 1,
    PARENT = 1 << 2,
    ROOT = 1 << 3,
    KEYED_HASH = 1 << 4,
    DERIVE_KEY_CONTEXT = 1 << 5,
    DERIVE_KEY_MATERIAL = 1 << 6,
};

__constant uint BLAKE3_IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

typedef struct {
    uint cv[8];
    ulong chunk_counter;
    uchar buf[BLAKE3_BLOCK_LEN];
    uchar buf_len;
    uchar blocks_compressed;
    uchar flags;
} blake3_chunk_state;

typedef struct {
    uint key[8];
    blake3_chunk_state chunk;
} blake3_hasher;

uint load32_le(const uchar *p) {
    return ((uint)p[0]) | ((uint)p[1] << 8) | ((uint)p[2] << 16) | ((uint)p[3] << 24);
}

void store32_le(uchar *p, uint w) {
    p[0] = (uchar)w;
    p[1] = (uchar)(w >> 8);
    p[2] = (uchar)(w >> 16);
    p[3] = (uchar)(w >> 24);
}

uint rotr32(uint w, uint c) { return (w >> c) | (w << (32 - c)); }

void blake3_g(uint *state, int a, int b, int c, int d, uint x, uint y) {
    state[a] = state[a] + state[b] + x;
    state[d] = rotr32(state[d] ^ state[a], 16);
    state[c] = state[c] + state[d];
    state[b] = rotr32(state[b] ^ state[c], 12);
    state[a] = state[a] + state[b] + y;
    state[d] = rotr32(state[d] ^ state[a], 8);
    state[c] = state[c] + state[d];
    state[b] = rotr32(state[b] ^ state[c], 7);
}

// One round on the message words in their current order; the message is permuted between rounds
// instead of indexed through a schedule, so every index is a constant and the state and the
// message stay in registers.
void blake3_round(uint *state, const uint *m) {
    blake3_g(state, 0, 4, 8, 12, m[0], m[1]);
    blake3_g(state, 1, 5, 9, 13, m[2], m[3]);
    blake3_g(state, 2, 6, 10, 14, m[4], m[5]);
    blake3_g(state, 3, 7, 11, 15, m[6], m[7]);
    blake3_g(state, 0, 5, 10, 15, m[8], m[9]);
    blake3_g(state, 1, 6, 11, 12, m[10], m[11]);
    blake3_g(state, 2, 7, 8, 13, m[12], m[13]);
    blake3_g(state, 3, 4, 9, 14, m[14], m[15]);
}

void blake3_permute(uint *m) {
    uint t0 = m[2], t1 = m[6], t2 = m[3], t3 = m[10], t4 = m[7], t5 = m[0], t6 = m[4], t7 = m[13];
    uint t8 = m[1], t9 = m[11], t10 = m[12], t11 = m[5], t12 = m[9], t13 = m[14], t14 = m[15], t15 = m[8];
    m[0] = t0;
    m[1] = t1;
    m[2] = t2;
    m[3] = t3;
    m[4] = t4;
    m[5] = t5;
    m[6] = t6;
    m[7] = t7;
    m[8] = t8;
    m[9] = t9;
    m[10] = t10;
    m[11] = t11;
    m[12] = t12;
    m[13] = t13;
    m[14] = t14;
    m[15] = t15;
}

// One compression of a block of sixteen little-endian words (which it scrambles); the new
// chaining value replaces cv.
void blake3_compress_words(uint *cv, uint *m, uint block_len, ulong counter, uint flags) {
    uint state[16];
    for (int i = 0; i < 8; i++)
        state[i] = cv[i];
    state[8] = BLAKE3_IV[0];
    state[9] = BLAKE3_IV[1];
    state[10] = BLAKE3_IV[2];
    state[11] = BLAKE3_IV[3];
    state[12] = (uint)counter;
    state[13] = (uint)(counter >> 32);
    state[14] = block_len;
    state[15] = flags;
    blake3_round(state, m);
    for (int r = 1; r < 7; r++) {
        blake3_permute(m);
        blake3_round(state, m);
    }
    for (int i = 0; i < 8; i++)
        cv[i] = state[i] ^ state[i + 8];
}

// One compression of a block of bytes.
void blake3_compress_in_place(uint *cv, const uchar *block, uchar block_len, ulong counter,
                                     uchar flags) {
    uint m[16];
    for (int i = 0; i < 16; i++)
        m[i] = load32_le(block + 4 * i);
    blake3_compress_words(cv, m, (uint)block_len, counter, (uint)flags);
}

uchar blake3_chunk_start_flag(const blake3_chunk_state *self) {
    return self->blocks_compressed == 0 ? (uchar)CHUNK_START : (uchar)0;
}

void blake3_hasher_init(blake3_hasher *self) {
    for (int i = 0; i < 8; i++) {
        self->key[i] = BLAKE3_IV[i];
        self->chunk.cv[i] = BLAKE3_IV[i];
    }
    self->chunk.chunk_counter = 0;
    for (int i = 0; i < BLAKE3_BLOCK_LEN; i++)
        self->chunk.buf[i] = 0;
    self->chunk.buf_len = 0;
    self->chunk.blocks_compressed = 0;
    self->chunk.flags = 0;
}

void blake3_hasher_update(blake3_hasher *self, const uchar *input, size_t input_len) {
    blake3_chunk_state *cs = &self->chunk;
    while (input_len > 0) {
        // A full buffer is compressed only once more input arrives: the last block is the root's.
        if (cs->buf_len == BLAKE3_BLOCK_LEN) {
            blake3_compress_in_place(cs->cv, cs->buf, BLAKE3_BLOCK_LEN, cs->chunk_counter,
                                     cs->flags | blake3_chunk_start_flag(cs));
            cs->blocks_compressed++;
            for (int i = 0; i < BLAKE3_BLOCK_LEN; i++)
                cs->buf[i] = 0;
            cs->buf_len = 0;
        }
        size_t take = BLAKE3_BLOCK_LEN - (size_t)cs->buf_len;
        if (take > input_len)
            take = input_len;
        for (size_t i = 0; i < take; i++)
            cs->buf[cs->buf_len + i] = input[i];
        cs->buf_len = (uchar)(cs->buf_len + take);
        input += take;
        input_len -= take;
    }
}

void blake3_hasher_finalize(const blake3_hasher *self, uchar *out, size_t out_len) {
    const blake3_chunk_state *cs = &self->chunk;
    uint cv[8];
    for (int i = 0; i < 8; i++)
        cv[i] = cs->cv[i];
    blake3_compress_in_place(cv, cs->buf, cs->buf_len, cs->chunk_counter,
                             cs->flags | blake3_chunk_start_flag(cs) | CHUNK_END | ROOT);
    uchar full[BLAKE3_OUT_LEN];
    for (int i = 0; i < 8; i++)
        store32_le(full + 4 * i, cv[i]);
    for (size_t i = 0; i < out_len && i < BLAKE3_OUT_LEN; i++)
        out[i] = full[i];
}

// ---------------------------------------------------------------------------------------------
// Word converter. The hash path keeps a 32-byte hash as eight little-endian words (byte 4k + b
// in bits 8b to 8b + 7 of word k), the form BLAKE3 computes in.

uint bswap32(uint w) { return (w << 24) | ((w & 0xFF00u) << 8) | ((w >> 8) & 0xFF00u) | (w >> 24); }

// Byte i of a hash held as words.
uchar hash_byte(const uint *words, int i) { return (uchar)(words[i >> 2] >> (8 * (i & 3))); }

// ---------------------------------------------------------------------------------------------
// sin, cos and exp as the host's maths library computes them, to the last bit: the built-in
// functions are only required to be within a few ulp, and one differing bit changes a hash. The
// build pastes the file in here (the runtime compiles this text without an include path), so the
// host, CUDA and OpenCL share one copy of the routines.
#include "zylhash_libm.h"

// ---------------------------------------------------------------------------------------------
// The proof-of-work steps, in the host's operation order.

double TransformFactor(double x) {
    const double granularity = 1024.0;
    double y = x / granularity;
    return y - zyl_floor(y);
}

// The range-specialised sine and cosine, which hand the rare argument outside their range on.
double MediumComplexNonLinear(double x) { return zyl_exp_sin_plus_cos(x); }

// The intermediate family given s = sin(x).
double intermediate_of_sine(double x, double s) {
    if (x == PI / 2 || x == 3 * PI / 2)
        return 0.0;
    return s * s;
}

double IntermediateComplexNonLinear(double x) { return intermediate_of_sine(x, zyl_sin_fast(x)); }

double HighComplexNonLinear(double x) { return 1.0 / sqrt(fabs(x) + 1); }

double ComplexNonLinear(double x) {
    double a = x * COMPLEX_TRANSFORM_MULTIPLIER;
    double transformFactorOne = (a / 8.0) - zyl_floor(a / 8.0);
    double transformFactorTwo = (a / 4.0) - zyl_floor(a / 4.0);
    double f = 1.0 + transformFactorTwo;
    double arg;
    if (transformFactorTwo < 0.25)
        arg = x + f;
    else if (transformFactorTwo < 0.5)
        arg = x - f;
    else if (transformFactorTwo < 0.75)
        arg = x * f;
    else
        arg = x / f;
    // The medium and intermediate families take the sine of the same argument: one reduction
    // serves whichever it is, so work items that differ in family share it.
    if (transformFactorOne < 0.66) {
        double s, c;
        zyl_sincos_fast(arg, &s, &c);
        if (transformFactorOne < 0.33)
            return zyl_exp(s + c);
        return intermediate_of_sine(arg, s);
    }
    return HighComplexNonLinear(arg);
}

// The matrix step never passes an argument that makes the value NaN; should one appear, the
// argument is shrunk tenfold until the value is a number, and the value weighted by the tries.
double ForComplex(double x) {
    double value = ComplexNonLinear(x);
    double rounds = 1.0;
    while (isnan(value)) {
        x = x / 10.0;
        if (x <= 0.1)
            return 0.0;
        rounds += 1.0;
        value = ComplexNonLinear(x);
    }
    return value * rounds;
}

// ---------------------------------------------------------------------------------------------
// Helpers that the kernel does not call.

void ConvertBytesToUint32Array(uint H[8], const uchar *bytes) {
    for (int k = 0; k < 8; k++)
        H[k] = ((uint)bytes[4 * k] << 24) | ((uint)bytes[4 * k + 1] << 16) | ((uint)bytes[4 * k + 2] << 8) |
               (uint)bytes[4 * k + 3];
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
// The share test: -1, 0 or 1 comparing the hash, read as a little-endian number, with the
// big-endian target. Word 7 of the hash holds its four most significant bytes with the most
// significant on top, so comparing words 7 down to 0 with the target's bytes read four at a time
// big-endian is the bytewise comparison of the reversed hash with the target.

int compare_target(const uint *hash, __global const uchar *target) {
    for (int k = 0; k < 8; k++) {
        uint h = hash[7 - k];
        uint t = ((uint)target[4 * k] << 24) | ((uint)target[4 * k + 1] << 16) |
                 ((uint)target[4 * k + 2] << 8) | (uint)target[4 * k + 3];
        if (h > t)
            return 1;
        if (h < t)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The matrix step.

// Takes word 0 out and moves the others down, putting it last: walking the words this way uses
// constant indices only, so they stay in registers where an indexed private array would not.
uint next_word(uint *w) {
    uint first = w[0];
    w[0] = w[1];
    w[1] = w[2];
    w[2] = w[3];
    w[3] = w[4];
    w[4] = w[5];
    w[5] = w[6];
    w[6] = w[7];
    w[7] = first;
    return first;
}

// hashWords: the first hash as words; output: the final hash as words. Each row's sum stays in a
// register, and a row pair's sums go straight into their mixed byte.
void ZylhashMatrixMultiplication(MATRIX_SPACE const double *matrix, const uint *hashWords, uint *output,
                                 ulong nonce) {
    const double multiplier = 1234.0;
    const double divider = 0.0001;
    uint x = 0;
    for (int k = 0; k < 8; k++)
        x ^= hashWords[k];
    // The XOR of the big-endian words is the byte swap of the XOR of the little-endian ones.
    const double hashMod = (double)bswap32(x);
    const double nonceMod = (double)(uchar)(nonce & 0xFF);

    // The nibbles in element order: high nibble of byte 0, low nibble of byte 0, high of byte 1...
    // With the two nibbles of each byte swapped, element j of a word is bits 4j to 4j + 3.
    uint nibbles[8], bytes[8];
    for (int k = 0; k < 8; k++) {
        nibbles[k] = ((hashWords[k] & 0x0F0F0F0Fu) << 4) | ((hashWords[k] >> 4) & 0x0F0F0F0Fu);
        bytes[k] = hashWords[k];
    }

    double sw = 0.0;
    MATRIX_SPACE const double *row = matrix;
    for (int k = 0; k < 8; k++) {
        // Byte 4k + b of the mix is byte 4k + b of the first hash XOR the low byte of the
        // integer sum of rows 8k + 2b and 8k + 2b + 1.
        uint mixed = bytes[k];
        for (int b = 0; b < 4; b++) {
            uint pair = 0;
            for (int r = 0; r < 2; r++) {
                double sum = 0.0;
                for (int q = 0; q < 8; q++) {
                    uint w = next_word(nibbles);
                    for (int n = 0; n < 8; n++) {
                        const uint v = w & 0xFu;
                        w >>= 4;
                        const double mij = row[n];
                        double term;
                        if (sw <= 0.02) {
                            // A zero nibble gives a zero term whatever the finite nonlinear value is.
                            if (v == 0) {
                                term = 0.0;
                            } else {
                                double dv = (double)v;
                                double in = ((mij * hashMod) * dv) + nonceMod;
                                term = (ForComplex(in) * dv) * multiplier;
                            }
                        } else {
                            term = (mij * divider) * (double)v;
                        }
                        sum = sum + term;
                        sw = TransformFactor(sum);
                    }
                    row += 8;
                }
                // Only the low byte of the 64-bit sum counts, so 32 bits of it are enough.
                pair += (uint)(ulong)sum;
            }
            mixed ^= (pair & 0xFFu) << (8 * b);
        }
        // The mixed word takes the place of the word it came from. bytes is indexed: it is read and
        // written once per eight rows, and the registers are better spent on the element loop.
        bytes[k] = mixed;
    }

    uint m[16];
    for (int i = 0; i < 8; i++) {
        m[i] = bytes[i];
        m[i + 8] = 0;
    }
    for (int i = 0; i < 8; i++)
        output[i] = BLAKE3_IV[i];
    blake3_compress_words(output, m, 32, 0, CHUNK_START | CHUNK_END | ROOT);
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

// The proof-of-work hash of one nonce: BLAKE3 of header, timestamp, 32 zero bytes and nonce
// (little-endian words), then the matrix step. The 80-byte message is two blocks of one chunk:
// header, timestamp and 24 zero bytes; then 8 zero bytes and the nonce.
void zylhash_pow(const uint *header, long timestamp, MATRIX_SPACE const double *matrix, ulong nonce,
                 uint *hash) {
    uint m[16];
    for (int i = 0; i < 8; i++)
        m[i] = header[i];
    m[8] = (uint)(ulong)timestamp;
    m[9] = (uint)((ulong)timestamp >> 32);
    for (int i = 10; i < 16; i++)
        m[i] = 0;
    uint firstPass[8];
    for (int i = 0; i < 8; i++)
        firstPass[i] = BLAKE3_IV[i];
    blake3_compress_words(firstPass, m, BLAKE3_BLOCK_LEN, 0, CHUNK_START);
    for (int i = 0; i < 16; i++)
        m[i] = 0;
    m[2] = (uint)nonce;
    m[3] = (uint)(nonce >> 32);
    blake3_compress_words(firstPass, m, 16, 0, CHUNK_END | ROOT);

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
