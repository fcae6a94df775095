// Board support of the emulated Cortex-M4 image.
#pragma once

#include "Korvel_isr.h"

#include <cstdint>

void Board_UartInit();
void Board_UartRxInterrupt();
void Board_UartTxInterrupt();

// Hooks around the control tick: the emulated image steps its plant model
// there. An image without a plant leaves them empty.
void Board_BeforeTick();
void Board_AfterTick();
void Board_Init();
