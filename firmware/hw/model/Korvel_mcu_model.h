// Model of the converter's microcontroller peripherals that the layer
// operations act on. The host build and the emulator image run the firmware
// against it; a test or the plant model reads what the firmware configured and
// feeds measurements and capture events in. Plain data, no allocation.
#pragma once

#include "hw/Korvel_hw.h"

#include <cstdint>

// One timer slice: active values, shadow values and the transfer request.
struct McuTimerSlice {
    uint32_t period;
    uint32_t compare1;
    uint32_t compare2;
    uint32_t shadow_period;
    uint32_t shadow_compare1;
    uint32_t shadow_compare2;
    uint32_t transfer_requested; // a commit waits for the next period end
    uint32_t running;
    uint32_t count;
    uint32_t commits;   // commit requests seen
    uint32_t transfers; // shadow transfers done
};

// Dead-time channel of a stage: dead times and the slice that times it.
struct McuDeadTimeChannel {
    uint32_t rising;
    uint32_t falling;
    uint32_t shadow_rising;
    uint32_t shadow_falling;
    uint32_t time_base; // TB_MAIN or TB_STARTUP
};

// A port: output levels and the pins handed to a peripheral.
struct McuPort {
    uint32_t out;        // level driven on static pins
    uint32_t peripheral; // bit set: pin driven by its peripheral, not by `out`
};

struct McuCaptureSlot {
    uint32_t value;
    uint32_t fresh;
};

// Pins (port, bit) of the outputs.
inline constexpr uint32_t PIN(int bit) { return 1u << bit; }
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
    uint32_t serial_tx_busy;  // a byte is being shifted out
    uint32_t serial_tx_shift; // the byte being shifted out
    uint32_t serial_tx_overruns; // bytes written while the transmitter was busy (lost)

    uint32_t tick_reload; // system timer reload; 0 while the tick is not configured
    uint32_t irq_enabled[IRQ_COUNT];
    uint32_t irq_priority[IRQ_COUNT];
    uint32_t irq_pending[IRQ_COUNT];
    uint32_t primask;
    uint32_t aircr_writes; // writes of SYSTEM_RESET_REQUEST since the last reset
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
// One period end of one slice, whether it runs or not (tests).
void Mcu_PeriodEnd(McuTimerSlice& slice);

// Output levels as the pins show them (peripheral-driven pins report 2).
inline constexpr int32_t MCU_PIN_PWM = 2;
int32_t Mcu_PinLevel(int port, uint32_t pin);
// The mode the stage's gate pins are in: GATE_OFF, GATE_A_ON, GATE_PWM, or -1
// for a combination no layer operation produces.
int32_t Mcu_GateMode(int32_t stage);
// 1 when the stage's SR pins are handed to its SR timers.
int32_t Mcu_SrDriven(int32_t stage);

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
};
extern McuCallLog McuLog;

void Mcu_LogClear();
void Mcu_Log(uint16_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0);

// Called at the start of every layer operation from the main loop's context.
// The platform decides what happens there (the host lets a test raise an
// interrupt at that point; the emulator needs nothing).
void McuPlatform_Point(uint16_t op);

// Called after every erase or program of the flash page (the host keeps the
// page in a file).
void McuPlatform_FlashWritten();
