/*
 * Computes the proof-of-work hash one nonce at a time: BLAKE3 over header, timestamp, 32 zero
 * bytes and nonce, then a 64 by 64 floating-point matrix step, then BLAKE3 again.
 * CalculateProofOfWorkValue drives this path and only reads state->mat, so generateZylhashMatrix
 * must have filled the matrix first. Inside the matrix step the running row sum decides, element
 * by element, whether a term is linear or goes through ForComplex. The hex, byte-order and
 * printing helpers take no part in the hash.
 */
#include "zylhash.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blake3.h"

// BLAKE3's C library looks up the CPU's features at its first use and stores them in a plain global, so
// first hashes on two threads at once race on it. One hash during static initialisation, while the
// process has a single thread, settles it before any thread can hash.
static bool detect_blake3_features() {
    blake3_hasher hasher;
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_init(&hasher);
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
}
static const bool blake3_features_detected = detect_blake3_features();

// Every operation below is rounded on its own, in the order written: the last bit of each
// double is part of the algorithm, so the GPU kernels must repeat this exactly.

static const double granularity = 1024.0;
static const double multiplier = 1234.0;
static const double divider = 0.0001;
static const double COMPLEX_TRANSFORM_MULTIPLIER = 1e-06;

// Exact floor, computed here so the GPU kernels can repeat it without a library call.
static inline double zyl_floor(double x) {
    // From 2^52 up a double has no fraction, so x is its own floor; this also keeps the int64_t
    // cast in range. The negated test catches NaN.
    if (!(std::fabs(x) < 4503599627370496.0) || x == 0.0) // |x| >= 2^52, NaN or a zero of either sign
        return x;
    // The cast truncates toward zero, one too high for negative fractions: -2.5 becomes -2, which
    // is above x, so the result is -3.
    double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

uint64_t rotl64(uint64_t x, int k) {
    k &= 63;
    return k == 0 ? x : (x << k) | (x >> (64 - k));
}

static uint64_t read_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

static void write_le64(uint64_t v, uint8_t *p) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

xoshiro_state xoshiro_init(const uint8_t *bytes) {
    xoshiro_state x;
    x.s0 = read_le64(bytes);
    x.s1 = read_le64(bytes + 8);
    x.s2 = read_le64(bytes + 16);
    x.s3 = read_le64(bytes + 24);
    return x;
}

// The xoshiro256++ step. The result and t use the state before it changes, and each xor feeds the
// next, so reordering these lines changes the whole matrix.
uint64_t xoshiro_gen(xoshiro_state *x) {
    uint64_t result = rotl64(x->s0 + x->s3, 23) + x->s0;
    uint64_t t = x->s1 << 17;
    x->s2 ^= x->s0;
    x->s3 ^= x->s1;
    x->s1 ^= x->s2;
    x->s0 ^= x->s3;
    x->s2 ^= t;
    x->s3 = rotl64(x->s3, 45);
    return result;
}

// Each cell takes one draw in row-major order, so swapping the loops would give another matrix.
// hash must hold 32 bytes, the full seed.
void generateZylhashMatrix(uint8_t *hash, double mat[64][64]) {
    xoshiro_state state = xoshiro_init(hash);
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            uint64_t r = xoshiro_gen(&state);
            // Dividing by 2^32 - 1 rather than 2^32 makes 1.0 reachable, so entries run from 0 to
            // 1000000 inclusive.
            double v = static_cast<double>(static_cast<uint32_t>(r & 0xFFFFFFFFu)) / 4294967295.0;
            mat[i][j] = v * 1000000.0;
        }
    }
}

void ConvertBytesToUint32Array(uint32_t H[8], const uint8_t bytes[32]) {
    for (int k = 0; k < 8; k++) {
        H[k] = (static_cast<uint32_t>(bytes[4 * k]) << 24) | (static_cast<uint32_t>(bytes[4 * k + 1]) << 16) |
               (static_cast<uint32_t>(bytes[4 * k + 2]) << 8) | static_cast<uint32_t>(bytes[4 * k + 3]);
    }
}

