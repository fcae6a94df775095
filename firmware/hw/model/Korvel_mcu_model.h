// Model of the converter's microcontroller peripherals that the layer
// operations act on. The host build and the emulator image run the firmware
// against it; a test or the plant model reads what the firmware configured and
// feeds measurements and capture events in. Plain data, no allocation.
#pragma once

#include "hw/Korvel_hw.h"
#include "hw/Korvel_mcu_regs.h"

#include <cstdint>

// The register blocks double as the model's state: a slice's active values,
// count and run state, a dead-time channel's dead times, a port's levels.
using McuTimerSlice = TimerSliceRegs;
using McuDeadTimeChannel = DeadTimeChannelRegs;
using McuPort = PortRegs;

struct McuCaptureSlot {
    uint32_t value;
    uint32_t fresh;
};

// Pins (port, bit) of the outputs.
inline constexpr uint32_t PIN(int bit) {
    return 1u << bit;
}
inline constexpr int MCU_PORT_GATES = 0;
inline constexpr uint32_t PIN_GATE1A = PIN(7);
inline constexpr uint32_t PIN_GATE1B = PIN(8);
inline constexpr uint32_t PIN_GATE2A = PIN(4);
inline constexpr uint32_t PIN_GATE2B = PIN(3);
inline constexpr int MCU_PORT_SR = 1;
inline constexpr uint32_t PIN_SR1 = PIN(2) | PIN(3);
inline constexpr uint32_t PIN_SR2 = PIN(0) | PIN(1);
inline constexpr uint32_t PIN_FAULT = PIN(8); // port 1
inline constexpr int MCU_PORT_MISC = 2;
inline constexpr uint32_t PIN_FANS = PIN(0) | PIN(1);
inline constexpr uint32_t PIN_LED = PIN(7);
inline constexpr uint32_t PIN_SPARE = PIN(8);
inline constexpr uint32_t PIN_TICK = PIN(9);

inline constexpr int MCU_PWMA_STAGE1_MAIN = 0;
inline constexpr int MCU_PWMA_STAGE1_SHARED = 1;
inline constexpr int MCU_PWMA_STAGE2_SHARED = 2;
inline constexpr int MCU_PWMA_STAGE2_MAIN = 3;
inline constexpr int MCU_PWMB_FAN1 = 2;
inline constexpr int MCU_PWMB_FAN2 = 1;

// Faults a test switches on after Mcu_Reset; all off is a working chip.
struct McuFaults {
    uint32_t pll_init_forbidden; // the start-up code's hook forbids the PLL set-up
    uint32_t osc_never_usable;   // the crystal never starts
    uint32_t vco_never_locks;
    uint32_t adc_never_ready;      // the converter never reports itself enabled
    uint32_t adc_never_calibrated; // no group ever ends its calibration
};

// One wait timed by the system timer: from its start at `load` to the last read.
struct McuTimerWait {
    uint32_t load;
    uint32_t core_hz; // the core clock during the wait
    uint32_t cycles;  // CPU cycles from the start to the last read of the count
};

inline constexpr uint32_t MCU_WAIT_LOG = 8;

struct McuClockModel {
    uint32_t cpu_cycles; // CPU cycles spent polling (every Reg_Read costs some)
    uint32_t osc_reads;  // status reads since the oscillator could start
    uint32_t osc_usable;
    uint32_t lock_reads; // status reads since the lock detection (re)started
    uint32_t vco_locked;
    uint32_t timer_running; // the system timer counts
    uint32_t timer_start;   // cpu_cycles when it last started from `load`
    uint32_t wait_count;    // waits started (entries beyond the log are counted only)
    McuTimerWait waits[MCU_WAIT_LOG];
};

struct McuAdcModel {
    uint32_t ready_reads;      // module status reads while it could become ready
    uint32_t cal_reads[2];     // group status reads while calibration could run
    uint32_t unready_reads[3]; // consecutive not-ready reads: module, group 0, group 1
};

