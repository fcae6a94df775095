// The control tick on the host: one tick of a converter in regulation and one
// tick of a stopped converter, each calling the handler directly (without the
// host's interrupt dispatch). The peripheral layer is the host model, so the
// figures include its bookkeeping; they compare versions of the tick on one
// machine and say nothing of the 120 MHz core.
#include "Korvel_isr.h"
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"

#include <benchmark/benchmark.h>

namespace {

// Both stages in normal operation, U2 on its set-point, light load, SR
// driven; the state stays the same from tick to tick.
void set_up_running() {
    Host_ResetQuiet();
    Status_register = STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_LLC1EN |
                      STAT_LLC2EN | STAT_SR1EN | STAT_SR2EN | STAT_LOADED;
    Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_LLC2 | DRV_CFG2 | DRV_SR1 | DRV_SR2;
    Stup1_counter = 21;
    Stup2_counter = 21;
    U2_reqCom = 5400;
    U2_req = 5400;
    Mcu.adc_result[ADC_U2] = 3307; // 5398, 5400 with the offset below
    Offset_U2 = 2;
    Mcu.adc_result[ADC_I12] = 1000;
    Mcu.adc_result[ADC_I22] = 1000;
    I2_fuseFast = 5000;
    Mept_I_2sOn_jmp = 2600;
    Mept_BalanceLimit = 1000;
    VC_kp = 0;
    VC_ki = 20000;
    VC_slP = 100000;
    VC_slN = -100000;
    Isr_sumE = 1200; // demand above the balance limit: both stages share it
    Isr_period = 1200;
    LLC1_period_temp = 1000;
    LLC2_period_temp = 680;
    LLC2_period_minimal = 480;
    AutoDeadTime_offset = 100;
    SR1_on_delay = SR2_on_delay = 10;
    SR1_off_delay = SR2_off_delay = -20;
    SR1_on_max = SR2_on_max = 435;
    Stup_Delay = 1040;
}

void BM_TickRunning(benchmark::State& state) {
    set_up_running();
    for (auto _ : state) {
        // Every capture slot has a new value, as in switching: both
        // single-precision conversions run.
        Mcu.capture[CAP_MARGIN1] = McuCaptureSlot{900, 1};
        Mcu.capture[CAP_MARGIN2] = McuCaptureSlot{700, 1};
        Mcu.capture[CAP_PERIOD1] = McuCaptureSlot{1000, 1};
        Mcu.capture[CAP_PERIOD2] = McuCaptureSlot{680, 1};
        SysTick_Handler();
    }
    if ((Status_register & STAT_RUNNING) == 0 || LLC1_period_temp != 1000) {
        state.SkipWithError("the converter left its steady state");
    }
}
BENCHMARK(BM_TickRunning);

void BM_TickStopped(benchmark::State& state) {
    Host_ResetQuiet();
    for (auto _ : state) {
        SysTick_Handler();
    }
    if ((Drive_register & (DRV_STUP1 | DRV_STUP2)) != (DRV_STUP1 | DRV_STUP2)) {
        state.SkipWithError("the stopped path did not run");
    }
}
BENCHMARK(BM_TickStopped);

} // namespace

BENCHMARK_MAIN();
