// What each kind of line fault does to a frame, and the sum's blind spots as
// the long run counts them: the enumeration against hand-counted cases, the
// frame a receiver takes from a short or long delivery, and the choice of a
// swap that really changes the frame. Also the polling-rules check itself:
// it must flag a tick that counts wrong, or the long run's zero means nothing.
#include "Korvel_line_fault.h"
#include "Korvel_line_rules.h"
#include "Korvel_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using line::Fault;
using line::Frame;
using line::Kind;

Frame line_frame(const ScFrame& f) {
    Frame out{};
    std::copy(f.b, f.b + 8, out.begin());
    return out;
}

std::vector<uint8_t> delivered(const Frame& f, const Fault& fault) {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> out;
    for (const line::Delivery& d : line::apply(f, fault, rng)) {
        out.push_back(d.byte);
    }
    return out;
}

struct MissCase {
    const char* name;
    Kind kind;
    Frame frame;
    bool to_tool;
    double expected;
};

class SumMiss : public ::testing::TestWithParam<MissCase> {};

TEST_P(SumMiss, EnumerationMatchesTheCountByHand) {
    const MissCase& c = GetParam();
    EXPECT_NEAR(line::sum_miss_probability(c.kind, c.frame, c.to_tool), c.expected, 1e-12)
        << c.name;
}

const Frame STATUS_READ = line_frame(Sc_MakeCode(SC_GET_STATUS)); // 01 a0 a0 00 00 00 00 41
const Frame ZEROS{};
const Frame DISTINCT = line_frame(Sc_Make(2, 0x0201, 0x0403, 0x0605)); // 02 01 02 03 04 05 06 17
const Frame DROP_KEEPS_SUM{0x20, 0xf0, 0, 0, 0, 0, 0, 0x10};

INSTANTIATE_TEST_SUITE_P(
    Kinds, SumMiss,
    ::testing::Values(
        // A single flipped bit moves the sum by a power of two below 256: always seen.
        MissCase{"bit", Kind::Bit, STATUS_READ, true, 0.0},
        // Any one byte replaced moves the sum by 1..255: always seen.
        MissCase{"byte", Kind::Byte, DISTINCT, false, 0.0},
        // All zeros: both flips go 0 -> 1. Two data bytes' bit 7 (21 pairs)
        // add 256; a data byte's bit k with the sum byte's bit k (56 pairs)
        // move both sides alike. 77 of 2016 unordered pairs.
        MissCase{"bit2 zeros", Kind::Bit2, ZEROS, true, 77.0 / 2016.0},
        // Neighbours among bytes 0..6 keep the sum; 06 and 17 differ by
        // other than 128, so that swap is seen: 6 of 7.
        MissCase{"swap distinct", Kind::Swap, DISTINCT, true, 6.0 / 7.0},
        // Of 01 a0 a0 00 00 00 00 41 only 01/a0, a0/00 and 00/41 differ; the
        // last swap touches the sum byte: 2 of 3.
        MissCase{"swap status read", Kind::Swap, STATUS_READ, false, 2.0 / 3.0},
        // Two bytes replaced: whatever the frame, for each first change
        // exactly one second change of the 255 undoes it in the sum (counted
        // over all 28 x 255 x 255 choices).
        MissCase{"byte2", Kind::Byte2, DISTINCT, true, 1.0 / 255.0},
        MissCase{"byte2 status read", Kind::Byte2, STATUS_READ, false, 1.0 / 255.0},
        // 20 f0 00 00 00 00 00 10: dropping byte 0 leaves f0 00 00 00 00 00
        // 10 and a zero for the missing byte, whose sum is right (f0 + 10 =
        // 0x100): the tool, which fills in zeros, misses 1 of 8 drops; the
        // converter takes nothing short of 8 bytes and misses none.
        MissCase{"drop to tool", Kind::Drop, DROP_KEEPS_SUM, true, 1.0 / 8.0},
        MissCase{"drop to converter", Kind::Drop, DROP_KEEPS_SUM, false, 0.0},
        // The tool reads zeros for the missing byte: dropping a zero in
        // front of a zero, or the last of a row of zeros before a zero sum,
        // leaves the same frame, which is no change at all. A ZEROS frame
        // never changes.
        MissCase{"drop zeros to tool", Kind::Drop, ZEROS, true, 0.0},
        // Doubling byte i shifts bytes i.. right: the taken frame ends with
        // byte 6 where the sum was. Only a doubled sum byte (position 7) or
        // a doubled byte equal to its successor leaves the frame unchanged.
        MissCase{"dup status read", Kind::Dup, STATUS_READ, true, 0.0}),
    [](const ::testing::TestParamInfo<MissCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return n;
    });

