#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include "zylhash.h"

TEST(Zylhash, XoshiroFirstOutput) {
    uint8_t seed[32] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4};
    xoshiro_state s = xoshiro_init(seed);
    EXPECT_EQ(xoshiro_gen(&s), 41943041u);
}
