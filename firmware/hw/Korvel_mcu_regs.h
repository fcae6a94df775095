// Register-level view of the microcontroller, as the set-up code writes it:
// SystemInit, the Init_ functions and the Shered_Config_ functions. Everything
// else in the firmware goes through the operations of hw/Korvel_hw.h.
//
// Each block is a plain struct of 32-bit words. Configuration words are plain
// memory: the hardware reads them when it needs them. Two kinds of register act
// by themselves and are reached only through Reg_Write and Reg_Read:
//   request registers ("request" below): writing them is an event - a shadow
//     transfer request, a timer start, a reset release, a port bit set/reset, a
//     flag clear;
//   status registers and counters ("status" below): they change without
//     software, so a read must see the present value.
// On the host and in the emulator image every block is part of the peripheral
// model (hw/model), which acts on those writes and brings those reads up to
// date. Divider fields hold the divider minus one, so that 0 means "divide by 1".
#pragma once

#include <cstdint>

// Writes a register the hardware acts on when it is written (a request).
void Reg_Write(uint32_t& reg, uint32_t value);
// Reads a status register or counter as it is at this moment.
uint32_t Reg_Read(uint32_t& reg);

inline constexpr uint32_t REG_BIT(uint32_t n) {
    return 1u << n;
}

// ---- Edges and event inputs -------------------------------------------------------------
inline constexpr uint32_t EV_RISING = 1u;
inline constexpr uint32_t EV_FALLING = 2u;
inline constexpr uint32_t EV_BOTH = EV_RISING | EV_FALLING;

// Event inputs of a timer slice. Which board signal each one is depends on the
// slice (the stage it belongs to):
inline constexpr uint32_t EVIN_NONE = 0u;
inline constexpr uint32_t EVIN_SYNC = 1u;         // the stage's sync input (main and shared slices)
inline constexpr uint32_t EVIN_ROUTED = 2u;       // pulses of the stage's event routing channel
inline constexpr uint32_t EVIN_TRIGGER = 3u;      // an SR slice's trigger input
inline constexpr uint32_t EVIN_CAP_START = 4u;    // a capture slice's start input
inline constexpr uint32_t EVIN_CAP_INPUT = 5u;    // a capture slice's capture input
inline constexpr uint32_t EVIN_GLOBAL_START = 6u; // the unit's global start signal

// ---- System control: peripheral reset and clock gates --------------------------------------
inline constexpr uint32_t UNIT_PWM_A = REG_BIT(0);
inline constexpr uint32_t UNIT_PWM_B = REG_BIT(1);
inline constexpr uint32_t UNIT_SR = REG_BIT(2);
inline constexpr uint32_t UNIT_CAPTURE = REG_BIT(3);
inline constexpr uint32_t UNIT_ROUTING = REG_BIT(4);
inline constexpr uint32_t UNIT_DEAD_TIME = REG_BIT(5);
inline constexpr uint32_t UNIT_ADC = REG_BIT(6);
inline constexpr uint32_t UNIT_SERIAL = REG_BIT(7);

struct SysCtlRegs {
    uint32_t reset_assert;     // request: units into reset
    uint32_t reset_release;    // request: units out of reset
    uint32_t clock_on;         // request: units' clocks on
    uint32_t released;         // status: units out of reset
    uint32_t clocked;          // status: units with their clock on
    uint32_t timer_clock;      // 1: the clock of all timer units runs
    uint32_t global_start;     // level of the global start signals (UNIT_ bits); Reg_Write
    uint32_t watchdog_disable; // request: stops the watchdog
    uint32_t watchdog_stopped; // status
};

// ---- Timer units: PWM unit A, PWM unit B, SR unit, capture unit ------------------------------
struct TimerUnitRegs {
    uint32_t prescaler_on;     // 1: the unit's prescaler runs (divide by 1)
    uint32_t idle_enter;       // request (slice bits): stop, clear and hold in idle
    uint32_t idle_leave;       // request (slice bits): leave idle
    uint32_t transfer_request; // request (slice bits): shadow transfer at the next period end
    uint32_t run;              // request (slice bits): software start
    uint32_t awake;            // status: slices out of idle
};

