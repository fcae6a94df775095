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
