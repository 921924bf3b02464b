#pragma once
#include <cstddef>

// A little big-number record kept for the helpers; nothing in the miner's path uses it.
struct BigInt {
    unsigned char *digits; // owned
    size_t size;           // number of digits
};

void BigInt_init(BigInt *bigint, size_t size);
void BigInt_free(BigInt *bigint);
void BigInt_print(const BigInt *bigint);
