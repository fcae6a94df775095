// The record's own rules: digits, identity texts, what going offline forgets
// and keeps, and the frame each request bit asks for.
#include "Korvel_GUI_state.h"
#include "Korvel_protocol.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Anything outside 0 to 9 gives 'x'; simply adding 10 to '0' would print a colon instead.
TEST(DigitChar, DigitsAndEverythingElse) {
    const std::pair<int, char> cases[] = {{0, '0'},  {9, '9'},       {5, '5'},      {10, 'x'},
                                          {-1, 'x'}, {INT_MIN, 'x'}, {INT_MAX, 'x'}};
    for (const auto& [v, c] : cases) {
        EXPECT_EQ(DigitChar(v), c) << v;
    }
}

TEST(IdentityTexts, SerialAndVersion) {
    struct Case {
        int serial;
        int version;
        const char* serial_text;
        const char* version_text;
    };
    // The leading digit is not reduced modulo ten, so an overflow shows there: 100000000 /
    // 10000000 is 10, which becomes 'x'. Likewise version 65535 splits into 655, 3 and 5, giving
    // "V x.35". For -5 only the last remainder is non-zero, and being negative it becomes 'x' too.
    const Case cases[] = {
        {123, 107, "00000123", "V 1.07"},
        {12345678, 999, "12345678", "V 9.99"},
        {99999999, 0, "99999999", "V 0.00"},
        {100000000, 1000, "x0000000", "V x.00"}, // too many digits: 'x' up front
        {-5, 104, "0000000x", "V 1.04"},         // bit 31 set: negative remainders
        {0, 65535, "00000000", "V x.35"},
    };
    for (const Case& c : cases) {
        TGuiState s;
        s.serial_number = c.serial;
        s.sw_version = c.version;
        BuildIdentityTexts(s);
        EXPECT_EQ(SerialText(s), QString(c.serial_text)) << c.serial;
        EXPECT_EQ(VersionText(s), QString(c.version_text)) << c.version;
    }
}

TEST(OfflineReset, ForgetsWhatWasReadKeepsWhatTheUserSet) {
    // Each field gets a value different from the one expected after the reset, so a field the
    // reset misses, or one it clears by mistake, shows up below.
    TGuiState s;
    s.connected = 1;
    s.advanced_mode = 1;
    s.serial_number = 123;
    s.sw_version = 107;
    // Builds "00000123" and "V 1.07" first; otherwise the text checks could pass on a record whose
    // texts were never filled.
    BuildIdentityTexts(s);
    s.ident_read = 1;
    s.requests = REQ_SETPOINT | REQ_SAVE;
    s.write_pending = 1;
    s.status_reg = 0x4E1F;
    s.fault_reg = 0x8004;
    s.new_serial = 42;
    s.cap_actual = 1;
    s.meas_u1 = 4000;
    s.meas_u2 = 5400;
    s.meas_i11 = s.meas_i21 = s.meas_i12 = s.meas_i22 = 100;
    s.meas_t1 = s.meas_t2 = -5;
    s.dt_read = s.dt_shown = 1;
    s.co_actual = s.co_required = 1200;
    s.lm_actual = s.lm_required = 62;
    s.offset_actual = s.offset_required = -20;
    s.fail_count = 3;
    s.fail_count_at_wrap = 2;
    s.u2_actual = 5300;
    s.u2_required = 5000;
    s.i2fuse_actual = 4000;
    s.cap_required = 2;
    s.enable_bits = 0x0AF0;
    s.calref_u2 = 5400;

    ResetOfflineState(s);

    // The reset does not rebuild this text from the cleared number, which would give "00000000";
    // it puts letters there, so an unread serial cannot be mistaken for serial 0.
    EXPECT_EQ(SerialText(s), "abcdefgh");
    EXPECT_EQ(VersionText(s), "V 0.00");
    EXPECT_EQ(s.ident_read, 0);
    EXPECT_EQ(s.requests, 0);
    EXPECT_EQ(s.write_pending, 0);
    EXPECT_EQ(s.status_reg, 0);
    EXPECT_EQ(s.fault_reg, 0);
    EXPECT_EQ(s.serial_number, 0);
    EXPECT_EQ(s.new_serial, 0);
    EXPECT_EQ(s.sw_version, 0);
    // The cleared value here is 3, not 0, and cap_required keeps its own value of 2.
    EXPECT_EQ(s.cap_actual, 3);
    for (int m : {s.meas_u1, s.meas_u2, s.meas_i11, s.meas_i21, s.meas_i12, s.meas_i22, s.meas_t1,
                  s.meas_t2, s.dt_read, s.dt_shown, s.co_actual, s.co_required, s.lm_actual,
                  s.lm_required, s.offset_actual, s.offset_required}) {
        EXPECT_EQ(m, 0);
    }
    // Kept: the link flag is the cycle's, the rest the user's.
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.advanced_mode, 1);
    EXPECT_EQ(s.fail_count, 3);
    EXPECT_EQ(s.fail_count_at_wrap, 2);
    // Both halves of the u2 pair survive, while for co, lm and offset the actual and the required
    // value are both zeroed above.
    EXPECT_EQ(s.u2_actual, 5300);
    EXPECT_EQ(s.u2_required, 5000);
    EXPECT_EQ(s.i2fuse_actual, 4000);
    EXPECT_EQ(s.cap_required, 2);
    EXPECT_EQ(s.enable_bits, 0x0AF0);
    EXPECT_EQ(s.calref_u2, 5400);
}

