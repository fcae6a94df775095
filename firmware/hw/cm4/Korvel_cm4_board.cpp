// Core operations of the peripheral layer on the emulated Cortex-M4 board:
// the real system timer, interrupt controller, interrupt masking, UART and
// reset request. The converter's own peripherals are the model in hw/model.
#include "hw/cm4/Korvel_cm4_board.h"
#include "hw/Korvel_hw.h"
#include "hw/cm4/Korvel_cm4_regs.h"
#include "hw/model/Korvel_mcu_model.h"

using namespace cm4;

#ifndef KORVEL_MONITOR_DEFAULT
#define KORVEL_MONITOR_DEFAULT 0
#endif

namespace {

// 1 from a write to the transmitter until its transmit interrupt: a transmit
// count of 0 in the firmware does not prove the last byte has left.
volatile uint32_t g_tx_busy = 0;

uint32_t nvic_line(int32_t irq) {
    return irq == IRQ_SERIAL_RX ? IRQN_UART0_RX : IRQN_UART0_TX;
}

} // namespace

void Hw_StartTick() {
    Mcu_Log(OP_StartTick);
    // The converter's system timer counts its 120 MHz core clock: 2400 cycles
    // make the 20 us tick. The peripheral model keeps that reload (the plant
    // times itself by it); the board's own system timer counts the board's
    // clock and is loaded for the same period at the clock the set-up
    // reached, so that a failed clock set-up stretches both alike.
    constexpr uint32_t kConverterReload = 120000000u / 50000u - 1u;
    Mcu.tick_reload = kConverterReload;
    const uint64_t core_hz = Mcu_CoreClockHz();
    const uint64_t board_cycles =
        core_hz == 0u
            ? BOARD_CPU_HZ / 50000u
            : ((kConverterReload + 1u) * static_cast<uint64_t>(BOARD_CPU_HZ) + core_hz / 2u) /
                  core_hz;
    // The tick is the most urgent interrupt: the control loop's timing must
    // not depend on serial traffic, and the serial handlers are a few loads
    // and stores long.
    reg(SCB_SHPR3) = reg(SCB_SHPR3) & 0x00FFFFFFu;
    reg(SYST_RVR) = static_cast<uint32_t>(board_cycles - 1u);
    reg(SYST_CVR) = 0;
    reg(SYST_CSR) = SYST_CLKSOURCE_CPU | SYST_TICKINT | SYST_ENABLE;
}

void Hw_IrqSetPriority(int32_t irq, uint32_t priority_byte) {
    Mcu_Log(OP_IrqSetPriority, irq, static_cast<int32_t>(priority_byte));
    if (irq == IRQ_SERIAL_RX || irq == IRQ_SERIAL_TX) {
        reg8(NVIC_IPR0 + nvic_line(irq)) = static_cast<uint8_t>(priority_byte);
        Mcu.irq_priority[irq] = priority_byte & 0xFFu;
    }
}

void Hw_IrqEnable(int32_t irq) {
    Mcu_Log(OP_IrqEnable, irq);
    if (irq == IRQ_SERIAL_RX || irq == IRQ_SERIAL_TX) {
        reg(NVIC_ISER0) = 1u << nvic_line(irq);
        Mcu.irq_enabled[irq] = 1;
    }
}

uint32_t Hw_CriticalEnter() {
    uint32_t primask;
    __asm volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
    return primask;
}

void Hw_CriticalExit(uint32_t state) {
    __asm volatile("msr primask, %0" ::"r"(state) : "memory");
}

uint32_t Hw_SerialReadByte() {
    return reg(UART_DATA) & 0xFFu;
}

void Hw_SerialWriteByte(uint32_t byte) {
    g_tx_busy = 1;
    reg(UART_DATA) = byte & 0xFFu;
}

uint32_t Hw_SerialTxBusy() {
    return g_tx_busy;
}

uint32_t Hw_SerialMonitorMode() {
    return KORVEL_MONITOR_DEFAULT;
}

void Hw_RequestSystemReset() {
    dsb();
    reg(SCB_AIRCR) = SYSTEM_RESET_REQUEST;
    dsb();
    for (;;) {
    }
}

void McuPlatform_Point(uint16_t) {}
bool McuPlatform_FlashWritten() {
    return true;
}

void Board_UartInit() {
    // The emulated UART sends at once; the divider only has to be legal.
    reg(UART_BAUDDIV) = BOARD_CPU_HZ / 9600u;
    reg(UART_CTRL) = UART_CTRL_TX_EN | UART_CTRL_RX_EN | UART_CTRL_TX_INT | UART_CTRL_RX_INT;
}

extern "C" void Board_UartRxInterrupt(void) {
    // Clear first, then read: reading the data lets the next character in at
    // once, and its interrupt must not be cleared with this one's (it would
    // sit in the receiver with no interrupt to fetch it, and the line would
    // stall).
    reg(UART_INT) = UART_INT_RX;
    SerialRx_IRQHandler();
}

extern "C" void Board_UartTxInterrupt(void) {
    // The interrupt line stays active until cleared; the firmware's handler
    // may end a transmission without writing another byte.
    reg(UART_INT) = UART_INT_TX;
    g_tx_busy = 0;
    SerialTx_IRQHandler();
}
