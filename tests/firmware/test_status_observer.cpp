#include "Korvel_services.h"
#include "fw_fixture.h"

#include <string>
#include <vector>

namespace {

using StatusObserverTest = FirmwareTest;

// The comparison is strict, so step 20 is still inside the delay and step 21 is the first one
// outside it. kAutoStart works the same way with 40 and 41.
constexpr uint32_t kAftSt = 20;     // end of the start-up delay in these tests
constexpr uint32_t kAutoStart = 40; // earliest automatic start in these tests

// Armed, loaded, stage 1 enabled: what stand-by needs besides "no fault".
constexpr int32_t READY = STAT_AFTST | STAT_LOADED | STAT_LLC1EN;
// The three bits that say how far the converter has come. A fault or trip clears them together,
// while the conditions for stand-by (READY) stay set.
constexpr int32_t RUN_STATE = STAT_STB | STAT_REQUEST | STAT_RUNNING;

// Must run after Host_ResetQuiet and before the call under test. A test then chooses the phase by
// RT_s05 alone: up to 20 start-up delay, 21 to 40 manual operation only, from 41 automatic start.
void start_deadlines() {
    RTs05_AftSt = kAftSt;
    RTs05_AutoStart = kAutoStart;
}

int32_t led() {
    return Mcu_PinLevel(MCU_PORT_MISC, PIN_LED);
}
int32_t fault_pin() {
    return Mcu_PinLevel(MCU_PORT_SR, PIN_FAULT);
}

// ---- Operating state ---------------------------------------------------------------

struct TransitionRow {
    const char* what;
    // Preloaded into Status_register and Fault_register as whole words; the expected values below
    // are whole words too, so a stray bit fails the row.
    int32_t status, faults;
    uint32_t step;
    // Goes into EEPROMSavingCount; a non-zero count has to keep the observer out of stand-by.
    int32_t saving;
    int32_t status_after, faults_after;
};

// Each row is exactly one call from a preset state, which pins down the transitions that share a
// call and those that need another. From READY at step 41 the observer enters stand-by and goes on
// to STAT_REQUEST in the same call, but STAT_RUNNING is not set until the next one. The end of the
// start-up delay and the end of the after-fault waiting likewise leave stand-by to the following
// call.
TEST_F(StatusObserverTest, OperatingStateTransitions) {
    // Deadline of the after-fault waiting, used by the last two rows: at step 50 the FAULT_AFW bit
    // stays, at step 51 it goes.
    constexpr uint32_t kAfwEnd = 50;
    // STAT_RUNNING without STAT_REQUEST is how a stop looks to the observer. With STAT_COM set it
    // falls back to stand-by and stays there; without it, at step 41, stand-by leads straight to a
    // new request. Losing the stage enables clears the run state but raises no fault.
    const TransitionRow rows[] = {
        {"power-up stays in the start-up delay", 0, 0, 5, 0, 0, 0},
        {"start-up delay not over at its deadline", STAT_LOADED | STAT_LLC1EN, 0, kAftSt, 0,
         STAT_LOADED | STAT_LLC1EN, 0},
        {"start-up delay over one step later; stand-by only on the next call",
         STAT_LOADED | STAT_LLC1EN, 0, kAftSt + 1, 0, READY, 0},
        {"not ready to stand-by", READY, 0, 30, 0, READY | STAT_STB, 0},
        {"stage 2 alone is enough", STAT_AFTST | STAT_LOADED | STAT_LLC2EN, 0, 30, 0,
         STAT_AFTST | STAT_LOADED | STAT_LLC2EN | STAT_STB, 0},
        {"no stage enabled: never stand-by", STAT_AFTST | STAT_LOADED, 0, 30, 0,
         STAT_AFTST | STAT_LOADED, 0},
        {"parameters not loaded: never stand-by", STAT_AFTST | STAT_LLC1EN, 0, 30, 0,
         STAT_AFTST | STAT_LLC1EN, 0},
        {"save in progress: no stand-by", READY, 0, 30, 1, READY, 0},
        {"stand-by until the automatic-start deadline has passed", READY | STAT_STB, 0, kAutoStart,
         0, READY | STAT_STB, 0},
        {"automatic start", READY | STAT_STB, 0, kAutoStart + 1, 0, READY | STAT_REQUEST, 0},
        {"not ready to run requested in one call", READY, 0, kAutoStart + 1, 0,
         READY | STAT_REQUEST, 0},
        {"a PC has talked: no automatic start", READY | STAT_STB | STAT_COM, 0, kAutoStart + 1, 0,
         READY | STAT_STB | STAT_COM, 0},
        {"bad parameter table: no automatic start", READY | STAT_STB | STAT_MEMFAULT, 0,
         kAutoStart + 1, 0, READY | STAT_STB | STAT_MEMFAULT, 0},
        {"run requested to running", READY | STAT_REQUEST | STAT_COM, 0, 30, 0,
         READY | STAT_REQUEST | STAT_RUNNING | STAT_COM, 0},
        {"stop with a PC: stand-by", READY | STAT_RUNNING | STAT_COM, 0, kAutoStart + 1, 0,
         READY | STAT_STB | STAT_COM, 0},
        {"stop without a PC: stand-by and automatic start again", READY | STAT_RUNNING, 0,
         kAutoStart + 1, 0, READY | STAT_REQUEST, 0},
        {"stage enables withdrawn while running", STAT_AFTST | STAT_LOADED | RUN_STATE, 0, 30, 0,
         STAT_AFTST | STAT_LOADED, 0},
        {"stage enables withdrawn in stand-by", STAT_AFTST | STAT_LOADED | STAT_STB, 0, 30, 0,
         STAT_AFTST | STAT_LOADED, 0},
        {"a fault stops a running converter", READY | STAT_REQUEST | STAT_RUNNING, FAULT_U1, 30, 0,
         READY, FAULT_U1 | FAULT_AFW},
        {"a fault ends stand-by", READY | STAT_STB, FAULT_TEMP, kAutoStart + 1, 0, READY,
         FAULT_TEMP | FAULT_AFW},
        {"after-fault waiting: no stand-by", READY, FAULT_AFW, kAfwEnd, 0, READY, FAULT_AFW},
        {"waiting over: fault word clear, stand-by on the next call", READY, FAULT_AFW, kAfwEnd + 1,
         0, READY, 0},
    };
    for (const TransitionRow& r : rows) {
        // Reset comes first, then deadlines, then the row's values: in the other order the reset
        // could undo the presets, and without it a row would start from what the previous row
        // left.
        Host_ResetQuiet();
        start_deadlines();
        RTs05_AFW = kAfwEnd;
        Status_register = r.status;
        Fault_register = r.faults;
        RT_s05 = r.step;
        EEPROMSavingCount = r.saving;
        Status_observer();
        EXPECT_EQ(Status_register, r.status_after) << r.what;
        EXPECT_EQ(Fault_register, r.faults_after) << r.what;
    }
}

// Step by step through a fault, its release and a second fault during the
// waiting time, and back to operation.
TEST_F(StatusObserverTest, AfterFaultWaitingRunsFortyStepsFromTheLastFault) {
    // Status before the run bits are added. It decides, through STAT_COM, whether the converter
    // restarts by itself after the waiting.
    struct Case {
        int32_t status;
        int32_t state_after_waiting; // on the call after the waiting ended
    };
    // The call after the waiting is made at step 172, long past the automatic-start deadline of
    // 40. With a PC connected it therefore ends in stand-by, and without one it passes through
    // stand-by to STAT_REQUEST in that single call.
    const Case cases[] = {{READY | STAT_COM, READY | STAT_COM | STAT_STB},
                          {READY, READY | STAT_REQUEST}};
    // The fault is seen at steps 100 to 110, so by then the waiting would last to step 150. The
    // second fault at 130 falls inside it and moves the deadline to 130 + 40 = 170; the fault word
    // is expected to clear at 171.
    constexpr uint32_t kFirstFault = 100, kFirstFaultCleared = 111, kSecondFault = 130;
    for (const Case& c : cases) {
        Host_ResetQuiet();
        start_deadlines();
        // Starts from a running converter so that the very first call, at step 100, has to
        // withdraw the run state.
        Status_register = c.status | STAT_REQUEST | STAT_RUNNING;
        // Zero means "not cleared yet" and keeps the loop going; real steps start at 100, so the
        // two cannot be confused. If the word never clears, the loop ends at 200 and the
        // comparison with 171 fails.
        uint32_t cleared_at = 0;
        for (uint32_t t = kFirstFault; t < 200 && cleared_at == 0; ++t) {
            RT_s05 = t;
            // The protection holds its bit while the condition is seen.
            if (t == kFirstFault || t == kSecondFault) {
                // Only the FAULT_U1 bit is set or removed here, as a protection function would do
                // it. FAULT_AFW belongs to the observer and must not be touched by the test.
                Fault_register |= FAULT_U1;
            }
            // The bit is removed before the call, so the calls at steps 111 and 131 no longer see
            // the fault and must not extend the deadline.
            if (t == kFirstFaultCleared || t == kSecondFault + 1) {
                Fault_register &= ~FAULT_U1;
            }
            Status_observer();
            // Also holds on the call that clears the fault word: the converter gets no run state
            // back before the next step.
            EXPECT_EQ(Status_register & RUN_STATE, 0) << "step " << t;
            if (Fault_register == 0) {
                cleared_at = t;
            } else {
                EXPECT_EQ(Fault_register & FAULT_AFW, FAULT_AFW) << "step " << t;
                EXPECT_EQ(fault_pin(), 1) << "step " << t;
            }
        }
        // The last call that saw the fault was at kSecondFault, which set the
        // 40-step deadline; it passes when the counter is above it.
        EXPECT_EQ(cleared_at, kSecondFault + 40 + 1);
        // The output falls in the same call that empties the fault word, not one step later.
        EXPECT_EQ(fault_pin(), 0);
        RT_s05 = cleared_at + 1;
        Status_observer();
        EXPECT_EQ(Status_register, c.state_after_waiting);
    }
}

// ---- LED and fault output ----------------------------------------------------------

struct LedRow {
    const char* what;
    int32_t status, faults;
    // One LED step takes two 50 ms steps, so the lengths of a blinking pattern are even numbers:
    // 100 ms on is 2, 1.1 s off is 22.
    int on_steps, off_steps; // in 50 ms steps; 0 off: steadily on, 0 on: steadily off
    int32_t fault_output;
};

// Lengths of the complete on and off runs in a sequence of levels (the first
// and the last run may be cut off and are left out).
void runs(const std::vector<int32_t>& levels, std::vector<int>& on, std::vector<int>& off) {
    // For the levels 0 1 1 0 0 1 the leading 0 is skipped, then a run of two ones goes to `on` and
    // a run of two zeros to `off`. The final 1 reaches the end of the data and is dropped. An
    // empty sequence gives no runs, because the size is tested before any element is read.
    size_t i = 0;
    while (i < levels.size() && levels[i] == levels[0]) {
        ++i;
    }
    while (i < levels.size()) {
        size_t j = i;
        while (j < levels.size() && levels[j] == levels[i]) {
            ++j;
        }
        if (j == levels.size()) {
            break;
        }
        (levels[i] != 0 ? on : off).push_back(static_cast<int>(j - i));
        // The next run begins where this one ended, so no level is counted twice.
        i = j;
    }
}

TEST_F(StatusObserverTest, LedPatternAndFaultOutputShowTheState) {
    // The stand-by row needs STAT_COM. Without it the automatic start would take over at step 41
    // and the LED would change from the stand-by pattern to steadily on in the middle of the
    // measurement.
    const LedRow rows[] = {
        {"fault: 100 ms on, 500 ms off", READY, FAULT_TEMP, 2, 10, 1},
        {"after-fault waiting: as a fault", READY, FAULT_AFW, 2, 10, 1},
        {"running: steadily on", READY | STAT_REQUEST | STAT_RUNNING | STAT_COM, 0, 1, 0, 0},
        {"stand-by: 1.0 s on, 1.1 s off", READY | STAT_STB | STAT_COM, 0, 20, 22, 0},
        {"not ready: off", STAT_AFTST | STAT_LOADED, 0, 0, 1, 0},
    };
    for (const LedRow& r : rows) {
        Host_ResetQuiet();
        start_deadlines();
        RTs05_AFW = 100000; // the waiting does not end here
        Status_register = r.status;
        Fault_register = r.faults;
        std::vector<int32_t> levels;
        // 400 steps are 20 s. The longest cycle, 42 steps in stand-by, fits more than nine times,
        // which leaves well over three complete runs of each level.
        for (uint32_t t = 1; t <= 400; ++t) {
            RT_s05 = t;
            Status_observer();
            levels.push_back(led());
            ASSERT_EQ(fault_pin(), r.fault_output) << r.what << ", step " << t;
        }
        if (r.off_steps == 0 || r.on_steps == 0) {
            const int32_t steady = r.off_steps == 0 ? 1 : 0;
            // Index 2 is step 3. The first two levels are left out because the LED is only updated
            // on every second step and may still show what was there before the pattern took hold.
            for (size_t i = 2; i < levels.size(); ++i) {
                ASSERT_EQ(levels[i], steady) << r.what << ", step " << i + 1;
            }
            continue;
        }
        std::vector<int> on, off;
        runs(levels, on, off);
        // Without a minimum number of runs, an LED that never changes would give empty lists and
        // the two loops below would pass without comparing anything.
        ASSERT_GE(on.size(), 3u) << r.what;
        ASSERT_GE(off.size(), 3u) << r.what;
        for (int n : on) {
            EXPECT_EQ(n, r.on_steps) << r.what;
        }
        for (int n : off) {
            EXPECT_EQ(n, r.off_steps) << r.what;
        }
    }
}

// A new pattern starts from the count the old one left; a count at or above
// both limits is reset on the next LED step, which leaves the LED as it is.
TEST_F(StatusObserverTest, LedCountBeyondANewPatternRestarts) {
    Status_register = READY;
    Fault_register = FAULT_TEMP;
    // The LED is lit beforehand so that "left as it is" can be told from "switched off" after the
    // reset of the count.
    Hw_SetLed(1);
    LEDblink_cnt = 15; // left by the stand-by pattern
    RT_s05 = 1;
    Status_observer();
    EXPECT_EQ(LEDblink_cnt, 0);
    EXPECT_EQ(led(), 1);
    // The deadline is the current step plus one, and passes when the counter is above it: LED
    // steps fall on 1, 3 and 5, which makes the 100 ms raster.
    EXPECT_EQ(RTs05_LEDblink, 2u);
    RT_s05 = 2; // not above the next step's deadline
    Status_observer();
    EXPECT_EQ(LEDblink_cnt, 0);
    RT_s05 = 3;
    Status_observer();
    EXPECT_EQ(LEDblink_cnt, 1);
    EXPECT_EQ(led(), 1);
    // The restarted pattern has had its 100 ms on time during steps 3 and 4, so this LED step is
    // the one that switches off.
    RT_s05 = 5;
    Status_observer();
    EXPECT_EQ(led(), 0);
}

// ---- Fans ------------------------------------------------------------------------------

TEST_F(StatusObserverTest, FansRunOnlyForEnabledStagesWhileFansAreOn) {
    struct Row {
        int32_t status;
        uint32_t fan1, fan2; // compare values
    };
    // A fan needs both STAT_FANON and the enable of its own stage; either one alone gives compare
    // value 0, a stopped fan.
    const Row rows[] = {
        {STAT_FANON | STAT_LLC1EN | STAT_LLC2EN, 6000, 6000},
        {STAT_FANON | STAT_LLC1EN, 6000, 0},
        {STAT_FANON | STAT_LLC2EN, 0, 6000},
        {STAT_FANON, 0, 0},
        {STAT_LLC1EN | STAT_LLC2EN, 0, 0},
    };
    for (const Row& r : rows) {
        Host_ResetQuiet();
        // 1234 is neither of the expected values, so a compare value that the observer failed to
        // write shows up, also where 0 is expected.
        Mcu.pwm_b[MCU_PWMB_FAN1].shadow_compare1 = 1234;
        Mcu.pwm_b[MCU_PWMB_FAN2].shadow_compare1 = 1234;
        Status_register = r.status | STAT_COM;
        // The second pass changes no input. The commit count must still go from 1 to 2, which
        // proves that the transfer does not depend on a changed value.
        for (uint32_t pass = 1; pass <= 2; ++pass) {
            Status_observer();
            EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].shadow_compare1, r.fan1) << "status " << r.status;
            EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN2].shadow_compare1, r.fan2) << "status " << r.status;
            // Both transfers are requested on every call.
            EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].commits, pass);
            EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN2].commits, pass);
            EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].transfer_requested, 1u);
        }
    }
}

