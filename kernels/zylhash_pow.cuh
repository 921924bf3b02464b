// One CUDA thread's work over the hash steps (zylhash_steps.h): its nonce's hash, the share test and
// the first-writer claim of the result. nvcc compiles it into the device code (zylhash.cu), the host
// compiler into the tests and the fake driver, which run it over a whole grid.
#pragma once

#include "zylhash_steps.h"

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

// The proof-of-work hash as eight little-endian words, from the header's 32 bytes.
ZYL_HD void zyl_pow_header_words(ZYL_MATRIX mat, const uint8_t header[32], int64_t timestamp, uint64_t nonce,
                                 uint32_t out[8]) {
    uint32_t words[8];
    for (int i = 0; i < 8; i++)
        words[i] = zyl_load_le32(header + 4 * i);
    zyl_pow_words(mat, words, timestamp, nonce, out);
}

ZYL_HD void zyl_pow_value(ZYL_MATRIX mat, const uint8_t header[32], int64_t timestamp, uint64_t nonce,
                          uint8_t out[32]) {
    uint32_t words[8];
    zyl_pow_header_words(mat, header, timestamp, nonce, words);
    zyl_b3_output(words, out);
}

// The share test on the hash's bytes: not above the target.
ZYL_HD bool zyl_meets_target(const uint8_t hash[32], const uint8_t target[32]) {
    uint32_t words[8];
    for (int k = 0; k < 8; k++)
        words[k] = zyl_load_le32(hash + 4 * k);
    return zyl_compare_target(words, target) <= 0;
}

// What one kernel thread does for its nonce. A hit at nonce 0 is not claimed: 0 means "nothing
// found", and a claim by it would let a second thread overwrite the hash of the first.
ZYL_HD void zyl_hash_nonce(uint64_t nonce, const uint8_t *header, int64_t timestamp, ZYL_MATRIX mat,
                           const uint8_t *target, ZylKernelResult *result) {
    uint32_t hash[8];
    zyl_pow_header_words(mat, header, timestamp, nonce, hash);
    if (zyl_compare_target(hash, target) > 0 || nonce == 0)
        return;
    if (zyl_claim_result(&result->nonce, nonce) == 0)
        zyl_b3_output(hash, result->hash);
}
