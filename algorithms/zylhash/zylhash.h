#pragma once
#include <cstddef>
#include <cstdint>

#include "bigint.h"

struct State {
    double mat[64][64];
    int64_t Timestamp;
    uint64_t Nonce;
    uint8_t Target[32]; // carried only; the hash never reads it
    uint8_t PrevHeader[32];
};

struct xoshiro_state {
    uint64_t s0, s1, s2, s3;
};

void CalculateProofOfWorkValue(State *state, uint8_t *result);
void generateZylhashMatrix(uint8_t *hash, double mat[64][64]);

// Internal steps, exposed for the tests and for the GPU kernels' cross-checks.
void ZylhashMatrixMultiplication(double mat[64][64], const uint8_t *hashBytes, uint8_t *output,
                                 uint64_t nonce);
void ConvertBytesToUint32Array(uint32_t H[8], const uint8_t bytes[32]);
double TransformFactor(double x);
double ComplexNonLinear(double x);
double MediumComplexNonLinear(double x);
double IntermediateComplexNonLinear(double x);
double HighComplexNonLinear(double x);
double ForComplex(double x);
xoshiro_state xoshiro_init(const uint8_t *bytes);
uint64_t xoshiro_gen(xoshiro_state *x);
uint64_t rotl64(uint64_t x, int k);

// Lowercase hex of length bytes, NUL-terminated; the caller frees it. Exits the process when out of memory.
char *encodeHex(const uint8_t *bytes, size_t length);

// Helpers kept with the hash; the miner itself does not call them.
void miningAlgorithm(State *state, uint8_t *result);
void show_fe_current_rounding_direction(void);
uint8_t *to_little_endian_uint8_t_pointer(const uint8_t *value, size_t size);
uint8_t *to_big_endian_uint8_t_pointer(const uint8_t *value, size_t size);
BigInt toBig(const uint8_t *hash, size_t hash_len);
uint8_t *decodeHex(const char *hexStr, size_t *outSize);
void split_uint8_array_to_uint64(const uint8_t arr[32], uint64_t out[4]);
void printHash(const uint8_t *hash, size_t len);