// ---- End of burst --------------------------------------------------------------------

TEST_F(StatusObserverTest, BurstEndsWhenTheOutputFallsBelowASetPoint) {
    struct Row {
        int32_t u2_real, u2_req, u2_req_com;
        bool burst_after;
    };
    // Falling below either set-point ends the burst; being equal does not. In the first row 5399
    // is far above the commanded 5000 but below the working 5400, and that is enough.
    const Row rows[] = {
        {5399, 5400, 5000, false}, // below the working set-point
        {5399, 5000, 5400, false}, // below the commanded set-point
        {5400, 5400, 5400, true},  // at both
        {5500, 5400, 5400, true},
    };
    for (const Row& r : rows) {
        Host_ResetQuiet();
        // The other two bits are there to show that ending the burst removes DRV_BURST alone from
        // the shared word.
        Drive_register = DRV_BURST | DRV_LLC1 | DRV_STUP2;
        U2_real = r.u2_real;
        U2_req = r.u2_req;
        U2_reqCom = r.u2_req_com;
        Status_observer();
        EXPECT_EQ(Drive_register, (r.burst_after ? DRV_BURST : 0) | DRV_LLC1 | DRV_STUP2)
            << "U2 " << r.u2_real;
    }
}

// ---- Automatic SR --------------------------------------------------------------------

