// Peripheral access layer: the only way the firmware reaches its hardware.
//
// Every operation is a plain register access: no waiting, no failure, no
// allocation. Timer values go to shadow registers and take effect at the
// timer's next period end after the matching commit. Implementations:
//   hw/model  - the operations over a model of the microcontroller (host and emulator)
//   hw/host   - interrupts, serial line, reset and flash of the host build
#pragma once

#include <cstdint>

// The build of the model decides what a layer operation is: a function of the
// instrumented model (host tests: pre-emption points and a call log), or, with
// KORVEL_HW_DIRECT, the register access itself, inline in its caller
// (hw/model/Korvel_hw_ops.h).
#if defined(KORVEL_HW_DIRECT)
#define KORVEL_HW_DECL inline
#else
#define KORVEL_HW_DECL
#endif

// ---- ADC measurement slots -------------------------------------------------------
inline constexpr int32_t ADC_U2 = 0;  // output voltage, background sweep
inline constexpr int32_t ADC_I12 = 1; // stage-1 output current, sweep
inline constexpr int32_t ADC_I22 = 2; // stage-2 output current, sweep
inline constexpr int32_t ADC_U1 = 3;  // input voltage, sweep
inline constexpr int32_t ADC_T1 = 4;  // thermistor 1, sweep
inline constexpr int32_t ADC_T2 = 5;  // thermistor 2, sweep
inline constexpr int32_t ADC_I11 = 6; // stage-1 primary current, stage-1 compare-2 event
inline constexpr int32_t ADC_I21 = 7; // stage-2 primary current, stage-2 compare-2 event
inline constexpr int32_t ADC_SLOT_COUNT = 8;

// ---- Capture slots (numbered as the capture unit's slices) ------------------------------
inline constexpr int32_t CAP_MARGIN1 = 0; // stage-1 period start -> rising sense edge
inline constexpr int32_t CAP_PERIOD1 = 1; // stage-1 period-capture input, rising to rising
inline constexpr int32_t CAP_PERIOD2 = 2; // stage-2 period-capture input
inline constexpr int32_t CAP_MARGIN2 = 3; // stage-2 period start -> falling sense edge
inline constexpr int32_t CAP_SLOT_COUNT = 4;

// ---- Gate output modes ---------------------------------------------------------------
inline constexpr int32_t GATE_OFF = 0;  // both gates held low
inline constexpr int32_t GATE_A_ON = 1; // gate A high, gate B low
inline constexpr int32_t GATE_PWM = 2;  // both gates from the stage's PWM channel

// ---- Time bases of a stage's PWM channel -----------------------------------------------
inline constexpr int32_t TB_MAIN = 0;    // the stage's main timer
inline constexpr int32_t TB_STARTUP = 1; // the shared timer as start-up pulse generator

// ---- SR timers (SR unit slices) ------------------------------------------------------------
inline constexpr int32_t SR1A = 0;
inline constexpr int32_t SR1B = 1;
inline constexpr int32_t SR2A = 2;
inline constexpr int32_t SR2B = 3;

// Passed as compare 2 of Hw_SetSharedTiming to keep the present shadow value.
inline constexpr int32_t HW_UNCHANGED = -1;

// ---- Interrupt lines ----------------------------------------------------------------------
inline constexpr int32_t IRQ_TICK = 0;      // system timer, the 20 us control tick
inline constexpr int32_t IRQ_SERIAL_RX = 1; // service request line 0 of the serial channel
inline constexpr int32_t IRQ_SERIAL_TX = 2; // service request line 1 of the serial channel
inline constexpr int32_t IRQ_COUNT = 3;

// ---- Parameter flash page ---------------------------------------------------------------
inline constexpr uint32_t PARAM_PAGE_ADDRESS = 0x0C01C000u;
inline constexpr int32_t PARAM_PAGE_WORDS = 64;
inline constexpr uint32_t SYSTEM_RESET_REQUEST = 0x05FA0004u; // key and reset request bit

struct HwCapture {
    uint32_t fresh; // 1 when a capture event occurred since the last read
    uint32_t value; // last captured count, 0..65535
};

