// Service handler: frames in, state changes and answers out, the receive
// housekeeping and the service-link guard.
#include "Korvel_com.h"
#include "Korvel_init.h"
#include "Korvel_protocol.h"
#include "fw_fixture.h"

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Starts each test with both time counters at known values. Deadlines are checked against them,
// for example a link guard of 100 + 20 = 120 after an accepted answer.
class ServiceTest : public FirmwareTest {
  protected:
    void SetUp() override {
        // The base class goes first, so that Init_SCI and the counters below are not undone by its
        // own set-up.
        FirmwareTest::SetUp();
        Init_SCI();
        RT_s05 = 100;
        RT_base = 1000;
    }
};

Bytes bytes(const ScFrame& f) {
    return Bytes(f.b, f.b + SC_FRAME_LEN);
}

// Takes the bytes as they are, the sum included, which is how frames with a wrong sum or unequal
// codes are made. The vector must hold at least SC_FRAME_LEN bytes, as the index is not checked.
ScFrame raw(const Bytes& b) {
    ScFrame f{};
    for (int i = 0; i < SC_FRAME_LEN; ++i) {
        f.b[i] = b[static_cast<size_t>(i)];
    }
    return f;
}

// Only puts the bytes into the receive path. Nothing is decoded until Service_Communication is
// called.
void receive(const Bytes& b) {
    for (const uint8_t x : b) {
        Host_SerialReceive(x);
    }
}

// Drains the transmitter first, otherwise bytes still waiting there would be missing. The result
// is empty if nothing was answered, which the tests use to prove silence.
Bytes sent_frame() {
    Host_SerialDrain();
    uint8_t buf[256];
    const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
    return Bytes(buf, buf + n);
}

// One request and whatever the handler answers.
Bytes exchange(const ScFrame& f) {
    // Expects an empty receive ring: a byte left over from before would make nine, and the handler
    // decodes only when exactly eight wait.
    receive(bytes(f));
    Service_Communication();
    return sent_frame();
}

// The last byte is the sum of the first seven, cut to 8 bits: 81 + 173 + 173 = 427, less 256 is
// 171. In the refusal 81 + 174 + 174 = 429 gives 173.
const Bytes kAccepted = {81, 173, 173, 0, 0, 0, 0, 171};
const Bytes kRefused = {81, 174, 174, 0, 0, 0, 0, 173};

// Everything a request may change.
struct Settings {
    // All these are plain int32_t, filled by position in settings(). A new field has to go to the
    // same place in both, or values get swapped without a compiler error.
    int32_t status, fault, u2_req, u2_max, cap, i1, i2f, i2s, i2h, i2l, serial;
    int32_t co, lm, dt_offset, gain, saving;
    int32_t off[6];
    uint32_t guard;
    // The default compares member by member, the offset array included, so a new field is covered
    // as soon as it is added.
    bool operator==(const Settings&) const = default;
};

// Takes a copy of the current globals. Compare two copies taken before and after a call to see
// whether anything moved; RxCount is not part of it and is checked apart.
Settings settings() {
    return Settings{Status_register,
                    Fault_register,
                    U2_reqCom,
                    U2_maximal,
                    Output_cap,
                    I1_fuse,
                    I2_fuseFast,
                    I2_fuseSlow,
                    I2_limitH,
                    I2_limitL,
                    SerialNumber,
                    AutoDeadTime_Co,
                    AutoDeadTime_Lm,
                    AutoDeadTime_offset,
                    AutoDeadTime_gain,
                    EEPROMSavingCount,
                    {Offset_U1, Offset_U2, Offset_I11, Offset_I12, Offset_I21, Offset_I22},
                    RTs05_SCguard};
}