enum Outcome { HOLD, ENABLE, REFUSE };

// One row for one stage. ENABLE sets the SR enable bit, REFUSE clears it and starts the hold-off,
// and HOLD leaves both the bit and the deadline as they were.
struct AutoSrRow {
    const char* what;
    bool switching;
    int32_t i2_filtered, i1_filtered, i2_real, i2_last, u2_filtered;
    // Written to the stage's hold-off deadline in RT_base ticks; enabling needs RT_base above it.
    uint32_t not_before;
    Outcome outcome;
};

// Everything that one stage's automatic SR reads.
struct SrStage {
    int32_t llc, sr_enable;
    // Pointers to the firmware's own variables, so that one table of rows can be written to either
    // stage.
    int32_t *i2_filtered, *i1_filtered, *i2_real, *i2_last;
    uint32_t* not_before;
};

const SrStage kSrStages[2] = {
    {DRV_LLC1, STAT_SR1EN, &I12_filtered, &I11_filtered, &I12_real, &SR_I12_last,
     &RTbase_SR1autoOn},
    {DRV_LLC2, STAT_SR2EN, &I22_filtered, &I21_filtered, &I22_real, &SR_I22_last,
     &RTbase_SR2autoOn},
};

constexpr uint32_t kNow = 1000; // RT_base in these tests
constexpr int32_t kFuse = 900;  // I1_fuse in these tests

