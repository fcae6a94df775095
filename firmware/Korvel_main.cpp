// Main module: the definitions of the shared converter state, the start-up
// sequence and the main loop.
#include "Korvel_main.h"

#include "Korvel_com.h"
#include "Korvel_init.h"
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/Korvel_hw_state.h"

// Every variable starts at 0 except the four values that a good parameter
// table derives from its sources. A start with a bad table keeps them until a
// settings or dead-time command sets them; at 0 the slow output over-current
// would trip as soon as the protections arm and the current limit would act
// on any current. They start at what the load rules derive from the factory
// defaults (I2 fuse 5000: 3500, 3500, 3000; Co 1200 pF, Lm 62 uH: 2077248).

// Registers
KORVEL_STATE int32_t Status_register = 0;
KORVEL_STATE int32_t Fault_register = 0;
KORVEL_STATE int32_t Drive_register = 0;

// Time base (ticks of 20 us, steps of 50 ms)
KORVEL_STATE uint32_t RT_base = 0;
KORVEL_STATE uint32_t RT_s05 = 0;
KORVEL_STATE uint32_t RT_30min = 0;
KORVEL_STATE uint32_t RTbase_ComClr = 0;
KORVEL_STATE uint32_t RTbase_I12OC = 0;
KORVEL_STATE uint32_t RTbase_I22OC = 0;
KORVEL_STATE uint32_t RTbase_SR1autoOn = 0;
KORVEL_STATE uint32_t RTbase_SR2autoOn = 0;
KORVEL_STATE uint32_t RTbase_Filter = 0;
KORVEL_STATE uint32_t RTbase_MeptCycle = 0;
KORVEL_STATE uint32_t RTbase_MeptLLC2delay = 0;
KORVEL_STATE uint32_t RTbase_BurstOff = 0;
KORVEL_STATE uint32_t RTbase_Uminus = 0;
KORVEL_STATE uint32_t RTbase_OpenFuse = 0;
KORVEL_STATE uint32_t RTs05_LEDblink = 0;
KORVEL_STATE uint32_t RTs05_AftSt = 0;
KORVEL_STATE uint32_t RTs05_AutoStart = 0;
KORVEL_STATE uint32_t RTs05_SCguard = 0;
KORVEL_STATE uint32_t RTs05_AFW = 0;
KORVEL_STATE uint32_t RTs05_U1error = 0;
KORVEL_STATE uint32_t RTs05_U2error = 0;
KORVEL_STATE uint32_t RTs05_I11error = 0;
KORVEL_STATE uint32_t RTs05_I12error = 0;
KORVEL_STATE uint32_t RTs05_I21error = 0;
KORVEL_STATE uint32_t RTs05_I22error = 0;
KORVEL_STATE uint32_t RTs05_CapError = 0;
KORVEL_STATE uint32_t RTs05_Perror = 0;
KORVEL_STATE uint32_t RTs05_OpenError = 0;
KORVEL_STATE uint32_t RTs05_MemReset = 0;
KORVEL_STATE uint32_t RTs05_LowPower = 0;
KORVEL_STATE uint32_t RTs05_AftStUp1 = 0;
KORVEL_STATE uint32_t RTs05_AftStUp2 = 0;

// Measurements
KORVEL_STATE int32_t U1_real = 0;
KORVEL_STATE int32_t U2_real = 0;
KORVEL_STATE int32_t I11_real = 0;
KORVEL_STATE int32_t I21_real = 0;
KORVEL_STATE int32_t I12_real = 0;
KORVEL_STATE int32_t I22_real = 0;
KORVEL_STATE int32_t T1_real = 0;
KORVEL_STATE int32_t T2_real = 0;
KORVEL_STATE int32_t U1_filtmp = 0;
KORVEL_STATE int32_t U2_filtmp = 0;
KORVEL_STATE int32_t I11_filtmp = 0;
KORVEL_STATE int32_t I12_filtmp = 0;
KORVEL_STATE int32_t I21_filtmp = 0;
KORVEL_STATE int32_t I22_filtmp = 0;
KORVEL_STATE int32_t U1_filtered = 0;
KORVEL_STATE int32_t U2_filtered = 0;
KORVEL_STATE int32_t I11_filtered = 0;
KORVEL_STATE int32_t I12_filtered = 0;
KORVEL_STATE int32_t I21_filtered = 0;
KORVEL_STATE int32_t I22_filtered = 0;
KORVEL_STATE int32_t P12_filtered = 0;
KORVEL_STATE int32_t P22_filtered = 0;
KORVEL_STATE int32_t CapLLC1_real = 0;
KORVEL_STATE int32_t CapLLC2_real = 0;
KORVEL_STATE int32_t Stup1_period = 0;
KORVEL_STATE int32_t Stup2_period = 0;

// Calibration offsets
KORVEL_STATE int32_t Offset_U1 = 0;
KORVEL_STATE int32_t Offset_U2 = 0;
KORVEL_STATE int32_t Offset_I11 = 0;
KORVEL_STATE int32_t Offset_I21 = 0;
KORVEL_STATE int32_t Offset_I12 = 0;
KORVEL_STATE int32_t Offset_I22 = 0;

