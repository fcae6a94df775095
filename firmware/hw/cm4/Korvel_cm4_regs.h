// The few core and board registers the emulated board support touches:
// Cortex-M4 system control space and the board's first UART (an APB UART with
// separate receive and transmit interrupts). Addresses and bits from the
// architecture reference and the board's description.
#pragma once

#include <cstdint>

namespace cm4 {

inline volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline volatile uint8_t& reg8(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

// System control space
inline constexpr uint32_t SYST_CSR = 0xE000E010; // control and status
inline constexpr uint32_t SYST_RVR = 0xE000E014; // reload value
inline constexpr uint32_t SYST_CVR = 0xE000E018; // current value
inline constexpr uint32_t NVIC_ISER0 = 0xE000E100;
inline constexpr uint32_t NVIC_IPR0 = 0xE000E400; // one priority byte per interrupt
inline constexpr uint32_t SCB_ICSR = 0xE000ED04;
inline constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
inline constexpr uint32_t SCB_SHPR3 = 0xE000ED20; // bits 31..24: system timer priority
inline constexpr uint32_t SCB_CPACR = 0xE000ED88;

inline constexpr uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;

inline constexpr uint32_t SYST_ENABLE = 1u << 0;
inline constexpr uint32_t SYST_TICKINT = 1u << 1;
inline constexpr uint32_t SYST_CLKSOURCE_CPU = 1u << 2;

// Board: the system timer counts the 25 MHz processor clock.
inline constexpr uint32_t BOARD_CPU_HZ = 25000000u;

// UART 0 of the board
inline constexpr uint32_t UART0 = 0x40004000;
inline constexpr uint32_t UART_DATA = UART0 + 0x00;
inline constexpr uint32_t UART_STATE = UART0 + 0x04;
inline constexpr uint32_t UART_CTRL = UART0 + 0x08;
inline constexpr uint32_t UART_INT = UART0 + 0x0C; // status on read, clear on write
inline constexpr uint32_t UART_BAUDDIV = UART0 + 0x10;

inline constexpr uint32_t UART_STATE_TX_FULL = 1u << 0;
inline constexpr uint32_t UART_CTRL_TX_EN = 1u << 0;
inline constexpr uint32_t UART_CTRL_RX_EN = 1u << 1;
inline constexpr uint32_t UART_CTRL_TX_INT = 1u << 2;
inline constexpr uint32_t UART_CTRL_RX_INT = 1u << 3;
inline constexpr uint32_t UART_INT_TX = 1u << 0;
inline constexpr uint32_t UART_INT_RX = 1u << 1;

// Interrupt numbers of UART 0 at the interrupt controller
inline constexpr uint32_t IRQN_UART0_RX = 0;
inline constexpr uint32_t IRQN_UART0_TX = 1;

inline void dsb() {
    __asm volatile("dsb 0xF" ::: "memory");
}
inline void isb() {
    __asm volatile("isb 0xF" ::: "memory");
}

} // namespace cm4
