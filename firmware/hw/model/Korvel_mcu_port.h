// The port's set/reset register as the model carries it out: one indivisible
// change of a port's output word. A header of its own without the model's
// types, because the layer's inline operations and the register model both
// use it and the layer's header is part of every model header's includes.
#pragma once

#include <atomic>
#include <cstdint>

// A write of a port's set/reset register: the low half's pins go high, the
// high half's go low, as one indivisible change of the output word, as the
// port does it. An interrupt's change of other pins of the word is never lost,
// also where the model itself runs on the interrupted core.
//
// In the Cortex-M4 images this runs on the very core whose interrupts it must
// survive, where the tick can come between a load and a store of the word:
// one exclusive compare-and-swap makes the change indivisible, as the port's
// own is. Inline: in the direct build it is part of a pin operation.
inline void McuModel_PortSetReset(uint32_t& out_word, uint32_t value) {
    std::atomic_ref<uint32_t> out(out_word);
    uint32_t before = out.load(std::memory_order_relaxed);
    while (!out.compare_exchange_weak(before, (before | (value & 0xFFFFu)) & ~(value >> 16),
                                      std::memory_order_relaxed)) {
    }
}
