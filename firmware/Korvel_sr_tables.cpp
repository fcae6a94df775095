// Characterisation data of the synchronous rectifiers.
#include "Korvel_state.h"

// Missing: the measured SR turn-on and turn-off delays; all zero until then.
const int32_t Ton_delay_table[SR_TABLE_SIZE] = {};
const int32_t Toff_delay_table[SR_TABLE_SIZE] = {};