// Set-points, limits, identity
KORVEL_STATE int32_t U2_reqCom = 0;
KORVEL_STATE int32_t U2_req = 0;
KORVEL_STATE int32_t U2_maximal = 0;
KORVEL_STATE int32_t I1_fuse = 0;
KORVEL_STATE int32_t I2_fuseFast = 0;
KORVEL_STATE int32_t I2_fuseSlow = 3500;
KORVEL_STATE int32_t I2_limitH = 3500;
KORVEL_STATE int32_t I2_limitL = 3000;
KORVEL_STATE int32_t Output_cap = 0;
KORVEL_STATE int32_t SerialNumber = 0;

// Dead-time model
KORVEL_STATE int32_t AutoDeadTime_Co = 0;
KORVEL_STATE int32_t AutoDeadTime_Lm = 0;
KORVEL_STATE int32_t AutoDeadTime_offset = 0;
KORVEL_STATE int32_t AutoDeadTime_gain = 2077248;
KORVEL_STATE int32_t LLC1_DeadTime = 0;
KORVEL_STATE int32_t LLC2_DeadTime = 0;
KORVEL_STATE int32_t Isr_itmp = 0;

// Synchronous-rectifier timing
KORVEL_STATE int32_t SR1_on_delay = 0;
KORVEL_STATE int32_t SR2_on_delay = 0;
KORVEL_STATE int32_t SR1_off_delay = 0;
KORVEL_STATE int32_t SR2_off_delay = 0;
KORVEL_STATE int32_t SR1_on_max = 0;
KORVEL_STATE int32_t SR2_on_max = 0;
KORVEL_STATE int32_t SR_start_temp = 0;
KORVEL_STATE int32_t SR_stop_temp = 0;
KORVEL_STATE int32_t SR_I12_last = 0;
KORVEL_STATE int32_t SR_I22_last = 0;

// Phase manager and regulator
KORVEL_STATE int32_t Mept_BalanceLimit = 0;
KORVEL_STATE int32_t Mept_I_2sOn_jmp = 0;
KORVEL_STATE int32_t Isr_period = 0;
KORVEL_STATE int32_t Isr_error = 0;
KORVEL_STATE int32_t Isr_sumE = 0;
KORVEL_STATE int32_t Isr_Nitro = 0;
KORVEL_STATE int32_t VC_kp = 0;
KORVEL_STATE int32_t VC_ki = 0;
KORVEL_STATE int32_t VC_slP = 0;
KORVEL_STATE int32_t VC_slN = 0;
KORVEL_STATE int32_t LLC1_period_temp = 0;
KORVEL_STATE int32_t LLC2_period_temp = 0;
KORVEL_STATE int32_t LLC2_period_minimal = 0;
KORVEL_STATE int32_t Stup_Delay = 0;
KORVEL_STATE int32_t Stup1_counter = 0;
KORVEL_STATE int32_t Stup2_counter = 0;
KORVEL_STATE int32_t CapFault_Count = 0;
KORVEL_STATE int32_t Cap1ErrorCount = 0;
KORVEL_STATE int32_t Cap2ErrorCount = 0;

// Supervision helpers
KORVEL_STATE int32_t LEDblink_cmp1 = 0;
KORVEL_STATE int32_t LEDblink_cmp2 = 0;
KORVEL_STATE int32_t LEDblink_cnt = 0;
KORVEL_STATE int32_t Adc_NTCtable[NTC_TABLE_SIZE] = {};

// Parameter storage and serial link
KORVEL_STATE int32_t EEPROMSavingCount = 0;
KORVEL_STATE int32_t EEPROMLoadingCount = 0;
KORVEL_STATE int32_t Params[PARAMS_WORDS] = {};
KORVEL_STATE uint32_t RxBuffer[RING_SIZE] = {};
KORVEL_STATE uint32_t RxWrIndex = 0;
KORVEL_STATE uint32_t RxCount = 0;
KORVEL_STATE uint32_t TxBuffer[RING_SIZE] = {};
KORVEL_STATE uint32_t TxWrIndex = 0;
KORVEL_STATE uint32_t TxRdIndex = 0;
KORVEL_STATE uint32_t TxCount = 0;

// Clock (system_mcu)

void Korvel_Start() {
    Init_Ports();
    Init_PWM();
    Init_Cap();
    Init_ADC();
    Init_SCI();
    // Common_Calc reads the table from its first call on.
    Table_setting();
    RTs05_AftSt = RT_s05 + START_DELAY_STEPS;
    RTs05_AutoStart = RT_s05 + AUTOSTART_DELAY_STEPS;
    Hw_StartTick();
}

void Korvel_Pass() {
    RealTimeUnit();
    Common_Calc();
    Status_observer();
    Drive_observer();
    Mep_Tracker();
    // Both consumers take bytes from the one receive ring; only one may run.
    if (Hw_SerialMonitorMode() != 0u) {
        SerialBus_observer();
    } else {
        Service_Communication();
    }
    Parameter_Loading();
    Parameter_Saving();
}
