// Service handler, serial-bus monitor and parameter storage, and the main
// loop's side of the serial transport they share.
#pragma once

#include <cstdint>

// Software version in hundredths, sent in the serial-number reply (1.07).
inline constexpr int32_t FIRMWARE_VERSION = 107;

// ---- Service handler (Korvel_com_service.cpp) ---------------------------------------
void Service_Communication();
void SC_send_data(int32_t type, int32_t w1, int32_t w2, int32_t w3);

// ---- Serial-bus monitor (Korvel_com_monitor.cpp) -------------------------------------
void SerialBus_observer();
void DisplayVallue(int32_t v);

// ---- Parameter table and flash storage (Korvel_com_params.cpp) ---------------------
void Parameter_Loading();
void Parameter_Saving();
void MakeParamTab();
void LoadParamTab();
void DefaultParams();
int32_t TestCheckSum(const int32_t* table, int32_t n);
// AutoDeadTime_gain of Co (pF) and Lm (uH): Co x 27.92 x Lm in double
// precision, truncated; a product beyond the 32-bit range saturates.
int32_t DeadTime_gain(int32_t co, int32_t lm);

// ---- Transport, main-loop side (Korvel_com_transport.cpp) ---------------------------
// Answers (service frames, monitor answers) dropped whole because the transmit
// ring had no room for them. Only ever counts up; read it with a debugger.
extern uint32_t TxDropCount;
// Bytes the transmit ring can take now. It can only grow until the main loop
// queues again, so a check against it holds for the following queueing steps.
uint32_t SerialTx_Room();
// Queues n bytes (low 8 bits of each word) for the transmitter, or, when they
// do not all fit, none of them (counted in TxDropCount).
void SerialTx_Queue(const uint32_t* bytes, uint32_t n);
// Marks the n oldest received bytes as consumed; bytes that arrived since they
// were looked at stay unread.
void SerialRx_Consume(uint32_t n);
// Drops a partial input after 2500 ticks of silence and an input that
// overflowed the receive ring.
void SerialRx_Housekeeping();