struct TakenCase {
    const char* name;
    Fault fault;
    Frame expected;
    bool complete;
};

class Taken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(Taken, ReceiverTakesTheFirstEightBytesWithZerosForMissingOnes) {
    const TakenCase& c = GetParam();
    bool complete = false;
    const Frame got = line::taken(delivered(DISTINCT, c.fault), complete);
    EXPECT_EQ(line::hex(got), line::hex(c.expected)) << c.name;
    EXPECT_EQ(complete, c.complete) << c.name;
}

Fault fault(Kind k, int pos, int pos2 = 0, int bit = 0, uint8_t v = 0, uint8_t v2 = 0) {
    Fault f;
    f.kind = k;
    f.pos = pos;
    f.pos2 = pos2;
    f.bit = bit;
    f.value = v;
    f.value2 = v2;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Taken,
    ::testing::Values(
        TakenCase{"drop byte 3", fault(Kind::Drop, 3), {2, 1, 2, 4, 5, 6, 0x17, 0}, false},
        TakenCase{"dup byte 0", fault(Kind::Dup, 0), {2, 2, 1, 2, 3, 4, 5, 6}, true},
        TakenCase{"dup the sum", fault(Kind::Dup, 7), {2, 1, 2, 3, 4, 5, 6, 0x17}, true},
        TakenCase{"swap 6 and 7", fault(Kind::Swap, 6), {2, 1, 2, 3, 4, 5, 0x17, 6}, true},
        TakenCase{"bit 63", fault(Kind::Bit, 0, 0, 63), {2, 1, 2, 3, 4, 5, 6, 0x97}, true},
        TakenCase{
            "bits 7 and 15", fault(Kind::Bit2, 0, 15, 7), {0x82, 0x81, 2, 3, 4, 5, 6, 0x17}, true},
        TakenCase{
            "bytes 0 and 7", fault(Kind::Byte2, 0, 7, 0, 9, 9), {9, 1, 2, 3, 4, 5, 6, 9}, true},
        TakenCase{"cut", fault(Kind::Cut, 0), {0, 0, 0, 0, 0, 0, 0, 0}, false}),
    [](const ::testing::TestParamInfo<TakenCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return n;
    });

TEST(LineFault, BitsSevenOfTwoBytesKeepTheSum) {
    // The 8-bit sum's blind spot that needs no swap: +128 + 128 = 256.
    Frame f = DISTINCT;
    f[1] ^= 0x80;
    f[2] ^= 0x80;
    EXPECT_TRUE(line::sum_ok(f));
    EXPECT_TRUE(line::sum_ok(DISTINCT));
}

TEST(LineFault, SwapIsDrawnOnlyWhereNeighboursDiffer) {
    std::mt19937_64 rng(7);
    Fault f;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(line::draw(Kind::Swap, STATUS_READ, rng, f));
        EXPECT_TRUE(f.pos == 0 || f.pos == 2 || f.pos == 6) << f.pos;
    }
    Frame same;
    same.fill(0x55);
    EXPECT_FALSE(line::draw(Kind::Swap, same, rng, f));
}

