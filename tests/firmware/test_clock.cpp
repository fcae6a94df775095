// Clock set-up: the way to 120 MHz, its failure paths and the clock read back.
#include "fw_fixture.h"
#include "hw/Korvel_mcu_regs.h"
#include "system_mcu.h"

namespace {

using ClockTest = FirmwareTest;

// At the 24 MHz backup clock, 5000099 counts last about 0.208 s. Both the crystal start and the
// lock are given this long.
constexpr uint32_t kTimeoutLoad = 5000099u;
// A wait of 5000099 - 499 = 4999600 cycles or more is taken as a time-out, a shorter one as ended
// by the status.
constexpr uint32_t kTimeoutEnd = 499u;
// A ramp wait may stop up to 99 counts short of zero: with load 1349 it has to last at least 1250
// cycles, 52 us at 24 MHz.
constexpr uint32_t kStepEnd = 99u;

// Uses the core clock recorded with the wait, since the clock changes during the ramp. The cast
// keeps fractions: an integer division would give 0 for anything below one second.
double seconds(const McuTimerWait& w) {
    return static_cast<double>(w.cycles) / w.core_hz;
}

// Called on the success path and on each failure path, because these settings have to hold
// whichever way SystemInit ends.
void expect_core_set_up() {
    EXPECT_EQ(Mcu.core.coprocessor_access & CORE_FPU_FULL_ACCESS, CORE_FPU_FULL_ACCESS);
    EXPECT_EQ(Mcu.core.unaligned_trap, 0u);
    EXPECT_EQ(Mcu.sysctl.watchdog_stopped, 1u);
    EXPECT_EQ(Mcu.flash_ctl.wait_states, 3u);
    EXPECT_EQ(Mcu.systimer.control & SYSTIMER_ENABLE, 0u) << "the wait timer is left stopped";
}

TEST_F(ClockTest, ReachesTheFullClockThroughTwoIntermediateSteps) {
    // Cleared first, so that the 120 MHz read below can only come from this call.
    SystemCoreClock = 0;
    SystemInit();
    EXPECT_EQ(SystemCoreClock, 120000000u);
    EXPECT_EQ(Mcu_CoreClockHz(), 120000000u);
    EXPECT_EQ(Mcu_PeripheralClockHz(), 120000000u);
    EXPECT_EQ(Mcu_TimerClockHz(), 120000000u);
    EXPECT_EQ(Mcu.clock.sys_clock, SYS_CLOCK_PLL);
    EXPECT_EQ(Mcu.clock.pll_input, PLL_INPUT_OSC);
    // The registers hold each divider less one. 12 MHz / 2 * 80 gives 480 MHz, and the output
    // divider 4 makes 120 MHz of it.
    EXPECT_EQ(Mcu.clock.pll_p + 1u, 2u);
    EXPECT_EQ(Mcu.clock.pll_n + 1u, 80u);
    EXPECT_EQ(Mcu.clock.pll_k2 + 1u, 4u);
    EXPECT_EQ(Mcu.clock.pll_control & PLL_CTRL_BYPASS, 0u);
    EXPECT_EQ(Mcu.clock.trap_status, 0u) << "trap flags cleared at the end";
    expect_core_set_up();

    // Crystal start and lock, then one wait before each raise of the output,
    // each timed at the clock that runs while it lasts.
    struct Wait {
        uint32_t load, core_hz;
    };
    // The loads grow with the clock so that the time stays near 50 us: 3099 - 99 = 3000 cycles at
    // 60 MHz and 4899 - 99 = 4800 cycles at 96 MHz.
    const Wait expected[] = {{kTimeoutLoad, 24000000u},
                             {kTimeoutLoad, 24000000u},
                             {1349u, 24000000u},
                             {3099u, 60000000u},
                             {4899u, 96000000u}};
    // Fatal on purpose: the loop below reads five entries, which mean nothing if fewer waits were
    // recorded.
    ASSERT_EQ(Mcu.clk.wait_count, 5u);
    for (uint32_t i = 0; i < 5u; ++i) {
        const McuTimerWait& w = Mcu.clk.waits[i];
        EXPECT_EQ(w.load, expected[i].load) << "wait " << i;
        EXPECT_EQ(w.core_hz, expected[i].core_hz) << "wait " << i;
        if (i < 2u) {
            EXPECT_LT(w.cycles, kTimeoutLoad - kTimeoutEnd) << "ended by the ready status";
        } else {
            EXPECT_GE(w.cycles, w.load - kStepEnd) << "ran down to the end";
            EXPECT_GT(seconds(w), 45e-6) << "wait " << i;
            // All 1349 counts at 24 MHz would take 56.2 us, so this limit also requires the third
            // wait to end short of zero.
            EXPECT_LT(seconds(w), 55e-6) << "wait " << i;
        }
    }
}

// Every early end leaves the backup clock and says so in SystemCoreClock.
TEST_F(ClockTest, EachFailureEndsOnTheBackupClock) {
    struct Case {
        const char* what;
        // A pointer to member lets each row name the fault flag it switches on.
        uint32_t McuFaults::*fault;
        uint32_t waits; // the last one runs into its time-out
    };
    const Case cases[] = {{"hook forbids the PLL", &McuFaults::pll_init_forbidden, 0u},
                          {"crystal never starts", &McuFaults::osc_never_usable, 1u},
                          {"VCO never locks", &McuFaults::vco_never_locks, 2u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host_ResetQuiet();
        // Has to be set before SystemInit, which meets the fault while it runs.
        Mcu.fault.*c.fault = 1;
        SystemInit();
        EXPECT_EQ(SystemCoreClock, 24000000u);
        EXPECT_EQ(Mcu_CoreClockHz(), 24000000u);
        EXPECT_EQ(Mcu.clock.sys_clock & SYS_CLOCK_PLL, 0u);
        expect_core_set_up();
        ASSERT_EQ(Mcu.clk.wait_count, c.waits);
        // Without a wait there is no last entry: c.waits - 1u would wrap round and index far
        // outside the array.
        if (c.waits == 0u) {
            EXPECT_EQ(Mcu.clock.osc_mode, OSC_MODE_OFF) << "the PLL set-up did not start";
            continue;
        }
        const McuTimerWait& last = Mcu.clk.waits[c.waits - 1u];
        EXPECT_EQ(last.load, kTimeoutLoad);
        EXPECT_EQ(last.core_hz, 24000000u);
        EXPECT_GE(last.cycles, kTimeoutLoad - kTimeoutEnd) << "ended by the time-out";
        // 5000099 / 24 MHz = 0.2083 s.
        EXPECT_NEAR(seconds(last), 0.208, 0.001);
        EXPECT_NE(Mcu.clock.trap_status, 0u) << "trap flags are left for the application";
    }
}

// After a restart without a power cycle the PLL is locked already: the set-up
// keeps the running clock and does not reprogram it.
TEST_F(ClockTest, StartWithThePllLockedKeepsTheRunningClock) {
    SystemInit();
    // The count runs on over both calls, so the second one is judged by the difference, which has
    // to be zero.
    const uint32_t waits = Mcu.clk.wait_count;
    SystemCoreClock = 0;
    SystemInit();
    EXPECT_EQ(Mcu.clk.wait_count, waits) << "no lock wait and no ramp";
    EXPECT_EQ(Mcu.clock.pll_k2 + 1u, 4u);
    EXPECT_EQ(Mcu_CoreClockHz(), 120000000u);
    EXPECT_EQ(SystemCoreClock, 120000000u);
}

TEST_F(ClockTest, CoreClockIsReadBackFromTheClockRegisters) {
    struct Case {
        const char* what;
        uint32_t sys_clock, pll_input, p, n, k2;
        uint32_t expected; // 0: SystemCoreClock keeps its previous value
    };
    // Worked rows: 12 MHz / 2 * 80 / 5 = 96 MHz, and 24 MHz / 4 * 80 / 4 = 120 MHz. In the last
    // row 12 MHz / 1 * 80 asks for 960 MHz, twice the normal VCO clock, and the lock is lost.
    const Case cases[] = {
        {"crystal, output divider 5", SYS_CLOCK_PLL, PLL_INPUT_OSC, 2, 80, 5,
         12000000u / 2 * 80 / 5},
        {"backup clock as PLL input", SYS_CLOCK_PLL, PLL_INPUT_BACKUP, 4, 80, 4,
         24000000u / 4 * 80 / 4},
        {"PLL with system divider 2", SYS_CLOCK_PLL | 1u, PLL_INPUT_OSC, 2, 80, 4, 24000000u},
        {"backup clock selected", 0u, PLL_INPUT_OSC, 2, 80, 4, 24000000u},
        {"PLL selected but unlocked (VCO out of range)", SYS_CLOCK_PLL, PLL_INPUT_OSC, 1, 80, 4,
         0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host_ResetQuiet();
        SystemInit();
        // Written after SystemInit, which programs these same registers and would replace the
        // values of the row.
        Mcu.clock.sys_clock = c.sys_clock;
        Mcu.clock.pll_input = c.pll_input;
        Mcu.clock.pll_p = c.p - 1u;
        Mcu.clock.pll_n = c.n - 1u;
        Mcu.clock.pll_k2 = c.k2 - 1u;
        // A value that no row expects, so an update that wrongly leaves the variable alone cannot
        // pass unnoticed.
        SystemCoreClock = 12345u;
        SystemCoreClockUpdate();
        EXPECT_EQ(SystemCoreClock, c.expected != 0u ? c.expected : 12345u);
    }
}

} // namespace
