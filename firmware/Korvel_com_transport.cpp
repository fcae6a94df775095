// The main loop's side of the serial transport: the queueing step that hands
// bytes to the transmit interrupt, the consumption of received bytes, the
// receive housekeeping, and the masked read-modify-write of register words.
//
// Ring bookkeeping: TxWrIndex is always (TxRdIndex + TxCount) & 31, so the
// TxCount bytes before TxWrIndex are the ones still to send. The main loop is
// the only one to raise TxCount and the transmit interrupt the only one to
// lower it; for the receive ring it is the other way round.
#include "Korvel_com.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/Korvel_hw_state.h"

KORVEL_STATE uint32_t TxDropCount = 0;

uint32_t SerialTx_Room() {
    const uint32_t pending = TxCount;
    return pending < RING_SIZE ? RING_SIZE - pending : 0u;
}

void SerialTx_Queue(const uint32_t* bytes, uint32_t n) {
    if (n == 0u) {
        return;
    }
    // An answer that does not fit is dropped whole: overwriting slots that are
    // still to be sent would corrupt an earlier answer, and a partial answer
    // is of no use to the receiver either.
    if (n > SerialTx_Room()) {
        TxDropCount = TxDropCount + 1u;
        return;
    }
    // The slots from TxWrIndex on are free (checked above) and the interrupt
    // reads none of them before TxCount includes them, so they can be written
    // with the interrupts enabled.
    const uint32_t wr = TxWrIndex;
    for (uint32_t i = 0; i < n; ++i) {
        TxBuffer[(wr + i) & RING_MASK] = bytes[i] & 0xFFu;
    }
    TxWrIndex = (wr + n) & RING_MASK;

    // Taking the count and starting the transmitter is one step for the
    // transmit interrupt. A count of 0 alone does not prove the transmitter
    // idle: the last byte may still be shifting out, and its interrupt will
    // then take the new bytes. Writing to it now would overwrite that byte.
    const uint32_t s = Hw_CriticalEnter();
    const uint32_t c = TxCount;
    if (c == 0u && Hw_SerialTxBusy() == 0u) {
        const uint32_t rd = TxRdIndex;
        Hw_SerialWriteByte(TxBuffer[rd & RING_MASK]);
        TxRdIndex = (rd + 1u) & RING_MASK;
        TxCount = n - 1u;
    } else {
        TxCount = c + n;
    }
    Hw_CriticalExit(s);
}

void SerialRx_Consume(uint32_t n) {
    const uint32_t s = Hw_CriticalEnter();
    const uint32_t c = RxCount;
    RxCount = c > n ? c - n : 0u;
    Hw_CriticalExit(s);
}

void SerialRx_Housekeeping() {
    // Test and clear in one step, so that a byte arriving right after the
    // test starts the next input instead of being cleared with the old one.
    const uint32_t s = Hw_CriticalEnter();
    if (RT_base > RTbase_ComClr || RxCount > RING_SIZE) {
        RxCount = 0;
    }
    Hw_CriticalExit(s);
}
