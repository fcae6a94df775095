// The control tick through the host peripheral layer: ADC results and capture
// events go in, gate and SR pin modes, timer shadow values and the shared
// words come out. Expected values are worked out by hand from the control
// rules; where the single-precision or 32-bit arithmetic changes a result
// against exact arithmetic, the case says so.
#include "fw_fixture.h"

#include <cstdint>
#include <vector>

namespace {

// The drive bits the stopped path always sets: a stage that is switched on next has to go through
// its start-up sequence.
constexpr int32_t kBothStartups = DRV_STUP1 | DRV_STUP2;
// Normal operation means switching, shared timer configured, and no start-up bit.
constexpr int32_t kStage1Normal = DRV_LLC1 | DRV_CFG1;
constexpr int32_t kStage2Normal = DRV_LLC2 | DRV_CFG2;
// Includes STAT_STB and STAT_REQUEST besides STAT_RUNNING, because a trip has to clear all three.
constexpr int32_t kBothRunning =
    STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_LLC1EN | STAT_LLC2EN | STAT_LOADED;
// The tick raises RT_base first, so the deadlines it sets count from 1001: a hold of 1000 ticks
// gives 2001.
constexpr uint32_t kN = 1001; // tick number of the tick under test (RT_base 1000 before it)
constexpr uint32_t kStep = 100;

// The timer fields are unsigned and the tables signed; the cast gives both sides of a comparison
// the same type.
int32_t as_signed(uint32_t v) {
    return static_cast<int32_t>(v);
}

// Fixture for single ticks. SetUp leaves a stopped converter; running() then overwrites the words
// that make a regulated one, feed() puts measurements in at the ADC, and tick() runs one control
// tick. Tests change single words between running() and tick(), since a later running() would
// overwrite them.
class TickTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        Hw_StartTick();
        RT_base = kN - 1;
        RT_s05 = kStep;
        // Far above the 1000 units of the normal load, so the fast trip stays out of the way
        // unless a case asks for it.
        I2_fuseFast = 5000;
        // In nanoseconds. It gives a start-up period of 2 x 500 ns, which is 120 ticks at 120 MHz.
        Stup_Delay = 500;
    }

    // ADC result and calibration offset that make the tick's scaling give
    // `value` (the offset stays within a couple of units).
    static void feed(int32_t slot, uint32_t gain, int32_t& offset, int32_t value) {
        // Inverse of the tick's scaling, rounded down; the offset then makes up the difference.
        // For U2 = 5400: 5400 x 4096 / 6687 gives raw 3307, which the tick scales to 5398, so the
        // offset becomes 2. Zero and negative values use raw 0 and are carried by the offset
        // alone. The shift fits 32 bits for values up to 1,048,575.
        const uint32_t raw = value > 0 ? (static_cast<uint32_t>(value) << 12) / gain : 0u;
        Mcu.adc_result[slot] = raw;
        offset = value - static_cast<int32_t>((raw * gain) >> 12);
    }
    // The gains here have to be the ones the tick uses for the same channel, or the value that
    // arrives is not the one asked for.
    static void set_u2(int32_t v) { feed(ADC_U2, 6687u, Offset_U2, v); }
    static void set_i12(int32_t v) { feed(ADC_I12, 6200u, Offset_I12, v); }
    static void set_i22(int32_t v) { feed(ADC_I22, 6200u, Offset_I22, v); }

    // A converter in regulation with both stages in normal operation, U2 on
    // its set-point and light load. The gains make the period demand equal to
    // the integral (p = Isr_sumE when the error is 0), so a case chooses the
    // demand by Isr_sumE.
    static void running(int32_t demand = 800) {
        // The counters are set back on each call, so the cases of a loop all test tick 1001.
        // Fault_register, the deadlines, the boost flag and the error counts are not written here;
        // a case that depends on one of them sets it itself.
        RT_base = kN - 1;
        RT_s05 = kStep;
        Status_register = kBothRunning;
        Drive_register = kStage1Normal | kStage2Normal;
        // 21 is where the start-up counter stops. It is past the limits that mask the fast trip
        // (3) and the capacitive watch (14).
        Stup1_counter = 21;
        Stup2_counter = 21;
        U2_reqCom = 5400;
        U2_req = 5400;
        set_u2(5400);
        set_i12(1000);
        set_i22(1000);
        Mept_I_2sOn_jmp = 2600;
        Mept_BalanceLimit = 1000;
        // With no proportional part and ki = 20000, the regulator's division by 20000 cancels and
        // the demand is the integral itself.
        VC_kp = 0;
        VC_ki = 20000;
        VC_slP = 100000;
        VC_slN = -100000;
        Isr_sumE = demand;
        // Demand of the previous tick, which burst entry and the addition of stage 2 look at
        // before the new one exists. 800 is above the 600 limit for burst at small overshoot.
        Isr_period = 800;
        LLC1_period_temp = 800;
        LLC2_period_temp = 480;
        LLC2_period_minimal = 480;
        // A margin of 100 lies clear of the limits at 5, 17 and 23, so neither the watch nor the
        // margin counts react.
        CapLLC1_real = 100;
        CapLLC2_real = 100;
    }

    static void tick() { Host_Tick(); }
};

// ---- Count and measure ------------------------------------------------------------------

TEST_F(TickTest, SamplesAreScaledUnsignedThenOffsetAndTheTickIsCounted) {
    struct Case {
        uint32_t raw;
        int32_t offset;
        int32_t current, voltage; // I12/I22 and U2 in their units
    };
    // Raw 4095 gives 4095 x 6200 / 4096 = 6198.5, cut to 6198. At full scale 65535 x 6687 is
    // 438,232,545, which still fits 32 bits before the shift. In the second row the offset alone
    // makes the result negative.
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, -400, -400, -400}, // the offset is signed and added after the shift
        {1, 0, 1, 1},
        {4095, 0, 6198, 6685},
        {4096, 0, 6200, 6687},
        {65535, 0, 99198, 106990}, // full scale of a 16-bit result
        {65535, 400, 99598, 107390},
    };
    for (const Case& c : cases) {
        Host_RestoreFirmwareState();
        // A value other than the fixture's, to show that the tick adds exactly one to whatever
        // count it finds.
        RT_base = 41;
        Mcu.adc_result[ADC_I12] = c.raw;
        Mcu.adc_result[ADC_I22] = c.raw;
        Mcu.adc_result[ADC_U2] = c.raw;
        Offset_I12 = Offset_I22 = Offset_U2 = c.offset;
        tick();
        EXPECT_EQ(I12_real, c.current) << "raw " << c.raw;
        EXPECT_EQ(I22_real, c.current) << "raw " << c.raw;
        EXPECT_EQ(U2_real, c.voltage) << "raw " << c.raw;
        EXPECT_EQ(RT_base, 42u);
    }
}