// Changes only this stage's switching bit in Drive_register and this stage's measurements, so it
// can be called for both stages one after the other.
void set_stage(const SrStage& st, bool switching, int32_t i2f, int32_t i1f, int32_t i2,
               int32_t last, uint32_t not_before) {
    if (switching) {
        Drive_register |= st.llc;
    } else {
        Drive_register &= ~st.llc;
    }
    *st.i2_filtered = i2f;
    *st.i1_filtered = i1f;
    *st.i2_real = i2;
    *st.i2_last = last;
    *st.not_before = not_before;
}

TEST_F(StatusObserverTest, AutomaticSrThresholds) {
    // The limits have a band between them. Output current enables above 450, refuses below 400 and
    // holds from 400 to 450; voltage and primary current work the same way. All the conditions
    // must be good to enable, and one bad condition is enough to refuse. A jump is the distance
    // between i2_real and i2_last: 1799 - 1000 = 799 passes, 800 refuses, in both directions.
    const AutoSrRow rows[] = {
        {"steady load", true, 1000, 500, 1000, 1000, 5400, 0, ENABLE},
        {"stage not switching", false, 1000, 500, 1000, 1000, 5400, 0, REFUSE},
        {"output current 399", true, 399, 500, 1000, 1000, 5400, 0, REFUSE},
        {"output current 400", true, 400, 500, 1000, 1000, 5400, 0, HOLD},
        {"output current 450", true, 450, 500, 1000, 1000, 5400, 0, HOLD},
        {"output current 451", true, 451, 500, 1000, 1000, 5400, 0, ENABLE},
        {"jump of +799", true, 1000, 500, 1799, 1000, 5400, 0, ENABLE},
        {"jump of -799", true, 1000, 500, 201, 1000, 5400, 0, ENABLE},
        {"jump of +800", true, 1000, 500, 1800, 1000, 5400, 0, REFUSE},
        {"jump of -800", true, 1000, 500, 200, 1000, 5400, 0, REFUSE},
        {"output voltage 4301", true, 1000, 500, 1000, 1000, 4301, 0, ENABLE},
        {"output voltage 4300", true, 1000, 500, 1000, 1000, 4300, 0, HOLD},
        {"output voltage 4200", true, 1000, 500, 1000, 1000, 4200, 0, HOLD},
        {"output voltage 4199", true, 1000, 500, 1000, 1000, 4199, 0, REFUSE},
        {"primary current just below the fuse", true, 1000, kFuse - 1, 1000, 1000, 5400, 0, ENABLE},
        {"primary current at the fuse", true, 1000, kFuse, 1000, 1000, 5400, 0, HOLD},
        {"primary current at fuse + 25", true, 1000, kFuse + 25, 1000, 1000, 5400, 0, HOLD},
        {"primary current at fuse + 26", true, 1000, kFuse + 26, 1000, 1000, 5400, 0, REFUSE},
        {"refusal hold not yet passed", true, 1000, 500, 1000, 1000, 5400, kNow, HOLD},
        {"refusal hold just passed", true, 1000, 500, 1000, 1000, 5400, kNow - 1, ENABLE},
    };
    for (int k = 0; k < 2; ++k) {
        const SrStage& st = kSrStages[k];
        const SrStage& other = kSrStages[1 - k];
        for (const AutoSrRow& r : rows) {
            // Both starting values are needed: with the bit clear beforehand HOLD looks like
            // REFUSE, and with it set HOLD looks like ENABLE.
            for (int32_t enabled_before : {0, st.sr_enable}) {
                Host_ResetQuiet();
                Status_register = STAT_AFTST | STAT_LOADED | STAT_AUTOSR | STAT_COM |
                                  enabled_before | other.sr_enable;
                I1_fuse = kFuse;
                RT_base = kNow;
                U2_filtered = r.u2_filtered;
                set_stage(st, r.switching, r.i2_filtered, r.i1_filtered, r.i2_real, r.i2_last,
                          r.not_before);
                // The other stage does not switch, so it is always refused;
                // its inputs would enable this one if it read them by mistake.
                set_stage(other, false, 1000, 500, 7, 7, 0);
                Status_observer();

                const std::string where = std::string(r.what) + ", stage " + std::to_string(k + 1) +
                                          ", enabled before " + std::to_string(enabled_before != 0);
                const int32_t expected_enable = r.outcome == ENABLE   ? st.sr_enable
                                                : r.outcome == REFUSE ? 0
                                                                      : enabled_before;
                EXPECT_EQ(Status_register & st.sr_enable, expected_enable) << where;
                // A refusal at tick 1000 moves the deadline to 1500. Any other outcome has to
                // leave the deadline alone, or a stage in the hold band would put off its own
                // enabling.
                EXPECT_EQ(*st.not_before, r.outcome == REFUSE ? kNow + 500 : r.not_before) << where;
                EXPECT_EQ(*st.i2_last, r.i2_real) << where;
                EXPECT_EQ(Status_register & other.sr_enable, 0) << where;
                EXPECT_EQ(*other.not_before, kNow + 500) << where;
            }
        }
    }
}