// One slice: edge-aligned, counting up from 0 to its period. A stopped slice
// starts a new period from 0; a shadow transfer requested while it was stopped
// takes place as it starts.
struct TimerSliceRegs {
    uint32_t period; // status: values in effect
    uint32_t compare1;
    uint32_t compare2;
    uint32_t shadow_period; // what software writes
    uint32_t shadow_compare1;
    uint32_t shadow_compare2;
    uint32_t transfer_requested; // status: a transfer waits for the next period end
    uint32_t running;            // status
    uint32_t count;              // status
    uint32_t commits;            // model record: transfer requests seen (not kept by the direct layer)
    uint32_t transfers;          // model record: shadow transfers done
    uint32_t one_shot;           // 1: stops at its period end, holding the count there
    uint32_t start_input;        // EVIN_ input that starts the slice
    uint32_t start_edge;         // EV_ edges of it that do
    uint32_t start_clears;       // 1: a start event also clears a running slice
    uint32_t stop_input;         // EVIN_ input that stops the slice (and clears it)
    uint32_t stop_edge;
    uint32_t capture_input; // EVIN_ input whose edge copies the count into the capture register
    uint32_t capture_edge;
    uint32_t cmp2_up_event; // 1: a compare-2 match while counting up raises the slice's event
    uint32_t passive_high;  // 1: outputs high while passive
};

// ---- Dead-time unit: two PWM channels and two comparator channels -----------------------------
inline constexpr uint32_t DT_POWER_CMP1 = REG_BIT(0);
inline constexpr uint32_t DT_POWER_CMP2 = REG_BIT(1);
inline constexpr uint32_t DT_POWER_CH1 = REG_BIT(2);
inline constexpr uint32_t DT_POWER_CH2 = REG_BIT(3);
// The analog settings of this board (bias and trimming of the comparators).
inline constexpr uint32_t DT_ANALOG_CONFIG = 0x0000A5C3u;

struct ComparatorRegs {
    uint32_t blanking;         // clocks after a switching edge in which the output is ignored
    uint32_t service_requests; // 0: none
    uint32_t shadow_reference; // 10-bit reference, in effect after a reference transfer
    uint32_t reference;        // status: reference in effect
};

struct DeadTimeUnitRegs {
    uint32_t analog_config;
    uint32_t power;     // DT_POWER_ bits: powered for high-resolution operation
    uint32_t hr_enable; // 1: high-resolution operation on
    ComparatorRegs comparator[2];
    uint32_t reference_transfer; // request (channel bits): shadow reference into effect
    uint32_t start;              // request (channel bits): comparator and reference generator run
    uint32_t running;            // status (channel bits)
};

// PWM channel of a stage: turns the time-base slice's status into two
// complementary gate signals with dead times between them.
struct DeadTimeChannelRegs {
    uint32_t rising; // status: dead times in effect
    uint32_t falling;
    uint32_t shadow_rising;
    uint32_t shadow_falling;
    uint32_t time_base; // TB_MAIN (the stage's main slice) or TB_STARTUP (its shared slice)
    uint32_t hr_edges;  // EV_ edges in high-resolution mode
    uint32_t insertion; // 1: dead-time insertion on
    uint32_t transfer_with_slice; // 1: shadow values go with the time-base slice's transfer
    uint32_t set_edge;            // EV_ edge of the slice status that sets output A
    uint32_t clear_edge;          // EV_ edge of the slice status that clears output A
    uint32_t passive_high;
    uint32_t shadow_enable; // 1: shadow transfers of this channel are allowed
};

// ---- Event routing unit ------------------------------------------------------------------------
inline constexpr uint32_t ROUTE_PASS_NONE = 0u; // reset: no pulse gets through
inline constexpr uint32_t ROUTE_PASS_ALL = 1u;

struct RoutingRegs {
    uint32_t edge[4];   // EV_ edges of the channel's input that make an event pulse
    uint32_t gating[4]; // ROUTE_PASS_
};

// ---- ADC
// ------------------------------------------------------------------------------------------
inline constexpr uint32_t ADC_MODULE_READY = REG_BIT(0); // module_status
inline constexpr uint32_t ADC_CALIBRATED = REG_BIT(0);   // group status
inline constexpr uint32_t ADC_QUEUE_VALID = REG_BIT(0);  // queue_flags
inline constexpr uint32_t ADC_QUEUE_REFILL = REG_BIT(1);
inline constexpr uint32_t ADC_QUEUE_EXT_TRIGGER = REG_BIT(2);
inline constexpr uint32_t ADC_ARB_QUEUE = REG_BIT(0); // arbitration_slots
inline constexpr uint32_t ADC_ARB_SECOND = REG_BIT(1);
inline constexpr uint32_t ADC_ARB_BACKGROUND = REG_BIT(2);
inline constexpr uint32_t ADC_PRIORITY_HIGHEST = 3u;
inline constexpr uint32_t ADC_SWEEP_AUTOSCAN = REG_BIT(0); // sweep_flags
inline constexpr uint32_t ADC_SWEEP_LOAD_EVENT = REG_BIT(1);
// Trigger inputs of the queues: the compare-2-up events of the main slices.
inline constexpr uint32_t ADC_TRIG_NONE = 0u;
inline constexpr uint32_t ADC_TRIG_STAGE1_CMP2 = 1u;
inline constexpr uint32_t ADC_TRIG_STAGE2_CMP2 = 2u;

