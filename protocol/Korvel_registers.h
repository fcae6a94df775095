// Bits of the converter's Status_register and Fault_register.
//
// The two words travel on the service line (the SC_GET_STATUS reply), so the
// firmware that sets the bits and the service tool that shows them take their
// names from this one header.
#pragma once

#include <cstdint>

// ---- Status_register -------------------------------------------------------------
inline constexpr int32_t STAT_AFTST = 0x0001;    // start-up delay over; protections armed
inline constexpr int32_t STAT_STB = 0x0002;      // stand-by, ready to run
inline constexpr int32_t STAT_REQUEST = 0x0004;  // run requested
inline constexpr int32_t STAT_RUNNING = 0x0008;  // converter runs
inline constexpr int32_t STAT_LLC1EN = 0x0010;   // user enable of stage 1
inline constexpr int32_t STAT_LLC2EN = 0x0020;   // user enable of stage 2
inline constexpr int32_t STAT_SR1EN = 0x0040;    // SR of stage 1 allowed
inline constexpr int32_t STAT_SR2EN = 0x0080;    // SR of stage 2 allowed
inline constexpr int32_t STAT_FANON = 0x0100;    // fans on
inline constexpr int32_t STAT_AUTOSR = 0x0200;   // SR enables are automatic
inline constexpr int32_t STAT_COM = 0x0400;      // a service PC has talked to the converter
inline constexpr int32_t STAT_FLATCHED = 0x0800; // faults latch until restart
inline constexpr int32_t STAT_LOADED = 0x4000;   // parameters are in RAM
inline constexpr int32_t STAT_MEMFAULT = 0x8000; // stored table was bad; defaults in use
// The user settings: what the PC writes, the flash table stores and the
// defaults clear.
inline constexpr int32_t STAT_USER_MASK = 0x0AF0;

// ---- Fault_register ----------------------------------------------------------------
inline constexpr int32_t FAULT_I11OC = 0x0001;
inline constexpr int32_t FAULT_I21OC = 0x0002;
inline constexpr int32_t FAULT_I12OC = 0x0004;
inline constexpr int32_t FAULT_I22OC = 0x0008;
inline constexpr int32_t FAULT_U1 = 0x0010;
inline constexpr int32_t FAULT_U2 = 0x0020;
inline constexpr int32_t FAULT_COM = 0x0040;
inline constexpr int32_t FAULT_TEMP = 0x0080;
inline constexpr int32_t FAULT_CAP = 0x0100;
inline constexpr int32_t FAULT_POWER = 0x0200;
inline constexpr int32_t FAULT_OPEN = 0x0400;
inline constexpr int32_t FAULT_AFW = 0x8000; // after-fault waiting
inline constexpr int32_t FAULT_ANY = 0x7FFF; // bits 0..14