// Every Reg_Read costs the CPU this many cycles: a load, a compare and a
// branch of a polling loop, with the flash's wait states.
inline constexpr uint32_t MCU_CYCLES_PER_READ = 4;
// Reads until the crystal oscillator is usable and until the VCO locks.
inline constexpr uint32_t MCU_OSC_START_READS = 4;
inline constexpr uint32_t MCU_VCO_LOCK_READS = 4;
// Reads until the converter is enabled and until a group's calibration ends.
inline constexpr uint32_t MCU_ADC_READY_READS = 2;
inline constexpr uint32_t MCU_ADC_CAL_READS = 3;
// Consecutive not-ready reads of a status without a time-out after which the
// stuck guard is called.
inline constexpr uint32_t MCU_POLL_LIMIT = 1000000;
// The internal backup clock and the crystal.
inline constexpr uint32_t MCU_BACKUP_HZ = 24000000u;
inline constexpr uint32_t MCU_CRYSTAL_HZ = 12000000u;

// Everything here returns to its reset value at a system reset.
struct McuModel {
    McuTimerSlice pwm_a[4];          // stage main and shared timers
    McuDeadTimeChannel dead_time[2]; // index stage - 1
    McuTimerSlice sr[4];             // SR1A, SR1B, SR2A, SR2B
    McuTimerSlice pwm_b[4];          // fan timers in slices 1 and 2
    uint32_t stage_sync[2];          // sync input restarts the main timer
    uint32_t shared_trigger[2];      // sync edges start the shared timer

    uint32_t adc_result[ADC_SLOT_COUNT];
    uint32_t adc_sweeps_started;
    McuCaptureSlot capture[CAP_SLOT_COUNT];

    McuPort port[3];

    uint32_t serial_rx_data;
    uint32_t serial_tx_busy;     // a byte is being shifted out
    uint32_t serial_tx_shift;    // the byte being shifted out
    uint32_t serial_tx_overruns; // bytes written while the transmitter was busy (lost)

    uint32_t tick_reload; // system timer reload; 0 while the tick is not configured
    uint32_t irq_enabled[IRQ_COUNT];
    uint32_t irq_priority[IRQ_COUNT];
    uint32_t irq_pending[IRQ_COUNT];
    uint32_t primask;
    uint32_t aircr_writes; // writes of SYSTEM_RESET_REQUEST since the last reset

    // ---- Register blocks of the set-up code (hw/Korvel_mcu_regs.h) ----------------------
    SysCtlRegs sysctl;
    TimerUnitRegs pwm_a_unit;
    TimerUnitRegs pwm_b_unit;
    TimerUnitRegs sr_unit;
    TimerUnitRegs cap_unit;
    McuTimerSlice cap_timer[CAP_SLOT_COUNT]; // their captures land in `capture`
    DeadTimeUnitRegs dt_unit;
    RoutingRegs routing;
    AdcRegs adc;
    SerialRegs serial;
    ClockRegs clock;
    FlashCtlRegs flash_ctl;
    CoreRegs core;
    SysTimerRegs systimer;

    // ---- Behind the registers -------------------------------------------------------------
    // Analog inputs of the two converter groups, per channel, as 12-bit values.
    // Conversions write them into adc_result only while adc_pins_driven is set,
    // so that a test can keep writing adc_result itself.
    uint32_t adc_pin[2][8];
    uint32_t adc_pins_driven;
    uint32_t adc_sweeps_done;          // sweeps that converted (the converter was set up)
    uint32_t adc_queue_conversions[2]; // queue conversions per group
    uint32_t routing_pulses[4];        // event pulses passed per routing channel
    uint32_t serial_rx_lost;           // bytes that arrived while the receiver was not set up
    McuClockModel clk;
    McuAdcModel adc_model;
    McuFaults fault;
};

