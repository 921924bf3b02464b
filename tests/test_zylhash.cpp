#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "blake3.h"
#include "fixtures/golden_hashes.h"
#include "test_support.h"
#include "zylhash.h"

namespace {

using Matrix = double[64][64];

std::unique_ptr<Matrix[]> new_matrix() {
    return std::make_unique<Matrix[]>(1);
}

void header_of_hex(const char *hex, uint8_t out[32]) {
    auto bytes = bytes_of_hex(hex);
    ASSERT_EQ(bytes.size(), 32u);
    memcpy(out, bytes.data(), 32);
}

std::string blake3_hex(const uint8_t *data, size_t len) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, len);
    uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, 32);
    return hex_of(out, 32);
}

bool have_program(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// What b3sum prints for the given bytes, through a temporary file.
std::string b3sum_hex(const std::vector<unsigned char> &data) {
    char path[] = "/tmp/zyl_b3sum_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    std::string out;
    if (written) {
        std::string cmd = std::string("b3sum --no-names ") + path;
        FILE *p = popen(cmd.c_str(), "r");
        if (p) {
            char buf[128];
            while (fgets(buf, sizeof buf, p))
                out += buf;
            pclose(p);
        }
    }
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string pow_hex(State *state) {
    uint8_t out[32];
    CalculateProofOfWorkValue(state, out);
    return hex_of(out, 32);
}

} // namespace

// The first pass hashes header, timestamp (LE, two's complement), 32 zero bytes and nonce (LE);
// the matrix step applied to exactly that digest must give the whole hash.
TEST(Zylhash, FirstMessageIsHeaderTimestampZerosNonce) {
    if (!have_program("b3sum"))
        GTEST_SKIP() << "b3sum not installed";
    struct Case {
        const char *header_hex;
        int64_t timestamp;
        uint64_t nonce;
        const char *timestamp_le_hex;
        const char *nonce_le_hex;
    } cases[] = {
        {"a49dbc7d44ae83253823592fd388f219f3cb83639d54c9e4c3154db36f2b5157", 1725374568455,
         0x6973c276886b3da7ull, "079856b891010000", "a73d6b8876c27369"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", -2, 0x8000000000000001ull,
         "feffffffffffffff", "0100000000000080"},
    };
    auto state = std::make_unique<State>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header_hex);
        std::string message_hex =
            std::string(c.header_hex) + c.timestamp_le_hex + std::string(64, '0') + c.nonce_le_hex;
        auto message = bytes_of_hex(message_hex);
        ASSERT_EQ(message.size(), 80u);
        std::string first_pass = blake3_hex(message.data(), message.size());
        EXPECT_EQ(b3sum_hex(message), first_pass);

        header_of_hex(c.header_hex, state->PrevHeader);
        generateZylhashMatrix(state->PrevHeader, state->mat);
        state->Timestamp = c.timestamp;
        state->Nonce = c.nonce;
        auto first = bytes_of_hex(first_pass);
        uint8_t stepped[32];
        ZylhashMatrixMultiplication(state->mat, first.data(), stepped, c.nonce);
        EXPECT_EQ(pow_hex(state.get()), hex_of(stepped, 32));
    }
}

// Worked from the generator's steps, starting at s = {1, 2, 3, 4}:
//   out1 = rotl(1+4, 23) + 1 = 41943041;           then s = {7, 0, 0x40002, 0xc00000000000}
//   out2 = rotl(0xc00000000007, 23) + 7 = 58720359; then s = {0xc00000000007, 0x40005, 0x40005, 0x18000000}
//   out3 = rotl(0xc00018000007, 23) + 0xc00000000007 = 3588806011781223
TEST(Zylhash, XoshiroOutputs) {
    uint8_t seed[32] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4};
    xoshiro_state s = xoshiro_init(seed);
    EXPECT_EQ(xoshiro_gen(&s), 41943041u);
    EXPECT_EQ(s.s0, 7u);
    EXPECT_EQ(s.s1, 0u);
    EXPECT_EQ(s.s2, 0x40002u);
    EXPECT_EQ(s.s3, 0xc00000000000u);
    EXPECT_EQ(xoshiro_gen(&s), 58720359u);
    EXPECT_EQ(xoshiro_gen(&s), 3588806011781223u);
    EXPECT_EQ(rotl64(0x8000000000000001ull, 1), 3u);
    EXPECT_EQ(rotl64(0x8000000000000001ull, 65), 3u);
}

