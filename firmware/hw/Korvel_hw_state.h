// Placement of the firmware's variables. Every variable of the firmware,
// shared or private, is defined with KORVEL_STATE, so that the platform's
// start-up code can bring all of them back to their start values at a reset:
// on the target they are ordinary .data/.bss, which the reset handler
// initialises; the host build collects them in one section and restores that
// section from an image taken before the firmware first ran.
#pragma once

#if defined(KORVEL_STATE_IN_SECTION)
#define KORVEL_STATE __attribute__((section("korvel_state"), used))
#else
#define KORVEL_STATE
#endif

// Storage of the model's flash page: outside the region a reset initialises.
#if defined(KORVEL_FLASH_NOINIT)
#define KORVEL_FLASH_STORAGE __attribute__((section(".noinit")))
#else
#define KORVEL_FLASH_STORAGE
#endif

// Placement of the control tick's code: on the Cortex-M4 the tick runs from
// RAM, where neither its instructions nor its constants (the literal pool with
// the variables' addresses) wait for the flash's wait states. The start-up
// code copies the section there with the initialised data.
#if defined(KORVEL_TICK_IN_RAM)
#define KORVEL_TICK_CODE __attribute__((section(".ramfunc"), noinline))
#else
#define KORVEL_TICK_CODE
#endif

// Functions in flash that the tick calls from RAM: beyond a branch's reach,
// so the call loads the address itself instead of going through a linker
// stub (one load and an indirect call, where the stub costs a call, a load
// and a second jump).
#if defined(KORVEL_TICK_IN_RAM)
#define KORVEL_FAR_CALL __attribute__((long_call))
#else
#define KORVEL_FAR_CALL
#endif
