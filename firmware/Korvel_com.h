// Service handler, serial-bus monitor and parameter storage.
#pragma once

#include <cstdint>

void Service_Communication();
void SC_send_data(int32_t type, int32_t w1, int32_t w2, int32_t w3);
void SerialBus_observer();
void DisplayVallue(int32_t v);
void Parameter_Loading();
void Parameter_Saving();
void MakeParamTab();
void LoadParamTab();
void DefaultParams();
int32_t TestCheckSum(const int32_t* table, int32_t n);