// Gives an idle state, with neither STAT_REQUEST nor STAT_RUNNING, and values away from the
// defaults. A reset to defaults thus shows: U2_reqCom goes from 5000 to 5400 and SerialNumber from
// 4711 to 0. It writes Status_register too, so a test wanting another status sets it afterwards.
void some_settings() {
    Status_register = STAT_AFTST | STAT_STB | STAT_LLC1EN | STAT_LOADED;
    U2_reqCom = 5000;
    U2_maximal = 6000;
    Output_cap = 1;
    I1_fuse = 700;
    I2_fuseFast = 4000;
    I2_fuseSlow = 2500;
    I2_limitH = 2500;
    I2_limitL = 2000;
    SerialNumber = 4711;
    AutoDeadTime_Co = 1000;
    AutoDeadTime_Lm = 50;
    AutoDeadTime_offset = 80;
    // Matches the two values above: 1000 * 50 * 27.92 = 1396000.
    AutoDeadTime_gain = 1396000;
    Offset_U1 = 10;
    Offset_I22 = -30;
}

// Each frame breaks one rule at a time. The first row has a correct sum, 1 + 160 + 161 = 322, less
// 256 is 66, so only the unequal code bytes can be the cause of the refusal.
TEST_F(ServiceTest, RefusedFramesAreAnsweredWith174AndChangeNothing) {
    const ScFrame status = Sc_MakeCode(SC_GET_STATUS);
    ScFrame bad_sum = status;
    // The cast keeps the changed sum within a byte: 65 becomes 66 here, and 255 would become 0.
    bad_sum.b[7] = static_cast<uint8_t>(bad_sum.b[7] + 1);
    const struct {
        const char* what;
        ScFrame frame;
    } cases[] = {
        {"code bytes differ", raw({1, 160, 161, 0, 0, 0, 0, 66})},
        {"wrong sum", bad_sum},
        {"wrong sum of a settings frame", raw({2, 0, 0, 0, 0, 0, 0, 1})},
        {"type 0", Sc_Make(0, 0, 0, 0)},
        {"type 6", Sc_Make(6, 1, 2, 3)},
        {"type 81 from the PC", Sc_MakeAck(true)},
        {"code 173", Sc_MakeCode(SC_ACCEPTED)},
        {"code 174", Sc_MakeCode(SC_REFUSED)},
        {"code 159", Sc_MakeCode(159)},
        {"code 182", Sc_MakeCode(182)},
        {"code 255", Sc_MakeCode(255)},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Init_SCI();
        some_settings();
        // Set before the copy is taken. If a refusal marked the link, the guard would become 120
        // and the comparison below would fail.
        RT_s05 = 100;
        const Settings before = settings();
        EXPECT_EQ(exchange(c.frame), kRefused) << c.what;
        EXPECT_EQ(settings(), before) << c.what << ": STAT_COM, guard and values unchanged";
        EXPECT_EQ(RxCount, 0u) << c.what;
    }
}

// Negative values travel as 16-bit two's complement: -5 as 65531, -3 as 65533 and -100 as 65436.
// The serial number is split in two words, 12345678 into 188 and 24910, since 188 * 65536 + 24910
// is the number again.
TEST_F(ServiceTest, ReadRequestsAnswerWithTheValuesOfTheirRow) {
    some_settings();
    Fault_register = FAULT_U1 | FAULT_AFW;
    U1_filtered = 3801;
    U2_filtered = -5; // sent as its low 16 bits
    I11_filtered = 512;
    I21_filtered = 498;
    T1_real = 41;
    I12_filtered = 2210;
    I22_filtered = 2190;
    T2_real = -3;
    SerialNumber = 12345678;
    AutoDeadTime_offset = -100;
    // The mask and the cast give the expected word the same low 16 bits that the handler sends.
    const auto u16 = [](int32_t v) { return static_cast<uint16_t>(v & 0xFFFF); };
    const struct {
        uint8_t code;
        ScFrame reply;
    } cases[] = {
        {SC_GET_VOLTAGES, Sc_Make(SC_R_VOLTAGES, 3801, u16(-5), 0)},
        {SC_GET_STAGE1, Sc_Make(SC_R_STAGE1, 512, 498, 41)},
        {SC_GET_STAGE2, Sc_Make(SC_R_STAGE2, 2210, 2190, u16(-3))},
        {SC_GET_SETPOINTS, Sc_Make(SC_R_SETPOINTS, 5000, 6000, 1)},
        {SC_GET_FUSES, Sc_Make(SC_R_FUSES, 0, 700, 4000)},
        {SC_GET_SERIAL, Sc_Make(SC_R_SERIAL, 12345678 >> 16, 12345678 & 0xFFFF, 107)},
        {SC_GET_DEADTIME, Sc_Make(SC_R_DEADTIME, 1000, 50, u16(-100))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(Sc_MakeCode(c.code)), bytes(c.reply)) << int{c.code};
        // The expected frame also goes through the check for the PC side, so both ends agree on
        // which reply belongs to which code.
        EXPECT_TRUE(Sc_IsValidReply(raw(bytes(c.reply)), c.code));
        EXPECT_EQ(RxCount, 0u);
    }
}