TEST_F(TickTest, StoppedTickCallsTheLayerInOrder) {
    struct Call {
        uint16_t op;
        int32_t a, b;
    };
    // Gain 0 and offset 0: dead times at their floor of 24 ticks; SR delays
    // and longest conduction 0, so each SR window is 24..24.
    AutoDeadTime_gain = 0;
    // Switched on right before the tick, so that the calls made while the fixture set up the
    // peripherals are not in the log.
    McuLog.enabled = 1;
    tick();
    // The order is part of the check: measurements and captures are read first, the outputs are
    // switched off before any timing is written, and each set of shadow values is followed by its
    // commit. SR windows start at 24, and the trims of the single timers turn that into 23, 19, 19
    // and 24. The next ADC sweep and the tick pin come last.
    const std::vector<Call> expected = {
        {OP_ReadAdc, ADC_I12, 0},
        {OP_ReadAdc, ADC_I22, 0},
        {OP_ReadAdc, ADC_U2, 0},
        {OP_ReadCapture, CAP_MARGIN1, 0},
        {OP_ReadCapture, CAP_MARGIN2, 0},
        {OP_ReadCapture, CAP_PERIOD1, 0},
        {OP_ReadCapture, CAP_PERIOD2, 0},
        {OP_SetSrOutputs, 1, 0},
        {OP_SetSrOutputs, 2, 0},
        {OP_SetGateOutputs, 1, GATE_OFF},
        {OP_SetGateOutputs, 2, GATE_OFF},
        {OP_SelectTimeBase, 1, TB_STARTUP},
        {OP_SetStageSync, 1, 1},
        {OP_SetSharedTiming, 1, 120},
        {OP_CommitShared, 1, 0},
        {OP_SelectTimeBase, 2, TB_STARTUP},
        {OP_SetStageSync, 2, 1},
        {OP_SetSharedTiming, 2, 120},
        {OP_CommitShared, 2, 0},
        {OP_SetStageTiming, 1, 480},
        {OP_SetStageDeadTime, 1, 24},
        {OP_CommitStage, 1, 0},
        {OP_SetSrTiming, SR1A, 23},
        {OP_SetSrTiming, SR1B, 19},
        {OP_CommitSr, 1, 0},
        {OP_SetStageTiming, 2, 480},
        {OP_SetStageDeadTime, 2, 24},
        {OP_CommitStage, 2, 0},
        {OP_SetSrTiming, SR2A, 19},
        {OP_SetSrTiming, SR2B, 24},
        {OP_CommitSr, 2, 0},
        {OP_StartAdcSweep, 0, 0},
        {OP_ClearTickPin, 0, 0},
    };
    // Stops the test if the lengths differ, because the loop below uses one index for both
    // sequences.
    ASSERT_EQ(McuLog.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(McuLog.calls[i].op, expected[i].op) << "call " << i;
        EXPECT_EQ(McuLog.calls[i].a, expected[i].a) << "call " << i;
        EXPECT_EQ(McuLog.calls[i].b, expected[i].b) << "call " << i;
    }
    EXPECT_EQ(Mcu.adc_sweeps_started, 1u);
    EXPECT_EQ(Mcu_PinLevel(MCU_PORT_MISC, PIN_TICK), 0);
}

// ---- Fast over-current ------------------------------------------------------------------