// The flash page survives resets; erased flash reads all ones.
struct McuFlash {
    uint32_t page[PARAM_PAGE_WORDS];
    uint32_t erases;
    uint32_t programs;
    uint32_t bad_addresses; // driver calls with an address outside the page
};

extern McuModel Mcu;
extern McuFlash McuFlashMemory;

// Back to the reset state of the peripherals; the flash keeps its contents.
void Mcu_Reset();
// Erases the flash page (as a new chip comes).
void Mcu_FlashErase();

// Timer time: advance every running slice by `ticks` of the 120 MHz timer
// clock; at each period end a requested shadow transfer takes place.
void Mcu_AdvanceTimers(uint32_t ticks);
// The same for the slices one stage's board signals reach (its main and
// shared slices, its two SR slices, its margin and period capture slices), so
// that a board can bring a stage alone up to each of its edges; and for every
// other slice (the fan timers). Slices of different groups never act on each
// other, so advancing the groups apart gives what Mcu_AdvanceTimers gives.
void Mcu_AdvanceStageTimers(int32_t stage, uint32_t ticks);
void Mcu_AdvanceOtherTimers(uint32_t ticks);
// One period end of one slice, whether it runs or not (tests): the requested
// transfer, with a stage's dead times for its main slice, as at run time.
void Mcu_PeriodEnd(McuTimerSlice& slice);

// Output levels as the pins show them (peripheral-driven pins report 2).
inline constexpr int32_t MCU_PIN_PWM = 2;
int32_t Mcu_PinLevel(int port, uint32_t pin);
// The mode the stage's gate pins are in: GATE_OFF, GATE_A_ON, GATE_PWM, or -1
// for a combination no layer operation produces.
int32_t Mcu_GateMode(int32_t stage);
// 1 when the stage's SR pins are handed to its SR timers.
int32_t Mcu_SrDriven(int32_t stage);

// ---- What the set-up configured, for the plant model and tests ---------------------------
// Event inputs from the power stage. Each acts only as far as the set-up wired
// the timers to it (input, edge, unit out of reset with its clock and prescaler
// on, slice out of idle).
//
// The stage's sync input: a falling edge starts the main timer the first time
// and, while Hw_SetStageSync is on, clears and restarts it; while
// Hw_SetSharedTrigger is on, both edges start the shared timer.
void Mcu_SyncEdge(int32_t stage, uint32_t edge);
// The board signal on event routing channel 0..3. Channels 1 and 2 carry
// stage 1's and stage 2's SR trigger signal: its routed pulses end a start-up
// pulse of the shared timer in its start-up configuration and start it in its
// SR configuration. Channels 0 and 3 only count their pulses here.
void Mcu_RoutedEdge(int32_t channel, uint32_t edge);
// The trigger input of an SR timer (SR1A .. SR2B).
void Mcu_SrTriggerEdge(int32_t timer, uint32_t edge);
// A capture slice's start input (EVIN_CAP_START) or capture input
// (EVIN_CAP_INPUT). Slices 1 and 2 start and capture on the capture input.
void Mcu_CaptureInputEdge(int32_t slot, uint32_t input, uint32_t edge);

// The clocks the clock registers make now. A plant model times the firmware by
// them: after a failed clock set-up every timer runs five times slower. A PLL
// selected without lock leaves the system on the backup clock.
uint32_t Mcu_CoreClockHz();
uint32_t Mcu_PeripheralClockHz();
uint32_t Mcu_TimerClockHz();
// Bit rate of the serial channel from its divider and bit timing; 0 until the
// channel is set up for asynchronous frames.
uint32_t Mcu_SerialBaud();
// The interrupt line a received byte raises, or -1 when the channel is not set
// up to receive the line's frames (8 data bits, no parity, 1 stop bit).
int32_t Mcu_SerialRxIrq();
// 1 when the stage's PWM channel drives its gate pins in GATE_PWM mode: powered,
// dead-time insertion on, edges from its time-base slice.
int32_t Mcu_PwmChannelReady(int32_t stage);
// 1 when the fan runs: its timer runs with a compare at its period and drives the pin.
int32_t Mcu_FanOn(int32_t fan);
// -1 for a pin without its driver (an input), else as Mcu_PinLevel.
int32_t Mcu_PinOutput(int port, uint32_t pin);

