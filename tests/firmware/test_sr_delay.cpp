// SR delays of Common_Calc: row and column from the period and the output
// current, one increment along each from the base element, edges held above
// and extrapolated below, truncation toward zero; and the characterisation
// tables themselves.
#include "Korvel_services.h"
#include "fw_fixture.h"

#include <algorithm>
#include <cstdint>

namespace {

using SrDelayTest = FirmwareTest;

struct Delays {
    int32_t on1, off1, on2, off2;
};

Delays run(int32_t period1, int32_t current1, int32_t period2, int32_t current2) {
    Host_RestoreFirmwareState();
    LLC1_period_temp = period1;
    I12_real = current1;
    LLC2_period_temp = period2;
    I22_real = current2;
    Common_Calc();
    return {SR1_on_delay, SR1_off_delay, SR2_on_delay, SR2_off_delay};
}

int32_t at(const int32_t* table, int32_t row, int32_t col) {
    return table[row * SR_TABLE_COLS + col];
}

// The delay as an exact fraction: base + dF x o x 17 / 170 + dI x t x 5 / 2500
// = (500 base + 50 dF o + dI t) / 500, for the row, column, neighbours and
// offsets given. Numerator and the exactness of the two increments are kept
// for the whole-number case.
struct Exact {
    int64_t numerator; // over 500
    bool parts_exact;  // both increments are whole numbers
    int32_t truncated() const { return static_cast<int32_t>(numerator / 500); }
    bool whole() const { return numerator % 500 == 0; }
};

Exact exact(const int32_t* table, int32_t r, int32_t r_next, int32_t o, int32_t c, int32_t c_next,
            int32_t t) {
    const int64_t b = at(table, r, c);
    const int64_t d_f = at(table, r_next, c) - b;
    const int64_t d_i = at(table, r, c_next) - b;
    return {500 * b + 50 * d_f * o + d_i * t, (d_f * o) % 10 == 0 && (d_i * t) % 500 == 0};
}

struct ExampleCase {
    int32_t period, current;
    int32_t r, r_next, o, c, c_next, t; // as the rule derives them
    const char* what;
};

TEST_F(SrDelayTest, WorkedExamples) {
    const ExampleCase cases[] = {
        {1411, 750, 0, 1, 5, 0, 1, 250, "85 kHz (integer division), 7.5 A"},
        {1500, 1000, 0, 1, 0, 1, 2, 0, "80 kHz, 10 A: a grid point"},
        {1411, 300, 0, 1, 5, 0, 1, -200, "3 A: current extrapolated below the first column"},
        {480, 1250, 17, 17, 0, 1, 2, 250, "250 kHz: only the current increment of row 17"},
        {480, 3000, 17, 17, 0, 5, 5, 0, "250 kHz, 30 A: the last element"},
        {480, 4000, 17, 17, 0, 5, 5, 1000, "40 A: held at the last column"},
        {600, 2200, 12, 13, 0, 3, 4, 200, "200 kHz, 22 A"},
        {521, 2800, 15, 16, 0, 4, 5, 300, "230 kHz, 28 A: next column is the last"},
        {500, 1700, 16, 17, 0, 2, 3, 200, "240 kHz: next row is the last"},
        {0, 1000, 0, 1, -80, 1, 2, 0, "no period yet: 0 kHz, frequency extrapolated"},
        {2000, -400, 0, 1, -20, 0, 1, -900, "60 kHz and a negative current"},
        {1300, 2600, 1, 2, 2, 4, 5, 100, "92 kHz, 26 A"},
    };
    for (const ExampleCase& c : cases) {
        const Delays d = run(c.period, c.current, 1500, 500);
        const Exact on = exact(Ton_delay_table, c.r, c.r_next, c.o, c.c, c.c_next, c.t);
        const Exact off = exact(Toff_delay_table, c.r, c.r_next, c.o, c.c, c.c_next, c.t);
        ASSERT_TRUE(!on.whole() || on.parts_exact) << "pick an example off a rounding cusp";
        ASSERT_TRUE(!off.whole() || off.parts_exact) << "pick an example off a rounding cusp";
        EXPECT_EQ(d.on1, on.truncated()) << c.what;
        EXPECT_EQ(d.off1, off.truncated()) << c.what;
    }
}

// A negative result truncates toward zero, not down.
TEST_F(SrDelayTest, NegativeHalvesTruncateTowardZero) {
    // 85 kHz, 7.5 A: T[0] + (T[6] - T[0]) / 2 + (T[1] - T[0]) / 2.
    const Exact off = exact(Toff_delay_table, 0, 1, 5, 0, 1, 250);
    ASSERT_FALSE(off.whole()) << "the tables give this point a half";
    ASSERT_LT(off.numerator, 0);
    EXPECT_EQ(run(1411, 750, 1500, 500).off1, off.truncated());
}

// On the grid (a period that gives a row's frequency exactly, a current of a
// column) every delay is the table element; above the last row and column the
// delay stays at the edge element.
TEST_F(SrDelayTest, GridPointsAndUpperEdgesGiveTheElements) {
    for (int32_t row = 0; row < SR_TABLE_ROWS; ++row) {
        const int32_t khz = 80 + 10 * row;
        int32_t period = 0;
        for (int32_t p = 1500; p >= 480 && period == 0; --p) {
            period = 120000 / p == khz ? p : 0;
        }
        ASSERT_NE(period, 0) << khz << " kHz";
        for (int32_t col = 0; col < SR_TABLE_COLS; ++col) {
            const int32_t current = 500 * (col + 1);
            const Delays d = run(period, current, period, current);
            EXPECT_EQ(d.on1, at(Ton_delay_table, row, col)) << khz << " kHz col " << col;
            EXPECT_EQ(d.off1, at(Toff_delay_table, row, col)) << khz << " kHz col " << col;
        }
        // Above 30 A the last column holds.
        for (int32_t current : {3001, 3499, 3500, 6000}) {
            const Delays d = run(period, current, period, current);
            EXPECT_EQ(d.on1, at(Ton_delay_table, row, 5)) << khz << " kHz " << current;
            EXPECT_EQ(d.off1, at(Toff_delay_table, row, 5)) << khz << " kHz " << current;
        }
    }
    // Above 250 kHz the last row holds.
    for (int32_t period : {479, 400, 1}) {
        const Delays d = run(period, 3000, period, 3000);
        EXPECT_EQ(d.on1, at(Ton_delay_table, 17, 5)) << period;
        EXPECT_EQ(d.off1, at(Toff_delay_table, 17, 5)) << period;
    }
}

// Words far outside what the tick produces stay defined (the sanitizer build
// checks it) and still hold at the upper edges.
TEST_F(SrDelayTest, ExtremeWordsHoldTheEdges) {
    const Delays d = run(1, INT32_MAX, 480, INT32_MAX);
    EXPECT_EQ(d.on1, at(Ton_delay_table, 17, 5));
    EXPECT_EQ(d.off1, at(Toff_delay_table, 17, 5));
    EXPECT_EQ(d.on2, at(Ton_delay_table, 17, 5));
    EXPECT_EQ(d.off2, at(Toff_delay_table, 17, 5));
    run(INT32_MIN, INT32_MIN, INT32_MAX, -1);
}

TEST_F(SrDelayTest, EachStageUsesItsOwnPeriodAndCurrent) {
    const Delays d = run(480, 3000, 1500, 500);
    EXPECT_EQ(d.on1, at(Ton_delay_table, 17, 5));
    EXPECT_EQ(d.off1, at(Toff_delay_table, 17, 5));
    EXPECT_EQ(d.on2, at(Ton_delay_table, 0, 0));
    EXPECT_EQ(d.off2, at(Toff_delay_table, 0, 0));
}

// Over the whole period range and currents from -5 A to 40 A the result is the
// exact value truncated toward zero. Where the exact value is a whole number
// reached through fractional increments, the fixed double-precision order may
// land just below it (one case is pinned in the next test); there only that
// one-tick step toward zero is accepted.
TEST_F(SrDelayTest, MatchesTheExactValueOverTheOperatingRange) {
    int failures = 0;
    for (int32_t period = 480; period <= 1500 && failures < 10; period += 1) {
        const int32_t khz = 120000 / period;
        const int32_t r = std::min(std::max((khz - 80) / 10, 0), 17);
        const int32_t o = khz - 80 - 10 * r;
        const int32_t r_next = r >= 16 ? 17 : r + 1;
        for (int32_t current = -500; current <= 4000 && failures < 10; current += 25) {
            const int32_t c = std::min(std::max((current - 500) / 500, 0), 5);
            const int32_t t = current - 500 * (c + 1);
            const int32_t c_next = c >= 4 ? 5 : c + 1;
            const Delays d = run(period, current, period, current);
            const int32_t got[] = {d.on1, d.off1};
            const int32_t* tables[] = {Ton_delay_table, Toff_delay_table};
            for (int k = 0; k < 2; ++k) {
                const Exact e = exact(tables[k], r, r_next, o, c, c_next, t);
                const int32_t want = e.truncated();
                bool ok = got[k] == want;
                if (!ok && e.whole() && !e.parts_exact && want != 0) {
                    ok = got[k] == (want > 0 ? want - 1 : want + 1);
                }
                EXPECT_TRUE(ok) << (k == 0 ? "on" : "off") << " P " << period << " I " << current
                                << ": " << got[k] << ", exact " << want;
                failures += ok ? 0 : 1;
            }
            EXPECT_EQ(d.on2, d.on1);
            EXPECT_EQ(d.off2, d.off1);
        }
    }
}

// 248 kHz, 26.5 A: base -3, frequency increment -0.8, current increment 1.8.
// Exactly the delay is -2; in double precision, in the fixed order, the sum
// is -1.9999999999999998, which truncates to -1.
TEST_F(SrDelayTest, FixedOrderDecidesAtARoundingCusp) {
    const Exact e = exact(Toff_delay_table, 16, 17, 8, 4, 5, 150);
    ASSERT_TRUE(e.whole() && !e.parts_exact) << "the tables no longer put a cusp here";
    const double base = at(Toff_delay_table, 16, 4);
    const double d_f = at(Toff_delay_table, 17, 4) - at(Toff_delay_table, 16, 4);
    const double d_i = at(Toff_delay_table, 16, 5) - at(Toff_delay_table, 16, 4);
    const double in_order = (d_f * 8 * 17 / 170 + base) + d_i * 150 * 5 / 2500;
    EXPECT_EQ(run(482, 2650, 1500, 500).off1, static_cast<int32_t>(in_order));
    EXPECT_NE(static_cast<int32_t>(in_order), e.truncated()) << "a cusp: order matters";
}

// The characterisation data: turn-on delay shrinking and turn-off delay
// growing with the current, and, with the extrapolation below 5 A down to
// -5 A, inside the ranges Drive_observer clamps to at the shortest dead time.
TEST_F(SrDelayTest, TablesArePlausibleAndStayInsideTheClamps) {
    for (int32_t row = 0; row < SR_TABLE_ROWS; ++row) {
        for (int32_t col = 1; col < SR_TABLE_COLS; ++col) {
            EXPECT_LE(at(Ton_delay_table, row, col), at(Ton_delay_table, row, col - 1));
            EXPECT_GE(at(Toff_delay_table, row, col), at(Toff_delay_table, row, col - 1));
        }
    }
    int32_t lowest_on = INT32_MAX, highest_on = INT32_MIN;
    int32_t lowest_off = INT32_MAX, highest_off = INT32_MIN;
    for (int32_t period = 480; period <= 1500; period += 7) {
        for (int32_t current = -500; current <= 4000; current += 50) {
            const Delays d = run(period, current, period, current);
            lowest_on = std::min(lowest_on, d.on1);
            highest_on = std::max(highest_on, d.on1);
            lowest_off = std::min(lowest_off, d.off1);
            highest_off = std::max(highest_off, d.off1);
        }
    }
    EXPECT_GE(lowest_on, -24);
    EXPECT_LE(highest_on, 240);
    EXPECT_GE(lowest_off, -230);
    EXPECT_LE(highest_off, 240);
}

} // namespace