TEST(Zylhash, MatrixEntries) {
    auto mat = new_matrix();
    uint8_t header[32] = {0};
    generateZylhashMatrix(header, mat[0]);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            ASSERT_EQ(mat[0][i][j], 0.0) << i << "," << j;

    // s0 = 0 and s3 = rotr(0xFFFFFFFF, 23) make the first draw exactly 0xFFFFFFFF.
    const uint64_t s3 = 0xfffffe00000001ffull;
    for (int b = 0; b < 8; b++)
        header[24 + b] = static_cast<uint8_t>(s3 >> (8 * b));
    generateZylhashMatrix(header, mat[0]);
    EXPECT_EQ(mat[0][0][0], 1000000.0);

    // Draw 4 of {1,2,3,4} has low bits 0x9ac433cd: dividing first gives ...d98, multiplying first ...d99.
    uint8_t seed[32] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4};
    generateZylhashMatrix(seed, mat[0]);
    EXPECT_EQ(mat[0][0][0], 0x1.312d007b432d0p+13);
    EXPECT_EQ(mat[0][0][4], 0x1.273189ee80d98p+19);
}

TEST(Zylhash, ScalarEdgeCases) {
    EXPECT_EQ(TransformFactor(1024.0), 0.0);
    EXPECT_EQ(TransformFactor(1536.0), 0.5);
    EXPECT_EQ(TransformFactor(1023.0), 1023.0 / 1024.0);

    EXPECT_EQ(IntermediateComplexNonLinear(1.5707963267948966), 0.0);
    EXPECT_EQ(IntermediateComplexNonLinear(4.71238898038469), 0.0);
    // One ulp away the special case is gone: sin^2 of almost pi/2 is almost 1.
    EXPECT_NEAR(IntermediateComplexNonLinear(0x1.921fb54442d19p+0), 1.0, 1e-15);
    EXPECT_GT(IntermediateComplexNonLinear(0x1.921fb54442d19p+0), 0.5);

    EXPECT_EQ(HighComplexNonLinear(-3.0), 0.5);
    // At 0 the factors are t1 = t2 = 0 and f = 1: the medium family of 0 + 1.
    EXPECT_EQ(ComplexNonLinear(0.0), MediumComplexNonLinear(1.0));
    EXPECT_EQ(ForComplex(0.0), ComplexNonLinear(0.0));
}

// With an all-zero matrix and nonce low byte 0, every nonlinear term is ForComplex(0) * v * 1234
// = 4913.73... (frac of /1024 is 0.80, above 0.02) and every linear term is 0.
static std::string step_on_zero_matrix(const uint8_t hash_bytes[32], uint64_t nonce) {
    auto mat = new_matrix();
    uint8_t header[32] = {0};
    generateZylhashMatrix(header, mat[0]);
    uint8_t out[32];
    ZylhashMatrixMultiplication(mat[0], hash_bytes, out, nonce);
    return hex_of(out, 32);
}

TEST(Zylhash, SwitchCarriesAcrossRows) {
    ASSERT_EQ(static_cast<uint64_t>(ForComplex(0.0) * 1234.0), 4913u);
    // vector = {1, 0, 0, ...}: row 0 takes the nonlinear term (sum 4913.7), which leaves sw at 0.80, so
    // row 1 starts linear (sum 0), sw drops to 0, row 2 is nonlinear again: sums alternate 4913.7, 0.
    // Each byte gets low8(4913 + 0) = 0x31; had sw been reset per row it would be low8(2 * 4913) = 0x62.
    uint8_t hash_bytes[32] = {0x10};
    uint8_t expected[32];
    memset(expected, 0x31, sizeof expected);
    expected[0] = 0x10 ^ 0x31;
    EXPECT_EQ(step_on_zero_matrix(hash_bytes, 0), blake3_hex(expected, 32));
    // Only the nonce's low byte enters the matrix step.
    EXPECT_EQ(step_on_zero_matrix(hash_bytes, 0x1234567890abcd00ull), blake3_hex(expected, 32));
}

TEST(Zylhash, SwitchAtExactlyTheThresholdIsNonlinear) {
    // vector = {1, 1, 0, ...}, matrix zero but mat[1][0] = 204800, where 0.0001 * 204800 / 1024 leaves
    // sw at exactly 0.02. Row 0 sums to 4913.7 (sw 0.80); row 1 starts linear with 20.48, so column 1
    // takes the nonlinear term: 20.48 + 4913.7. Every later row is 0 then 4913.7 again.
    // Byte 0: low8(4913 + 4934) = 0x77; the others low8(4913 + 4913) = 0x62. A strict "<" gives 0x45.
    auto mat = new_matrix();
    memset(mat.get(), 0, sizeof(Matrix));
    mat[0][1][0] = 204800.0;
    ASSERT_EQ(TransformFactor(0.0001 * 204800.0), 0.02);
    uint8_t hash_bytes[32] = {0x11};
    uint8_t expected[32];
    memset(expected, 0x62, sizeof expected);
    expected[0] = 0x11 ^ 0x77;
    uint8_t out[32];
    ZylhashMatrixMultiplication(mat[0], hash_bytes, out, 0);
    EXPECT_EQ(hex_of(out, 32), blake3_hex(expected, 32));
}

