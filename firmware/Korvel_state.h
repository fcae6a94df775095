// Shared converter state: every variable the tick, the serial interrupts and
// the main loop share, one aligned 32-bit word each. Defined in the main module
// (Korvel_main.cpp); everything else reads and writes them directly.
//
// Words that two contexts write (the three registers, U2_req,
// Mept_BalanceLimit, RT_base, some deadlines and the ring counters) must only
// be changed by the main loop inside Hw_CriticalEnter/Hw_CriticalExit (or with
// Reg_Update of Korvel_critical.h for bit changes), so that
// an interrupt's change between the read and the write is not lost.
#pragma once

#include <cstdint>

// Status_register and Fault_register bits travel on the service line; both
// programs take them from the protocol.
#include "Korvel_registers.h"

// ---- Drive_register ----------------------------------------------------------------
inline constexpr int32_t DRV_STUP1 = 0x001;
inline constexpr int32_t DRV_STUP2 = 0x002;
inline constexpr int32_t DRV_CFG1 = 0x004;
inline constexpr int32_t DRV_CFG2 = 0x008;
inline constexpr int32_t DRV_LLC1 = 0x010;
inline constexpr int32_t DRV_LLC2 = 0x020;
inline constexpr int32_t DRV_SR1 = 0x040;
inline constexpr int32_t DRV_SR2 = 0x080;
inline constexpr int32_t DRV_BURST = 0x100;

// ---- Table sizes -------------------------------------------------------------------
inline constexpr int SR_TABLE_ROWS = 18; // 80..250 kHz in 10 kHz steps
inline constexpr int SR_TABLE_COLS = 6;  // 5..30 A in 5 A steps
inline constexpr int SR_TABLE_SIZE = SR_TABLE_ROWS * SR_TABLE_COLS;
inline constexpr int NTC_TABLE_SIZE = 256;
inline constexpr int PARAMS_WORDS = 64;
inline constexpr int RING_SIZE = 32;
inline constexpr uint32_t RING_MASK = 31;

// ---- Registers -------------------------------------------------------------------
extern int32_t Status_register;
extern int32_t Fault_register;
extern int32_t Drive_register;

// ---- Time base (ticks of 20 us, steps of 50 ms) ----------------------------------
extern uint32_t RT_base;
extern uint32_t RT_s05;
extern uint32_t RT_30min;

extern uint32_t RTbase_ComClr;
extern uint32_t RTbase_I12OC;
extern uint32_t RTbase_I22OC;
extern uint32_t RTbase_SR1autoOn;
extern uint32_t RTbase_SR2autoOn;
extern uint32_t RTbase_Filter;
extern uint32_t RTbase_MeptCycle;
extern uint32_t RTbase_MeptLLC2delay;
extern uint32_t RTbase_BurstOff;
extern uint32_t RTbase_Uminus;
extern uint32_t RTbase_OpenFuse;

extern uint32_t RTs05_LEDblink;
extern uint32_t RTs05_AftSt;
extern uint32_t RTs05_AutoStart;
extern uint32_t RTs05_SCguard;
extern uint32_t RTs05_AFW;
extern uint32_t RTs05_U1error;
extern uint32_t RTs05_U2error;
extern uint32_t RTs05_I11error;
extern uint32_t RTs05_I12error;
extern uint32_t RTs05_I21error;
extern uint32_t RTs05_I22error;
extern uint32_t RTs05_CapError;
extern uint32_t RTs05_Perror;
extern uint32_t RTs05_OpenError;
extern uint32_t RTs05_MemReset;
extern uint32_t RTs05_LowPower;
extern uint32_t RTs05_AftStUp1;
extern uint32_t RTs05_AftStUp2;

// ---- Measurements ------------------------------------------------------------------
extern int32_t U1_real;  // 0.1 V
extern int32_t U2_real;  // 10 mV
extern int32_t I11_real; // 10 mA
extern int32_t I21_real;
extern int32_t I12_real;
extern int32_t I22_real;
extern int32_t T1_real; // degC
extern int32_t T2_real;