TEST_F(TickTest, FastTripIsMaskedByStartUpCounterAndArming) {
    struct Case {
        const char* what;
        int32_t aftst;
        int32_t i12, i22;
        int32_t drive;
        // Start-up counters before the tick. A switching stage is exempt from the trip while its
        // counter is below 3.
        int32_t c1, c2;
        bool trip12, trip22;
    };
    const int32_t both = kStage1Normal | kStage2Normal;
    // The trip needs a current above the fuse, not equal to it. The mask applies only to a stage
    // that switches: at count 0 stage 2 does not trip when it is switching, but does when it is
    // off. One stage tripping is enough to stop both.
    const Case cases[] = {
        {"not armed", 0, 9000, 9000, both, 21, 21, false, false},
        {"equal to the fuse", 1, 5000, 5000, both, 21, 21, false, false},
        {"one above", 1, 5001, 1000, both, 21, 21, true, false},
        {"stage 2 one above", 1, 1000, 5001, both, 21, 21, false, true},
        {"stage 1 starting, count 2", 1, 5001, 1000, both, 2, 21, false, false},
        {"stage 1 starting, count 3", 1, 5001, 1000, both, 3, 21, true, false},
        {"stage 1 count 0 not switching", 1, 5001, 1000, kStage2Normal | DRV_STUP1, 0, 21, true,
         false},
        {"stage 2 starting, count 0", 1, 1000, 5001, both, 21, 0, false, false},
        {"stage 2 not switching", 1, 1000, 5001, kStage1Normal | DRV_STUP2, 21, 0, false, true},
        {"both", 1, 5001, 5001, both, 21, 21, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The state is rebuilt for each case because a trip leaves fault bits and deadlines
        // behind. What the fixture's SetUp had prepared is therefore set again before running().
        Host_RestoreFirmwareState();
        Mcu_Reset();
        Hw_StartTick();
        RT_base = kN - 1;
        RT_s05 = kStep;
        I2_fuseFast = 5000;
        running();
        const int32_t status = c.aftst != 0 ? kBothRunning : kBothRunning & ~STAT_AFTST;
        Status_register = status;
        Drive_register = c.drive;
        Stup1_counter = c.c1;
        Stup2_counter = c.c2;
        set_i12(c.i12);
        set_i22(c.i22);
        tick();

        const bool tripped = c.trip12 || c.trip22;
        EXPECT_EQ((Fault_register & FAULT_I12OC) != 0, c.trip12);
        EXPECT_EQ((Fault_register & FAULT_I22OC) != 0, c.trip22);
        // The trip is held for 40 steps of RT_s05: 100 + 40 = 140. Each stage has its own
        // deadline, and the one that did not trip keeps 0.
        EXPECT_EQ(RTs05_I12error, c.trip12 ? kStep + 40 : 0u);
        EXPECT_EQ(RTs05_I22error, c.trip22 ? kStep + 40 : 0u);
        const int32_t run_bits = STAT_STB | STAT_REQUEST | STAT_RUNNING;
        EXPECT_EQ(Status_register & run_bits, tripped ? 0 : run_bits);
        // The trip may take away the run state only; arming, stage enables and the loaded flag
        // have to survive it.
        EXPECT_EQ(Status_register & ~run_bits, status & ~run_bits);
        // A trip sends this very tick down the stopped path.
        if (!tripped) {
            // 480 is what the stopped path writes, while running() asks for a demand of 800, so
            // the period tells which path the tick took.
            EXPECT_NE(Isr_period, 480);
        } else {
            EXPECT_EQ(Isr_period, 480);
            EXPECT_EQ(Mcu_GateMode(1), GATE_OFF);
            EXPECT_EQ(Mcu_GateMode(2), GATE_OFF);
            EXPECT_EQ(Drive_register & kBothStartups, kBothStartups);
            EXPECT_EQ(Stup1_counter, 0);
            EXPECT_EQ(Stup2_counter, 0);
        }
    }
}

// ---- Captures -----------------------------------------------------------------------

TEST_F(TickTest, CaptureMarginConversion) {
    struct Case {
        uint32_t value;
        // Dead time and period as left by the tick before. The conversion uses them before this
        // tick calculates new ones.
        int32_t dead_time, period;
        int32_t margin;
    };
    // x is the count minus dead time minus half the period: 294 - 48 - 240 = 6. The margin is x /
    // 1.2 - 25, truncated toward zero, so 6 gives -20 and 712 gives 568. A negative x yields the
    // largest int instead of a small number, so that none of the low-margin checks can react to
    // it.
    const Case cases[] = {
        {288, 48, 480, -25},        // x = 0
        {289, 48, 480, -24},        // x = 1: -24.17 truncated toward zero
        {294, 48, 480, -20},        // x = 6
        {324, 48, 480, 4},          // x = 36: 29.999998 in single precision (5 exactly)
        {1000, 48, 480, 568},       // x = 712
        {288, 48, 481, -25},        // the half period truncates
        {65535, 24, 480, 54367},    // the largest count
        {287, 48, 480, 2147483647}, // x = -1: edge before the switching instant
        {0, 120, 1500, 2147483647}, // x = -870
    };
    for (const Case& c : cases) {
        Host_RestoreFirmwareState();
        LLC1_DeadTime = LLC2_DeadTime = c.dead_time;
        LLC1_period_temp = LLC2_period_temp = c.period;
        // The second member marks a capture that has not been read yet; with 0 there, as at the
        // end of this test, the tick leaves the margin alone.
        Mcu.capture[CAP_MARGIN1] = McuCaptureSlot{c.value, 1};
        Mcu.capture[CAP_MARGIN2] = McuCaptureSlot{c.value, 1};
        tick();
        EXPECT_EQ(CapLLC1_real, c.margin) << "count " << c.value << " period " << c.period;
        EXPECT_EQ(CapLLC2_real, c.margin) << "count " << c.value << " period " << c.period;
    }

    // Without a new capture the margins keep their values.
    CapLLC1_real = 77;
    CapLLC2_real = 78;
    Mcu.capture[CAP_MARGIN1] = McuCaptureSlot{288, 0};
    Mcu.capture[CAP_MARGIN2] = McuCaptureSlot{288, 0};
    tick();
    EXPECT_EQ(CapLLC1_real, 77);
    EXPECT_EQ(CapLLC2_real, 78);
}

TEST_F(TickTest, PeriodCaptureIsClampedAt800) {
    struct Case {
        uint32_t value;
        int32_t period;
    };
    // Values up to 800 are taken as they are, including 0; the lower limit is applied later, when
    // the captured period is used for a stage.
    const Case cases[] = {{0, 0}, {480, 480}, {800, 800}, {801, 800}, {65535, 800}};
    for (const Case& c : cases) {
        // A value no capture can give, so that a result of 0 proves the variable was written.
        Stup1_period = Stup2_period = -1;
        Mcu.capture[CAP_PERIOD1] = McuCaptureSlot{c.value, 1};
        Mcu.capture[CAP_PERIOD2] = McuCaptureSlot{c.value, 1};
        tick();
        EXPECT_EQ(Stup1_period, c.period) << c.value;
        EXPECT_EQ(Stup2_period, c.period) << c.value;
    }
    // Both pending marks are 0, so 500 and 600 must not be taken over; the 800 from the last case
    // stays.
    Mcu.capture[CAP_PERIOD1] = McuCaptureSlot{500, 0};
    Mcu.capture[CAP_PERIOD2] = McuCaptureSlot{600, 0};
    tick();
    EXPECT_EQ(Stup1_period, 800) << "no new value: unchanged";
    EXPECT_EQ(Stup2_period, 800);
}

// ---- Capacitive-operation watch --------------------------------------------------------

TEST_F(TickTest, CapacitiveEventConditions) {
    struct Case {
        const char* what;
        // Margin, start-up counter, start-up bit and period of stage 1; the next line has the same
        // for stage 2.
        int32_t margin1, c1, stup1, period1;
        int32_t margin2, c2, stup2, period2;
        bool event;
    };
    // An event needs all four conditions in the same stage: margin 5 or less, counter at least 14,
    // no start-up bit and a period of at least 858. The rows change one of them at a time by a
    // single unit.
    const Case cases[] = {
        {"stage 1 event", 5, 14, 0, 858, 100, 21, 0, 858, true},
        {"margin 6", 6, 14, 0, 858, 100, 21, 0, 858, false},
        {"counter 13", 5, 13, 0, 858, 100, 21, 0, 858, false},
        {"stage 1 in start-up", 5, 14, 1, 858, 100, 21, 0, 858, false},
        {"period 857 (139.9 kHz)", 5, 14, 0, 857, 100, 21, 0, 858, false},
        {"stage 2 event", 100, 21, 0, 858, 5, 14, 0, 858, true},
        {"stage 2 period 857", 100, 21, 0, 858, 5, 14, 0, 857, false},
        {"stage 2 in start-up", 100, 21, 0, 858, 5, 14, 1, 858, false},
        {"stage 2 margin -25", 100, 21, 0, 858, -25, 21, 0, 1500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running();
        Drive_register = kStage1Normal | kStage2Normal | (c.stup1 != 0 ? DRV_STUP1 : 0) |
                         (c.stup2 != 0 ? DRV_STUP2 : 0);
        CapLLC1_real = c.margin1;
        CapLLC2_real = c.margin2;
        Stup1_counter = c.c1;
        Stup2_counter = c.c2;
        // The watch judges the period of the previous tick. The demand set by running() is 800, so
        // a period of 858 can only come from this preset.
        LLC1_period_temp = c.period1;
        LLC2_period_temp = c.period2;
        // Starting from 1 makes both directions visible: an event counts up to 2, a quiet tick
        // back to 0. The fault needs a further event at count 2, so none is raised here.
        CapFault_Count = 1;
        Fault_register = 0;
        tick();
        EXPECT_EQ(CapFault_Count, c.event ? 2 : 0);
        EXPECT_EQ(Fault_register, 0);
    }
}

TEST_F(TickTest, CapacitiveWatchCountsUpAndDown) {
    struct Case {
        const char* events; // E: event tick, q: quiet tick
        std::vector<int32_t> counts;
        int trip_tick; // index of the tripping tick, -1 for none
    };
    // Two events fill the counter and the next one trips, with the count staying at 2. A quiet
    // tick takes one back, so alternating ticks never trip, while E E q E E runs 1, 2, 1, 2 and
    // trips on the fifth tick.
    const Case cases[] = {
        {"EEE", {1, 2, 2}, 2},
        {"EqEqEq", {1, 0, 1, 0, 1, 0}, -1},
        {"EEqEE", {1, 2, 1, 2, 2}, 4},
        {"qqE", {0, 0, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        Host_RestoreFirmwareState();
        Mcu_Reset();
        Hw_StartTick();
        RT_base = kN - 1;
        I2_fuseFast = 5000;
        Stup_Delay = 500;
        running(900); // stage 1 at 900 ticks, 133 kHz
        // The demand of 900 sets this period from the first tick on; the preset makes that first
        // tick count as well, because the watch looks at the period before it is recalculated.
        LLC1_period_temp = 900;
        for (int t = 0; c.events[t] != '\0'; ++t) {
            CapLLC1_real = c.events[t] == 'E' ? 5 : 6;
            tick();
            EXPECT_EQ(CapFault_Count, c.counts[static_cast<size_t>(t)]) << "tick " << t;
            const bool tripped = c.trip_tick >= 0 && t >= c.trip_tick;
            EXPECT_EQ((Fault_register & FAULT_CAP) != 0, tripped) << "tick " << t;
            EXPECT_EQ((Status_register & STAT_RUNNING) != 0, !tripped) << "tick " << t;
            // The watch acts after the tick has chosen its path, so this tick still regulates and
            // drives the gates. STAT_RUNNING is already clear, and the next tick stops the
            // converter.
            if (t == c.trip_tick) {
                // The trip does not change this tick's branch.
                EXPECT_EQ(Isr_period, 900);
                EXPECT_EQ(Mcu_GateMode(1), GATE_PWM);
            }
        }
        if (c.trip_tick >= 0) {
            tick();
            EXPECT_EQ(Mcu_GateMode(1), GATE_OFF) << "the next tick is stopped";
            EXPECT_EQ(Isr_period, 480);
        }
    }
}

// ---- Regulator ------------------------------------------------------------------------

TEST_F(TickTest, BurstEntryMarginsAndSingleHalving) {
    struct Case {
        const char* what;
        // Working set-point, commanded set-point, output voltage in units of 0.01 V, demand of the
        // previous tick, and the burst bit before the tick.
        int32_t u, u_com, u2, previous_period, burst_before;
        bool burst;
        int32_t integral; // after the tick: halved or not, plus the error
    };
    // The integral starts at -1001, which halves to -500 (toward zero).
    const Case cases[] = {
        {"0.75 V above", 5400, 5400, 5475, 600, 0, false, -1001 - 75},
        {"0.76 V above, small demand", 5400, 5400, 5476, 600, 0, true, -1001 - 76},
        {"0.76 V above, demand 601", 5400, 5400, 5476, 601, 0, false, -1001 - 76},
        {"1 V above, demand 601", 5400, 5400, 5500, 601, 0, false, -1001 - 100},
        {"2.5 V above", 5400, 5400, 5650, 601, 0, false, -1001 - 250},
        {"2.51 V above", 5400, 5400, 5651, 601, 0, true, -500 - 251},
        {"2.51 V above, already in burst", 5400, 5400, 5651, 601, DRV_BURST, true, -1001 - 251},
        {"not above the command + 0.75 V", 5400, 5500, 5476, 600, 0, false, -1001 - 76},
        {"working set-point lowered", 5000, 5400, 5476, 600, 0, true, -1001 - 476},
        {"2.51 V above both, set-point lowered", 5000, 5400, 5651, 601, 0, true, -500 - 651},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running();
        Drive_register = kStage1Normal | kStage2Normal | c.burst_before;
        U2_req = c.u;
        U2_reqCom = c.u_com;
        set_u2(c.u2);
        Isr_period = c.previous_period;
        Isr_sumE = -1001;
        // A marker: the value must stay 7 unless the tick stops the stages, in which case it
        // becomes 1001 + 1000.
        RTbase_BurstOff = 7;
        tick();
        EXPECT_EQ((Drive_register & DRV_BURST) != 0, c.burst || c.burst_before != 0);
        // Both switching bits go together; DRV_BURST alone does not show this, since it may have
        // been set before.
        EXPECT_EQ((Drive_register & (DRV_LLC1 | DRV_LLC2)) == 0, c.burst);
        EXPECT_EQ(RTbase_BurstOff, c.burst ? kN + 1000 : 7u);
        EXPECT_EQ(Isr_sumE, c.integral);
        // Both stages stop in the same tick.
        EXPECT_EQ(Mcu_GateMode(1), c.burst ? GATE_OFF : GATE_PWM);
        EXPECT_EQ(Mcu_GateMode(2), c.burst ? GATE_OFF : GATE_PWM);
    }
}

TEST_F(TickTest, StageTwoIsAddedOnALoadStep) {
    struct Case {
        const char* what;
        int32_t i12, balance, previous_period, status, drive;
        bool on;
        uint32_t delay;
    };
    // Stage 1 in normal operation, and stage 2 off with its start-up bit set, which is how the
    // stopped path leaves it.
    const int32_t stage2_off = kStage1Normal | DRV_STUP2;
    // Either reason is enough: stage 1 current above 2600, or twice the balance limit below the
    // previous demand (2 x 1000 < 2002). Stage 2 must also be enabled and stage 1 must have
    // finished its start-up. If stage 2 is switching already, the delay is not started again.
    const Case cases[] = {
        {"current above the jump", 2601, 1000, 800, kBothRunning, stage2_off, true, kN + 250},
        {"current equal", 2600, 1000, 800, kBothRunning, stage2_off, false, 7},
        {"balance below half the demand", 1000, 1000, 2002, kBothRunning, stage2_off, true,
         kN + 250},
        {"balance equal to half", 1000, 1000, 2000, kBothRunning, stage2_off, false, 7},
        {"stage 2 not enabled", 2601, 1000, 800, kBothRunning & ~STAT_LLC2EN, stage2_off, false, 7},
        {"stage 1 starting", 2601, 1000, 800, kBothRunning,
         DRV_LLC1 | DRV_CFG1 | DRV_STUP1 | DRV_STUP2, false, 7},
        {"already switching", 2601, 1000, 800, kBothRunning, stage2_off | DRV_LLC2, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running();
        Status_register = c.status;
        Drive_register = c.drive;
        // Kept in step with the drive bit: 8 is a count in the middle of the start-up sequence, 21
        // the count of a finished one.
        Stup1_counter = (c.drive & DRV_STUP1) != 0 ? 8 : 21;
        Stup2_counter = 0;
        set_i12(c.i12);
        Mept_BalanceLimit = c.balance;
        Isr_period = c.previous_period;
        RTbase_MeptLLC2delay = 7;
        tick();
        EXPECT_EQ((Drive_register & DRV_LLC2) != 0, c.on);
        EXPECT_EQ(RTbase_MeptLLC2delay, c.delay);
    }
}

TEST_F(TickTest, CurrentLimitStepsTheSetPointDown) {
    struct Case {
        const char* what;
        int32_t i12, i22;
        bool stage2_active;
        int32_t u_before, u_after;
        int32_t balance; // after the tick, from 1000 with stage 1 at 900
    };
    // Limits: H = 3500, L = 3000.
    const Case cases[] = {
        {"no limit", 1000, 1000, true, 5400, 5400, 1000},
        {"stage 2 above L", 1000, 3001, true, 5400, 5390, 1000},
        {"stage 2 equal to H", 1000, 3500, true, 5400, 5390, 1000},
        {"stage 2 above H", 1000, 3501, true, 5400, 5300, 1000},
        {"stage 1 above L, stage 2 active", 3001, 1000, true, 5400, 5400, 895},
        {"stage 1 above H, stage 2 active", 3501, 1000, true, 5400, 5400, 875},
        {"stage 1 above L alone", 3001, 1000, false, 5400, 5390, 895},
        {"stage 1 above H alone", 3501, 1000, false, 5400, 5390, 875},
        {"floor at 0 from 50", 1000, 3501, true, 50, 0, 1000},
        {"floor at 0 from 5", 1000, 3001, true, 5, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running();
        if (!c.stage2_active) {
            Status_register = kBothRunning & ~STAT_LLC2EN;
            Drive_register = kStage1Normal | DRV_STUP2;
            Stup2_counter = 0;
        }
        // Only the working set-point changes; the command stays at 5400. U2 = 5400 is therefore
        // not above the command, and no burst starts even in the rows with a set-point of 50 or 5.
        U2_req = c.u_before;
        set_u2(5400);
        set_i12(c.i12);
        set_i22(c.i22);
        LLC1_period_temp = 900;
        RTbase_Uminus = 7;
        RTs05_LowPower = 3;
        tick();
        const bool stepped = c.u_after != c.u_before;
        EXPECT_EQ(U2_req, c.u_after);
        EXPECT_EQ(RTbase_Uminus, stepped ? kN + 2500 : 7u);
        // A step starts a hold-off of 2500 ticks, and while that lasts the over-power deadline is
        // left to run. Without a step it is pushed on to 100 + 40.
        EXPECT_EQ(RTs05_LowPower, stepped ? 3u : kStep + 40);
        EXPECT_EQ(Mept_BalanceLimit, c.balance);
    }
}

TEST_F(TickTest, OverPowerDeadlineWaitsForTheCurrentLimitHoldOff) {
    struct Case {
        uint32_t uminus;
        bool moved;
    };
    // The tick under test is 1001, so a hold-off until 1001 has not passed and one until 1000 has.
    // The largest value checks that the comparison is unsigned; read as -1 it would count as
    // passed.
    const Case cases[] = {{kN, false}, {kN - 1, true}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        running();
        RTbase_Uminus = c.uminus;
        RTs05_LowPower = 3;
        RT_base = kN - 1;
        tick();
        EXPECT_EQ(RTs05_LowPower, c.moved ? kStep + 40 : 3u) << "RTbase_Uminus " << c.uminus;
    }
}

TEST_F(TickTest, BoostHysteresisAndErrorGain) {
    struct Case {
        const char* what;
        int32_t e, nitro_before;
        bool stage2_active;
        int32_t i22, cap1;
        uint32_t burst_off;
        int32_t nitro, error, balance;
    };
    // U2_req 5400, U2 = 5400 - e; both terms of the law use the stored error.
    const Case cases[] = {
        {"e = 100 keeps boost off", 100, 0, true, 1000, 100, 0, 0, 100, 1000},
        {"e = 101 sets it", 101, 0, true, 1000, 100, 0, 1, 1010, 1005},
        {"e = -1 clears it", -1, 1, true, 1000, 100, 0, 0, -1, 1000},
        {"e = 50 with boost on", 50, 1, true, 1000, 100, 0, 1, 500, 1005},
        {"e = 50 with boost off", 50, 0, true, 1000, 100, 0, 0, 50, 1000},
        {"stage 2 current at L: x5", 50, 1, true, 3000, 100, 0, 1, 250, 1005},
        // Above L the set-point steps down by 0.1 V first, so e is 40.
        {"stage 2 current above L: x5", 50, 1, true, 3001, 100, 0, 1, 200, 1005},
        {"stage 2 current at H: x1", 50, 1, true, 3500, 100, 0, 1, 40, 1005},
        {"stage 2 not active", 50, 1, false, 1000, 100, 0, 1, 50, 1000},
        {"burst hold-off not passed", 50, 1, true, 1000, 100, kN, 1, 50, 1005},
        {"margin 23: balance kept", 50, 1, true, 1000, 23, 0, 1, 500, 1000},
        {"margin 24: balance +5", 50, 1, true, 1000, 24, 0, 1, 500, 1005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The integral starts at 0, so after the tick it equals the error, and both terms of the
        // law can be checked by the same number.
        running(0);
        VC_kp = 1000;
        VC_ki = 20000;
        if (!c.stage2_active) {
            // Stage 2 switches here but is still starting, which does not count as active.
            Drive_register = kStage1Normal | DRV_LLC2 | DRV_CFG2 | DRV_STUP2;
            Stup2_counter = 8;
        }
        set_u2(5400 - c.e);
        set_i22(c.i22);
        Isr_Nitro = c.nitro_before;
        CapLLC1_real = c.cap1;
        RTbase_BurstOff = c.burst_off;
        tick();
        EXPECT_EQ(Isr_Nitro, c.nitro);
        EXPECT_EQ(Isr_error, c.error);
        EXPECT_EQ(Isr_sumE, c.error);
        EXPECT_EQ(Isr_period, c.error + c.error); // kp 1000 x e / 1000 + ki 20000 x s / 20000
        EXPECT_EQ(Mept_BalanceLimit, c.balance);
    }
}

TEST_F(TickTest, IntegralFrozenWhileBothStagesStartAndLimitedUpperFirst) {
    struct Case {
        const char* what;
        int32_t starting; // DRV_STUP bits of the two switching stages
        int32_t integral, upper, lower;
        int32_t e;
        int32_t after;
    };
    // The integral stands still only while both stages start; one stage in normal operation is
    // enough for 500 + 50. The limits apply in either case. The row with the limits crossed shows
    // the order: 150 is cut to the upper limit 100 and is not compared with the lower limit 200
    // afterwards.
    const Case cases[] = {
        {"both starting", kBothStartups, 500, 100000, -100000, 50, 500},
        {"stage 1 starting", DRV_STUP1, 500, 100000, -100000, 50, 550},
        {"stage 2 starting", DRV_STUP2, 500, 100000, -100000, 50, 550},
        {"normal", 0, 500, 100000, -100000, 50, 550},
        {"both starting, above the upper limit", kBothStartups, 5000, 4000, -4000, 50, 4000},
        {"both starting, below the lower limit", kBothStartups, -5000, 4000, -4000, 50, -4000},
        {"upper limit tested first", 0, 150, 100, 200, 0, 100},
        {"lower limit", 0, -150, 100, -100, 0, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running(c.integral);
        Drive_register = kStage1Normal | kStage2Normal | c.starting;
        Stup1_counter = (c.starting & DRV_STUP1) != 0 ? 8 : 21;
        Stup2_counter = (c.starting & DRV_STUP2) != 0 ? 8 : 21;
        // Captured periods for the starting stages, inside the permitted range, so that the
        // start-up branch has something valid to work with.
        Stup1_period = Stup2_period = 600;
        VC_slP = c.upper;
        VC_slN = c.lower;
        set_u2(5400 - c.e);
        tick();
        EXPECT_EQ(Isr_sumE, c.after);
        // The demand already uses the limited integral, not the value it had before the cut.
        EXPECT_EQ(Isr_period, c.after); // ki 20000 x s / 20000
    }
}

TEST_F(TickTest, ProductsAreThoseOfThe32BitCore) {
    // kp x e = 2,000,000 x 1,100 overflows 32 bits: the demand is the
    // wrapped product divided by 1000, truncated toward zero.
    // 2,200,000,000 - 2^32 = -2,094,967,296 -> -2,094,967.
    running(0);
    VC_kp = 2000000;
    // Leaves the proportional product as the only part of the demand, so that the wrapped value
    // can be read directly.
    VC_ki = 0;
    set_u2(5400 - 1100);
    RTbase_BurstOff = 0xFFFFFFFFu; // no boost multiplication
    tick();
    EXPECT_EQ(Isr_error, 1100);
    EXPECT_EQ(Isr_period, -2094967);
    // A negative demand still has to end in a valid timer value: the lower limit of 480 ticks.
    EXPECT_EQ(LLC1_period_temp, 480);
}

TEST_F(TickTest, DemandSplitAndStageTwoMinimumPeriod) {
    struct Case {
        const char* what;
        int32_t p, balance, minimum, i12;
        // Captured period that stage 2 starts with. Any other value than 0 also puts the stage
        // into start-up below.
        int32_t stup2_period; // 0: stage 2 in normal operation
        int32_t t1, t2, minimum_after, balance_after;
    };
    // Stage 1 gets the demand up to the balance limit, and stage 2 its minimum plus what lies
    // above the limit: 600 + 1000 - 900 = 700. Periods stay within 480 to 1500 and the balance
    // limit within 600 to 1500. The limit grows by one when the demand reaches three times its
    // value and stage 1's current is below L. After use, a minimum above 480 drops by one, hence
    // 599 after 600.
    const Case cases[] = {
        {"demand below the balance", 700, 1000, 480, 1000, 0, 700, 480, 480, 1000},
        {"demand above it", 1000, 900, 480, 1000, 0, 900, 580, 480, 900},
        {"demand 3 x balance raises it", 2700, 900, 480, 1000, 0, 901, 1500, 480, 901},
        {"just below 3 x", 2699, 900, 480, 1000, 0, 900, 1500, 480, 900},
        {"3 x at current L: kept", 2700, 900, 480, 3000, 0, 900, 1500, 480, 900},
        {"stage 2 excess", 1200, 900, 480, 1000, 0, 900, 780, 480, 900},
        {"stage 1 floor", 200, 1000, 480, 1000, 0, 480, 480, 480, 1000},
        {"below balance, minimum 600", 700, 1000, 600, 1000, 0, 700, 600, 599, 1000},
        {"above balance, minimum 600", 1000, 900, 600, 1000, 0, 900, 700, 599, 900},
        {"balance raised to 600", 700, 550, 480, 1000, 0, 600, 580, 480, 600},
        {"balance lowered to 1500", 700, 1600, 480, 1000, 0, 700, 480, 480, 1500},
        {"stage 2 starting at 300", 700, 1000, 480, 1000, 300, 700, 480, 480, 1000},
        {"stage 2 starting at 700", 700, 1000, 480, 1000, 700, 700, 700, 699, 1000},
        {"stage 2 starting at 800", 700, 1000, 480, 1000, 800, 700, 800, 799, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running(c.p);
        if (c.stup2_period != 0) {
            Drive_register = kStage1Normal | kStage2Normal | DRV_STUP2;
            Stup2_counter = 8;
            // While stage 2 starts, the captured period, raised to 480 if shorter, becomes both
            // its period and its new minimum; with 700 the minimum reads 699 after the tick's
            // decrement.
            Stup2_period = c.stup2_period;
        }
        Mept_BalanceLimit = c.balance;
        LLC2_period_minimal = c.minimum;
        set_i12(c.i12);
        tick();
        EXPECT_EQ(Isr_period, c.p);
        EXPECT_EQ(LLC1_period_temp, c.t1);
        EXPECT_EQ(LLC2_period_temp, c.t2);
        EXPECT_EQ(LLC2_period_minimal, c.minimum_after);
        EXPECT_EQ(Mept_BalanceLimit, c.balance_after);
        // The same values must arrive in the timers' shadow registers, not only in the firmware's
        // variables.
        EXPECT_EQ(as_signed(Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN].shadow_period), c.t1);
        EXPECT_EQ(as_signed(Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN].shadow_period), c.t2);
    }
}

TEST_F(TickTest, StageOnePeriodDuringStartUpIsTheCapturedOne) {
    struct Case {
        int32_t captured, period;
    };
    // The demand is 1000 and would give a period of 1000; none of the rows expects that, so a tick
    // that used the demand instead of the capture would fail in each of them.
    const Case cases[] = {{0, 480}, {479, 480}, {480, 480}, {700, 700}, {800, 800}};
    for (const Case& c : cases) {
        running(1000);
        Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_STUP1 | DRV_STUP2;
        Stup1_counter = 8;
        Stup2_counter = 0;
        Stup1_period = c.captured;
        tick();
        EXPECT_EQ(LLC1_period_temp, c.period) << c.captured;
    }
}

TEST_F(TickTest, StageTwoMinimumDecaysByOnePerTickAfterStartUp) {
    running(700);
    Drive_register = kStage1Normal | kStage2Normal | DRV_STUP2;
    Stup2_counter = 8;
    Stup2_period = 700;
    tick();
    EXPECT_EQ(LLC2_period_temp, 700);
    EXPECT_EQ(LLC2_period_minimal, 699);
    // The change to normal operation with the minimum still near the start-up period. The decay
    // then brings stage 2 down by one tick at a time instead of letting its period jump from 699
    // to 480.
    Drive_register = kStage1Normal | kStage2Normal; // start-up over
    Stup2_counter = 21;
    for (int32_t expected = 699; expected > 690; --expected) {
        tick();
        // Demand below the balance: stage 2 sits at its minimum as it was
        // before this tick's decay.
        EXPECT_EQ(LLC2_period_temp, expected);
        EXPECT_EQ(LLC2_period_minimal, expected - 1);
    }
}

// ---- Start-up sequencer ------------------------------------------------------------------

TEST_F(TickTest, StartUpSequenceOverItsCounts) {
    struct Row {
        // The tick waits for the configuration bit twice: before the first count and again after
        // count 12, when the shared timer changes from start-up to SR timing. In both waits the
        // counter stands still.
        int32_t set_cfg; // 1: Drive_observer has set the configuration bit before the tick
        int32_t gate, counter;
        bool stup, cfg;
        int32_t time_base, sync, trigger, shared_running;
        // Compared as an ordered list, so it checks both that the calls happen and in which
        // sequence.
        std::vector<uint16_t> shared_ops; // start/stop/trigger calls of this tick
    };
    // Each row holds the state after one tick. Switch A is on for one tick at count 1, then both
    // are off until 6. At 6 the shared timer loses its trigger and is stopped, and at 7 it runs
    // again and the gates get PWM. The tick after count 12 clears the start-up and configuration
    // bits and goes over to the main timer. Counting resumes once the bit is back and ends at 21.
    const std::vector<Row> rows = {
        // Switch requested, shared timer not yet set up for start-up: waits.
        {0, GATE_OFF, 0, true, false, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 0, true, false, TB_STARTUP, 1, 1, 1, {}},
        {1, GATE_A_ON, 1, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 2, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 3, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 4, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 5, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_OFF, 6, true, true, TB_STARTUP, 1, 0, 0, {OP_SetSharedTrigger, OP_StopShared}},
        {0, GATE_PWM, 7, true, true, TB_STARTUP, 1, 1, 1, {OP_RunShared, OP_SetSharedTrigger}},
        {0, GATE_PWM, 8, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_PWM, 9, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_PWM, 10, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_PWM, 11, true, true, TB_STARTUP, 1, 1, 1, {}},
        {0, GATE_PWM, 12, true, true, TB_STARTUP, 1, 1, 1, {}},
        // Count 12: the sequence ends; the stage changes to its main timer.
        {0, GATE_PWM, 12, false, false, TB_MAIN, 0, 1, 1, {}},
        // Shared timer being set up for SR timing: switching, no counting.
        {0, GATE_PWM, 12, false, false, TB_MAIN, 0, 1, 1, {}},
        {1, GATE_PWM, 13, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 14, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 15, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 16, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 17, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 18, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 19, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 20, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 21, false, true, TB_MAIN, 0, 1, 1, {}},
        {0, GATE_PWM, 21, false, true, TB_MAIN, 0, 1, 1, {}},
    };
    for (int32_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k == 1 ? "stage 1" : "stage 2");
        Host_RestoreFirmwareState();
        Mcu_Reset();
        Hw_StartTick();
        RT_base = kN - 1;
        I2_fuseFast = 5000;
        Stup_Delay = 500;
        running();
        const int32_t llc = k == 1 ? DRV_LLC1 : DRV_LLC2;
        const int32_t cfg = k == 1 ? DRV_CFG1 : DRV_CFG2;
        const int32_t stup = k == 1 ? DRV_STUP1 : DRV_STUP2;
        int32_t& counter = k == 1 ? Stup1_counter : Stup2_counter;
        const int idx = k - 1;
        McuTimerSlice& shared = Mcu.pwm_a[k == 1 ? MCU_PWMA_STAGE1_SHARED : MCU_PWMA_STAGE2_SHARED];
        // Stage 1 is tested with stage 2 disabled, so that the tick cannot add stage 2 during the
        // sequence. Stage 2 is tested next to a stage 1 in normal operation.
        if (k == 1) {
            Status_register = kBothRunning & ~STAT_LLC2EN;
            Drive_register = DRV_LLC1 | DRV_STUP1 | DRV_STUP2; // stage 2 off
        } else {
            Drive_register = kStage1Normal | DRV_LLC2 | DRV_STUP2;
        }
        counter = 0;
        Stup1_period = Stup2_period = 600;
        // As Drive_observer leaves the shared timer: running, triggered by sync edges.
        shared.running = 1;
        Mcu.shared_trigger[idx] = 1;
        McuLog.enabled = 1;

        for (size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            if (row.set_cfg != 0) {
                Drive_register |= cfg;
            }
            // Cleared before each tick, so that a row sees only its own calls. The log was enabled
            // before the loop and stays on.
            Mcu_LogClear();
            tick();
            std::vector<uint16_t> ops;
            for (uint32_t i = 0; i < McuLog.count; ++i) {
                const McuCall& call = McuLog.calls[i];
                if ((call.op == OP_SetSharedTrigger || call.op == OP_StopShared ||
                     call.op == OP_RunShared) &&
                    call.a == k) {
                    // Only start, stop and trigger calls of the stage under test are collected;
                    // those of the other stage would upset the comparison.
                    ops.push_back(call.op);
                }
            }
            EXPECT_EQ(Mcu_GateMode(k), row.gate) << "row " << r;
            EXPECT_EQ(counter, row.counter) << "row " << r;
            EXPECT_EQ((Drive_register & llc) != 0, true) << "row " << r;
            EXPECT_EQ((Drive_register & stup) != 0, row.stup) << "row " << r;
            EXPECT_EQ((Drive_register & cfg) != 0, row.cfg) << "row " << r;
            EXPECT_EQ(as_signed(Mcu.dead_time[idx].time_base), row.time_base) << "row " << r;
            EXPECT_EQ(as_signed(Mcu.stage_sync[idx]), row.sync) << "row " << r;
            EXPECT_EQ(as_signed(Mcu.shared_trigger[idx]), row.trigger) << "row " << r;
            EXPECT_EQ(as_signed(shared.running), row.shared_running) << "row " << r;
            EXPECT_EQ(ops, row.shared_ops) << "row " << r;
            // The sequence has to run to its end without any protection stepping in and stopping
            // the converter.
            EXPECT_EQ(Status_register & STAT_RUNNING, STAT_RUNNING) << "row " << r;
        }
    }
}

TEST_F(TickTest, SharedTimerFollowsTheTimeBase) {
    struct Case {
        int32_t stup_delay;
        bool start_up;
        int32_t period, compare1, compare2;
    };
    // Start-up: period 2 x Stup_Delay ns and compare Stup_Delay ns in 120 MHz ticks.
    const Case cases[] = {
        {500, true, 120, 60, 60},
        {1001, true, 240, 120, 120}, // 240.24 and 120.12 truncated
        {500, false, 900, 450, 77},  // stage period; compare 2 kept
    };
    for (const Case& c : cases) {
        running(900);
        Stup_Delay = c.stup_delay;
        if (c.start_up) {
            Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_STUP1 | DRV_STUP2;
            Stup1_counter = 8;
            // The stage itself would run at 700 here; the shared timer must ignore that and keep
            // to Stup_Delay.
            Stup1_period = 700;
        }
        McuTimerSlice& shared = Mcu.pwm_a[MCU_PWMA_STAGE1_SHARED];
        // A marker for compare 2, which the tick writes during start-up only; in normal operation
        // it has to come out unchanged.
        shared.shadow_compare2 = 77;
        shared.commits = 0;
        tick();
        EXPECT_EQ(as_signed(shared.shadow_period), c.period) << c.stup_delay;
        EXPECT_EQ(as_signed(shared.shadow_compare1), c.compare1) << c.stup_delay;
        EXPECT_EQ(as_signed(shared.shadow_compare2), c.compare2) << c.stup_delay;
        EXPECT_EQ(shared.commits, 1u);
        EXPECT_EQ(as_signed(Mcu.dead_time[0].time_base), c.start_up ? TB_STARTUP : TB_MAIN);
        EXPECT_EQ(as_signed(Mcu.stage_sync[0]), c.start_up ? 1 : 0);
    }
}

TEST_F(TickTest, CapacitiveMarginCountStepsTheRegulationAway) {
    struct Case {
        const char* what;
        int32_t stage;  // whose margin is low
        int32_t p;      // demand; balance 1000
        int32_t stage2; // drive bits of stage 2
        int32_t margin;
        int32_t count_before, count_after;
        int32_t u_before, u_after, balance_after;
    };
    const int32_t stage2_starting = kStage2Normal | DRV_STUP2;
    // A margin of 17 or less at a period of 858 or more counts up; a larger margin takes one back,
    // not below 0; a shorter period sets the count to 0 at once. A low margin in stage 1 lowers
    // the balance limit if stage 2 is active and the set-point if it is not. A low margin in stage
    // 2 lowers the set-point, which stops at 0.
    const Case cases[] = {
        {"stage 1 at 858, stage 2 starting", 1, 858, stage2_starting, 17, 0, 1, 5400, 5399, 1000},
        {"stage 1 at 858, stage 2 normal", 1, 858, kStage2Normal, 17, 0, 1, 5400, 5400, 996},
        {"stage 1 at 857", 1, 857, kStage2Normal, 17, 5, 0, 5400, 5400, 1000},
        {"margin 18 takes one back", 1, 858, kStage2Normal, 18, 5, 4, 5400, 5400, 1000},
        {"margin 18 at count 0", 1, 858, kStage2Normal, 18, 0, 0, 5400, 5400, 1000},
        {"set-point already 0", 1, 858, stage2_starting, 17, 0, 1, 0, 0, 1000},
        // Stage 2 at 1378 + 480 - 1000 = 858.
        {"stage 2 at 858", 2, 1378, kStage2Normal, 17, 0, 1, 5400, 5399, 1000},
        {"stage 2 at 857", 2, 1377, kStage2Normal, 17, 3, 0, 5400, 5400, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // running() leaves stage 1's period at 800, so 858 exists only after this tick has divided
        // the demand. The count therefore looks at the new period, unlike the watch that raises
        // the fault.
        running(c.p);
        Drive_register = kStage1Normal | c.stage2;
        Stup2_counter = (c.stage2 & DRV_STUP2) != 0 ? 8 : 21;
        Stup2_period = 600;
        U2_req = c.u_before;
        // U2 equals the set-point, which keeps the error at 0 and the demand at exactly c.p.
        set_u2(c.u_before);
        int32_t& margin = c.stage == 1 ? CapLLC1_real : CapLLC2_real;
        int32_t& count = c.stage == 1 ? Cap1ErrorCount : Cap2ErrorCount;
        margin = c.margin;
        count = c.count_before;
        tick();
        EXPECT_EQ(count, c.count_after);
        EXPECT_EQ(U2_req, c.u_after);
        EXPECT_EQ(Mept_BalanceLimit, c.balance_after);
    }
}

// ---- Stopped path and outputs --------------------------------------------------------------

TEST_F(TickTest, StoppedPathHoldsEverythingOffAndResetsTheRegulator) {
    struct Case {
        int32_t before, after;
    };
    const int32_t kept = DRV_LLC1 | DRV_LLC2 | DRV_SR1 | DRV_SR2 | DRV_BURST;
    // The start-up bits are set in any case. A configuration bit goes only where the start-up bit
    // was clear, because the shared timer was then set up for normal operation and has to be
    // configured anew. If the stage was already in start-up, the setup still fits and the bit is
    // kept, as for stage 2 in the third row.
    const Case cases[] = {
        {kStage1Normal | kStage2Normal | DRV_SR1 | DRV_SR2 | DRV_BURST, kept | kBothStartups},
        {kBothStartups | DRV_CFG1 | DRV_CFG2, kBothStartups | DRV_CFG1 | DRV_CFG2},
        {DRV_CFG1 | DRV_STUP2 | DRV_CFG2, kBothStartups | DRV_CFG2},
        {0, kBothStartups},
    };
    for (const Case& c : cases) {
        running();
        Status_register = kBothRunning & ~STAT_RUNNING;
        Drive_register = c.before;
        // From here on, values the stopped path must clear, each different from what is expected
        // afterwards.
        Isr_Nitro = 1;
        Isr_error = 9;
        LLC2_period_minimal = 700;
        Cap1ErrorCount = 3;
        Cap2ErrorCount = 4;
        CapFault_Count = 2;
        // The pins are driven before the tick, so the test fails if the stopped path relies on
        // them being off already.
        Hw_SetGateOutputs(1, GATE_PWM);
        Hw_SetGateOutputs(2, GATE_A_ON);
        Hw_SetSrOutputs(1, 1);
        Hw_SetSrOutputs(2, 1);
        tick();
        EXPECT_EQ(Drive_register, c.after) << "drive " << c.before;
        EXPECT_EQ(Mcu_GateMode(1), GATE_OFF);
        EXPECT_EQ(Mcu_GateMode(2), GATE_OFF);
        EXPECT_EQ(Mcu_SrDriven(1), 0);
        EXPECT_EQ(Mcu_SrDriven(2), 0);
        EXPECT_EQ(RTs05_LowPower, kStep + 40);
        EXPECT_EQ(Isr_sumE, 0);
        EXPECT_EQ(Isr_period, 480);
        EXPECT_EQ(Isr_error, 0);
        EXPECT_EQ(Isr_Nitro, 0);
        EXPECT_EQ(LLC1_period_temp, 480);
        EXPECT_EQ(LLC2_period_temp, 480);
        EXPECT_EQ(LLC2_period_minimal, 480);
        EXPECT_EQ(Stup1_counter, 0);
        EXPECT_EQ(Stup2_counter, 0);
        EXPECT_EQ(Cap1ErrorCount, 0);
        EXPECT_EQ(Cap2ErrorCount, 0);
        // The margins are 100, so a running watch would have taken one back; the unchanged 2 shows
        // that it does not count while stopped.
        EXPECT_EQ(CapFault_Count, 2) << "survives while stopped";
        EXPECT_EQ(as_signed(Mcu.dead_time[0].time_base), TB_STARTUP);
        EXPECT_EQ(as_signed(Mcu.dead_time[1].time_base), TB_STARTUP);
    }
}

TEST_F(TickTest, SrOutputsOnlyWhileTheirStageSwitches) {
    struct Case {
        int32_t drive;
        int32_t sr1, sr2;
    };
    // The SR bits are only a wish. In the third row DRV_SR2 is set, but stage 2 does not switch,
    // and its SR pins stay undriven.
    const Case cases[] = {
        {kStage1Normal | kStage2Normal | DRV_SR1 | DRV_SR2, 1, 1},
        {kStage1Normal | kStage2Normal, 0, 0},
        {kStage1Normal | DRV_SR1 | DRV_SR2 | DRV_STUP2, 1, 0}, // SR2 wanted, stage 2 off
        {kStage1Normal | kStage2Normal | DRV_SR2, 0, 1},
    };
    for (const Case& c : cases) {
        running();
        Drive_register = c.drive;
        tick();
        EXPECT_EQ(Mcu_SrDriven(1), c.sr1) << "drive " << c.drive;
        EXPECT_EQ(Mcu_SrDriven(2), c.sr2) << "drive " << c.drive;
    }
}

TEST_F(TickTest, DeadTimesFromFrequencyWithinLimits) {
    struct Case {
        const char* what;
        int32_t p1; // stage 1 period; stage 2 at 480
        int32_t gain, offset;
        int32_t dead1, dead2, itmp;
    };
    // Dead time in ns is gain x frequency in kHz / 1,000,000 plus the offset, then turned into 120
    // MHz ticks, truncated and kept within 24 to 120. 480 ticks are 250 kHz, so an offset of 400
    // alone gives 48 ticks. Isr_itmp keeps the nanoseconds of stage 2, which is calculated last,
    // before any limit is applied.
    const Case cases[] = {
        {"480, gain 0, offset 400", 480, 0, 400, 48, 48, 400},
        {"23 ticks", 480, 0, 199, 24, 24, 199},
        {"24 ticks", 480, 0, 200, 24, 24, 200},
        {"120 ticks", 480, 0, 1000, 120, 120, 1000},
        {"121 ticks", 480, 0, 1009, 120, 120, 1009},
        {"negative", 480, 0, -9, 24, 24, -9},
        // 80 kHz: 166 + 100 ns = 31.9 ticks; 250 kHz: 519 + 100 ns = 74.3 ticks.
        {"default model at 1500", 1500, 2077248, 100, 31, 74, 619},
        // 140 kHz (857 ticks): 290 + 100 ns = 46.8 ticks.
        {"default model at 857", 857, 2077248, 100, 46, 74, 619},
        // 20,000,000 x 250 passes 2^31 - 1; the dead time is still the
        // rule's exact one: 5000 ns, limited to 120 ticks (a 32-bit product
        // would wrap to 705,032,704: 705 ns, 84 ticks).
        {"gain product beyond a word", 480, 20000000, 0, 120, 120, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running(c.p1);
        // The highest balance limit leaves the whole demand, up to 1500, to stage 1, so stage 2
        // stays at 480 and both ends of the range are seen in one tick.
        Mept_BalanceLimit = 1500;
        AutoDeadTime_gain = c.gain;
        AutoDeadTime_offset = c.offset;
        tick();
        // The expected dead times hold only for these two periods, so the case is given up if the
        // split did not produce them.
        ASSERT_EQ(LLC1_period_temp, c.p1);
        ASSERT_EQ(LLC2_period_temp, 480);
        EXPECT_EQ(LLC1_DeadTime, c.dead1);
        EXPECT_EQ(LLC2_DeadTime, c.dead2);
        EXPECT_EQ(Isr_itmp, c.itmp);
        EXPECT_EQ(as_signed(Mcu.dead_time[0].shadow_rising), c.dead1);
        EXPECT_EQ(as_signed(Mcu.dead_time[0].shadow_falling), c.dead1);
        EXPECT_EQ(as_signed(Mcu.dead_time[1].shadow_rising), c.dead2);
        EXPECT_EQ(as_signed(Mcu.dead_time[1].shadow_falling), c.dead2);
        const McuTimerSlice& main1 = Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN];
        // Both compare values sit at half the period, rounded down: 857 gives 428.
        EXPECT_EQ(as_signed(main1.shadow_compare1), c.p1 / 2);
        EXPECT_EQ(as_signed(main1.shadow_compare2), c.p1 / 2);
        EXPECT_EQ(main1.transfer_requested, 1u);
    }
}

TEST_F(TickTest, SrTimesWithPerTimerTrims) {
    struct Case {
        const char* what;
        int32_t on1, off1, max1;
        int32_t on2, off2, max2;
        int32_t start1, stop1, start2, stop2;
    };
    // Stopped: both stages at 480 (half period 240), dead time 48.
    const Case cases[] = {
        {"within the longest conduction", 10, -20, 435, 20, 0, 435, 58, 220, 68, 240},
        {"on_max 0", 10, -20, 0, 20, 0, 0, 58, 58, 68, 68},
        {"cut to on_max", 10, -20, 100, 20, 0, 100, 58, 158, 68, 168},
        {"turn-on at the gate edge", -48, 0, 435, -48, 240, 435, 0, 240, 0, 435},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutoDeadTime_gain = 0;
        AutoDeadTime_offset = 400;
        SR1_on_delay = c.on1;
        SR1_off_delay = c.off1;
        SR1_on_max = c.max1;
        SR2_on_delay = c.on2;
        SR2_off_delay = c.off2;
        SR2_on_max = c.max2;
        // Set to 0 so that the check after the tick sees one commit per timer for this tick alone.
        for (McuTimerSlice& t : Mcu.sr) {
            t.commits = 0;
        }
        tick();
        // The expected start times are built on a dead time of 48, so they mean nothing if this
        // does not hold.
        ASSERT_EQ(LLC1_DeadTime, 48);
        const McuTimerSlice* sr = Mcu.sr;
        // Each timer has its own fixed trim, separate for start and stop. In the first row a start
        // of 58 becomes 57 for SR1A and 53 for SR1B, and a stop of 220 becomes 216 and 213. Only
        // SR2B takes its start time without a change.
        EXPECT_EQ(as_signed(sr[SR1A].shadow_compare1), c.start1 - 1);
        EXPECT_EQ(as_signed(sr[SR1A].shadow_period), c.stop1 - 4);
        EXPECT_EQ(as_signed(sr[SR1B].shadow_compare1), c.start1 - 5);
        EXPECT_EQ(as_signed(sr[SR1B].shadow_period), c.stop1 - 7);
        EXPECT_EQ(as_signed(sr[SR2A].shadow_compare1), c.start2 - 5);
        EXPECT_EQ(as_signed(sr[SR2A].shadow_period), c.stop2 - 7);
        EXPECT_EQ(as_signed(sr[SR2B].shadow_compare1), c.start2);
        EXPECT_EQ(as_signed(sr[SR2B].shadow_period), c.stop2 - 1);
        for (const McuTimerSlice& t : Mcu.sr) {
            EXPECT_EQ(t.commits, 1u);
        }
        // Stage 2 is calculated after stage 1 into the same two variables, so stage 1's times have
        // to be in its timers before that.
        EXPECT_EQ(SR_start_temp, c.start2) << "the scratch holds stage 2's times";
        EXPECT_EQ(SR_stop_temp, c.stop2);
    }
}

} // namespace
