// Dead time of a stage from its switching frequency and the dead-time model:
// the gain's share at f kHz plus the offset, in ns, then in timer ticks of
// 8.33 ns kept between 24 and 120 (200 ns .. 1000 ns). Divisions truncate
// toward zero.
//
// The result is the exact value of that rule for every gain and offset a
// word can hold. The gain reaches 2^31 - 1 (Co and Lm are 16-bit on the link,
// and their product saturates), so gain x f and t x 120000 overflow a word
// well inside what the link carries; a wrapped product once turned the
// longest dead time into the shortest at high frequency - a shoot-through
// risk. The tick runs on a core without 64-bit division, and a library call
// for one would cost more than the rest of the output stage, so everything
// here stays in 32-bit steps whose results are the exact ones: the gain is
// split at 10^6, and the limits are decided on the time in ns before it is
// converted. Where the plain 32-bit products did not wrap, the results are the
// same to the bit.
//
// Forced inline: the tick calls nothing but the peripheral layer at run time.
#pragma once

#include <cstdint>

// Largest |t| in ns whose t x 120000 still fits a signed word: the range
// over which the rule's product can be taken in 32 bits at all.
inline constexpr int32_t DEADTIME_NS_WITHIN_WORD = 17895;
static_assert(int64_t{DEADTIME_NS_WITHIN_WORD} * 120000 <= INT32_MAX);
static_assert(int64_t{DEADTIME_NS_WITHIN_WORD + 1} * 120000 > INT32_MAX);

// Dead time in ns: trunc(gain x f / 10^6) + offset, for any gain and offset
// and |f| <= 2147 (the tick's frequencies are 80..250 kHz). With gain =
// whole x 10^6 + rest (rest carries the gain's sign, |rest| < 10^6), whole x f
// is an integer of the same sign as the rest's share, so adding the truncated
// share gives the truncated whole; both products stay within a word. A sum
// beyond a word saturates, which the limit in DeadTime_ticks decides alike.
[[gnu::always_inline]] inline int32_t DeadTime_ns(int32_t gain, int32_t f, int32_t offset) {
    const int32_t share = (gain / 1000000) * f + ((gain % 1000000) * f) / 1000000;
    int32_t t = 0;
    if (__builtin_add_overflow(share, offset, &t)) {
        return offset < 0 ? INT32_MIN : INT32_MAX;
    }
    return t;
}

// Dead time in timer ticks, trunc(t x 120000 / 10^6) limited to 24..120.
// The limits are reached exactly at t = 200 ns and t = 1000 ns (trunc of
// 0.12 t is below 24 for every t < 200 and at least 120 for every t >= 1000),
// and in between 0.12 t is 3 t / 25 with t x 3 far inside a word. So the
// limits are decided on t itself and only the times in between are
// converted: the same ticks for every t, without saturating t first and in
// fewer instructions on the tick's path.
[[gnu::always_inline]] inline int32_t DeadTime_ticks(int32_t t) {
    if (t >= 1000) {
        return 120;
    }
    if (t < 200) {
        return 24;
    }
    return (t * 3) / 25;
}
