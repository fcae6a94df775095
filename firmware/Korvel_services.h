// Main-loop supervision: time base, state machine, drive sequencing,
// measurement filtering, phase manager, thermistor table, slow protections.
#pragma once

void RealTimeUnit();
void Common_Calc();
void Status_observer();
void Drive_observer();
void Mep_Tracker();
void Table_setting();
