// Slow protections, run by Common_Calc once STAT_AFTST is set: each check's
// boundary, the 40-step hold-off and its renewal, latching, the never-released
// over-temperature, the fans, the capacitive release, the slow over-current and
// open-loop timers, and the tick's changes during the step.
#include "Korvel_services.h"
#include "fw_fixture.h"

#include <cstdint>

namespace {

using ProtectionTest = FirmwareTest;

// raw x gain >> 12 of the primary-current channels.
constexpr int32_t primary(uint32_t raw) {
    return static_cast<int32_t>((raw * 2700u) >> 12);
}
constexpr uint32_t kRawHigh = 2000; // 13.18 A
constexpr uint32_t kRawLow = 1000;  // 6.59 A

void at_step(uint32_t step) {
    RT_s05 = step;
    RTs05_LowPower = step + 40; // the tick keeps it ahead while the limit is idle
}

void set_temperatures(int32_t t1, int32_t t2) {
    // The test's thermistor table reads the index as degrees.
    Mcu.adc_result[ADC_T1] = static_cast<uint32_t>(t1) << 4;
    Mcu.adc_result[ADC_T2] = static_cast<uint32_t>(t2) << 4;
}

// Armed, every input well inside its limits. The filtered values are set
// directly and the filter deadline never passes, so they stay as set.
void healthy() {
    Host_RestoreFirmwareState();
    for (int32_t n = 0; n < NTC_TABLE_SIZE; ++n) {
        Adc_NTCtable[n] = n;
    }
    Status_register = STAT_AFTST;
    set_temperatures(40, 40);
    Mcu.adc_result[ADC_I11] = kRawLow;
    Mcu.adc_result[ADC_I21] = kRawLow;
    Mcu.adc_result[ADC_U1] = 0;
    I1_fuse = primary(kRawHigh);
    U1_filtered = 3800;
    RTbase_Filter = UINT32_MAX;
    U2_real = 5400;
    U2_maximal = 5800;
    I12_real = 1000;
    I22_real = 1000;
    I2_fuseSlow = 3500;
    LLC1_period_temp = 480;
    LLC2_period_temp = 480;
    P12_filtered = 500;
    P22_filtered = 500;
    Cap1ErrorCount = 0;
    Cap2ErrorCount = 0;
    RT_base = 100;
    at_step(100);
}

// A check with its condition at the boundary (over 0: must not trip) or one
// step beyond it (over 1: must trip). The timed checks have their timer
// already passed, so their boundary is the one that keeps the timer running.
struct BoundaryCase {
    const char* name;
    int32_t bit;
    void (*set)(int32_t over);
};

const BoundaryCase kBoundaries[] = {
    {"I11 equal to I1_fuse", FAULT_I11OC,
     [](int32_t over) {
         Mcu.adc_result[ADC_I11] = kRawHigh;
         I1_fuse = primary(kRawHigh) - over;
     }},
    {"I21 equal to I1_fuse", FAULT_I21OC,
     [](int32_t over) {
         Mcu.adc_result[ADC_I21] = kRawHigh;
         I1_fuse = primary(kRawHigh) - over;
     }},
    {"U1 at 345.0 V", FAULT_U1, [](int32_t over) { U1_filtered = 3450 - over; }},
    {"U1 at 415.0 V", FAULT_U1, [](int32_t over) { U1_filtered = 4150 + over; }},
    {"U2 equal to U2_maximal", FAULT_U2, [](int32_t over) { U2_real = U2_maximal + over; }},
    {"I12 one below I2_fuseSlow restarts the timer; equal keeps it", FAULT_I12OC,
     [](int32_t over) {
         RTbase_I12OC = 0;
         I12_real = I2_fuseSlow - 1 + over;
     }},
    {"I22 likewise", FAULT_I22OC,
     [](int32_t over) {
         RTbase_I22OC = 0;
         I22_real = I2_fuseSlow - 1 + over;
     }},
    {"T1 of 80", FAULT_TEMP, [](int32_t over) { set_temperatures(80 + over, 20); }},
    {"T2 of 80", FAULT_TEMP, [](int32_t over) { set_temperatures(20, 80 + over); }},
    {"capacitive count 1 of 25", FAULT_CAP, [](int32_t over) { Cap1ErrorCount = 25 + over; }},
    {"capacitive count 2 of 25", FAULT_CAP, [](int32_t over) { Cap2ErrorCount = 25 + over; }},
    {"3200 W", FAULT_POWER,
     [](int32_t over) {
         P12_filtered = 1600;
         P22_filtered = 1600 + over;
     }},
    {"current limit for 40 steps", FAULT_POWER,
     [](int32_t over) { RTs05_LowPower = RT_s05 - static_cast<uint32_t>(over); }},
    {"stage-1 period of 1410 resets the open-loop timer; 1411 lets it run", FAULT_OPEN,
     [](int32_t over) {
         RTbase_OpenFuse = 0;
         LLC1_period_temp = 1410 + over;
     }},
    {"stage-2 period likewise", FAULT_OPEN,
     [](int32_t over) {
         RTbase_OpenFuse = 0;
         LLC2_period_temp = 1410 + over;
     }},
};

TEST_F(ProtectionTest, HealthyConverterHasNoFault) {
    healthy();
    Common_Calc();
    EXPECT_EQ(Fault_register, 0);
}

TEST_F(ProtectionTest, EachCheckTripsOneStepBeyondItsBoundary) {
    for (const BoundaryCase& c : kBoundaries) {
        for (int32_t over : {0, 1}) {
            healthy();
            c.set(over);
            Common_Calc();
            EXPECT_EQ(Fault_register & c.bit, over != 0 ? c.bit : 0) << c.name << ", over " << over;
            EXPECT_EQ(Fault_register & ~c.bit, 0) << c.name << ", over " << over;
        }
    }
}

TEST_F(ProtectionTest, NothingRunsBeforeTheStartUpDelayIsOver) {
    healthy();
    Status_register = 0;
    for (const BoundaryCase& c : kBoundaries) {
        c.set(1);
    }
    Common_Calc();
    EXPECT_EQ(Fault_register, 0);
    EXPECT_EQ(Status_register, 0) << "fans untouched";
}

// Trip at step 100, the condition gone afterwards; the bit is released once
// RT_s05 passes the hold-off 40 steps after the last trip.
TEST_F(ProtectionTest, FaultsReleaseFortyStepsAfterTheLastTrip) {
    for (const BoundaryCase& c : kBoundaries) {
        if (c.bit == FAULT_TEMP || c.bit == FAULT_CAP) {
            continue; // their own rules, below
        }
        struct Pass {
            uint32_t step;
            int32_t over;
            bool set_after;
        };
        const Pass passes[] = {
            {100, 1, true},  {101, 0, true}, {140, 0, true},
            {141, 0, false}, {150, 1, true}, {170, 1, true}, // a second episode: renewed to 210
            {171, 0, true},  {210, 0, true}, {211, 0, false},
        };
        healthy();
        for (const Pass& p : passes) {
            at_step(p.step);
            c.set(p.over);
            Common_Calc();
            EXPECT_EQ((Fault_register & c.bit) != 0, p.set_after) << c.name << " at " << p.step;
        }
    }
}

// A condition that comes and goes every few passes keeps its bit.
TEST_F(ProtectionTest, FlickeringConditionKeepsItsBit) {
    healthy();
    for (uint32_t step = 100; step <= 300; ++step) {
        at_step(step);
        U2_real = U2_maximal + (step % 30 == 0 ? 1 : 0); // trips at 120, 150, ... 300
        Common_Calc();
        if (step >= 120) {
            EXPECT_NE(Fault_register & FAULT_U2, 0) << step;
        }
    }
    U2_real = U2_maximal; // gone after the last trip at 300
    at_step(340);
    Common_Calc();
    EXPECT_NE(Fault_register & FAULT_U2, 0);
    at_step(341);
    Common_Calc();
    EXPECT_EQ(Fault_register & FAULT_U2, 0);
}

TEST_F(ProtectionTest, LatchedFaultsStayUntilTheLatchIsCleared) {
    for (const BoundaryCase& c : kBoundaries) {
        if (c.bit == FAULT_TEMP) {
            continue;
        }
        healthy();
        Status_register |= STAT_FLATCHED;
        c.set(1);
        Common_Calc();
        ASSERT_NE(Fault_register & c.bit, 0) << c.name;
        for (uint32_t step : {101u, 141u, 500u, 5000u}) {
            at_step(step);
            c.set(0);
            Cap1ErrorCount = Cap2ErrorCount = 0;
            Common_Calc();
            EXPECT_NE(Fault_register & c.bit, 0) << c.name << " at " << step;
        }
        Status_register &= ~STAT_FLATCHED; // the settings command
        Common_Calc();
        EXPECT_EQ(Fault_register & c.bit, 0) << c.name;
    }
}

TEST_F(ProtectionTest, OverTemperatureIsNeverReleased) {
    healthy();
    set_temperatures(81, 20);
    Common_Calc();
    ASSERT_NE(Fault_register & FAULT_TEMP, 0);
    ASSERT_NE(Status_register & STAT_FANON, 0);
    set_temperatures(20, 20);
    for (uint32_t step : {141u, 1000u, 35000u}) {
        at_step(step);
        Status_register ^= STAT_FLATCHED; // latched or not: stays
        Common_Calc();
        EXPECT_NE(Fault_register & FAULT_TEMP, 0) << step;
    }
    EXPECT_EQ(Status_register & STAT_FANON, 0) << "the fans follow the temperature";
}

struct FanCase {
    int32_t t1, t2;
    bool on_before, on_after;
};

TEST_F(ProtectionTest, FansSwitchWithHysteresis) {
    const FanCase cases[] = {
        {45, 45, false, false}, {45, 45, true, true},  {46, 20, false, true},
        {20, 46, false, true},  {34, 34, true, false}, {35, 20, true, true},
        {35, 20, false, false}, {34, 35, true, true},  {0, 0, true, false},
    };
    for (const FanCase& c : cases) {
        healthy();
        Status_register |= STAT_REQUEST | (c.on_before ? STAT_FANON : 0);
        set_temperatures(c.t1, c.t2);
        Common_Calc();
        EXPECT_EQ((Status_register & STAT_FANON) != 0, c.on_after) << c.t1 << "/" << c.t2;
        EXPECT_NE(Status_register & STAT_REQUEST, 0) << "other bits kept";
    }
}

// FAULT_CAP is released 40 steps after it appeared, not after it was last
// seen; a count still above 25 sets it again in the same call.
TEST_F(ProtectionTest, CapacitiveFaultReleasesFortyStepsAfterItAppeared) {
    for (bool count_stays_high : {false, true}) {
        healthy();
        for (uint32_t step = 100; step <= 110; ++step) {
            at_step(step);
            Common_Calc(); // clear: the hold-off follows, 150 after step 110
        }
        Fault_register |= FAULT_CAP; // the tick's capacitive trip after step 110
        Cap1ErrorCount = count_stays_high ? 26 : 0;
        for (uint32_t step = 111; step <= 150; ++step) {
            at_step(step);
            Common_Calc();
            EXPECT_NE(Fault_register & FAULT_CAP, 0) << step;
        }
        at_step(151);
        Common_Calc();
        EXPECT_EQ((Fault_register & FAULT_CAP) != 0, count_stays_high);
        if (count_stays_high) {
            Cap1ErrorCount = 0; // the hold-off stayed at 150: released at once
            at_step(152);
            Common_Calc();
            EXPECT_EQ(Fault_register & FAULT_CAP, 0);
        }
    }
}

TEST_F(ProtectionTest, CapacitiveFaultLatches) {
    healthy();
    Status_register |= STAT_FLATCHED;
    Common_Calc();
    Fault_register |= FAULT_CAP;
    at_step(1000);
    Common_Calc();
    EXPECT_NE(Fault_register & FAULT_CAP, 0);
}

// The slow output over-current trips once the current has been at or above
// I2_fuseSlow in every pass for more than 2000 ticks.
TEST_F(ProtectionTest, SlowOverCurrentTimer) {
    struct Stage {
        int32_t* current;
        uint32_t* timer;
        int32_t bit;
    };
    const Stage stages[] = {{&I12_real, &RTbase_I12OC, FAULT_I12OC},
                            {&I22_real, &RTbase_I22OC, FAULT_I22OC}};
    for (const Stage& s : stages) {
        for (bool dips : {false, true}) {
            healthy();
            Common_Calc(); // below the fuse at tick 100: passes after 2100
            EXPECT_EQ(*s.timer, 2100u);
            *s.current = I2_fuseSlow;
            for (uint32_t t : {101u, 1000u, 2100u}) {
                RT_base = t;
                Common_Calc();
                EXPECT_EQ(Fault_register & s.bit, 0) << t;
            }
            RT_base = 2101;
            *s.current = dips ? I2_fuseSlow - 1 : I2_fuseSlow;
            Common_Calc();
            EXPECT_EQ((Fault_register & s.bit) != 0, !dips);
            EXPECT_EQ(*s.timer, dips ? 4101u : 2100u);
        }
    }
}

// The open-loop check trips when a period has stayed above 1410 for more than
// 50 ticks.
TEST_F(ProtectionTest, OpenLoopTimer) {
    for (int32_t* period : {&LLC1_period_temp, &LLC2_period_temp}) {
        healthy();
        Common_Calc(); // both periods at most 1410 at tick 100: passes after 150
        EXPECT_EQ(RTbase_OpenFuse, 150u);
        *period = 1411;
        for (uint32_t t : {101u, 150u}) {
            RT_base = t;
            Common_Calc();
            EXPECT_EQ(Fault_register & FAULT_OPEN, 0) << t;
        }
        RT_base = 151;
        Common_Calc();
        EXPECT_NE(Fault_register & FAULT_OPEN, 0);
        EXPECT_EQ(RTbase_OpenFuse, 150u);
    }
}

// The tick trips a fast over-current (fault bit and hold-off, run bits
// cleared) and a capacitive fault while the protection step runs. The hook
// runs at the start of each masked section, before the section reads
// anything: a store made there is what a tick arriving just before the mask
// would have done. It is made before each section in turn; wherever it lands
// the tick's changes must survive the call, next to the step's own (a trip of
// FAULT_U2, a release of FAULT_U1, the fans switched on).
struct TripTickStore {
    int section;
    int sections;
};

void fast_trip_hook(uint16_t op, void* context) {
    auto* t = static_cast<TripTickStore*>(context);
    if (op != OP_CriticalEnter || ++t->sections != t->section) {
        return;
    }
    Fault_register |= FAULT_I12OC | FAULT_CAP;
    RTs05_I12error = RT_s05 + 40;
    Status_register &= ~(STAT_STB | STAT_REQUEST | STAT_RUNNING);
}

TEST_F(ProtectionTest, TickChangesDuringTheStepSurvive) {
    int section = 1;
    for (;; ++section) {
        healthy();
        Common_Calc(); // the capacitive hold-off is current
        at_step(140);
        Status_register |= STAT_STB | STAT_REQUEST | STAT_RUNNING;
        Fault_register |= FAULT_U1;
        RTs05_U1error = 139; // passed: released in this call
        set_temperatures(50, 20);
        U2_real = U2_maximal + 1; // and the step trips FAULT_U2
        TripTickStore t{section, 0};
        Host_SetPreemptHook(fast_trip_hook, &t);
        Common_Calc();
        Host_SetPreemptHook(nullptr, nullptr);
        EXPECT_EQ(Mcu.primask, 0u);
        if (t.sections < section) {
            break;
        }
        EXPECT_EQ(Fault_register, FAULT_I12OC | FAULT_CAP | FAULT_U2) << "section " << section;
        EXPECT_EQ(Status_register, STAT_AFTST | STAT_FANON) << "section " << section;
    }
    EXPECT_GE(section, 10) << "each check changes Fault_register in its own section";
}

} // namespace