TEST_F(ServiceTest, StatusReplyCopyPrecedesTheLinkMark) {
    Status_register = STAT_AFTST | STAT_STB | STAT_LLC1EN;
    Fault_register = FAULT_TEMP;
    const Bytes request = {1, 160, 160, 0, 0, 0, 0, 65};
    // Ties the helper to fixed bytes, with the sum 1 + 160 + 160 = 321, less 256 is 65. A change
    // to the frame layout shows here even if both sides changed together.
    EXPECT_EQ(bytes(Sc_MakeCode(SC_GET_STATUS)), request);
    // First exchange: the copy sent does not carry STAT_COM yet.
    const int32_t first = STAT_AFTST | STAT_STB | STAT_LLC1EN;
    EXPECT_EQ(exchange(raw(request)), bytes(Sc_Make(SC_R_STATUS, first, FAULT_TEMP, 0)));
    EXPECT_EQ(Status_register, first | STAT_COM);
    // The guard lies 20 steps of RT_s05 ahead, here at 120.
    EXPECT_EQ(RTs05_SCguard, RT_s05 + 20u);
    EXPECT_EQ(RxCount, 0u);
    // The second reply carries STAT_COM, because the first exchange set it after its copy was
    // made.
    EXPECT_EQ(exchange(raw(request)), bytes(Sc_Make(SC_R_STATUS, first | STAT_COM, FAULT_TEMP, 0)));
}

// The link mark follows the answer, not the effect: SC_START is ignored while running, yet it is
// accepted and marks the link. A refusal or a missing answer leaves the guard at 0.
TEST_F(ServiceTest, OnlyAcceptedAnswersMarkTheLink) {
    const struct {
        const char* what;
        ScFrame frame;
        bool marks;
    } cases[] = {
        {"read", Sc_MakeCode(SC_GET_FUSES), true},
        {"accepted command", Sc_MakeCode(SC_STOP), true},
        {"accepted although ignored", Sc_MakeCode(SC_START), true},
        {"refused", Sc_MakeCode(SC_REFUSED), false},
        {"restart while running: no answer", Sc_MakeCode(SC_RESTART), false},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Init_SCI();
        RT_s05 = 300;
        Status_register = STAT_RUNNING | STAT_REQUEST; // keeps the restart away
        exchange(c.frame);
        EXPECT_EQ((Status_register & STAT_COM) != 0, c.marks) << c.what;
        // 300 + 20 = 320 for a marked link.
        EXPECT_EQ(RTs05_SCguard, c.marks ? 320u : 0u) << c.what;
    }
}

// The request is held to 4400..5800 and the maximum to 4400..6200, each on its own: 60000 with 0
// gives 5800 and 4400. The capacitance code is taken only if it is 0, 1 or 2 and neither
// STAT_RUNNING nor STAT_REQUEST is set; the voltages are taken in either state.
TEST_F(ServiceTest, SetpointFrameClampsAndTakesTheCapacitanceOnlyWhenIdle) {
    const struct {
        uint16_t w1, w2, w3;
        int32_t status;
        int32_t u2_req, u2_max, cap;
    } cases[] = {
        {0, 65535, 3, 0, 4400, 6200, 1}, // the cap code 3 is ignored
        {5000, 6000, 2, 0, 5000, 6000, 2},
        {60000, 0, 0, STAT_STB, 5800, 4400, 0},
        {4399, 6201, 0, 0, 4400, 6200, 0},
        {5800, 4400, 7, 0, 5800, 4400, 1},
        {5400, 5400, 2, STAT_RUNNING | STAT_REQUEST, 5400, 5400, 1},
        {5400, 5400, 0, STAT_REQUEST, 5400, 5400, 1},
    };
    for (const auto& c : cases) {
        // Set anew for each row, since an earlier row may have stored another code.
        Output_cap = 1;
        Status_register = c.status;
        EXPECT_EQ(exchange(Sc_Make(SC_SETPOINTS, c.w1, c.w2, c.w3)), kAccepted);
        EXPECT_EQ(U2_reqCom, c.u2_req) << c.w1;
        EXPECT_EQ(U2_maximal, c.u2_max) << c.w2;
        EXPECT_EQ(Output_cap, c.cap) << c.w3 << " with status " << c.status;
    }
}

