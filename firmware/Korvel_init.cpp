// Peripheral set-up. The register-level set-up of the timers, capture unit,
// ADC, ports and serial channel is still missing; the serial interrupts are
// already given their priorities and enabled, so that the transport works.
#include "Korvel_init.h"

#include "hw/Korvel_hw.h"

// Missing: spare, tick, fault and LED outputs driven low; pins to software control.
void Init_Ports() {}

// Missing: timers, dead-time channels, comparators, SR unit, fan timers and routing.
void Init_PWM() {}

// Missing: the capture unit's four slices and their inputs.
void Init_Cap() {}

// Missing: the two ADC groups, queues, background sweep and calibration.
void Init_ADC() {}

// Missing: the channel's frame format, divider and bit timing, and pins.
void Init_SCI() {
    // Priority bytes as the core keeps them (six implemented bits: levels 30
    // and 29); the transmit interrupt is the more urgent of the two.
    Hw_IrqSetPriority(IRQ_SERIAL_RX, 0x78u);
    Hw_IrqEnable(IRQ_SERIAL_RX);
    Hw_IrqSetPriority(IRQ_SERIAL_TX, 0x74u);
    Hw_IrqEnable(IRQ_SERIAL_TX);
}

// Missing: the start-up configuration of stage 1's shared timer.
void Shered_Config_LLC1(int32_t) {}

// Missing: the start-up configuration of stage 2's shared timer.
void Shered_Config_LLC2(int32_t) {}

// Missing: the SR-reference configuration of stage 1's shared timer.
void Shered_Config_SR1() {}

// Missing: the SR-reference configuration of stage 2's shared timer.
void Shered_Config_SR2() {}
