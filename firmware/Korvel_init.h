// Peripheral set-up at start and the run-time reconfiguration of the shared timers.
#pragma once

#include <cstdint>

void Init_Ports();
void Init_PWM();
void Init_Cap();
void Init_ADC();
void Init_SCI();
void Shered_Config_LLC1(int32_t x);
void Shered_Config_LLC2(int32_t x);
void Shered_Config_SR1();
void Shered_Config_SR2();
