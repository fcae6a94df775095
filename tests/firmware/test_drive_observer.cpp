#include "Korvel_services.h"
#include "fw_fixture.h"

#include <string>

namespace {

using DriveObserverTest = FirmwareTest;

// ---- Start-up timing value ---------------------------------------------------------

TEST_F(DriveObserverTest, StartUpTimingValueFollowsTheOutputVoltage) {
    struct Row {
        int32_t u2_filtered, stup_delay;
    };
    const Row rows[] = {{-100, 500}, {0, 500}, {9, 500}, {10, 501}, {5400, 1040}, {5409, 1040}};
    for (const Row& r : rows) {
        Host_ResetQuiet();
        U2_filtered = r.u2_filtered;
        Drive_observer();
        EXPECT_EQ(Stup_Delay, r.stup_delay) << "U2_filtered " << r.u2_filtered;
    }
}

// ---- Reconfiguration of the shared slices ----------------------------------------------

// What a call did to a stage's shared slice, seen in the shadow period that
// each configuration writes: the start-up configuration Stup_Delay * 240 / 1000,
// the SR configuration 480.
enum Config { NONE, STARTUP, SR };

constexpr int32_t kU2 = 5400;                                      // Stup_Delay 1040
constexpr uint32_t kStartupPeriod = (500 + kU2 / 10) * 240 / 1000; // 249
constexpr uint32_t kSrPeriod = 480;
constexpr uint32_t kUntouched = 0xDEADu;

McuTimerSlice& shared_slice(int stage) {
    return Mcu.pwm_a[stage == 1 ? MCU_PWMA_STAGE1_SHARED : MCU_PWMA_STAGE2_SHARED];
}

Config take_config(int stage) {
    McuTimerSlice& s = shared_slice(stage);
    const uint32_t period = s.shadow_period;
    s.shadow_period = kUntouched;
    return period == kStartupPeriod ? STARTUP : period == kSrPeriod ? SR : NONE;
}

// A change the tick makes between two calls, and what the next call leaves.
struct ModeStep {
    const char* what;
    int32_t tick_sets, tick_clears;
    int32_t cfg_after;
    Config stage1, stage2;
};

const ModeStep kModeSteps[] = {
    {"stopped path: both stages wait for their start-up", DRV_STUP1 | DRV_STUP2, 0,
     DRV_CFG1 | DRV_CFG2, STARTUP, STARTUP},
    {"nothing changed", 0, 0, DRV_CFG1 | DRV_CFG2, NONE, NONE},
    {"stage 1 switched on", DRV_LLC1, 0, DRV_CFG1 | DRV_CFG2, NONE, NONE},
    {"stage 1 start-up ends", 0, DRV_STUP1 | DRV_CFG1, DRV_CFG1 | DRV_CFG2, SR, NONE},
    {"nothing changed", 0, 0, DRV_CFG1 | DRV_CFG2, NONE, NONE},
    {"stage 2 start-up ends", DRV_LLC2, DRV_STUP2 | DRV_CFG2, DRV_CFG1 | DRV_CFG2, NONE, SR},
    {"stage 2 switched off", DRV_STUP2, DRV_LLC2 | DRV_CFG2, DRV_CFG1 | DRV_CFG2, NONE, STARTUP},
    {"nothing changed", 0, 0, DRV_CFG1 | DRV_CFG2, NONE, NONE},
    {"converter stops", DRV_STUP1, DRV_CFG1, DRV_CFG1 | DRV_CFG2, STARTUP, NONE},
    {"nothing changed", 0, 0, DRV_CFG1 | DRV_CFG2, NONE, NONE},
};

TEST_F(DriveObserverTest, ConfigurationBitIsSetOncePerChangeOfMode) {
    U2_filtered = kU2;
    for (const ModeStep& m : kModeSteps) {
        Drive_register = (Drive_register | m.tick_sets) & ~m.tick_clears;
        const int32_t before = Drive_register;
        Drive_observer();
        EXPECT_EQ(Drive_register & (DRV_CFG1 | DRV_CFG2), m.cfg_after) << m.what;
        EXPECT_EQ(Drive_register & ~(DRV_CFG1 | DRV_CFG2 | DRV_SR1 | DRV_SR2),
                  before & ~(DRV_CFG1 | DRV_CFG2 | DRV_SR1 | DRV_SR2))
            << m.what << ": the tick's bits are left alone";
    }
}

// Needs the shared-slice configurations of the peripheral set-up.
TEST_F(DriveObserverTest, EachChangeOfModeReconfiguresTheSharedSliceOnce) {
    U2_filtered = kU2;
    take_config(1);
    take_config(2);
    for (const ModeStep& m : kModeSteps) {
        Drive_register = (Drive_register | m.tick_sets) & ~m.tick_clears;
        Drive_observer();
        EXPECT_EQ(take_config(1), m.stage1) << m.what;
        EXPECT_EQ(take_config(2), m.stage2) << m.what;
    }
}

// ---- SR drive ------------------------------------------------------------------------------

struct DriveStage {
    int32_t stup, cfg, llc, sr, sr_enable;
    uint32_t* not_before;
};

const DriveStage kStages[2] = {
    {DRV_STUP1, DRV_CFG1, DRV_LLC1, DRV_SR1, STAT_SR1EN, &RTs05_AftStUp1},
    {DRV_STUP2, DRV_CFG2, DRV_LLC2, DRV_SR2, STAT_SR2EN, &RTs05_AftStUp2},
};

TEST_F(DriveObserverTest, SrDriveDecision) {
    struct Row {
        const char* what;
        bool startup, switching, enabled, sr_before;
        uint32_t step; // RT_s05; the SR deadline is 100
        bool sr_after;
    };
    const Row rows[] = {
        {"switching, enabled, deadline passed", false, true, true, false, 101, true},
        {"deadline not passed", false, true, true, true, 100, false},
        {"enable withdrawn", false, true, false, true, 101, false},
        {"stage not switching", false, false, true, true, 101, false},
        {"in start-up", true, true, true, true, 101, false},
    };
    for (int k = 0; k < 2; ++k) {
        const DriveStage& st = kStages[k];
        const DriveStage& other = kStages[1 - k];
        for (const Row& r : rows) {
            Host_ResetQuiet();
            // The other stage is in normal operation, switching, SR allowed by
            // its deadline but not enabled: its SR must stay off.
            Drive_register = other.cfg | other.llc | st.cfg | (r.startup ? st.stup : 0) |
                             (r.switching ? st.llc : 0) | (r.sr_before ? st.sr : 0);
            Status_register = r.enabled ? st.sr_enable : 0;
            *st.not_before = 100;
            *other.not_before = 0;
            RT_s05 = r.step;
            Drive_observer();
            const std::string where = std::string(r.what) + ", stage " + std::to_string(k + 1);
            EXPECT_EQ(Drive_register & st.sr, r.sr_after ? st.sr : 0) << where;
            EXPECT_EQ(Drive_register & other.sr, 0) << where;
            EXPECT_EQ(*st.not_before, r.startup ? r.step + 20 : 100u) << where;
        }
    }
}

// The SR of a stage that has just left its start-up is driven no sooner than
// 20 steps after the last call that saw the start-up, even with its enable set
// all the time.
TEST_F(DriveObserverTest, SrDrivenTwentyStepsAfterTheStartUp) {
    constexpr uint32_t kStartUpSeen = 105; // last call that sees the start-up
    for (const DriveStage& st : kStages) {
        Host_ResetQuiet();
        Status_register = st.sr_enable;
        Drive_register = st.stup | st.cfg | st.llc;
        uint32_t driven_at = 0;
        for (uint32_t t = 100; t < 200 && driven_at == 0; ++t) {
            RT_s05 = t;
            if (t == kStartUpSeen + 1) {
                Drive_register &= ~(st.stup | st.cfg); // the tick ends the start-up
            }
            Drive_observer();
            if ((Drive_register & st.sr) != 0) {
                driven_at = t;
            }
        }
        EXPECT_EQ(driven_at, kStartUpSeen + 20 + 1);
        Status_register = 0;
        RT_s05 = driven_at + 1;
        Drive_observer();
        EXPECT_EQ(Drive_register & st.sr, 0) << "enable cleared: SR dropped on the next call";
    }
}

// ---- Clamps ------------------------------------------------------------------------------------

struct ClampStage {
    int32_t *dead_time, *on_delay, *off_delay, *on_max;
};

const ClampStage kClampStages[2] = {
    {&LLC1_DeadTime, &SR1_on_delay, &SR1_off_delay, &SR1_on_max},
    {&LLC2_DeadTime, &SR2_on_delay, &SR2_off_delay, &SR2_on_max},
};

TEST_F(DriveObserverTest, DeadTimesAndSrTimesAreClampedInOrder) {
    struct Values {
        int32_t dead_time, on_delay, off_delay, on_max;
    };
    struct Row {
        const char* what;
        Values in, out;
    };
    const Row rows[] = {
        {"all in range", {48, -48, -230, 435}, {48, -48, -230, 435}},
        {"upper limits", {120, 240, 240, 1000}, {120, 240, 240, 1000}},
        {"above the upper limits", {121, 241, 241, 1000}, {120, 240, 240, 1000}},
        {"dead time 23 becomes 24, then limits the turn-on delay",
         {23, -30, -231, -1},
         {24, -24, -230, 0}},
        {"dead time 24 is kept", {24, -25, 0, 0}, {24, -24, 0, 0}},
        {"turn-on delay limited by a clamped large dead time",
         {200, -150, 0, 0},
         {120, -120, 0, 0}},
        {"dead time 0 at start", {0, 0, 0, 0}, {24, 0, 0, 0}},
    };
    for (int k = 0; k < 2; ++k) {
        const ClampStage& st = kClampStages[k];
        const ClampStage& other = kClampStages[1 - k];
        for (const Row& r : rows) {
            Host_ResetQuiet();
            *st.dead_time = r.in.dead_time;
            *st.on_delay = r.in.on_delay;
            *st.off_delay = r.in.off_delay;
            *st.on_max = r.in.on_max;
            *other.dead_time = 60;
            *other.on_delay = -60;
            *other.off_delay = 100;
            *other.on_max = 10;
            Drive_observer();
            const std::string where = std::string(r.what) + ", stage " + std::to_string(k + 1);
            EXPECT_EQ(*st.dead_time, r.out.dead_time) << where;
            EXPECT_EQ(*st.on_delay, r.out.on_delay) << where;
            EXPECT_EQ(*st.off_delay, r.out.off_delay) << where;
            EXPECT_EQ(*st.on_max, r.out.on_max) << where;
            EXPECT_EQ(*other.dead_time, 60) << where;
            EXPECT_EQ(*other.on_delay, -60) << where;
            EXPECT_EQ(*other.off_delay, 100) << where;
            EXPECT_EQ(*other.on_max, 10) << where;
        }
    }
}

// ---- Changes made by the tick during a call ---------------------------------------------

struct Preempt {
    int at;
    int seen;
    void (*tick)();
    int32_t drive_after_tick;
};

void preempt_hook(uint16_t, void* context) {
    auto* p = static_cast<Preempt*>(context);
    if (++p->seen == p->at) {
        p->tick();
        p->drive_after_tick = Drive_register;
    }
}

struct TickCase {
    const char* what;
    void (*setup)();
    void (*tick)();
    int32_t tick_bits;   // the bits the tick owns, as it left them
    int32_t tick_values; // ... their values after its change
};

// Both stages switching in normal operation, SR driven and allowed.
void both_running() {
    Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_SR1 | DRV_LLC2 | DRV_CFG2 | DRV_SR2;
    Status_register = STAT_SR1EN | STAT_SR2EN;
    RT_s05 = 100;
    U2_filtered = kU2;
    shared_slice(1).shadow_period = kSrPeriod;
    shared_slice(2).shadow_period = kSrPeriod;
}

const TickCase kTickCases[] = {
    {"burst switches both stages off", both_running,
     [] {
         Drive_register = (Drive_register & ~(DRV_LLC1 | DRV_LLC2 | DRV_CFG1 | DRV_CFG2)) |
                          DRV_BURST | DRV_STUP1 | DRV_STUP2;
     },
     DRV_LLC1 | DRV_LLC2 | DRV_STUP1 | DRV_STUP2 | DRV_BURST, DRV_BURST | DRV_STUP1 | DRV_STUP2},
    {"stage 2 start-up ends",
     [] {
         both_running();
         Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_SR1 | DRV_LLC2 | DRV_CFG2 | DRV_STUP2;
         shared_slice(2).shadow_period = kStartupPeriod;
     },
     [] { Drive_register &= ~(DRV_STUP2 | DRV_CFG2); },
     DRV_LLC1 | DRV_LLC2 | DRV_STUP1 | DRV_STUP2 | DRV_BURST, DRV_LLC1 | DRV_LLC2},
    {"stage 1 switched off as its SR is due",
     [] {
         both_running();
         Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_LLC2 | DRV_CFG2 | DRV_SR2;
     },
     [] { Drive_register = (Drive_register & ~(DRV_LLC1 | DRV_CFG1)) | DRV_STUP1; },
     DRV_LLC1 | DRV_LLC2 | DRV_STUP1 | DRV_STUP2 | DRV_BURST, DRV_LLC2 | DRV_STUP1},
    {"stage 1 switched off while its slice is set up for SR timing",
     [] {
         both_running();
         Drive_register = DRV_LLC1 | DRV_LLC2 | DRV_CFG2;
         shared_slice(1).shadow_period = kStartupPeriod;
     },
     [] {
         // A stage in normal operation loses its configuration as it goes off.
         int32_t d = Drive_register & ~DRV_LLC1;
         if ((d & DRV_STUP1) == 0) {
             d &= ~DRV_CFG1;
         }
         Drive_register = d | DRV_STUP1;
     },
     DRV_LLC1 | DRV_LLC2 | DRV_STUP1 | DRV_STUP2 | DRV_BURST, DRV_LLC2 | DRV_STUP1},
    {"stage 2 added on a load step",
     [] {
         both_running();
         Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_SR1 | DRV_STUP2 | DRV_CFG2;
         shared_slice(2).shadow_period = kStartupPeriod;
     },
     [] { Drive_register |= DRV_LLC2; }, DRV_LLC1 | DRV_LLC2 | DRV_STUP1 | DRV_STUP2 | DRV_BURST,
     DRV_LLC1 | DRV_LLC2 | DRV_STUP2},
};

// Whatever point the tick comes in at, the bits it changed stay as it left
// them, and the call never starts driving an SR of a stage that the tick has
// taken out of normal switching (an SR bit set before is the tick's to keep
// until the next call).
TEST_F(DriveObserverTest, TickChangesDuringTheCallAreKept) {
    for (const TickCase& c : kTickCases) {
        Host_ResetQuiet();
        c.setup();
        Preempt counter{0, 0, nullptr, 0};
        Host_SetPreemptHook(preempt_hook, &counter);
        Drive_observer();
        Host_SetPreemptHook(nullptr, nullptr);
        ASSERT_GT(counter.seen, 0) << c.what;

        for (int at = 1; at <= counter.seen; ++at) {
            Host_ResetQuiet();
            c.setup();
            Preempt p{at, 0, c.tick, 0};
            Host_SetPreemptHook(preempt_hook, &p);
            Drive_observer();
            Host_SetPreemptHook(nullptr, nullptr);
            const int32_t d = Drive_register;
            EXPECT_EQ(d & c.tick_bits, c.tick_values) << c.what << ", point " << at;
            for (const DriveStage& st : kStages) {
                const bool normal = (d & st.llc) != 0 && (d & st.stup) == 0;
                if (!normal && (p.drive_after_tick & st.sr) == 0) {
                    EXPECT_EQ(d & st.sr, 0) << c.what << ", point " << at;
                }
            }
        }
    }
}

// The tick moves stage 1 into its start-up (stage switched off) while the
// call reconfigures the slice for SR timing: the slice is then set up for the
// mode that has just ended, so the configuration bit must stay clear for the
// next call to put it right.
TEST_F(DriveObserverTest, ModeChangeDuringAReconfigurationLeavesTheSliceUnconfigured) {
    Drive_register = DRV_LLC1; // start-up just ended, SR configuration pending
    Status_register = STAT_SR1EN;
    // The first critical section of the call is stage 1's store, after the
    // reconfiguration and after the call read the drive word.
    bool done = false;
    Host_SetPreemptHook(
        [](uint16_t op, void* ctx) {
            auto* done = static_cast<bool*>(ctx);
            if (op == OP_CriticalEnter && !*done) {
                *done = true;
                Drive_register = (Drive_register & ~DRV_LLC1) | DRV_STUP1;
            }
        },
        &done);
    Drive_observer();
    Host_SetPreemptHook(nullptr, nullptr);
    EXPECT_EQ(Drive_register & (DRV_STUP1 | DRV_CFG1 | DRV_SR1), DRV_STUP1);
    Drive_observer();
    EXPECT_EQ(Drive_register & (DRV_STUP1 | DRV_CFG1 | DRV_SR1), DRV_STUP1 | DRV_CFG1)
        << "the next call configures the slice for the start-up";
}

// Needs the shared-slice configurations of the peripheral set-up: whatever
// point the tick comes in at, a set configuration bit means the slice is
// configured for the mode the stage is in.
TEST_F(DriveObserverTest, ConfigurationBitAlwaysMatchesTheSlice) {
    for (const TickCase& c : kTickCases) {
        Host_ResetQuiet();
        c.setup();
        Preempt counter{0, 0, nullptr, 0};
        Host_SetPreemptHook(preempt_hook, &counter);
        Drive_observer();
        Host_SetPreemptHook(nullptr, nullptr);

        for (int at = 1; at <= counter.seen; ++at) {
            Host_ResetQuiet();
            c.setup();
            Preempt p{at, 0, c.tick, 0};
            Host_SetPreemptHook(preempt_hook, &p);
            Drive_observer();
            Host_SetPreemptHook(nullptr, nullptr);
            for (int stage = 1; stage <= 2; ++stage) {
                const DriveStage& st = kStages[stage - 1];
                if ((Drive_register & st.cfg) != 0) {
                    const uint32_t expected =
                        (Drive_register & st.stup) != 0 ? kStartupPeriod : kSrPeriod;
                    EXPECT_EQ(shared_slice(stage).shadow_period, expected)
                        << c.what << ", point " << at << ", stage " << stage;
                }
            }
        }
    }
}

} // namespace
