// Main module: start-up sequence and main loop.
#pragma once

#include <cstdint>

// Delays of the two start deadlines, in 50 ms steps.
// 1 s of start-up delay: the parameters load in the first two passes and the
// measurement filters (1/8 per update every 11 ticks) settle within about
// 15 ms, so the protections arm on settled values with a wide margin for the
// supplies to come up.
inline constexpr uint32_t START_DELAY_STEPS = 20;
// 2 s before an automatic start: a service PC connected at power-up gets a
// second after arming to talk (STAT_COM blocks the automatic start).
inline constexpr uint32_t AUTOSTART_DELAY_STEPS = 40;

// Start-up sequence before the loop: peripheral set-up, thermistor table,
// start deadlines, tick. SystemInit has run before it.
void Korvel_Start();
// One pass of the main loop.
void Korvel_Pass();
