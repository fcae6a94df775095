// Board support of the emulated Cortex-M4 image.
#pragma once

#include "Korvel_isr.h"

#include <cstdint>

void Board_UartInit();

extern "C" {
// The serial channel's interrupts: the firmware's handler and the UART's
// interrupt clear.
void Board_UartRxInterrupt(void);
void Board_UartTxInterrupt(void);
}

// Hooks of the board around the firmware: the emulated converter steps its
// plant model around the control tick. An image without a plant leaves them
// empty. Plain C names: the interrupt entries call them from assembly.
extern "C" {
// Once after every reset, after the peripheral model's reset and before
// SystemInit.
void Board_Init(void);
// In the tick's interrupt, right before and right after SysTick_Handler.
void Board_BeforeTick(void);
void Board_AfterTick(void);
}