TEST_F(StatusObserverTest, ManualSrEnablesAreLeftAlone) {
    for (const SrStage& st : kSrStages) {
        Host_ResetQuiet();
        // STAT_AUTOSR is missing, so the enable bit belongs to whoever set it and the observer may
        // not change it, however bad the inputs are.
        Status_register = STAT_AFTST | STAT_LOADED | STAT_COM | st.sr_enable;
        RT_base = kNow;
        set_stage(st, false, 0, 5000, 3000, 0, 0); // refusal on every count if automatic
        Status_observer();
        EXPECT_EQ(Status_register & st.sr_enable, st.sr_enable);
        EXPECT_EQ(*st.not_before, 0u);
        EXPECT_EQ(*st.i2_last, 3000) << "the current is remembered in any case";
    }
}

// After a refusal the SR of that stage stays off for 500 ticks, then the next
// call with a steady load enables it.
TEST_F(StatusObserverTest, RefusalHoldsTheSrOffForFiveHundredTicks) {
    for (const SrStage& st : kSrStages) {
        Host_ResetQuiet();
        Status_register = STAT_AFTST | STAT_LOADED | STAT_AUTOSR | STAT_COM | st.sr_enable;
        I1_fuse = kFuse;
        U2_filtered = 5400;
        RT_base = kNow;
        // 300 is below the limit of 400, so the call at tick 1000 refuses and sets the deadline to
        // 1500.
        set_stage(st, true, 300, 500, 1000, 1000, 0); // low load: refused
        Status_observer();
        ASSERT_EQ(Status_register & st.sr_enable, 0);
        *st.i2_filtered = 1000;
        uint32_t enabled_at = 0;
        // The load is steady from here on. Calls during the hold-off must not renew the deadline,
        // otherwise enabled_at would stay 0; the first tick above 1500 is 1501.
        for (uint32_t now = kNow; now <= kNow + 600 && enabled_at == 0; ++now) {
            RT_base = now;
            Status_observer();
            if ((Status_register & st.sr_enable) != 0) {
                enabled_at = now;
            }
        }
        EXPECT_EQ(enabled_at, kNow + 501);
    }
}

