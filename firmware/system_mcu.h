// Clock and system set-up, run by the start-up code before the main module.
#pragma once

#include <cstdint>

void SystemInit();
void SystemCoreClockUpdate();
// Hook of the start-up code: non-zero when the PLL set-up may run.
extern "C" uint32_t AllowPLLInitByStartup(void);
