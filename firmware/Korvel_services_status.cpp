// Operating state machine.
#include "Korvel_services.h"

// Missing: the operating state machine, automatic SR enables, SR conduction
// ramp, after-fault waiting, fans, fault output and LED.
void Status_observer() {}
