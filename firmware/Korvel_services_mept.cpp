// Phase manager.
#include "Korvel_services.h"

// Missing: stage 2 on and off, the balance limit and the set-point ramp.
void Mep_Tracker() {}
