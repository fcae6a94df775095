// Measurement filtering, SR delays, regulator gains and the slow protections.
#include "Korvel_services.h"

// Missing: slow measurements, filters, SR delays, regulator gains and the
// slow protections.
void Common_Calc() {}