// ---- Measurements -------------------------------------------------------------------------
KORVEL_HW_DECL uint32_t Hw_ReadAdc(int32_t slot); // latest result, unsigned 16-bit
KORVEL_HW_DECL void Hw_StartAdcSweep();
KORVEL_HW_DECL HwCapture Hw_ReadCapture(int32_t slot); // the read clears the new-value flag

// ---- Stage gates and PWM ------------------------------------------------------------------
KORVEL_HW_DECL void Hw_SetGateOutputs(int32_t stage, int32_t mode);
KORVEL_HW_DECL void Hw_SetSrOutputs(int32_t stage, int32_t on);
KORVEL_HW_DECL void Hw_SetStageTiming(int32_t stage, int32_t period, int32_t compare1,
                                      int32_t compare2);
KORVEL_HW_DECL void Hw_SetStageDeadTime(int32_t stage, int32_t rising, int32_t falling);
KORVEL_HW_DECL void Hw_CommitStage(int32_t stage);
KORVEL_HW_DECL void Hw_SelectTimeBase(int32_t stage, int32_t time_base);
KORVEL_HW_DECL void Hw_SetStageSync(int32_t stage, int32_t on);
KORVEL_HW_DECL void Hw_SetSharedTiming(int32_t stage, int32_t period, int32_t compare1,
                                       int32_t compare2);
KORVEL_HW_DECL void Hw_CommitShared(int32_t stage);
KORVEL_HW_DECL void Hw_StopShared(int32_t stage);
KORVEL_HW_DECL void Hw_RunShared(int32_t stage);
KORVEL_HW_DECL void Hw_SetSharedTrigger(int32_t stage, int32_t on);
KORVEL_HW_DECL void Hw_SetSrTiming(int32_t timer, int32_t start, int32_t stop);
KORVEL_HW_DECL void Hw_CommitSr(int32_t stage);

// ---- Housekeeping outputs ----------------------------------------------------------------
KORVEL_HW_DECL void Hw_SetFan(int32_t fan, int32_t on);
KORVEL_HW_DECL void Hw_CommitFans();
KORVEL_HW_DECL void Hw_SetLed(int32_t on);
KORVEL_HW_DECL void Hw_SetFaultOutput(int32_t on);
KORVEL_HW_DECL void Hw_ClearTickPin();

// ---- Serial channel ------------------------------------------------------------------------
uint32_t Hw_SerialReadByte();
void Hw_SerialWriteByte(uint32_t byte);
// 1 while the transmitter still shifts out the byte written last (its transmit
// interrupt has not come yet). A transmit count of 0 does not prove that.
uint32_t Hw_SerialTxBusy();
// 1 when this converter runs the serial-bus monitor instead of the service
// handler: a build option on the target, a start option on the host.
uint32_t Hw_SerialMonitorMode();

// ---- Core: tick, interrupts, critical section, reset ---------------------------------------
// Configures the system timer for the 20 us tick and enables its interrupt.
void Hw_StartTick();
void Hw_IrqSetPriority(int32_t irq, uint32_t priority_byte);
void Hw_IrqEnable(int32_t irq);
// Masks every interrupt and returns the previous mask state for Hw_CriticalExit.
// Keep the section to a few loads and stores: the tick waits for it.
uint32_t Hw_CriticalEnter();
void Hw_CriticalExit(uint32_t state);
// Writes SYSTEM_RESET_REQUEST into the application interrupt and reset control
// register. On the target it does not return.
void Hw_RequestSystemReset();

// ---- Flash (the chip's flash driver) ---------------------------------------------------------
// The 64 words of the parameter page, read as plain memory.
const uint32_t* Hw_ParamPage();
int32_t Quarn_FLASH_EraseSector(uint32_t address);
int32_t Quarn_FLASH_ProgramPage(uint32_t address, const uint32_t* data);

// The direct build's operations are inline: the model's header brings them.
#if defined(KORVEL_HW_DIRECT)
#include "hw/model/Korvel_mcu_model.h"
#endif