extern int32_t U1_filtmp;
extern int32_t U2_filtmp;
extern int32_t I11_filtmp;
extern int32_t I12_filtmp;
extern int32_t I21_filtmp;
extern int32_t I22_filtmp;
extern int32_t U1_filtered;
extern int32_t U2_filtered;
extern int32_t I11_filtered;
extern int32_t I12_filtered;
extern int32_t I21_filtered;
extern int32_t I22_filtered;
extern int32_t P12_filtered; // W
extern int32_t P22_filtered;

extern int32_t CapLLC1_real; // 10 ns
extern int32_t CapLLC2_real;
extern int32_t Stup1_period; // timer ticks, at most 800
extern int32_t Stup2_period;

// ---- Calibration offsets -------------------------------------------------------------
extern int32_t Offset_U1;
extern int32_t Offset_U2;
extern int32_t Offset_I11;
extern int32_t Offset_I21;
extern int32_t Offset_I12;
extern int32_t Offset_I22;

// ---- Set-points, limits, identity ---------------------------------------------------
extern int32_t U2_reqCom;
extern int32_t U2_req;
extern int32_t U2_maximal;
extern int32_t I1_fuse;
extern int32_t I2_fuseFast;
extern int32_t I2_fuseSlow;
extern int32_t I2_limitH;
extern int32_t I2_limitL;
extern int32_t Output_cap;
extern int32_t SerialNumber;

// ---- Dead-time model -------------------------------------------------------------------
extern int32_t AutoDeadTime_Co;     // pF
extern int32_t AutoDeadTime_Lm;     // uH
extern int32_t AutoDeadTime_offset; // ns
extern int32_t AutoDeadTime_gain;   // ns per kHz x 1e6
extern int32_t LLC1_DeadTime;       // timer ticks
extern int32_t LLC2_DeadTime;
extern int32_t Isr_itmp;

// ---- Synchronous-rectifier timing ----------------------------------------------------
extern int32_t SR1_on_delay;
extern int32_t SR2_on_delay;
extern int32_t SR1_off_delay;
extern int32_t SR2_off_delay;
extern int32_t SR1_on_max;
extern int32_t SR2_on_max;
extern int32_t SR_start_temp;
extern int32_t SR_stop_temp;
extern int32_t SR_I12_last;
extern int32_t SR_I22_last;
extern const int32_t Ton_delay_table[SR_TABLE_SIZE];
extern const int32_t Toff_delay_table[SR_TABLE_SIZE];

// ---- Phase manager and regulator -------------------------------------------------------
extern int32_t Mept_BalanceLimit;
extern int32_t Mept_I_2sOn_jmp;
extern int32_t Isr_period;
extern int32_t Isr_error;
extern int32_t Isr_sumE;
extern int32_t Isr_Nitro;
extern int32_t VC_kp;
extern int32_t VC_ki;
extern int32_t VC_slP;
extern int32_t VC_slN;
extern int32_t LLC1_period_temp;
extern int32_t LLC2_period_temp;
extern int32_t LLC2_period_minimal;
extern int32_t Stup_Delay;
extern int32_t Stup1_counter;
extern int32_t Stup2_counter;
extern int32_t CapFault_Count;
extern int32_t Cap1ErrorCount;
extern int32_t Cap2ErrorCount;

// ---- Supervision helpers -------------------------------------------------------------
extern int32_t LEDblink_cmp1;
extern int32_t LEDblink_cmp2;
extern int32_t LEDblink_cnt;
extern int32_t Adc_NTCtable[NTC_TABLE_SIZE];

// ---- Parameter storage and serial link ------------------------------------------------
extern int32_t EEPROMSavingCount;
extern int32_t EEPROMLoadingCount;
extern int32_t Params[PARAMS_WORDS];
extern uint32_t RxBuffer[RING_SIZE];
extern uint32_t RxWrIndex;
extern uint32_t RxCount;
extern uint32_t TxBuffer[RING_SIZE];
extern uint32_t TxWrIndex;
extern uint32_t TxRdIndex;
extern uint32_t TxCount;

// ---- Clock (system_mcu) -------------------------------------------------------------------
extern uint32_t SystemCoreClock;
