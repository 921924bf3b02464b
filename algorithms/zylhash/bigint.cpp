#include "bigint.h"

#include <cstdio>
#include <cstdlib>

void BigInt_init(BigInt *bigint, size_t size) {
    // calloc(0) may legitimately return null; one spare byte keeps "out of memory" unambiguous.
    bigint->digits = static_cast<unsigned char *>(calloc(size > 0 ? size : 1, 1));
    if (!bigint->digits) {
        perror("Failed to allocate memory for BigInt");
        exit(1);
    }
    bigint->size = size;
}

void BigInt_free(BigInt *bigint) {
    free(bigint->digits);
    bigint->digits = nullptr;
    bigint->size = 0;
}

void BigInt_print(const BigInt *bigint) {
    for (size_t i = 0; i < bigint->size; i++)
        printf("%d", bigint->digits[i]);
    printf("\n");
}
