// Main-loop changes of words that an interrupt also writes.
#pragma once

#include "hw/Korvel_hw.h"

#include <cstdint>

// Clears the bits of `clear`, then sets those of `set`, in one short masked
// read-modify-write, so that a change an interrupt makes to the word at any
// moment is never lost. Returns the word as written.
inline int32_t Reg_Update(int32_t& reg, int32_t clear, int32_t set) {
    const uint32_t irq = Hw_CriticalEnter();
    const int32_t value = (reg & ~clear) | set;
    reg = value;
    Hw_CriticalExit(irq);
    return value;
}
