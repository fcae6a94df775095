// Shared pieces of the peripheral model's own files; not for the firmware or tests.
#pragma once

#include "hw/Korvel_hw_state.h"
#include "hw/model/Korvel_mcu_model.h"
#include "hw/model/Korvel_mcu_port.h"

#include <cstdint>

// The dead-time channel whose values go with this slice's transfers, or null.
McuDeadTimeChannel* McuModel_DeadTimeOf(const McuTimerSlice& s);
// A shadow transfer now: the slice's values and, for a main slice, its channel's dead times.
void McuModel_Transfer(McuTimerSlice& s);
// A start event or a software start: a stopped slice transfers what it was
// asked to and begins a new period from 0; a running one is cleared when its
// start event clears.
KORVEL_FAR_CALL void McuModel_Start(McuTimerSlice& s);
// `n` compare-2-up events of a stage's main slice reach the converter's queues.
void McuModel_AdcTrigger(uint32_t trigger, uint32_t n);
// The background sweep started by the load event.
KORVEL_FAR_CALL void McuModel_AdcSweep();
