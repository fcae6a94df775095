// The control tick.
#include "Korvel_isr.h"

#include "Korvel_state.h"

// Missing: acquisition, fast protection, captures, stopped path, capacitive
// watch, regulator, start-up sequencers and the output stage. Only the tick
// count is kept, which the time base needs.
extern "C" void SysTick_Handler(void) { RT_base = RT_base + 1u; }