// I1_fuse is held to 225..900 and the fast I2 fuse to 2500..5000. The rest follows from the
// clamped fast value: slow fuse and upper limit lie 1500 below it, the lower limit 500 below
// those. So 2499 becomes 2500, which gives 1000, 1000 and 500.
TEST_F(ServiceTest, LimitsFrameSetsEnablesFusesAndTheI2FuseFamily) {
    const struct {
        uint16_t w2, w3;
        int32_t i1, fast, slow, high, low;
    } cases[] = {
        {500, 2499, 500, 2500, 1000, 1000, 500},
        {50, 4500, 225, 4500, 3000, 3000, 2500},
        {60000, 60000, 900, 5000, 3500, 3500, 3000},
        {225, 2500, 225, 2500, 1000, 1000, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(Sc_Make(SC_LIMITS, 0, c.w2, c.w3)), kAccepted);
        EXPECT_EQ(I1_fuse, c.i1) << c.w2;
        EXPECT_EQ(I2_fuseFast, c.fast) << c.w3;
        EXPECT_EQ(I2_fuseSlow, c.slow) << c.w3;
        EXPECT_EQ(I2_limitH, c.high) << c.w3;
        EXPECT_EQ(I2_limitL, c.low) << c.w3;
    }

    // The enables follow W1 exactly; every other bit stays, also while running.
    const int32_t state = STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_FANON |
                          STAT_COM | STAT_LOADED | STAT_MEMFAULT;
    // STAT_COM is in the state already, so the link mark set by each accepted answer does not
    // disturb the comparisons.
    Status_register = state;
    // With all bits of W1 set, just the six enables may be added to the register.
    exchange(Sc_Make(SC_LIMITS, 0xFFFF, 900, 5000));
    EXPECT_EQ(Status_register, state | STAT_LLC1EN | STAT_LLC2EN | STAT_SR1EN | STAT_SR2EN |
                                   STAT_AUTOSR | STAT_FLATCHED);
    // The enables missing from W1 are cleared, not kept: STAT_LLC2EN, STAT_SR2EN, STAT_AUTOSR and
    // STAT_FLATCHED go off again.
    exchange(Sc_Make(SC_LIMITS, STAT_LLC1EN | STAT_SR1EN | STAT_STB, 900, 5000));
    EXPECT_EQ(Status_register, state | STAT_LLC1EN | STAT_SR1EN);
    exchange(Sc_Make(SC_LIMITS, 0, 900, 5000));
    EXPECT_EQ(Status_register, state);
}

// The two words form a signed 32-bit number, held to 0..99999999. 0x05F5E100 is 100000000 and
// becomes 99999999, while 0x80000000 and 0xFFFFFFFF are negative and become 0. The third word,
// 0x1234 here, has no effect.
TEST_F(ServiceTest, SerialNumberFrameClampsToEightDigits) {
    const struct {
        uint16_t w1, w2;
        int32_t stored;
    } cases[] = {
        {0x05F5, 0xE100, 99999999}, // 100000000
        {0x05F5, 0xE0FF, 99999999},
        {0x8000, 0x0000, 0}, // negative
        {0xFFFF, 0xFFFF, 0},
        {Sc_SerialHigh(12345678), Sc_SerialLow(12345678), 12345678},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        // No row stores 1, so a frame that was accepted but not carried out would show.
        SerialNumber = 1;
        EXPECT_EQ(exchange(Sc_Make(SC_SERIAL, c.w1, c.w2, 0x1234)), kAccepted);
        EXPECT_EQ(SerialNumber, c.stored) << c.w1 << ":" << c.w2;
    }
}

