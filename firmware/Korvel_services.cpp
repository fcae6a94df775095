// Supervision functions that the main loop already calls. Each body below is
// still empty and says what it is missing.
#include "Korvel_services.h"

// Missing: slow measurements, filters, SR delays, regulator gains and the slow protections.
void Common_Calc() {}

// Missing: the operating state machine, automatic SR enables, fans, fault output and LED.
void Status_observer() {}

// Missing: start-up timing value, shared-timer reconfiguration, SR drive bits and clamps.
void Drive_observer() {}

// Missing: the phase manager (stage 2 on and off, balance limit, set-point ramp).
void Mep_Tracker() {}

// Missing: the thermistor table (Adc_NTCtable stays 0 until it is built).
void Table_setting() {}