// ---- SR conduction-time ramp -------------------------------------------------------------

TEST_F(StatusObserverTest, SrConductionTimeRampsWhileDriven) {
    struct Ramp {
        int32_t drive_bit;
        int32_t* on_max;
    };
    const Ramp ramps[] = {{DRV_SR1, &SR1_on_max}, {DRV_SR2, &SR2_on_max}};
    for (const Ramp& r : ramps) {
        Host_ResetQuiet();
        Status_register = STAT_COM;
        Drive_register = r.drive_bit;
        // The value grows by one on each call and stops at 435. The last five passes show that it
        // stays there.
        for (int32_t pass = 1; pass <= 440; ++pass) {
            Status_observer();
            ASSERT_EQ(*r.on_max, pass < 435 ? pass : 435) << "pass " << pass;
        }
        // A value above the limit (the serial-bus monitor's) is kept.
        *r.on_max = 500;
        Status_observer();
        EXPECT_EQ(*r.on_max, 500);
        Drive_register = 0;
        Status_observer();
        EXPECT_EQ(*r.on_max, 0);
    }
    Drive_register = DRV_SR1;
    // A left-over value for a stage whose SR is not driven: it must go to 0 while stage 1 starts
    // its own ramp at 1.
    SR2_on_max = 77;
    Status_observer();
    EXPECT_EQ(SR1_on_max, 1);
    EXPECT_EQ(SR2_on_max, 0) << "stage 2 follows its own drive bit";
}