// The gain is co * lm * 27.92 without its fraction: 1200 * 62 = 74400 gives 2077248, and 1 * 1
// gives 27. The first two words count as unsigned and the offset as signed, so 0xFF9C is -100.
// With a run or a run request the frame is still accepted, but none of the four values may move.
TEST_F(ServiceTest, DeadTimeFrameAppliesOnlyWhenIdle) {
    const struct {
        uint16_t co, lm, offset;
        int32_t status;
        bool applied;
        int32_t gain;
    } cases[] = {
        {1200, 62, 100, 0, true, 2077248},
        {1, 1, 0xFF9C, STAT_STB, true, 27}, // offset -100
        {0, 62, 0, 0, true, 0},
        // Beyond the 32-bit range the gain saturates instead of being undefined.
        {65535, 65535, 0, 0, true, INT32_MAX},
        {1500, 70, 120, STAT_RUNNING | STAT_REQUEST, false, 0},
        {1500, 70, 120, STAT_REQUEST, false, 0},
    };
    for (const auto& c : cases) {
        // Restored for each row, because the rows that apply overwrite them and the later ones
        // expect the old values.
        AutoDeadTime_Co = 1000;
        AutoDeadTime_Lm = 50;
        AutoDeadTime_offset = 80;
        AutoDeadTime_gain = 1396000;
        Status_register = c.status;
        EXPECT_EQ(exchange(Sc_Make(SC_DEADTIME, c.co, c.lm, c.offset)), kAccepted);
        if (c.applied) {
            EXPECT_EQ(AutoDeadTime_Co, c.co);
            EXPECT_EQ(AutoDeadTime_Lm, c.lm);
            EXPECT_EQ(AutoDeadTime_offset, static_cast<int16_t>(c.offset));
            EXPECT_EQ(AutoDeadTime_gain, c.gain) << c.co << " x " << c.lm;
        } else {
            EXPECT_EQ(AutoDeadTime_Co, 1000);
            EXPECT_EQ(AutoDeadTime_Lm, 50);
            EXPECT_EQ(AutoDeadTime_offset, 80);
            EXPECT_EQ(AutoDeadTime_gain, 1396000);
        }
    }
    // A frame cannot carry a negative factor, so the lower end of the range is tested by a direct
    // call. -70000 * 70000 is already beyond 32 bits before the scaling.
    EXPECT_EQ(DeadTime_gain(-70000, 70000), INT32_MIN);
}

