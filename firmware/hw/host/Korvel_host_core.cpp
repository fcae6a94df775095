// Interrupt controller, critical section, tick and serial channel of the host
// microcontroller.
#include "hw/host/Korvel_host.h"
#include "hw/Korvel_hw.h"
#include "Korvel_isr.h"

#ifndef KORVEL_MONITOR_DEFAULT
#define KORVEL_MONITOR_DEFAULT 0
#endif

namespace {

struct HostLine {
    static constexpr uint32_t kSize = 4096;
    uint8_t bytes[kSize];
    uint32_t written; // total bytes put on the line
    uint32_t taken;   // total bytes taken by Host_SerialTakeSent
};

HostLine g_line;
HostPreemptHook g_hook = nullptr;
void* g_hook_context = nullptr;
bool g_in_hook = false;
uint32_t g_monitor = KORVEL_MONITOR_DEFAULT;

// Priorities of the handlers now running, innermost last.
uint32_t g_active[IRQ_COUNT + 1];
int g_depth = 0;

void run_handler(int32_t irq) {
    switch (irq) {
    case IRQ_TICK:
        SysTick_Handler();
        break;
    case IRQ_SERIAL_RX:
        SerialRx_IRQHandler();
        break;
    case IRQ_SERIAL_TX:
        SerialTx_IRQHandler();
        break;
    default:
        break;
    }
}

// Runs every pending interrupt that may run now, most urgent first; a handler
// only preempts a less urgent one (lower priority value wins, ties go to the
// lower line number, as on the core).
void dispatch() {
    for (;;) {
        if (Mcu.primask != 0u) {
            return;
        }
        const uint32_t current = g_depth > 0 ? g_active[g_depth - 1] : 0x100u;
        int32_t best = -1;
        for (int32_t i = 0; i < IRQ_COUNT; ++i) {
            if (Mcu.irq_pending[i] == 0u || Mcu.irq_enabled[i] == 0u) {
                continue;
            }
            if (Mcu.irq_priority[i] >= current) {
                continue;
            }
            if (best < 0 || Mcu.irq_priority[i] < Mcu.irq_priority[best]) {
                best = i;
            }
        }
        if (best < 0) {
            return;
        }
        Mcu.irq_pending[best] = 0;
        g_active[g_depth++] = Mcu.irq_priority[best];
        run_handler(best);
        --g_depth;
    }
}

} // namespace

void Host_ResetCore() {
    g_depth = 0;
    g_in_hook = false;
}

void McuPlatform_Point(uint16_t op) {
    if (g_hook == nullptr || g_in_hook || g_depth > 0) {
        return;
    }
    g_in_hook = true;
    g_hook(op, g_hook_context);
    g_in_hook = false;
}

void Host_SetPreemptHook(HostPreemptHook hook, void* context) {
    g_hook = hook;
    g_hook_context = context;
}

void Host_RaiseIrq(int32_t irq) {
    if (irq < 0 || irq >= IRQ_COUNT) {
        return;
    }
    Mcu.irq_pending[irq] = 1;
    dispatch();
}

void Host_Tick() { Host_RaiseIrq(IRQ_TICK); }

bool Host_InInterrupt() { return g_depth > 0; }

// ---- Layer: core -----------------------------------------------------------------------

void Hw_StartTick() {
    Mcu_Log(OP_StartTick);
    // 20 us at the 120 MHz core clock.
    Mcu.tick_reload = 120000000u / 50000u - 1u;
    // The tick is the most urgent interrupt: the control loop's timing must not
    // depend on serial traffic, and the serial handlers are a few loads and
    // stores, so a byte waits at most one tick.
    Mcu.irq_priority[IRQ_TICK] = 0;
    Mcu.irq_enabled[IRQ_TICK] = 1;
}

void Hw_IrqSetPriority(int32_t irq, uint32_t priority_byte) {
    Mcu_Log(OP_IrqSetPriority, irq, static_cast<int32_t>(priority_byte));
    if (irq >= 0 && irq < IRQ_COUNT) {
        Mcu.irq_priority[irq] = priority_byte & 0xFFu;
    }
}

void Hw_IrqEnable(int32_t irq) {
    Mcu_Log(OP_IrqEnable, irq);
    if (irq >= 0 && irq < IRQ_COUNT) {
        Mcu.irq_enabled[irq] = 1;
        dispatch();
    }
}

uint32_t Hw_CriticalEnter() {
    const uint32_t previous = Mcu.primask;
    Mcu.primask = 1;
    McuPlatform_Point(OP_CriticalEnter);
    return previous;
}

void Hw_CriticalExit(uint32_t state) {
    McuPlatform_Point(OP_CriticalExit);
    Mcu.primask = state;
    dispatch();
}

// ---- Layer: serial channel ----------------------------------------------------------------

uint32_t Hw_SerialReadByte() {
    Mcu_Log(OP_SerialReadByte);
    return Mcu.serial_rx_data & 0xFFu;
}

void Hw_SerialWriteByte(uint32_t byte) {
    McuPlatform_Point(OP_SerialWriteByte);
    Mcu_Log(OP_SerialWriteByte, static_cast<int32_t>(byte & 0xFFu));
    if (Mcu.serial_tx_busy != 0u) {
        ++Mcu.serial_tx_overruns; // the byte in the shifter is overwritten
    }
    Mcu.serial_tx_shift = byte & 0xFFu;
    Mcu.serial_tx_busy = 1;
}

uint32_t Hw_SerialTxBusy() { return Mcu.serial_tx_busy; }

uint32_t Hw_SerialMonitorMode() { return g_monitor; }

void Host_SetMonitorMode(bool monitor) { g_monitor = monitor ? 1u : 0u; }

void Host_SerialReceive(uint8_t byte) {
    // Only a channel that Init_SCI set up for the line's frames takes the byte
    // in, and it raises the line its receive event is routed to.
    const int32_t irq = Mcu_SerialRxIrq();
    if (irq < 0) {
        ++Mcu.serial_rx_lost;
        return;
    }
    Mcu.serial_rx_data = byte;
    Host_RaiseIrq(irq);
}

bool Host_SerialTxComplete() {
    if (Mcu.serial_tx_busy == 0u) {
        return false;
    }
    g_line.bytes[g_line.written % HostLine::kSize] = static_cast<uint8_t>(Mcu.serial_tx_shift);
    ++g_line.written;
    if (g_line.written - g_line.taken > HostLine::kSize) {
        g_line.taken = g_line.written - HostLine::kSize; // the oldest fall off
    }
    Mcu.serial_tx_busy = 0;
    Host_RaiseIrq(IRQ_SERIAL_TX);
    return true;
}

uint32_t Host_SerialDrain(uint32_t max) {
    uint32_t n = 0;
    while (n < max && Host_SerialTxComplete()) {
        ++n;
    }
    return n;
}

uint32_t Host_SerialTakeSent(uint8_t* out, uint32_t max) {
    uint32_t n = 0;
    while (n < max && g_line.taken != g_line.written) {
        out[n++] = g_line.bytes[g_line.taken % HostLine::kSize];
        ++g_line.taken;
    }
    return n;
}

uint32_t Host_SerialPendingSent() { return g_line.written - g_line.taken; }