// ---- Changes made by the tick during a call ---------------------------------------------

// Runs `tick` at the n-th point where the layer lets an interrupt in
// (every layer operation and both ends of every critical section).
struct StatusPreempt {
    // Number of the point, counted from 1, at which the tick runs. With 0 the hook only counts.
    int at;
    int seen;
    void (*tick)();
};

void status_preempt_hook(uint16_t, void* context) {
    auto* p = static_cast<StatusPreempt*>(context);
    // The count is raised before the comparison, so it never equals 0 and the null tick of the
    // counting run is not called. It keeps rising after a match, so the tick runs once per call.
    // The ticks used here only write shared words and perform no layer operation of their own.
    if (++p->seen == p->at) {
        p->tick();
    }
}

struct ConcurrencyCase {
    const char* what;
    void (*setup)();
    void (*tick)();
    void (*check)(const char* what, int at);
};

// The tick's over-current trip: a fault bit and the run state withdrawn.
void tick_trips() {
    // Sets and clears bits in place as the tick does. If the observer had read a word before this
    // point and wrote its old copy back afterwards, the trip would be lost.
    Fault_register |= FAULT_I12OC;
    Status_register &= ~RUN_STATE;
}

void check_trip_stands(const char* what, int at) {
    EXPECT_NE(Fault_register & FAULT_I12OC, 0) << what << ", point " << at;
    EXPECT_EQ(Status_register & RUN_STATE, 0) << what << ", point " << at;
}

