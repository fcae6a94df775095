// The serial receive and transmit interrupts.
#include "Korvel_isr.h"

#include "Korvel_state.h"

// Missing: storing the received byte into the receive ring.
extern "C" void SerialRx_IRQHandler(void) {}

// Missing: sending the next queued byte of the transmit ring.
extern "C" void SerialTx_IRQHandler(void) {}
