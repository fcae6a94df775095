// Capacitive margin of a stage, in 10 ns less 250 ns, from the capture count
// x between the switching instant and the sense edge: trunc(x / 1.2 - 25) in
// single precision, with 1.2 the float nearest to it (120 MHz counts per
// 10 ns) and a margin beyond a word saturated.
//
// The rule is a float division, 14 cycles on the core plus the conversions,
// taken for both stages on every running tick. For every count the converter
// can capture the same result follows from integers: x / 1.2f lies just below
// 5x/6 (1.2f is 1.2 + 4.8e-8), so its integer part is that of 5x/6 unless 5x/6
// is a whole number k, where the float quotient rounds to k or to the float
// just below it. The exact deficit is x / 6 / 5033165, which exceeds half the
// float spacing below k exactly when k's second-highest bit is set (k / 2^e
// > 1.5 for k's top bit e; k = 1.5 x 2^e is never a multiple of 5). Then the
// margin is one less, except near 0, where truncation toward zero takes the
// result back up. The integer form is held to the float rule for every x below
// 2^22 by the tests; anything else (a count minus a negative dead time, a
// negative x read as a huge unsigned count) goes through the float rule.
//
// Forced inline: the tick calls nothing but the peripheral layer at run time.
#pragma once

#include <bit>
#include <cstdint>

// Capture counts (120 MHz) per unit of the margin (10 ns). Taken from its bit
// pattern so that host and target divide by exactly the same number.
inline constexpr float CAPTURE_COUNTS_PER_10NS = std::bit_cast<float>(0x3f99999aU);
static_assert(CAPTURE_COUNTS_PER_10NS == 1.2f);

// Counts below this bound take the integer form.
inline constexpr uint32_t CAPTURE_INTEGER_BOUND = 1u << 22;

// The rule itself, in single precision. A float-to-int conversion out of
// range is undefined in C++, so the saturation is an explicit comparison;
// the result is never below -25.
[[gnu::always_inline]] inline int32_t CaptureMargin_float(uint32_t x) {
    const float margin = static_cast<float>(x) / CAPTURE_COUNTS_PER_10NS - 25.0f;
    if (margin >= 2147483648.0f) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(margin); // truncates toward zero
}

// The same result for every x.
[[gnu::always_inline]] inline int32_t CaptureMargin(uint32_t x) {
    if (x >= CAPTURE_INTEGER_BOUND) [[unlikely]] {
        return CaptureMargin_float(x);
    }
    const uint32_t n = 5u * x;
    const uint32_t k = n / 6u;
    int32_t margin = static_cast<int32_t>(k) - 25;
    if (n == 6u * k) {
        // The float quotient may lie just below k; k - 25 - 1 then, unless
        // that is below 0 while the quotient less 25 is above -1.
        const uint32_t below_top = static_cast<uint32_t>(30 - std::countl_zero(k));
        if (k >= 26u && ((k >> below_top) & 1u) != 0u) {
            margin -= 1;
        }
    } else if (k < 25u) {
        // A negative margin with a fraction truncates toward zero.
        margin += 1;
    }
    return margin;
}