// Gives the fractional part of x / 1024. A sum of 1034 gives 0.009765625, which sends the next
// element to the nonlinear term; 1536 gives 0.5, which does not.
double TransformFactor(double x) {
    double y = x / granularity;
    return y - zyl_floor(y);
}

double MediumComplexNonLinear(double x) {
    double s, c;
    sincos(x, &s, &c);
    return exp(s + c);
}

double IntermediateComplexNonLinear(double x) {
    // The exact comparisons are part of the algorithm: sine squared would be about 1 at these two
    // arguments, not 0.
    if (x == 1.5707963267948966 || x == 4.71238898038469)
        return 0.0;
    double s = sin(x);
    return s * s;
}

double HighComplexNonLinear(double x) {
    return 1.0 / sqrt(std::fabs(x) + 1.0);
}

// Two fractions of the scaled input pick the argument form and the function. For x = 3200000, a is
// 3.2: transformFactorTwo is 0.8, so arg = x / 1.8, and transformFactorOne is 0.4, so the
// sine-squared form is used.
double ComplexNonLinear(double x) {
    double a = x * COMPLEX_TRANSFORM_MULTIPLIER;
    double a8 = a * 0.125;
    double transformFactorOne = a8 - zyl_floor(a8);
    double a4 = a * 0.25;
    double transformFactorTwo = a4 - zyl_floor(a4);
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

    if (transformFactorOne < 0.33)
        return MediumComplexNonLinear(arg);
    if (transformFactorOne < 0.66)
        return IntermediateComplexNonLinear(arg);
    return HighComplexNonLinear(arg);
}

// The matrix step never yields a non-finite value; should one appear, a neutral 0 keeps the sum finite.
double ForComplex(double x) {
    double value = ComplexNonLinear(x);
    return std::isfinite(value) ? value : 0.0;
}

void ZylhashMatrixMultiplication(double mat[64][64], const uint8_t *hashBytes, uint8_t *output,
                                 uint64_t nonce) {
    uint32_t H[8];
    ConvertBytesToUint32Array(H, hashBytes);
    uint32_t hash_xor = H[0] ^ H[1] ^ H[2] ^ H[3] ^ H[4] ^ H[5] ^ H[6] ^ H[7];
    const double hashMod = static_cast<double>(hash_xor);
    const double nonceMod = static_cast<double>(static_cast<uint8_t>(nonce & 0xFF));

    uint8_t vector[64];
    for (int k = 0; k < 32; k++) {
        vector[2 * k] = hashBytes[k] >> 4;
        vector[2 * k + 1] = hashBytes[k] & 0x0F;
    }

    double product[64] = {0};
    // sw starts at 0, so the very first element is nonlinear. It is not reset per row: the last
    // sum of one row chooses the first term of the next, so rows cannot be computed independently.
    double sw = 0.0;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            double v = static_cast<double>(vector[j]);
            double term;
            if (sw <= 0.02) {
                double in = ((hashMod * mat[i][j]) * v) + nonceMod;
                term = (ForComplex(in) * v) * multiplier;
            } else {
                term = (divider * mat[i][j]) * v;
            }
            product[i] = product[i] + term;
            sw = TransformFactor(product[i]);
        }
    }

    uint8_t result[32];
    for (int k = 0; k < 32; k++) {
        // Each sum is truncated before the addition: 1500.7 and 300.9 give 1800, low byte 8. No
        // term is negative and a row stays far below 2^64, so the casts are defined.
        uint64_t sum = static_cast<uint64_t>(product[2 * k]) + static_cast<uint64_t>(product[2 * k + 1]);
        result[k] = hashBytes[k] ^ static_cast<uint8_t>(sum & 0xFF);
    }

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, result, sizeof result);
    blake3_hasher_finalize(&hasher, output, 32);
}

// The first pass covers 80 bytes in this fixed order; zylhash_fast_prepare hashes the first 72 in
// advance and must keep the same layout. The nonce's low byte is used again in the matrix step.
void CalculateProofOfWorkValue(State *state, uint8_t *result) {
    uint8_t timestamp[8], nonce[8];
    static const uint8_t zeros[32] = {0};
    write_le64(static_cast<uint64_t>(state->Timestamp), timestamp);
    write_le64(state->Nonce, nonce);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, state->PrevHeader, 32);
    blake3_hasher_update(&hasher, timestamp, 8);
    blake3_hasher_update(&hasher, zeros, 32);
    blake3_hasher_update(&hasher, nonce, 8);
    uint8_t firstPass[32];
    blake3_hasher_finalize(&hasher, firstPass, 32);

    ZylhashMatrixMultiplication(state->mat, firstPass, result, state->Nonce);
}