struct AdcGroupRegs {
    uint32_t channel_slot[8];   // result slot of each channel
    uint32_t priority_channels; // channel bits
    uint32_t filter_slots;      // result slot bits in filtering mode (filter selection 0)
    uint32_t queue_channel;
    uint32_t queue_flags; // ADC_QUEUE_
    uint32_t queue_trigger;
    uint32_t queue_trigger_edge;
    uint32_t arbitration_slots; // ADC_ARB_
    uint32_t queue_priority;
    uint32_t permanent; // 1: the arbiter runs permanently
    uint32_t status;    // status: ADC_CALIBRATED
};

// All channels convert with 12-bit resolution and the shortest sample time,
// the converter's only settings in this model.
struct AdcRegs {
    uint32_t module_enable;
    uint32_t module_status; // status: ADC_MODULE_READY
    uint32_t analog_clock_div;
    uint32_t calibrate;         // 1: start-up calibration requested
    uint32_t sweep_channels[2]; // background sweep: channel bits per group
    uint32_t sweep_flags;       // ADC_SWEEP_
    AdcGroupRegs group[2];
};

// ---- Serial channel
// -------------------------------------------------------------------------------
inline constexpr uint32_t SERIAL_MODE_OFF = 0u;
inline constexpr uint32_t SERIAL_MODE_ASYNC = 2u;
inline constexpr uint32_t SERIAL_IRQ_RX = REG_BIT(0);
inline constexpr uint32_t SERIAL_IRQ_TX_SHIFT = REG_BIT(1);
inline constexpr uint32_t SERIAL_FLAGS_ALL = 0x0000FFFFu;
// Receive inputs of the channel; port 0 pin 5 is wired to input D.
inline constexpr uint32_t SERIAL_RX_INPUT_P0_5 = 3u;

struct SerialRegs {
    uint32_t enable;       // 1: module enabled
    uint32_t mode;         // SERIAL_MODE_
    uint32_t word_length;  // bits
    uint32_t frame_length; // bits
    uint32_t lsb_first;
    uint32_t passive_high;
    uint32_t stop_bits;
    uint32_t parity;       // 0: none
    uint32_t samples;      // samples per bit, decided by majority when 3
    uint32_t sample_point; // time quantum of the (middle) sample
    uint32_t idle_detect;
    uint32_t irq_enable; // SERIAL_IRQ_
    uint32_t rx_line;    // service request line of the receive event
    uint32_t tx_line;    // service request line of the transmit-shift event
    uint32_t flag_clear; // request: clears flags
    uint32_t flags;      // status
    uint32_t tx_idle;    // 1: transmitter marked idle
    uint32_t rx_input;
    uint32_t frac_mode; // 1: fractional divider (f x step / 1024), 0: normal (f / (1024 - step))
    uint32_t frac_step;
    uint32_t prediv;         // pre-divider - 1
    uint32_t quanta;         // time quanta per bit - 1
    uint32_t tx_single_shot; // 1: a written byte is sent at once
    uint32_t fifo;           // 0: no hardware buffers
};

// ---- Ports
// ------------------------------------------------------------------------------------------
inline constexpr uint32_t PORT_SET(uint32_t pin) {
    return 1u << pin;
}
inline constexpr uint32_t PORT_RESET(uint32_t pin) {
    return 1u << (pin + 16u);
}

struct PortRegs {
    uint32_t out;        // levels of the static output pins
    uint32_t peripheral; // pins whose level comes from their peripheral, not from `out`
    uint32_t output;     // pins with their push-pull driver on; the others are inputs
    uint32_t hw_select;  // pins taken over by other hardware functions
    uint32_t set_reset;  // request: low half sets, high half clears levels in `out`
};

