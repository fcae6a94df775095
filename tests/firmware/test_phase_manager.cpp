// Phase manager (Mep_Tracker): stage-2 thresholds and hysteresis, the minimum
// run time of stage 2, the balance limit, the set-point ramp, the follow-the-
// output rule while no stage runs, and the tick's changes during a call.
#include "Korvel_services.h"
#include "fw_fixture.h"

#include <cstdint>

namespace {

using PhaseManagerTest = FirmwareTest;

constexpr int32_t kBoth = DRV_LLC1 | DRV_LLC2;

// A converter running stage 1 at 50 V with both stage enables set; no cycle
// due, stage 2's minimum run time long passed.
void running_stage1() {
    Host_RestoreFirmwareState();
    Status_register =
        STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_LLC1EN | STAT_LLC2EN;
    Drive_register = DRV_LLC1;
    U2_req = 5000;
    U2_reqCom = 5000;
    U2_real = 5000;
    I2_limitL = 3000;
    Isr_period = 700;
    Mept_BalanceLimit = 1000;
    RT_base = 1000;
    RTbase_MeptCycle = 5000; // no cycle unless a test asks for one
    RTbase_MeptLLC2delay = 0;
}

void set_load(int32_t sum) {
    I12_filtered = sum;
    I22_filtered = 0;
}

// The thresholds as decimal numbers, truncated toward zero: exact integer
// arithmetic on the set-point (all three are positive in the band).
struct Expected {
    int32_t on, off, jump;
};
Expected decimal_thresholds(int32_t u) {
    if (u <= 4399) {
        return {2500, 1600, 2600};
    }
    if (u > 5400) {
        return {900, 700, 1200};
    }
    // 9540 - 1.6 u = (47700 - 8 u) / 5; 5560 - 0.9 u = (55600 - 9 u) / 10;
    // 8760 - 1.4 u = (43800 - 7 u) / 5.
    return {(47700 - 8 * u) / 5, (55600 - 9 * u) / 10, (43800 - 7 * u) / 5};
}

TEST_F(PhaseManagerTest, DecimalReferenceIsContinuousAtTheBandEdges) {
    // Guards the reference itself: inside the band at 4400 and 5400 it meets
    // the constants outside.
    EXPECT_EQ((47700 - 8 * 4400) / 5, 2500);
    EXPECT_EQ((55600 - 9 * 4400) / 10, 1600);
    EXPECT_EQ((43800 - 7 * 4400) / 5, 2600);
    EXPECT_EQ((47700 - 8 * 5400) / 5, 900);
    EXPECT_EQ((55600 - 9 * 5400) / 10, 700);
    EXPECT_EQ((43800 - 7 * 5400) / 5, 1200);
}

// Every set-point of the band and a few around it: the jump threshold is
// written, the on-threshold is the largest load that does not add stage 2 and
// the off-threshold the smallest load that keeps it.
TEST_F(PhaseManagerTest, ThresholdsMatchTheDecimalFormulaAcrossTheBand) {
    int failures = 0;
    for (int32_t u = 4390; u <= 5410 && failures < 10; ++u) {
        const Expected e = decimal_thresholds(u);

        running_stage1();
        U2_req = U2_reqCom = u;
        set_load(e.on);
        Mep_Tracker();
        const bool added_at_on = (Drive_register & DRV_LLC2) != 0;
        const int32_t jump = Mept_I_2sOn_jmp;

        running_stage1();
        U2_req = U2_reqCom = u;
        set_load(e.on + 1);
        Mep_Tracker();
        const bool added_above_on = (Drive_register & DRV_LLC2) != 0;

        running_stage1();
        U2_req = U2_reqCom = u;
        Drive_register = kBoth;
        set_load(e.off);
        Mep_Tracker();
        const bool kept_at_off = (Drive_register & DRV_LLC2) != 0;

        running_stage1();
        U2_req = U2_reqCom = u;
        Drive_register = kBoth;
        set_load(e.off - 1);
        Mep_Tracker();
        const bool kept_below_off = (Drive_register & DRV_LLC2) != 0;

        const bool ok =
            jump == e.jump && !added_at_on && added_above_on && kept_at_off && !kept_below_off;
        EXPECT_TRUE(ok) << "U2_req " << u << ": jump " << jump << " (want " << e.jump << "), on "
                        << e.on << " added " << added_at_on << "/" << added_above_on << ", off "
                        << e.off << " kept " << kept_at_off << "/" << kept_below_off;
        failures += ok ? 0 : 1;
    }
}

// Stage 2 comes on above the on-threshold, stays between the thresholds and
// at the off-threshold, and goes below it only once it has run 250 ticks.
TEST_F(PhaseManagerTest, Stage2HysteresisAndMinimumRunTime) {
    running_stage1(); // U2_req 5000: on 1540, off 1060
    struct Step {
        uint32_t rt_base;
        int32_t load;
        bool llc2;
        const char* what;
    };
    const Step steps[] = {
        {1000, 1540, false, "equal to the on-threshold: not added"},
        {1001, 1541, true, "one more: added; minimum run until 1001 + 250"},
        {1002, 1300, true, "between the thresholds: kept"},
        {1003, 1060, true, "equal to the off-threshold: kept"},
        {1004, 1059, true, "below the off-threshold but within 250 ticks: kept"},
        {1251, 1059, true, "deadline 1251 not yet passed"},
        {1252, 1059, false, "passed: removed"},
        {1253, 1300, false, "between the thresholds: stays off"},
        {1254, 1541, true, "above the on-threshold again: added"},
    };
    for (const Step& s : steps) {
        RT_base = s.rt_base;
        set_load(s.load);
        Mep_Tracker();
        EXPECT_EQ((Drive_register & DRV_LLC2) != 0, s.llc2) << s.what;
        EXPECT_NE(Drive_register & DRV_LLC1, 0) << s.what;
    }
}

TEST_F(PhaseManagerTest, Stage2LeavesWhenItsEnableIsClearedAfterItsMinimumRun) {
    running_stage1();
    set_load(3000);
    Mep_Tracker(); // added at 1000: kept until RT_base passes 1250
    ASSERT_NE(Drive_register & DRV_LLC2, 0);
    Status_register &= ~STAT_LLC2EN;
    RT_base = 1250;
    Mep_Tracker();
    EXPECT_NE(Drive_register & DRV_LLC2, 0) << "the load is high, but the enable is off: waits";
    RT_base = 1251;
    Mep_Tracker();
    EXPECT_EQ(Drive_register & DRV_LLC2, 0);
    EXPECT_NE(Drive_register & DRV_LLC1, 0);
}

// A stage 2 that the tick added on a load step carries the tick's deadline.
TEST_F(PhaseManagerTest, Stage2AddedByTheTickKeepsItsMinimumRun) {
    running_stage1();
    set_load(0);
    Drive_register = kBoth;
    RTbase_MeptLLC2delay = 1000 + 250; // the tick added it at RT_base 1000
    RT_base = 1250;
    Mep_Tracker();
    EXPECT_NE(Drive_register & DRV_LLC2, 0);
    RT_base = 1251;
    Mep_Tracker();
    EXPECT_EQ(Drive_register & DRV_LLC2, 0);
}

TEST_F(PhaseManagerTest, NoStageWithoutStage1Enable) {
    running_stage1();
    Status_register &= ~STAT_LLC1EN; // LLC2EN still set
    Drive_register = kBoth | DRV_STUP2;
    U2_real = 4321;
    set_load(3000);
    Mep_Tracker();
    EXPECT_EQ(Drive_register & kBoth, 0);
    EXPECT_NE(Drive_register & DRV_STUP2, 0) << "other bits are kept";
    EXPECT_EQ(Status_register & STAT_LLC2EN, 0);
    EXPECT_NE(Status_register & STAT_RUNNING, 0) << "other bits are kept";
    EXPECT_EQ(U2_req, 4321) << "follows the output";
    EXPECT_EQ(Mept_BalanceLimit, 1500);
}

// While no stage runs the set-point follows the output, so a start ramps from
// the voltage present; in burst it sits at the commanded value.
TEST_F(PhaseManagerTest, SetPointFollowsTheOutputWhileNoStageRuns) {
    running_stage1();
    Status_register &= ~(STAT_LLC1EN | STAT_LLC2EN);
    RTbase_MeptCycle = 0; // a cycle would be due: it does not run
    for (int32_t u2 : {0, 1234, 5377, 4000}) {
        U2_real = u2;
        Mept_BalanceLimit = 700;
        Mep_Tracker();
        EXPECT_EQ(U2_req, u2);
        EXPECT_EQ(Mept_BalanceLimit, 1500);
        EXPECT_EQ(RTbase_MeptCycle, 0u);
    }
}

TEST_F(PhaseManagerTest, BurstDropsBothStagesAndHoldsTheCommandedSetPoint) {
    running_stage1();
    U2_reqCom = 5400;
    U2_req = 5100;
    U2_real = 5600;
    RTbase_MeptCycle = 0;
    for (uint32_t t : {1000u, 1001u, 1400u}) {
        RT_base = t;
        Drive_register = kBoth | DRV_BURST;
        set_load(5000);
        Mep_Tracker();
        EXPECT_EQ(Drive_register, DRV_BURST);
        EXPECT_EQ(RTbase_BurstOff, t + 1000);
        EXPECT_EQ(U2_req, 5400);
        EXPECT_EQ(Mept_BalanceLimit, 1500);
        EXPECT_EQ(RTbase_MeptCycle, 0u);
    }
}

struct BalanceCase {
    int32_t status_stages; // STAT_LLC1EN, maybe STAT_LLC2EN
    int32_t drive;
    int32_t i12, i22, error, period;
    int32_t a_in, a_out;
    const char* what;
};

TEST_F(PhaseManagerTest, BalanceLimitRules) {
    const int32_t S1 = STAT_LLC1EN;
    const int32_t S12 = STAT_LLC1EN | STAT_LLC2EN;
    const BalanceCase cases[] = {
        // Both stages: lowered while stage 1 carries 5 A more and the error is
        // within +-9; raised while the difference is smaller and stage 1
        // carries more than 5 A, or stage 2 carries at least as much.
        {S12, kBoth, 2000, 1500, 0, 1200, 1000, 999, "difference 500, settled: lowered"},
        {S12, kBoth, 2000, 1500, 9, 1200, 1000, 999, "error 9"},
        {S12, kBoth, 2000, 1500, -9, 1200, 1000, 999, "error -9"},
        {S12, kBoth, 2000, 1500, 10, 1200, 1000, 1000, "error 10: left"},
        {S12, kBoth, 2000, 1500, -10, 1200, 1000, 1000, "error -10: left"},
        {S12, kBoth, 500, 0, 0, 1200, 1000, 1000, "difference 500 but stage 1 only 500: left"},
        {S12, kBoth, 2000, 1501, 50, 1200, 1000, 1001, "difference 499, stage 1 above 5 A: raised"},
        {S12, kBoth, 2000, 1501, 0, 1000, 1000, 1000, "not raised to the period demand"},
        {S12, kBoth, 400, 400, 0, 1200, 1000, 1001, "equal currents: raised"},
        {S12, kBoth, 300, 800, 0, 1200, 1000, 1001, "stage 2 carries more: raised"},
        {S12, kBoth, 400, 399, 0, 1200, 1000, 1000, "small currents, stage 1 ahead: left"},
        {S12, kBoth, 2000, 1400, 0, 1200, 600, 600, "lowered below 600: limited"},
        // Stage 1 alone: about 30 above the period demand, not below 827.
        {S1, DRV_LLC1, 0, 0, 0, 700, 1000, 990, "above demand + 29 and 826: -10"},
        {S1, DRV_LLC1, 0, 0, 0, 970, 1000, 990, "1000 above 970 + 29: -10"},
        {S1, DRV_LLC1, 0, 0, 0, 971, 1000, 1025, "1000 not above 971 + 29: +25"},
        {S1, DRV_LLC1, 0, 0, 0, 700, 828, 818, "828: -10"},
        {S1, DRV_LLC1, 0, 0, 0, 700, 827, 827, "827 stays"},
        {S1, DRV_LLC1, 0, 0, 0, 797, 827, 827, "827 stays while the demand is below 798"},
        {S1, DRV_LLC1, 0, 0, 0, 798, 827, 852, "demand 798: +25"},
        {S1, DRV_LLC1, 0, 0, 0, 700, 826, 851, "not above 826: +25"},
        {S1, DRV_LLC1, 0, 0, 0, 1480, 1490, 1500, "raised above 1500: limited"},
    };
    for (const BalanceCase& c : cases) {
        running_stage1();
        Status_register = (Status_register & ~(STAT_LLC1EN | STAT_LLC2EN)) | c.status_stages;
        Drive_register = c.drive;
        RTbase_MeptLLC2delay = 100000; // stage 2 stays whatever the load
        I12_filtered = c.i12;
        I22_filtered = c.i22;
        Isr_error = c.error;
        Isr_period = c.period;
        Mept_BalanceLimit = c.a_in;
        RTbase_MeptCycle = RT_base - 1; // cycle due
        Mep_Tracker();
        EXPECT_EQ(Mept_BalanceLimit, c.a_out) << c.what;
        EXPECT_EQ(Drive_register & kBoth, c.drive) << c.what;
        EXPECT_EQ(RTbase_MeptCycle, RT_base + 50) << c.what;
    }
}

// Without a cycle the limit is only kept within 600 to 1500.
TEST_F(PhaseManagerTest, BalanceLimitIsLimitedOnEveryCall) {
    const int32_t cases[][2] = {{1000, 1000}, {599, 600}, {0, 600}, {1501, 1500}, {1500, 1500}};
    for (const auto& c : cases) {
        running_stage1();
        Isr_period = 100; // a cycle would lower it
        Mept_BalanceLimit = c[0];
        Mep_Tracker();
        EXPECT_EQ(Mept_BalanceLimit, c[1]) << "from " << c[0];
        EXPECT_EQ(RTbase_MeptCycle, 5000u);
    }
}

struct RampCase {
    int32_t u_in, command, i12, i22, stup, u_out;
    const char* what;
};

TEST_F(PhaseManagerTest, SetPointRampAndCurrentLimitHold) {
    // I2_limitL is 3000.
    const int32_t both = DRV_STUP1 | DRV_STUP2;
    const RampCase cases[] = {
        {4000, 5000, 0, 0, 0, 4002, "below: +2"},
        {5010, 5000, 0, 0, 0, 5008, "above by more than 2: -2"},
        {5003, 5000, 0, 0, 0, 5001, "above by 3: -2"},
        {5002, 5000, 0, 0, 0, 5000, "above by 2: lands on the command"},
        {5000, 5000, 0, 0, 0, 5000, "on the command"},
        {4000, 5000, 3000, 3000, 0, 4000, "both currents at the limit: held"},
        {4000, 5000, 3000, 2999, 0, 4002, "stage 2 below the limit: ramps"},
        {4000, 5000, 2999, 3000, 0, 4002, "stage 1 below the limit: ramps"},
        {4000, 5000, 0, 0, both, 4321, "both starting, both below: follows the output"},
        {4000, 5000, 0, 3000, both, 4000, "both starting, stage 2 at the limit: held"},
        {4000, 5000, 3000, 0, both, 4000, "both starting, stage 1 at the limit: held"},
        {4000, 5000, 0, 0, DRV_STUP2, 4002, "one stage starting: ramps"},
        {4000, 5000, 3000, 0, DRV_STUP1, 4002, "one stage starting, stage 2 below: ramps"},
    };
    for (const RampCase& c : cases) {
        running_stage1();
        Drive_register = DRV_LLC1 | c.stup;
        U2_req = c.u_in;
        U2_reqCom = c.command;
        U2_real = 4321;
        I12_real = c.i12;
        I22_real = c.i22;
        RTbase_MeptCycle = RT_base - 1;
        Mep_Tracker();
        EXPECT_EQ(U2_req, c.u_out) << c.what;
    }
}

TEST_F(PhaseManagerTest, RampRunsOncePerCycleAndSettlesOnTheCommand) {
    running_stage1();
    U2_req = 4999; // one below: to one above, then onto the command
    U2_reqCom = 5000;
    RT_base = 100;
    RTbase_MeptCycle = 99;
    Mep_Tracker();
    EXPECT_EQ(U2_req, 5001);
    EXPECT_EQ(RTbase_MeptCycle, 150u);
    RT_base = 150; // not yet past
    Mep_Tracker();
    EXPECT_EQ(U2_req, 5001);
    RT_base = 151;
    Mep_Tracker();
    EXPECT_EQ(U2_req, 5000);
    EXPECT_EQ(RTbase_MeptCycle, 201u);
}

// The tick changes Drive_register, U2_req, Mept_BalanceLimit and
// Status_register while Mep_Tracker runs. The hook runs at the start of each
// masked section, before the section reads anything: a store made there is
// what a tick arriving just before the mask would have done. It is made at
// each section in turn; wherever it lands it must survive the call.
struct TickStore {
    int section;  // the section whose start the tick precedes
    int sections; // sections seen
};

void tick_store_hook(uint16_t op, void* context) {
    auto* t = static_cast<TickStore*>(context);
    if (op != OP_CriticalEnter) {
        return;
    }
    if (++t->sections == t->section) {
        Drive_register |= DRV_STUP2;      // stage 2 starting
        U2_req -= 10;                     // current-limit step of the set-point
        Mept_BalanceLimit -= 25;          // balance cut above I2_limitH
        Status_register &= ~STAT_REQUEST; // as a fast trip would
    }
}

TEST_F(PhaseManagerTest, TickChangesDuringTheCallSurvive) {
    int section = 1;
    for (;; ++section) {
        running_stage1();
        Status_register &= ~STAT_LLC2EN;
        U2_req = 4000;
        Isr_period = 700;
        Mept_BalanceLimit = 1000; // stage 1 alone, demand 700: -10 per cycle
        RTbase_MeptCycle = RT_base - 1;
        TickStore t{section, 0};
        Host_SetPreemptHook(tick_store_hook, &t);
        Mep_Tracker();
        Host_SetPreemptHook(nullptr, nullptr);
        EXPECT_EQ(Mcu.primask, 0u);
        if (t.sections < section) {
            break; // every section has had its turn
        }
        EXPECT_EQ(Drive_register, DRV_LLC1 | DRV_STUP2) << "section " << section;
        EXPECT_EQ(U2_req, 4000 + 2 - 10) << "section " << section;
        EXPECT_EQ(Mept_BalanceLimit, 1000 - 10 - 25) << "section " << section;
        EXPECT_EQ(Status_register & STAT_REQUEST, 0) << "section " << section;
    }
    EXPECT_GE(section, 4) << "the drive, ramp and balance updates are masked sections";
}

TEST_F(PhaseManagerTest, TickChangesSurviveTheClearOfStage2Enable) {
    for (int section = 1; section <= 8; ++section) {
        running_stage1();
        Status_register &= ~STAT_LLC1EN;
        TickStore t{section, 0};
        Host_SetPreemptHook(tick_store_hook, &t);
        Mep_Tracker();
        Host_SetPreemptHook(nullptr, nullptr);
        if (t.sections < section) {
            break;
        }
        EXPECT_EQ(Status_register & (STAT_LLC2EN | STAT_REQUEST), 0) << "section " << section;
        EXPECT_NE(Status_register & STAT_RUNNING, 0) << "section " << section;
        EXPECT_NE(Drive_register & DRV_STUP2, 0) << "section " << section;
    }
}

} // namespace