// All of these are answered as accepted, even where the state makes the handler ignore them. The
// PC therefore has to read the status to learn whether a command took effect.
TEST_F(ServiceTest, StartStopAndTheIdleOnlyCommands) {
    // Enables that start, stop and save must leave alone. Only loading the defaults clears them.
    const int32_t user = STAT_LLC1EN | STAT_SR1EN | STAT_FLATCHED;
    const struct {
        const char* what;
        uint8_t code;
        int32_t status_before;
        int32_t status_after;
        int32_t saving_after;
        bool defaults;
    } cases[] = {
        {"start from stand-by", SC_START, STAT_AFTST | STAT_STB | user,
         STAT_AFTST | STAT_REQUEST | user, 0, false},
        {"start outside stand-by", SC_START, STAT_AFTST | user, STAT_AFTST | user, 0, false},
        {"start while running", SC_START, STAT_REQUEST | STAT_RUNNING | user,
         STAT_REQUEST | STAT_RUNNING | user, 0, false},
        {"stop", SC_STOP, STAT_REQUEST | STAT_RUNNING | user, STAT_RUNNING | user, 0, false},
        {"defaults when idle", SC_DEFAULTS, STAT_AFTST | STAT_STB | user, STAT_AFTST | STAT_STB, 0,
         true},
        {"defaults while running", SC_DEFAULTS, STAT_REQUEST | STAT_RUNNING | user,
         STAT_REQUEST | STAT_RUNNING | user, 0, false},
        {"defaults with a run request", SC_DEFAULTS, STAT_REQUEST | user, STAT_REQUEST | user, 0,
         false},
        {"save when idle", SC_SAVE, STAT_AFTST | STAT_STB | user, STAT_AFTST | user, 1, false},
        {"save while running", SC_SAVE, STAT_REQUEST | STAT_RUNNING | user,
         STAT_REQUEST | STAT_RUNNING | user, 0, false},
        {"clear load flags", SC_CLEAR_LOAD_FLAGS, STAT_AFTST | STAT_LOADED | STAT_MEMFAULT | user,
         STAT_AFTST | user, 0, false},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Init_SCI();
        some_settings();
        // After some_settings, which writes Status_register itself, and before the copy that the
        // later checks use.
        Status_register = c.status_before;
        const Settings before = settings();
        EXPECT_EQ(exchange(Sc_MakeCode(c.code)), kAccepted) << c.what;
        // STAT_COM comes on top in each row, as an accepted answer marks the link also when the
        // command did nothing.
        EXPECT_EQ(Status_register, c.status_after | STAT_COM) << c.what;
        EXPECT_EQ(EEPROMSavingCount, c.saving_after) << c.what;
        // The three values stand for the whole set: before the command they are 5000, 4711 and
        // -30.
        if (c.defaults) {
            EXPECT_EQ(U2_reqCom, 5400) << c.what;
            EXPECT_EQ(SerialNumber, 0) << c.what;
            EXPECT_EQ(Offset_I22, 0) << c.what;
        } else {
            EXPECT_EQ(U2_reqCom, before.u2_req) << c.what;
            EXPECT_EQ(SerialNumber, before.serial) << c.what;
        }
    }
}

// A run or just a run request is enough to hold the reset back. The frame is still consumed, and
// with no answer the link is not marked either.
TEST_F(ServiceTest, RestartIsNeverAnsweredAndOnlyResetsWhenIdle) {
    const struct {
        int32_t status;
        bool resets;
    } cases[] = {
        {STAT_AFTST | STAT_STB, true},
        {0, true},
        {STAT_REQUEST, false},
        {STAT_RUNNING | STAT_REQUEST, false},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Init_SCI();
        Status_register = c.status;
        // Compared as a difference, so the test does not depend on what the counter held before.
        const uint32_t resets = Host_ResetRequests();
        EXPECT_TRUE(exchange(Sc_MakeCode(SC_RESTART)).empty()) << c.status;
        EXPECT_EQ(Host_ResetRequests(), resets + (c.resets ? 1u : 0u)) << c.status;
        EXPECT_EQ(RxCount, 0u);
        EXPECT_EQ(Status_register & STAT_COM, 0);
    }
}