TEST(RequestTable, EachBitAsksForItsFrame) {
    TGuiState s;
    s.u2_required = 5400;
    s.u2max_required = 6200;
    s.cap_required = 1;
    s.enable_bits = 0x0AF0;
    s.i1fuse_required = 900;
    s.i2fuse_required = 4500;
    s.co_required = 1200;
    s.lm_required = 62;
    s.offset_required = -20;
    // Two different halves, 0x1234 and 0x5678, so that swapped words in the serial frame would be
    // noticed.
    s.new_serial = 0x12345678;
    s.calref_u1 = 4000;
    s.calref_u2 = 5400;
    s.calref_i11 = 111;
    s.calref_i12 = 112;
    s.calref_i21 = 121;
    s.calref_i22 = 122;
    struct Case {
        int bit;
        WriteCommand c;
    };
    // The first number is the bit's position, not its mask. Bits 0 to 3 carry data frames, the
    // others an SC_CODE frame with the code in w1; the calibration codes add their reference in
    // w2. The four current references differ, so a crossed channel fails.
    const Case cases[] = {
        {0, {SC_SETPOINTS, 5400, 6200, 1}},  {1, {SC_LIMITS, 0x0AF0, 900, 4500}},
        {2, {SC_DEADTIME, 1200, 62, -20}},   {3, {SC_SERIAL, 0x1234, 0x5678, 0}},
        {4, {SC_CODE, SC_START, 0, 0}},      {5, {SC_CODE, SC_STOP, 0, 0}},
        {6, {SC_CODE, SC_RESTART, 0, 0}},    {8, {SC_CODE, SC_SAVE, 0, 0}},
        {9, {SC_CODE, SC_DEFAULTS, 0, 0}},   {10, {SC_CODE, SC_CAL_U1, 4000, 0}},
        {11, {SC_CODE, SC_CAL_U2, 5400, 0}}, {12, {SC_CODE, SC_CAL_I11, 111, 0}},
        {13, {SC_CODE, SC_CAL_I12, 112, 0}}, {14, {SC_CODE, SC_CAL_I21, 121, 0}},
        {15, {SC_CODE, SC_CAL_I22, 122, 0}},
    };
    for (const Case& k : cases) {
        WriteCommand got;
        // ASSERT ends the test here, because got holds nothing worth comparing when no command was
        // produced.
        ASSERT_TRUE(CommandForRequest(s, k.bit, got)) << k.bit;
        EXPECT_EQ(got.type, k.c.type) << k.bit;
        EXPECT_EQ(got.w1, k.c.w1) << k.bit;
        EXPECT_EQ(got.w2, k.c.w2) << k.bit;
        EXPECT_EQ(got.w3, k.c.w3) << k.bit;
    }
    WriteCommand none;
    // Position 7 is a gap in the table and 16 lies just past the last entry; both must be refused.
    EXPECT_FALSE(CommandForRequest(s, 7, none));
    EXPECT_FALSE(CommandForRequest(s, 16, none));
}

} // namespace
