// Clock and system set-up.
#include "system_mcu.h"

#include "Korvel_state.h"
#include "hw/Korvel_hw_state.h"

KORVEL_STATE uint32_t SystemCoreClock = 120000000u;

// Missing: FPU access, watchdog, flash wait states and the PLL set-up to 120 MHz.
void SystemInit() { SystemCoreClockUpdate(); }

// Missing: reading the clock back from the clock registers.
void SystemCoreClockUpdate() {}

// Nothing on this board forbids the PLL set-up.
extern "C" uint32_t AllowPLLInitByStartup(void) { return 1u; }