// The new offset is old offset + reference - filtered value, then limited: 145 + 2300 - 2290 = 155
// becomes 150 for U1. The limits reached here are 150 for U1, 200 for I11 and I21, and 400 for U2,
// I12 and I22.
TEST_F(ServiceTest, CalibrationMovesOnlyItsOwnOffsetWithinItsLimit) {
    // Both tables use the same order, as one index picks an offset and the filtered value that
    // belongs to it.
    int32_t* const offsets[] = {&Offset_U1,  &Offset_U2,  &Offset_I11,
                                &Offset_I12, &Offset_I21, &Offset_I22};
    int32_t* const filtered[] = {&U1_filtered,  &U2_filtered,  &I11_filtered,
                                 &I12_filtered, &I21_filtered, &I22_filtered};
    const struct {
        uint8_t code;
        int index;
        int32_t offset, shown;
        int16_t ref;
        int32_t expected;
    } cases[] = {
        {SC_CAL_U1, 0, 145, 2290, 2300, 150}, // 155 limited to 150
        {SC_CAL_U1, 0, 0, 3800, 3790, -10},
        {SC_CAL_U1, 0, -140, 100, 0, -150},
        {SC_CAL_U2, 1, 20, 4750, 4800, 70},
        {SC_CAL_U2, 1, 0, 0, 5000, 400},
        {SC_CAL_I11, 2, -190, 100, 0, -200},
        {SC_CAL_I11, 2, 10, 500, 520, 30},
        {SC_CAL_I12, 3, 0, 100, -5, -105}, // a negative reference
        {SC_CAL_I12, 3, 350, 1000, 1100, 400},
        {SC_CAL_I21, 4, 0, 0, 300, 200},
        {SC_CAL_I22, 5, -20, 2000, 1950, -70},
        {SC_CAL_I22, 5, 0, 0, -32768, -400},
        // Filtered values far outside any measurement do not overflow the sum.
        {SC_CAL_U2, 1, 400, INT32_MIN, 32767, 400},
        {SC_CAL_U2, 1, -400, INT32_MAX, -32768, -400},
    };
    for (const auto& c : cases) {
        // All six pairs get a common value first, then the row overwrites its own pair. A code
        // that moved the wrong offset, or one more than its own, shows as something other than 7.
        for (int i = 0; i < 6; ++i) {
            *offsets[i] = 7;
            *filtered[i] = 1234;
        }
        *offsets[c.index] = c.offset;
        *filtered[c.index] = c.shown;
        // The cast carries a negative reference as its 16-bit pattern, -5 as 65531, and the
        // handler has to read it as signed again.
        const ScFrame f = Sc_MakeCode(c.code, static_cast<uint16_t>(c.ref));
        EXPECT_EQ(exchange(f), kAccepted);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(*offsets[i], i == c.index ? c.expected : 7)
                << "code " << int{c.code} << ", offset " << i;
        }
    }
}

// The count must be exactly eight because a frame has no start mark. With one byte too many the
// handler cannot tell where the frame begins, so it waits for silence rather than guess.
TEST_F(ServiceTest, AFrameIsDecodedOnlyWhenExactlyEightBytesWait) {
    const Bytes frame = bytes(Sc_MakeCode(SC_GET_STATUS));
    // Seven bytes: nothing is decoded and they stay.
    receive(Bytes(frame.begin(), frame.begin() + 7));
    Service_Communication();
    EXPECT_EQ(RxCount, 7u);
    EXPECT_TRUE(sent_frame().empty());
    // The eighth completes the frame.
    receive(Bytes(frame.begin() + 7, frame.end()));
    Service_Communication();
    EXPECT_EQ(RxCount, 0u);
    EXPECT_EQ(sent_frame().size(), 8u);

    // Nine bytes: nothing is decoded; the input stays until the silence time
    // has passed since its last byte, then it is dropped.
    receive(frame);
    receive({0x55});
    // The silence is measured from here. RT_base stands still while the bytes arrive, so all nine
    // have the same time.
    const uint32_t last = RT_base;
    // The calls in between must not restart the silence time, and a gap of exactly 2500 is not yet
    // enough.
    for (const uint32_t gap : {0u, 2499u, 2500u}) {
        RT_base = last + gap;
        Service_Communication();
        EXPECT_EQ(RxCount, 9u) << "gap " << gap;
    }
    RT_base = last + 2501u;
    Service_Communication();
    EXPECT_EQ(RxCount, 0u);
    EXPECT_TRUE(sent_frame().empty());

    // After the silence the next frame starts from scratch.
    receive(frame);
    Service_Communication();
    EXPECT_EQ(sent_frame().size(), 8u);
}

