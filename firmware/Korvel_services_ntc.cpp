// Thermistor table.
#include "Korvel_services.h"

// Missing: building the thermistor table (Adc_NTCtable stays 0 until then).
void Table_setting() {}
