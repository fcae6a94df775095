// Stage drive sequencing.
#include "Korvel_services.h"

// Missing: start-up timing value, shared-timer reconfiguration, SR drive bits
// and the clamps of dead times and SR delays.
void Drive_observer() {}
