// Interrupt handlers: the 20 us control tick and the two serial interrupts.
#pragma once

extern "C" {
void SysTick_Handler(void);
void SerialRx_IRQHandler(void);
void SerialTx_IRQHandler(void);
}
