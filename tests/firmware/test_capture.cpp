// The capacitive margin taken in integers must be the single-precision rule's
// result for every count: the tick uses the integer form below 2^22 and the
// float rule above. Every count below the bound is compared, including the
// multiples of 6 where the float quotient may round just below a whole number,
// and counts around the bound and beyond, where the float rule decides.
#include "Korvel_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// The rule as written: counts to 10 ns in single precision, less 25, truncated.
int32_t rule(uint32_t x) {
    return CaptureMargin_float(x);
}

TEST(CaptureMargin, IntegerFormIsTheFloatRuleForEveryCountBelowTheBound) {
    int64_t below_whole = 0; // multiples of 6 whose float quotient fell below 5x/6
    for (uint32_t x = 0; x < CAPTURE_INTEGER_BOUND; ++x) {
        ASSERT_EQ(CaptureMargin(x), rule(x)) << "x " << x;
        if (x % 6u == 0u && x >= 36u && rule(x) == static_cast<int32_t>(5u * x / 6u) - 26) {
            ++below_whole;
        }
    }
    // The case the integer form has to get right: not rare at all.
    EXPECT_GT(below_whole, 100000);
}

TEST(CaptureMargin, SmallCountsTruncateTowardZero) {
    struct Case {
        uint32_t x;
        int32_t margin;
    };
    // 0 counts: -25; 1 count is 0.83: -24.17 -> -24; 30 counts is 25 in
    // decimal but just below it in single precision: -0.0.. -> 0. 36 counts
    // (30) falls just below too, which truncates to 4; 42 counts (35) does
    // not.
    const Case cases[] = {{0, -25}, {1, -24}, {5, -20}, {6, -20}, {29, 0}, {30, 0},
                          {31, 0},  {36, 4},  {37, 5},  {42, 10}, {43, 10}};
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureMargin(c.x), c.margin) << "x " << c.x;
        EXPECT_EQ(rule(c.x), c.margin) << "x " << c.x;
    }
}

TEST(CaptureMargin, AtAndBeyondTheBoundTheFloatRuleDecides) {
    const uint32_t counts[] = {CAPTURE_INTEGER_BOUND - 6u,
                               CAPTURE_INTEGER_BOUND - 1u,
                               CAPTURE_INTEGER_BOUND,
                               CAPTURE_INTEGER_BOUND + 6u,
                               65535u * 64u,
                               0x7FFFFFFFu,
                               0x80000000u,
                               2576980377u,
                               2576980378u,
                               0xFFFFFC92u /* -878 */,
                               0xFFFFFFFFu};
    for (const uint32_t x : counts) {
        EXPECT_EQ(CaptureMargin(x), rule(x)) << "x " << x;
    }
    // A negative count (an edge before the switching instant) saturates.
    EXPECT_EQ(CaptureMargin(0xFFFFFC92u), INT32_MAX);
    EXPECT_EQ(CaptureMargin(0xFFFFFFFFu), INT32_MAX);
    // Just below 2^31 x 1.2 the margin still converts.
    EXPECT_LT(CaptureMargin(0x80000000u), INT32_MAX);
}

} // namespace
