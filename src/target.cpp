/*
 * Converts a pool difficulty to a target by dividing a fixed base by it, and back by dividing the
 * base by the target. Targets hold their most significant byte first, while hashes are read from
 * their last byte. GMP carries the big numbers, and each function clears its own.
 */
#include "target.h"

#include <gmp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

static const char *const base_target_hex = "00000000FFFF0000000000000000000000000000000000000000000000000000";

uint8_t *target_from_pool_difficulty(double difficulty, size_t len) {
    if (!std::isfinite(difficulty) || difficulty <= 0.0)
        return nullptr;

    mpz_t base, quotient;
    mpf_t fdiff, fbase, fquot;
    mpz_init(base);
    mpz_set_str(base, base_target_hex, 16);
    mpf_init2(fdiff, 512);
    mpf_init2(fbase, 512);
    mpf_init2(fquot, 512);
    mpf_set_d(fdiff, difficulty);
    mpf_set_z(fbase, base);
    mpf_div(fquot, fbase, fdiff);
    mpf_floor(fquot, fquot);
    mpz_init(quotient);
    mpz_set_f(quotient, fquot);

    uint8_t *target = static_cast<uint8_t *>(calloc(len > 0 ? len : 1, 1));
    if (target) {
        size_t bits = mpz_sizeinbase(quotient, 2);
        if (mpz_sgn(quotient) != 0 && bits > 8 * len) {
            // A quotient beyond the target's width means a difficulty so low that every hash
            // should pass: keeping its low-order bytes would make it harder, even impossible.
            memset(target, 0xFF, len);
        } else if (mpz_sgn(quotient) != 0) {
            // Right-aligned behind zero bytes: a 10-bit quotient takes 2 bytes, so it fills bytes
            // 30 and 31 of a 32-byte target.
            size_t count = (bits + 7) / 8;
            mpz_export(target + (len - count), nullptr, 1, 1, 1, 0, quotient);
        }
    }

    mpz_clear(quotient);
    mpf_clear(fquot);
    mpf_clear(fbase);
    mpf_clear(fdiff);
    mpz_clear(base);
    return target;
}

// The first differing byte, from the most significant down, decides; 0 or -1 means the hash does
// not exceed the target.
int compare_target(uint8_t *hash, uint8_t *target, size_t len) {
    for (size_t i = 0; i < len; i++) {
        uint8_t h = hash[len - 1 - i];
        uint8_t t = target[i];
        if (h > t)
            return 1;
        if (h < t)
            return -1;
    }
    return 0;
}

double difficulty_from_target(uint8_t *target, size_t len) {
    mpz_t t, base, q;
    mpz_init(t);
    mpz_import(t, len, 1, 1, 1, 0, target);
    // Returns early because dividing by a zero target would abort the process.
    if (mpz_sgn(t) == 0) {
        mpz_clear(t);
        return 0.0;
    }
    mpz_init(base);
    mpz_set_str(base, base_target_hex, 16);
    mpz_init(q);
    mpz_tdiv_q(q, base, t);
    double d = mpz_get_d(q); // truncates toward zero
    mpz_clear(q);
    mpz_clear(base);
    mpz_clear(t);
    return d;
}
