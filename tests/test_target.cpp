#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "target.h"
#include "test_support.h"
#include "zylhash.h"

namespace {

using Bytes = std::unique_ptr<uint8_t, decltype(&free)>;

Bytes target_of(double difficulty, size_t len = 32) {
    return Bytes(target_from_pool_difficulty(difficulty, len), free);
}

std::string target_hex(double difficulty, size_t len = 32) {
    Bytes t = target_of(difficulty, len);
    return t ? hex_of(t.get(), len) : "null";
}

std::string zeros(size_t digits) {
    return std::string(digits, '0');
}

} // namespace

TEST(Target, FromDifficulty) {
    struct Case {
        double difficulty;
        std::string hex;
    } cases[] = {
        {1.0, "00000000ffff" + zeros(52)},
        {2.0, "000000007fff8" + zeros(51)},
        {0.5, "00000001fffe" + zeros(52)},
        {1.5, "00000000aaaa" + zeros(52)},
        {std::ldexp(1.0, -32), "ffff" + zeros(60)},
        {7.0, "0000000024922492492492492492492492492492492492492492492492492492"},
        {1e-9, "3b9a8e6535fffef481b5fe088151b0791619e09d7e3f36fccfbaa4c14955fdb7"},
        // The smallest difficulty whose quotient still fits: just below 2^256.
        {std::nextafter(65535.0 * std::ldexp(1.0, -48), 1.0),
         "fffffffffffff7fff7fff7fff83ff87ff8bff8fdf939f973f9ac09e23a169a49"},
        // Equal to the base target: quotient 1. Above it: 0, a target nothing meets.
        {65535.0 * std::ldexp(1.0, 208), zeros(62) + "01"},
        {65535.0 * std::ldexp(1.0, 209), zeros(64)},
        {1e300, zeros(64)},
        {DBL_MAX, zeros(64)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(target_hex(c.difficulty), c.hex) << "difficulty " << c.difficulty;
}

// A quotient of 2^256 or more must not keep its low bytes (which would make the easiest difficulties
// the hardest); it saturates to the easiest target. ASan checks that nothing lands outside the buffer.
TEST(Target, TinyDifficultySaturates) {
    const std::string all_ff(64, 'f');
    for (double d : {65535.0 * std::ldexp(1.0, -48), std::ldexp(1.0, -40), 1e-100, 4.9e-324})
        EXPECT_EQ(target_hex(d), all_ff) << "difficulty " << d;
    // The same rule for other widths: difficulty 1 needs 28 bytes.
    EXPECT_EQ(target_hex(1.0, 4), "ffffffff");
    EXPECT_EQ(target_hex(1.0, 28), "ffff" + zeros(52));
    EXPECT_EQ(target_hex(1.0, 40), zeros(24) + "ffff" + zeros(52));
}

TEST(Target, NotPositiveFiniteGivesNone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double d : {0.0, -0.0, -1.0, nan, -nan, inf, -inf})
        EXPECT_EQ(target_of(d), nullptr) << "difficulty " << d;
}

TEST(Target, CompareAroundEquality) {
    uint8_t hash[32];
    for (int i = 0; i < 32; i++)
        hash[i] = static_cast<uint8_t>(0x40 + 5 * i);
    uint8_t target[32];
    for (int i = 0; i < 32; i++)
        target[i] = hash[31 - i];
    EXPECT_EQ(compare_target(hash, target, 32), 0);

    // Byte 31 of the hash is its most significant: it decides against any lower bytes.
    uint8_t h[32];
    memcpy(h, hash, 32);
    h[31]++;
    memset(h, 0x00, 31);
    EXPECT_EQ(compare_target(h, target, 32), 1);
    memcpy(h, hash, 32);
    h[31]--;
    memset(h, 0xFF, 31);
    EXPECT_EQ(compare_target(h, target, 32), -1);

    // The least significant byte decides only when all others are equal; bytes compare unsigned.
    memcpy(h, hash, 32);
    h[0]++;
    EXPECT_EQ(compare_target(h, target, 32), 1);
    uint8_t big_target[32], small_hash[32] = {0};
    memset(big_target, 0x80, 32);
    small_hash[31] = 0x7F;
    EXPECT_EQ(compare_target(small_hash, big_target, 32), -1);

    // The target of difficulty 1 against hashes at and around it.
    Bytes t1 = target_of(1.0);
    uint8_t at[32] = {0};
    at[27] = 0xFF;
    at[26] = 0xFF;
    EXPECT_EQ(compare_target(at, t1.get(), 32), 0);
    at[0] = 1;
    EXPECT_EQ(compare_target(at, t1.get(), 32), 1);
}

TEST(Target, DifficultyFromTarget) {
    for (double d : {1.0, 2.0, 3.0, 256.0})
        EXPECT_EQ(difficulty_from_target(target_of(d).get(), 32), d) << d;
    uint8_t t[32] = {0};
    EXPECT_EQ(difficulty_from_target(t, 32), 0.0);
    // base / 9 needs 221 bits; the conversion truncates (rounding would end in ...ab).
    t[31] = 9;
    EXPECT_EQ(difficulty_from_target(t, 32), 0x1.c71aaaaaaaaaap+220);
    memset(t, 0xFF, 32);
    EXPECT_EQ(difficulty_from_target(t, 32), 0.0);
}

TEST(HexText, Encode) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    std::unique_ptr<char, decltype(&free)> text(encodeHex(bytes, 3), free);
    EXPECT_STREQ(text.get(), "00ab0f");
    std::unique_ptr<char, decltype(&free)> empty(encodeHex(bytes, 0), free);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

TEST(HexText, Decode) {
    size_t size = 99;
    Bytes bytes(decodeHex("00ab0f", &size), free);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(hex_of(bytes.get(), 3), "00ab0f");

    Bytes none(decodeHex("", &size), free);
    EXPECT_EQ(size, 0u);

    testing::internal::CaptureStderr();
    size = 99;
    Bytes odd(decodeHex("abc", &size), free);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid hex string length.\n");
    EXPECT_EQ(odd, nullptr);
}
