// A sound test program for the test bed's own checks: one test that passes.
#include <gtest/gtest.h>

TEST(Bed, Passes) { EXPECT_EQ(1 + 1, 2); }