// No time passes in this test, so the silence rule cannot be what empties the ring. 33 bytes go at
// once by their number, while 32 stay.
TEST_F(ServiceTest, MoreThan32BytesAreDroppedAtTheNextHousekeeping) {
    for (int i = 0; i < 33; ++i) {
        Host_SerialReceive(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(RxCount, 33u);
    Service_Communication();
    EXPECT_EQ(RxCount, 0u);
    EXPECT_TRUE(sent_frame().empty());
    for (int i = 0; i < 32; ++i) {
        Host_SerialReceive(static_cast<uint8_t>(i));
    }
    Service_Communication();
    EXPECT_EQ(RxCount, 32u) << "32 bytes are not yet a flood";
}

// The guard is 50 + 20 = 70 after the exchange. At 70 the link still counts as alive, at 71 the
// fault is raised. Without any exchange the fault stays off however long the silence lasts.
TEST_F(ServiceTest, LinkGuardRaisesAndClearsFaultCom) {
    const struct {
        const char* what;
        bool talked;
        uint32_t steps_after_answer;
        bool fault;
    } cases[] = {
        {"never talked, long silence", false, 1000, false},
        {"guard not yet passed", true, 20, false},
        {"guard passed", true, 21, true},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Init_SCI();
        RT_s05 = 50;
        if (c.talked) {
            exchange(Sc_MakeCode(SC_GET_STATUS));
        }
        RT_s05 = 50 + c.steps_after_answer;
        Service_Communication();
        EXPECT_EQ((Fault_register & FAULT_COM) != 0, c.fault) << c.what;
    }
    // A refusal does not clear it; the next accepted exchange does, in the
    // same call.
    ASSERT_NE(Fault_register & FAULT_COM, 0);
    // A second fault bit, to show that the accepted exchange clears FAULT_COM alone.
    Fault_register |= FAULT_TEMP;
    exchange(Sc_MakeCode(SC_REFUSED));
    EXPECT_NE(Fault_register & FAULT_COM, 0);
    exchange(Sc_MakeCode(SC_GET_VOLTAGES));
    EXPECT_EQ(Fault_register, FAULT_TEMP) << "other fault bits stay";
}

// A tick that changes a register bit just before or after a section of the
// handler (the only points where it can run) never has its change undone.
TEST_F(ServiceTest, RegisterBitsTheTickChangesMeanwhileAreKept) {
    struct Plan {
        int k, seen;
    };
    const ScFrame frames[] = {
        Sc_Make(SC_LIMITS, STAT_LLC2EN, 900, 5000),
        Sc_MakeCode(SC_START),
        Sc_MakeCode(SC_SAVE),
        Sc_MakeCode(SC_GET_STATUS),
    };
    // Static, so that the hook below can use it without a capture. A lambda with captures does not
    // convert to the plain function pointer the hook takes.
    static void (*const tick_trips)() = [] {
        // The fast over-current trip: a fault bit and stand-by off.
        Fault_register |= FAULT_I12OC;
        Status_register &= ~STAT_STB;
    };
    for (const ScFrame& f : frames) {
        for (int k = 1;; ++k) {
            Host_ResetQuiet();
            Init_SCI();
            RT_s05 = 100;
            // 10 lies behind RT_s05 at 100, and STAT_COM is set below. The call thus also writes
            // Fault_register, the other register the tick changes.
            RTs05_SCguard = 10; // the guard raises FAULT_COM in this call
            Status_register = STAT_AFTST | STAT_STB | STAT_COM;
            receive(bytes(f));
            // Reaches the hook through its context pointer. It is local to the loop body, so the
            // hook has to be removed before it goes out of scope.
            Plan plan{k, 0};
            Host_SetPreemptHook(
                [](uint16_t op, void* context) {
                    auto* p = static_cast<Plan*>(context);
                    // Inside a section the tick cannot run, except right at
                    // its edges, where it ran just before or runs just after.
                    const bool can_run =
                        Mcu.primask == 0u || op == OP_CriticalEnter || op == OP_CriticalExit;
                    // Only points where the tick could run are counted, and it strikes exactly
                    // once, at number k.
                    if (can_run && ++p->seen == p->k) {
                        tick_trips();
                    }
                },
                &plan);
            Service_Communication();
            Host_SetPreemptHook(nullptr, nullptr);
            // Fewer than k points means the tick never struck in this round, so the checks below
            // would fail for no reason.
            if (plan.seen < k) {
                break; // every point has had its turn
            }
            EXPECT_NE(Fault_register & FAULT_I12OC, 0) << "type " << int{f.b[0]} << ", " << k;
            EXPECT_EQ(Status_register & STAT_STB, 0) << "type " << int{f.b[0]} << ", " << k;
            // The handler's own change has to survive as well, not only that of the tick.
            EXPECT_NE(Status_register & STAT_COM, 0);
        }
    }
}

} // namespace