// Called when a status without a time-out (the converter's enable and
// calibration) has been polled MCU_POLL_LIMIT times in a row without becoming
// ready; `what` names it. A test installs a guard that fails and unwinds; with
// none installed the model traps, so that a stuck start-up never hangs.
using McuStuckGuard = void (*)(const char* what);
void Mcu_SetStuckGuard(McuStuckGuard guard);

// ---- Record of layer calls, for tests that check order ----------------------------------
enum McuOp : uint16_t {
    OP_ReadAdc = 1,
    OP_StartAdcSweep,
    OP_ReadCapture,
    OP_SetGateOutputs,
    OP_SetSrOutputs,
    OP_SetStageTiming,
    OP_SetStageDeadTime,
    OP_CommitStage,
    OP_SelectTimeBase,
    OP_SetStageSync,
    OP_SetSharedTiming,
    OP_CommitShared,
    OP_StopShared,
    OP_RunShared,
    OP_SetSharedTrigger,
    OP_SetSrTiming,
    OP_CommitSr,
    OP_SetFan,
    OP_CommitFans,
    OP_SetLed,
    OP_SetFaultOutput,
    OP_ClearTickPin,
    OP_SerialReadByte,
    OP_SerialWriteByte,
    OP_RequestSystemReset,
    OP_FlashErase,
    OP_FlashProgram,
    OP_StartTick,
    OP_IrqSetPriority,
    OP_IrqEnable,
    OP_CriticalEnter,
    OP_CriticalExit,
    OP_RegWrite,  // a request register written by the set-up (McuLog.registers): block, word, value
    OP_PortWrite, // a preemption point only: a pin operation's store to a port's set/reset register
};

// Blocks named in OP_RegWrite records.
enum McuBlock : int32_t {
    MCU_BLK_OTHER = 0,
    MCU_BLK_SYSCTL,
    MCU_BLK_PWM_A,
    MCU_BLK_PWM_B,
    MCU_BLK_SR,
    MCU_BLK_CAPTURE,
    MCU_BLK_DEAD_TIME,
    MCU_BLK_SERIAL,
    MCU_BLK_PORT0,
    MCU_BLK_PORT1,
    MCU_BLK_PORT2,
    MCU_BLK_CLOCK,
    MCU_BLK_SYSTIMER,
};

struct McuCall {
    uint16_t op;
    int32_t a, b, c, d;
};

inline constexpr uint32_t MCU_LOG_SIZE = 4096;
struct McuCallLog {
    uint32_t enabled;
    uint32_t count; // calls recorded; entries beyond the size are counted, not kept
    McuCall calls[MCU_LOG_SIZE];
    uint32_t registers; // 1: also record the set-up's request-register writes (OP_RegWrite)
};
extern McuCallLog McuLog;

void Mcu_LogClear();
void Mcu_Log(uint16_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0);

// Called at the start of every layer operation from the main loop's context.
// The platform decides what happens there (the host lets a test raise an
// interrupt at that point; the emulator needs nothing).
void McuPlatform_Point(uint16_t op);

// Called after every erase or program of the flash page (the host keeps the
// page in a file). False when the platform could not keep the operation's
// result (the host's file could not be written): the driver call then fails
// as it would on a chip whose flash did not take the operation, and the
// platform has left the page as such a chip would (Korvel_host_flash.cpp).
bool McuPlatform_FlashWritten();

// The direct build's layer operations work on the model above.
#if defined(KORVEL_HW_DIRECT)
#include "hw/model/Korvel_hw_ops.h"
#endif
