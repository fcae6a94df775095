// The host's microcontroller: interrupt controller, serial line, reset and a
// file-backed flash page around the peripheral model. The simulator and the
// tests drive the firmware through these calls; the firmware itself only sees
// the layer of hw/Korvel_hw.h.
#pragma once

#include "hw/model/Korvel_mcu_model.h"

#include <cstddef>
#include <cstdint>

// ---- Power and reset -----------------------------------------------------------------
// First start: erased flash unless a file is attached, every firmware variable
// at its start value, SystemInit and the main module's start-up sequence.
void Host_PowerOn();
// A system reset: firmware variables back to their start values, peripherals
// to reset state, flash kept; then SystemInit and the start-up sequence.
void Host_Reset();
// One pass of the main loop. Returns true when the pass ended in a system
// reset request; the firmware has then been restarted (Host_Reset).
bool Host_Pass();
// Reset requests seen since power-on (also those made outside Host_Pass,
// which are only recorded, so a test can call a function that requests one).
uint32_t Host_ResetRequests();
// Resets the firmware's variables only (tests of single functions).
void Host_RestoreFirmwareState();
// A reset without running anything: variables at start values, peripherals
// and interrupt controller in reset state, nothing on the line, no hook.
void Host_ResetQuiet();
// The bytes of every firmware variable (tests compare states).
unsigned char* Host_FirmwareState(size_t* size);
// 1 when every firmware variable equals its start value.
bool Host_FirmwareStateIsPristine();

// ---- Interrupts -----------------------------------------------------------------------
// Raises an interrupt line; its handler runs at once when it is enabled, not
// masked and more urgent than what runs now, otherwise it stays pending.
void Host_RaiseIrq(int32_t irq);
// One control tick (the system timer's interrupt).
void Host_Tick();
bool Host_InInterrupt();

// Called at every layer operation the main loop makes, inside the critical
// section (just after masking and just before unmasking), and right before a
// pin operation's store to its port (OP_PortWrite), with the operation.
// A test raises an interrupt there to run it at exactly that point.
using HostPreemptHook = void (*)(uint16_t op, void* context);
void Host_SetPreemptHook(HostPreemptHook hook, void* context);

// ---- Serial line ------------------------------------------------------------------------
// A byte arrives: it lands in the receive register and the receive interrupt is raised.
void Host_SerialReceive(uint8_t byte);
// The transmitter has shifted out its byte: it goes onto the line and the
// transmit interrupt is raised. Returns false when the transmitter was idle.
bool Host_SerialTxComplete();
// Completes transmissions until the transmitter is idle (at most max bytes).
uint32_t Host_SerialDrain(uint32_t max = 1024);
// Takes up to max bytes that went out on the line since the last take.
uint32_t Host_SerialTakeSent(uint8_t* out, uint32_t max);
// Bytes on the line not yet taken.
uint32_t Host_SerialPendingSent();

void Host_SetMonitorMode(bool monitor);

// ---- Flash page file ---------------------------------------------------------------------
// Backs the flash page with a 256-byte file: loaded now when it exists,
// created erased when it does not, rewritten after every erase or program.
// Returns false with a message in err when the file cannot be used.
bool Host_FlashAttachFile(const char* path, char* err, size_t err_len);
void Host_FlashDetachFile();
bool Host_FlashHasFile();
// Tests: every later erase or program fails as a write of the file would on
// a full disk (with or without a file attached), until called with false.
void Host_FlashFailWrites(bool fail);

// ---- Power cut while programming (tests only) ---------------------------------------------
// Arms a cut of the next page programming: only its first `words` words take
// their new values, the others keep what the page held before the call (after
// the firmware's erase: all ones), as when the supply fails part-way through
// a word-by-word program. The page (and an attached file) then holds that
// partial page; the test restarts the controller after the pass. Disarmed by
// the cut itself and by a negative count. The firmware cannot tell.
void Host_FlashCutNextProgram(int32_t words);
