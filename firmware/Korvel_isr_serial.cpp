// The serial receive and transmit interrupts: they move bytes between the
// serial channel and the two 32-byte rings.
#include "Korvel_isr.h"

#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {
// 2500 ticks (50 ms) of silence end an input (see SerialRx_Housekeeping).
constexpr uint32_t kRxSilenceTicks = 2500;
} // namespace

// No bound check: a flood beyond 32 bytes overwrites the oldest and leaves
// RxCount above 32, which the main loop's housekeeping turns into a dropped
// input. The main loop only ever lowers RxCount with the interrupts masked.
extern "C" void SerialRx_IRQHandler(void) {
    RTbase_ComClr = RT_base + kRxSilenceTicks;
    const uint32_t byte = Hw_SerialReadByte() & 0xFFu;
    RxBuffer[RxWrIndex & RING_MASK] = byte;
    RxWrIndex = (RxWrIndex + 1u) & RING_MASK;
    RxCount = RxCount + 1u;
}

extern "C" void SerialTx_IRQHandler(void) {
    if (TxCount == 0u) {
        return; // nothing queued: the transmission ends here
    }
    // An interrupt that was already pending when the main loop started the
    // transmitter directly (it had just gone idle) finds the transmitter busy
    // again. Writing now would overwrite the byte in the shifter; the
    // interrupt for that byte comes when it is out and sends the next one.
    if (Hw_SerialTxBusy() != 0u) {
        return;
    }
    TxCount = TxCount - 1u;
    Hw_SerialWriteByte(TxBuffer[TxRdIndex & RING_MASK]);
    TxRdIndex = (TxRdIndex + 1u) & RING_MASK;
}
