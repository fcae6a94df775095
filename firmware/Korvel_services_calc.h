// Private to the main-loop supervision: the two steps Common_Calc delegates
// (slow protections, SR delays) and the word operations that it and the phase
// manager share.
#pragma once

#include "Korvel_critical.h"
#include "hw/Korvel_hw.h"

#include <cstdint>

// ---- Steps of Common_Calc ------------------------------------------------------------

// The slow protections. status is Common_Calc's working copy of
// Status_register (FANON changes land in it and, bit by bit, in the register);
// rt_base is RT_base as Common_Calc read it at its start.
void Protection_Calc(int32_t& status, uint32_t rt_base);

// Turn-on and turn-off delay of one stage's synchronous rectifiers, in timer
// ticks, from its switching period (timer ticks) and output current (10 mA).
struct SrDelays {
    int32_t on;
    int32_t off;
};
SrDelays SR_Delay_Calc(int32_t period, int32_t current);

// ---- 32-bit arithmetic as the core does it --------------------------------------------
// The core's add, subtract and multiply wrap at 32 bits. The values these are
// used on are bounded by their scaling, but a word that arrives out of range
// must not make the host build undefined: the result is the target's.
inline int32_t Wrap_Add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Wrap_Sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Wrap_Mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
