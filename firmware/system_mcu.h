// Clock and system set-up, run by the start-up code before the main module.
#pragma once

#include <cstdint>

void SystemInit();
void SystemCoreClockUpdate();
// Hook of the start-up code: non-zero when the PLL set-up may run. The
// platform's start-up code provides it (on the host and in the emulator image,
// the peripheral model, so that a test can forbid the PLL).
extern "C" uint32_t AllowPLLInitByStartup(void);
