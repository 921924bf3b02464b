// Hashes (header, timestamp, nonce) lines from standard input, for the test pool and scripts.
// Input line: <64 hex header bytes> <timestamp> <nonce>; output line: <64 hex hash bytes>.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zylhash.h"

// Answers each input line with one output line, a hash or "error", until input ends. A single
// heap-allocated State is reused throughout, so its matrix carries over between lines while the
// header, timestamp and nonce are set afresh before each hash.
int main() {
    auto state = std::make_unique<State>();
    uint8_t last_header[32];
    bool have_matrix = false;
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        char header_hex[65];
        long long timestamp;
        unsigned long long nonce;
        // The width 64 leaves room for the terminator in header_hex; strlen then rejects shorter
        // headers.
        if (sscanf(line, "%64s %lld %llu", header_hex, &timestamp, &nonce) != 3 || strlen(header_hex) != 64) {
            printf("error\n");
            fflush(stdout);
            continue;
        }
        uint8_t header[32];
        for (int i = 0; i < 32; i++) {
            // Two digits form one byte, so "1f" at the start gives header[0] = 31.
            char byte[3] = {header_hex[2 * i], header_hex[2 * i + 1], 0};
            header[i] = static_cast<uint8_t>(strtoul(byte, nullptr, 16));
        }
        // The matrix is rebuilt only when the header changes, so runs of nonces on one header skip
        // that step; have_matrix keeps the first pass from reading the unset last_header.
        if (!have_matrix || memcmp(header, last_header, 32) != 0) {
            generateZylhashMatrix(header, state->mat);
            memcpy(last_header, header, 32);
            have_matrix = true;
        }
        memcpy(state->PrevHeader, header, 32);
        state->Timestamp = timestamp;
        state->Nonce = nonce;
        uint8_t hash[32];
        CalculateProofOfWorkValue(state.get(), hash);
        for (int i = 0; i < 32; i++)
            printf("%02x", hash[i]);
        printf("\n");
        // Piped stdout is normally block-buffered, so without this a caller waiting for each reply
        // could hang.
        fflush(stdout);
    }
    return 0;
}