void miningAlgorithm(State *state, uint8_t *result) {
    CalculateProofOfWorkValue(state, result);
}

char *encodeHex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    // The bound keeps 2 * length + 1 from wrapping; a longer length takes the same exit as a
    // failed malloc.
    char *text = length < (SIZE_MAX - 1) / 2 ? static_cast<char *>(malloc(2 * length + 1)) : nullptr;
    if (!text) {
        perror("malloc failed");
        exit(1);
    }
    for (size_t i = 0; i < length; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[2 * length] = '\0';
    return text;
}

void show_fe_current_rounding_direction(void) {
    printf("current rounding direction:  ");
    switch (fegetround()) {
        case FE_TONEAREST:
            printf("FE_TONEAREST");
            break;
        case FE_DOWNWARD:
            printf("FE_DOWNWARD");
            break;
        case FE_UPWARD:
            printf("FE_UPWARD");
            break;
        case FE_TOWARDZERO:
            printf("FE_TOWARDZERO");
            break;
        default:
            printf("unknown");
    }
    printf("\n");
}

// Copies the bytes in the order given. The caller frees the copy; null means out of memory.
uint8_t *to_little_endian_uint8_t_pointer(const uint8_t *value, size_t size) {
    uint8_t *copy = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (copy && size > 0)
        memcpy(copy, value, size);
    return copy;
}

uint8_t *to_big_endian_uint8_t_pointer(const uint8_t *value, size_t size) {
    uint8_t *copy = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (copy) {
        for (size_t i = 0; i < size; i++)
            copy[i] = value[size - 1 - i];
    }
    return copy;
}

// The result owns its digits, so the caller must pass it to BigInt_free. Each digit is a whole
// byte, last hash byte first.
BigInt toBig(const uint8_t *hash, size_t hash_len) {
    BigInt big;
    BigInt_init(&big, hash_len);
    for (size_t i = 0; i < hash_len; i++)
        big.digits[i] = hash[hash_len - 1 - i];
    // The bytes are printed as text; bounded copies keep an unterminated buffer from being over-read.
    std::string raw(reinterpret_cast<const char *>(hash), hash_len);
    std::string reversed(reinterpret_cast<const char *>(big.digits), hash_len);
    printf("Before Big endian: %s\n", raw.c_str());
    printf("Big endian: %s\n", reversed.c_str());
    return big;
}

static uint8_t hex_digit_value(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// An odd length returns null and leaves outSize untouched; otherwise the caller frees the bytes.
// The text 3f gives 3 * 16 + 15 = 63.
uint8_t *decodeHex(const char *hexStr, size_t *outSize) {
    size_t len = strlen(hexStr);
    if (len % 2 != 0) {
        fprintf(stderr, "Invalid hex string length.\n");
        return nullptr;
    }
    size_t count = len / 2;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(count > 0 ? count : 1));
    if (!bytes) {
        perror("malloc failed");
        exit(1);
    }
    for (size_t i = 0; i < count; i++)
        bytes[i] =
            static_cast<uint8_t>((hex_digit_value(hexStr[2 * i]) << 4) | hex_digit_value(hexStr[2 * i + 1]));
    *outSize = count;
    return bytes;
}

// Words are big-endian: arr[0] becomes the top byte of out[0].
void split_uint8_array_to_uint64(const uint8_t arr[32], uint64_t out[4]) {
    for (int w = 0; w < 4; w++) {
        uint64_t v = 0;
        for (int b = 0; b < 8; b++)
            v = (v << 8) | arr[8 * w + b];
        out[w] = v;
    }
}

void printHash(const uint8_t *hash, size_t len) {
    for (size_t i = 0; i < len; i++)
        printf("%02x", hash[i]);
    printf("\n");
}