TEST(Zylhash, ZeroNibbleLeavesSumAndResetsSwitch) {
    // vector = {0, 1, 0, ...}: column 0 adds nothing, so sw is 0.0 before column 1 of every row and
    // every row is the nonlinear term of column 1 alone; the zero nibbles add nothing in either branch.
    uint8_t header[32];
    header_of_hex("a49dbc7d44ae83253823592fd388f219f3cb83639d54c9e4c3154db36f2b5157", header);
    auto mat = new_matrix();
    generateZylhashMatrix(header, mat[0]);
    uint8_t hash_bytes[32] = {0x01};
    const double hash_mod = 16777216.0; // H[0] = 0x01000000, the other words 0
    const uint64_t nonce = 0xff07;
    uint8_t expected[32];
    for (int k = 0; k < 32; k++) {
        double row_a = ForComplex(hash_mod * mat[0][2 * k][1] + 7.0) * 1234.0;
        double row_b = ForComplex(hash_mod * mat[0][2 * k + 1][1] + 7.0) * 1234.0;
        uint64_t sum = static_cast<uint64_t>(row_a) + static_cast<uint64_t>(row_b);
        expected[k] = hash_bytes[k] ^ static_cast<uint8_t>(sum);
    }
    uint8_t out[32];
    ZylhashMatrixMultiplication(mat[0], hash_bytes, out, nonce);
    EXPECT_EQ(hex_of(out, 32), blake3_hex(expected, 32));
}

TEST(Zylhash, GoldenTable) {
    auto state = std::make_unique<State>();
    for (const auto &g : golden_hashes) {
        SCOPED_TRACE(std::string(g.header_hex) + " " + std::to_string(g.timestamp) + " " +
                     std::to_string(g.nonce));
        header_of_hex(g.header_hex, state->PrevHeader);
        generateZylhashMatrix(state->PrevHeader, state->mat);
        state->Timestamp = g.timestamp;
        state->Nonce = g.nonce;
        EXPECT_EQ(pow_hex(state.get()), g.hash_hex);
    }
}

TEST(Zylhash, TargetFieldHasNoInfluence) {
    auto state = std::make_unique<State>();
    const GoldenHash &g = golden_hashes[0];
    header_of_hex(g.header_hex, state->PrevHeader);
    generateZylhashMatrix(state->PrevHeader, state->mat);
    state->Timestamp = g.timestamp;
    state->Nonce = g.nonce;
    memset(state->Target, 0xA5, sizeof state->Target);
    EXPECT_EQ(pow_hex(state.get()), g.hash_hex);
    uint8_t out[32];
    miningAlgorithm(state.get(), out);
    EXPECT_EQ(hex_of(out, 32), g.hash_hex);
}

// A second, independent implementation (Python floats on the same C library, BLAKE3 from b3sum)
// recomputes the whole table.
TEST(Zylhash, IndependentReferenceAgreesWithTable) {
    if (!have_program("python3") || !have_program("b3sum"))
        GTEST_SKIP() << "python3 or b3sum not installed";
    std::string dir = ZYL_TESTS_DIR;
    auto r = run_process(
        {"python3", dir + "/tools/zylhash_ref.py", "--check", dir + "/fixtures/golden_hashes.inc"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t rows = std::size(golden_hashes);
    EXPECT_NE(r.out.find(std::to_string(rows) + " of " + std::to_string(rows) + " rows agree"),
              std::string::npos)
        << r.out << r.err;
}

TEST(Zylhash, UncalledHelpers) {
    const uint8_t bytes[4] = {'a', 'b', 'c', 0x01};
    std::unique_ptr<uint8_t, decltype(&free)> le(to_little_endian_uint8_t_pointer(bytes, 4), free);
    std::unique_ptr<uint8_t, decltype(&free)> be(to_big_endian_uint8_t_pointer(bytes, 4), free);
    EXPECT_EQ(hex_of(le.get(), 4), "61626301");
    EXPECT_EQ(hex_of(be.get(), 4), "01636261");

    uint8_t arr[32];
    for (int i = 0; i < 32; i++)
        arr[i] = static_cast<uint8_t>(i);
    uint64_t words[4];
    split_uint8_array_to_uint64(arr, words);
    EXPECT_EQ(words[0], 0x0001020304050607ull);
    EXPECT_EQ(words[3], 0x18191a1b1c1d1e1full);

    testing::internal::CaptureStdout();
    const uint8_t text[3] = {'x', 'y', 'z'};
    BigInt big = toBig(text, 3);
    BigInt_print(&big);
    printHash(arr, 3);
    show_fe_current_rounding_direction();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Before Big endian: xyz\nBig endian: zyx\n122121120\n000102\n"
                   "current rounding direction:  FE_TONEAREST\n");
    BigInt_free(&big);
    EXPECT_EQ(big.digits, nullptr);
    EXPECT_EQ(big.size, 0u);

    BigInt zeros;
    BigInt_init(&zeros, 3);
    EXPECT_EQ(zeros.size, 3u);
    EXPECT_EQ(zeros.digits[0] | zeros.digits[1] | zeros.digits[2], 0);
    BigInt_free(&zeros);
}