// ---- Clock system
// -------------------------------------------------------------------------------------
inline constexpr uint32_t OSC_MODE_OFF = 0u;
inline constexpr uint32_t OSC_MODE_CRYSTAL = 1u;
inline constexpr uint32_t OSC_BAND_12MHZ = 2u; // frequency band for a 8 to 16 MHz crystal
inline constexpr uint32_t PLL_INPUT_BACKUP = 0u;
inline constexpr uint32_t PLL_INPUT_OSC = 1u;
// pll_control
inline constexpr uint32_t PLL_CTRL_PLL_ON = REG_BIT(0);
inline constexpr uint32_t PLL_CTRL_VCO_ON = REG_BIT(1);
inline constexpr uint32_t PLL_CTRL_BYPASS = REG_BIT(2);    // output from the input, VCO bypassed
inline constexpr uint32_t PLL_CTRL_INPUT_OFF = REG_BIT(3); // input disconnected from the VCO
inline constexpr uint32_t PLL_CTRL_OSC_OFF = REG_BIT(4);   // oscillator disconnected from the PLL
inline constexpr uint32_t PLL_CTRL_OSC_WD_RESET = REG_BIT(5); // oscillator watchdog held in reset
// pll_status: the oscillator watchdog's three conditions and the VCO lock
inline constexpr uint32_t PLL_STAT_OSC_FREQ_OK = REG_BIT(0);
inline constexpr uint32_t PLL_STAT_OSC_HIGH_OK = REG_BIT(1);
inline constexpr uint32_t PLL_STAT_OSC_LOW_OK = REG_BIT(2);
inline constexpr uint32_t PLL_STAT_OSC_USABLE =
    PLL_STAT_OSC_FREQ_OK | PLL_STAT_OSC_HIGH_OK | PLL_STAT_OSC_LOW_OK;
inline constexpr uint32_t PLL_STAT_VCO_LOCK = REG_BIT(3);
// sys_clock: source and system divider
inline constexpr uint32_t SYS_CLOCK_PLL = 0x00010000u;
inline constexpr uint32_t SYS_CLOCK_DIV_MASK = 0x000000FFu;
// trap flags
inline constexpr uint32_t TRAP_OSC_WATCHDOG = REG_BIT(0);
inline constexpr uint32_t TRAP_VCO_LOCK = REG_BIT(1);

struct ClockRegs {
    uint32_t osc_mode;
    uint32_t osc_band;
    uint32_t pll_input;
    uint32_t pll_control;
    uint32_t pll_p; // divider - 1
    uint32_t pll_n; // feedback divider - 1
    uint32_t pll_k2;
    uint32_t lock_restart; // request: restart the lock detection
    uint32_t pll_status;   // status
    uint32_t sys_clock;
    uint32_t cpu_div;
    uint32_t pbus_div;
    uint32_t timer_div;
    uint32_t trap_clear;  // request
    uint32_t trap_status; // status
};

struct FlashCtlRegs {
    uint32_t wait_states;
};

// ---- Core
// ------------------------------------------------------------------------------------------------
// Full access for both floating-point coprocessor numbers (10 and 11).
inline constexpr uint32_t CORE_FPU_FULL_ACCESS = (3u << 20) | (3u << 22);

struct CoreRegs {
    uint32_t coprocessor_access;
    uint32_t unaligned_trap; // 1: unaligned accesses trap
};

// The core's system timer: counts down from `load` at the CPU clock.
inline constexpr uint32_t SYSTIMER_ENABLE = REG_BIT(0);
inline constexpr uint32_t SYSTIMER_TICK_IRQ = REG_BIT(1);
inline constexpr uint32_t SYSTIMER_CPU_CLOCK = REG_BIT(2);

struct SysTimerRegs {
    uint32_t control;
    uint32_t load;
    uint32_t value; // status; Reg_Write clears it, and the count restarts from `load`
};

// ---- Where the blocks are
// --------------------------------------------------------------------------------
extern SysCtlRegs& SYSCTL;
extern TimerUnitRegs& PWM_A; // slices: stage 1 main, stage 1 shared, stage 2 shared, stage 2 main
extern TimerSliceRegs (&PWM_A_SLICE)[4];
extern TimerUnitRegs& PWM_B; // fan slices 1 (fan 2) and 2 (fan 1)
extern TimerSliceRegs (&PWM_B_SLICE)[4];
extern TimerUnitRegs& SR_UNIT; // SR1A, SR1B, SR2A, SR2B
extern TimerSliceRegs (&SR_SLICE)[4];
extern TimerUnitRegs& CAP_UNIT; // numbered as the CAP_ slots
extern TimerSliceRegs (&CAP_SLICE)[4];
extern DeadTimeUnitRegs& DT_UNIT;
extern DeadTimeChannelRegs (&DT_CHANNEL)[2]; // stage 1, stage 2
extern RoutingRegs& ROUTING;
extern AdcRegs& ADC_UNIT;
extern SerialRegs& SERIAL_CH;
extern PortRegs (&PORT)[3];
extern ClockRegs& CLOCK;
extern FlashCtlRegs& FLASH_CTL;
extern CoreRegs& CORE;
extern SysTimerRegs& SYSTIMER;

// The layer's constants and operations, after the blocks: in the direct build
// the layer's operations are inline code over these blocks.
#include "hw/Korvel_hw.h"
