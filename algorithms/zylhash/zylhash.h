#pragma once
#include <cstddef>
#include <cstdint>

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
void ZylhashMatrixMultiplication(double mat[64][64], const uint8_t *hashBytes, uint8_t *output, uint64_t nonce);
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
void miningAlgorithm(State *state, uint8_t *result);