TEST(LineFault, ReplacedBytesAlwaysTakeAnotherValue) {
    std::mt19937_64 rng(3);
    Fault f;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(line::draw(Kind::Byte2, DISTINCT, rng, f));
        ASSERT_NE(f.pos, f.pos2);
        EXPECT_NE(f.value, DISTINCT[static_cast<size_t>(f.pos)]);
        EXPECT_NE(f.value2, DISTINCT[static_cast<size_t>(f.pos2)]);
    }
}

TEST(LineFault, PauseKeepsTheChosenTimeAndJitterNeverReorders) {
    std::mt19937_64 rng(5);
    Fault p;
    p.kind = Kind::Pause;
    p.pos = 3;
    p.pause_ms = 49;
    ASSERT_TRUE(line::draw(Kind::Pause, DISTINCT, rng, p));
    EXPECT_EQ(p.pause_ms, 49);
    const auto d = line::apply(DISTINCT, p, rng);
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[2].delay_ms, 0);
    EXPECT_EQ(d[3].delay_ms, 49);
    EXPECT_EQ(d[7].delay_ms, 49);

    Fault j;
    j.kind = Kind::Jitter;
    for (int i = 0; i < 50; ++i) {
        const auto e = line::apply(DISTINCT, j, rng);
        for (size_t k = 1; k < e.size(); ++k) {
            EXPECT_GE(e[k].delay_ms, e[k - 1].delay_ms);
            EXPECT_LE(e[k].delay_ms, 2.0);
        }
    }
}

// The rules check, fed ticks that keep and break the rules.
struct RuleCase {
    const char* name;
    int step, fails, at_wrap;
    bool ok;
    int after_step, after_fails, after_connected;
    bool violation;
};

class RuleCheck : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleCheck, FlagsExactlyTheTicksAgainstTheRules) {
    const RuleCase& c = GetParam();
    TGuiState s;
    s.connected = 1;
    s.poll_step = c.step;
    s.fail_count = c.fails;
    s.fail_count_at_wrap = c.at_wrap;
    s.ident_read = 1;
    s.dt_read = 1;
    const line::TickBefore b = line::before_tick(s);
    bool write = false;
    line::TickSeen seen;
    seen.code_or_type = line::next_transaction(s, write);
    seen.transaction = seen.code_or_type != 0;
    seen.ok = c.ok;
    TGuiState after = s;
    after.poll_step = c.after_step;
    after.fail_count = c.after_fails;
    after.connected = c.after_connected;
    if (c.step >= 8) {
        after.fail_count_at_wrap = c.after_fails;
    }
    EXPECT_EQ(!line::check_tick(b, seen, after).empty(), c.violation) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, RuleCheck,
    ::testing::Values(RuleCase{"good read advances", 0, 2, 0, true, 1, 2, 1, false},
                      RuleCase{"failed read counts and stays", 1, 2, 0, false, 1, 3, 1, false},
                      RuleCase{"failed read not counted", 1, 2, 0, false, 1, 2, 1, true},
                      RuleCase{"failed read advanced", 1, 2, 0, false, 2, 3, 1, true},
                      RuleCase{"stage 2 failure moves on uncounted", 3, 2, 0, false, 4, 2, 1,
                               false},
                      RuleCase{"stage 2 failure counted", 3, 2, 0, false, 4, 3, 1, true},
                      RuleCase{"sixth failure drops the link", 0, 5, 0, false, 0, 0, 0, false},
                      RuleCase{"sixth failure kept the link", 0, 5, 0, false, 0, 6, 1, true},
                      RuleCase{"fifth failure keeps the link", 0, 4, 0, false, 0, 5, 1, false},
                      RuleCase{"clean rotation forgives", 8, 3, 3, true, 0, 0, 1, false},
                      RuleCase{"new failures are not forgiven", 8, 3, 1, true, 0, 3, 1, false},
                      RuleCase{"forgiven wrongly", 8, 3, 1, true, 0, 0, 1, true}),
    [](const ::testing::TestParamInfo<RuleCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return n;
    });

} // namespace
