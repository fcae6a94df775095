// Clock and system set-up: from the 24 MHz backup clock to 120 MHz from the
// 12 MHz crystal through the PLL, and the core clock read back from the clock
// registers.
#include "system_mcu.h"

#include "Korvel_state.h"
#include "hw/Korvel_hw_state.h"
#include "hw/Korvel_mcu_regs.h"

KORVEL_STATE uint32_t SystemCoreClock = 120000000u;

namespace {

constexpr uint32_t kBackupHz = 24000000u;
constexpr uint32_t kCrystalHz = 12000000u;

// 208 ms at the 24 MHz backup clock: the count starts at this value and the
// wait gives up once it has fallen to kTimeoutEnd.
constexpr uint32_t kTimeoutLoad = 5000099u;
constexpr uint32_t kTimeoutEnd = 499u;
// The 50 us steps of the frequency ramp end at this count.
constexpr uint32_t kStepEnd = 99u;

void systimer_start(uint32_t load) {
    SYSTIMER.load = load;
    Reg_Write(SYSTIMER.value, 0u);
    SYSTIMER.control = SYSTIMER_ENABLE | SYSTIMER_CPU_CLOCK;
}

void systimer_stop() {
    SYSTIMER.control = 0u;
}

bool osc_usable() {
    return (Reg_Read(CLOCK.pll_status) & PLL_STAT_OSC_USABLE) == PLL_STAT_OSC_USABLE;
}

bool vco_locked() {
    return (Reg_Read(CLOCK.pll_status) & PLL_STAT_VCO_LOCK) != 0u;
}

// About 50 us at the present CPU clock, then the next output divider.
void ramp_step(uint32_t load, uint32_t k2) {
    systimer_start(load);
    while (Reg_Read(SYSTIMER.value) > kStepEnd) {
    }
    systimer_stop();
    CLOCK.pll_k2 = k2 - 1u;
}

// The PLL set-up; returns early, leaving the system on the backup clock, when
// the crystal does not start or the VCO does not lock in time.
void pll_setup() {
    constexpr uint32_t power = PLL_CTRL_PLL_ON | PLL_CTRL_VCO_ON;
    if ((CLOCK.pll_control & power) != power) {
        CLOCK.pll_control |= power;
    }

    if (CLOCK.osc_mode != OSC_MODE_CRYSTAL) {
        CLOCK.osc_mode = OSC_MODE_CRYSTAL;
        CLOCK.osc_band = OSC_BAND_12MHZ;
        CLOCK.pll_control |= PLL_CTRL_OSC_WD_RESET;
        CLOCK.pll_input = PLL_INPUT_OSC;
        CLOCK.pll_control &= ~PLL_CTRL_OSC_WD_RESET;
        systimer_start(kTimeoutLoad);
        while (!osc_usable() && Reg_Read(SYSTIMER.value) > kTimeoutEnd) {
        }
        systimer_stop();
        if (!osc_usable()) {
            return;
        }
    }

    // Locked already (a restart without a power cycle): keep the running clock.
    if (vco_locked()) {
        return;
    }
    if ((CLOCK.sys_clock & SYS_CLOCK_PLL) != 0u) {
        CLOCK.sys_clock &= ~SYS_CLOCK_PLL;
    }

    // 12 MHz / 2 x 80 = 480 MHz VCO, / 20 = 24 MHz: the same as the backup
    // clock, so the switch-over below does not change the speed.
    CLOCK.pll_control |= PLL_CTRL_BYPASS | PLL_CTRL_INPUT_OFF;
    CLOCK.pll_p = 2u - 1u;
    CLOCK.pll_n = 80u - 1u;
    CLOCK.pll_k2 = 20u - 1u;
    CLOCK.pll_control &= ~PLL_CTRL_OSC_OFF;
    CLOCK.pll_control &= ~PLL_CTRL_INPUT_OFF;
    Reg_Write(CLOCK.lock_restart, 1u);
    systimer_start(kTimeoutLoad);
    while (!vco_locked() && Reg_Read(SYSTIMER.value) > kTimeoutEnd) {
    }
    systimer_stop();
    if (!vco_locked()) {
        return;
    }

    CLOCK.pll_control &= ~PLL_CTRL_BYPASS;
    CLOCK.cpu_div = 0u;
    CLOCK.pbus_div = 0u;
    CLOCK.timer_div = 0u;
    CLOCK.sys_clock = SYS_CLOCK_PLL; // system divider 1
    // Raised in steps so that the supply sees no large jump in current; each
    // load is about 50 us at the clock the step starts from (24, 60, 96 MHz).
    ramp_step(1349u, 8u);
    ramp_step(3099u, 5u);
    ramp_step(4899u, 4u);
    Reg_Write(CLOCK.trap_clear, TRAP_OSC_WATCHDOG | TRAP_VCO_LOCK);
}

} // namespace

void SystemInit() {
    CORE.coprocessor_access |= CORE_FPU_FULL_ACCESS;
    CORE.unaligned_trap = 0u;
    Reg_Write(SYSCTL.watchdog_disable, 1u);
    FLASH_CTL.wait_states = 3u;
    if (AllowPLLInitByStartup() != 0u) {
        pll_setup();
    }
    SystemCoreClockUpdate();
}

void SystemCoreClockUpdate() {
    if (CLOCK.sys_clock != SYS_CLOCK_PLL) {
        SystemCoreClock = kBackupHz;
        return;
    }
    if ((Reg_Read(CLOCK.pll_status) & PLL_STAT_VCO_LOCK) == 0u) {
        return;
    }
    const uint32_t fin = CLOCK.pll_input == PLL_INPUT_BACKUP ? kBackupHz : kCrystalHz;
    const uint32_t p = CLOCK.pll_p + 1u;
    const uint32_t n = CLOCK.pll_n + 1u;
    const uint32_t k2 = CLOCK.pll_k2 + 1u;
    const uint32_t div = (CLOCK.sys_clock & SYS_CLOCK_DIV_MASK) + 1u;
    SystemCoreClock = fin / p * n / k2 / div;
}