TEST_F(StatusObserverTest, TickChangesDuringTheCallAreKept) {
    // Each case prepares a call in which the observer itself changes a shared word, because that
    // is where a change by the tick could be overwritten.
    const ConcurrencyCase cases[] = {
        {"running",
         [] {
             Status_register = READY | STAT_REQUEST | STAT_RUNNING;
             RT_s05 = 30;
         },
         tick_trips, check_trip_stands},
        {"run requested",
         [] {
             Status_register = READY | STAT_REQUEST;
             RT_s05 = 30;
         },
         tick_trips, check_trip_stands},
        {"stand-by with the automatic start due",
         [] {
             Status_register = READY | STAT_STB;
             RT_s05 = kAutoStart + 1;
         },
         tick_trips, check_trip_stands},
        {"entering stand-by",
         [] {
             Status_register = READY;
             RT_s05 = 30;
         },
         tick_trips, check_trip_stands},
        {"after-fault waiting ends",
         [] {
             Status_register = READY;
             Fault_register = FAULT_AFW;
             // With the counter at 31 this call clears FAULT_AFW. Only that bit may go; the
             // over-current bit that the tick adds at the same moment has to remain.
             RTs05_AFW = 30;
             RT_s05 = 31;
         },
         tick_trips, check_trip_stands},
        {"another fault present",
         [] {
             Status_register = READY;
             Fault_register = FAULT_U1;
             RT_s05 = 30;
         },
         [] { Fault_register |= FAULT_I22OC; },
         [](const char* what, int at) {
             EXPECT_EQ(Fault_register, FAULT_U1 | FAULT_I22OC | FAULT_AFW)
                 << what << ", point " << at;
         }},
        {"burst ends while the tick stops the stages",
         [] {
             Status_register = READY | STAT_REQUEST | STAT_RUNNING | STAT_AUTOSR;
             Drive_register = DRV_BURST | DRV_LLC1 | DRV_CFG1 | DRV_SR1;
             // Below the set-point of 5400, so this call removes DRV_BURST from the same word that
             // the tick is rewriting.
             U2_real = 5000;
             U2_req = 5400;
             RT_s05 = 30;
         },
         [] {
             // The stopped path: start-up bits set, configuration of a stage
             // in normal operation cleared.
             Drive_register = (Drive_register & ~DRV_CFG1) | DRV_STUP1 | DRV_STUP2;
         },
         [](const char* what, int at) {
             // An old copy written back would bring DRV_CFG1 back and lose the start-up bits,
             // leaving the stage marked as in normal operation after it was stopped.
             EXPECT_EQ(Drive_register & (DRV_STUP1 | DRV_STUP2 | DRV_CFG1), DRV_STUP1 | DRV_STUP2)
                 << what << ", point " << at;
             EXPECT_EQ(Drive_register & DRV_BURST, 0) << what << ", point " << at;
         }},
    };
    for (const ConcurrencyCase& c : cases) {
        // Count the points of one undisturbed call.
        Host_ResetQuiet();
        start_deadlines();
        c.setup();
        StatusPreempt counter{0, 0, nullptr};
        // The hook is in place only around the call, so that the reset and the setup add no points
        // to the count.
        Host_SetPreemptHook(status_preempt_hook, &counter);
        Status_observer();
        Host_SetPreemptHook(nullptr, nullptr);
        // With no points the loop below would have no passes and the case would succeed without
        // testing anything.
        ASSERT_GT(counter.seen, 0) << c.what;

        // Up to point `at` the run is the same as the counting run, since the tick has not acted
        // yet; each counted point is therefore reached, even if the call takes another path
        // afterwards.
        for (int at = 1; at <= counter.seen; ++at) {
            Host_ResetQuiet();
            start_deadlines();
            c.setup();
            StatusPreempt p{at, 0, c.tick};
            Host_SetPreemptHook(status_preempt_hook, &p);
            Status_observer();
            Host_SetPreemptHook(nullptr, nullptr);
            c.check(c.what, at);
        }
    }
}

} // namespace
