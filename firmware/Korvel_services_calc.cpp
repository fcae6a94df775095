// Common_Calc: slow measurements, measurement filters, slow protections, SR
// delays and regulator gains, once per main-loop pass.
#include "Korvel_services_calc.h"
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {

// Filter updates come at most every this many ticks plus one.
constexpr uint32_t kFilterInterval = 10;

// Regulator gains by output capacitance code (4, 6, 8 mF). The integral limits
// times VC_ki / 20000 stay just under 3000 and 480 ticks of period demand.
struct GainSet {
    int32_t kp, ki, slP, slN;
};
constexpr GainSet kGains[] = {
    {115, 85, 705882, 112941},
    {120, 85, 705882, 112941},
    {122, 87, 689655, 110344},
};
constexpr int32_t kGainSets = static_cast<int32_t>(sizeof kGains / sizeof kGains[0]);

// offset + (raw x gain >> 12): unsigned product (a 16-bit raw value times a
// gain below 2^16 fits 32 bits) and logical shift, then the signed offset.
int32_t scaled(int32_t offset, uint32_t raw, uint32_t gain) {
    return Wrap_Add(offset, static_cast<int32_t>((raw * gain) >> 12));
}

// The upper 8 bits of a 12-bit thermistor conversion index the table. A
// result above 12 bits cannot come from the converter; it reads as full scale
// (an open thermistor) instead of indexing past the table.
int32_t temperature(uint32_t raw) {
    uint32_t index = (raw >> 4) & 0xFFFu;
    if (index > static_cast<uint32_t>(NTC_TABLE_SIZE - 1)) {
        index = static_cast<uint32_t>(NTC_TABLE_SIZE - 1);
    }
    return Adc_NTCtable[index];
}

// First-order low-pass with a factor of 7/8 per update; the accumulator holds
// 8 times the filtered value. Shifts are arithmetic.
void filter(int32_t& accumulator, int32_t& filtered, int32_t input) {
    accumulator = Wrap_Add(accumulator - (accumulator >> 3), input);
    filtered = accumulator >> 3;
}

// Output power in W from 10 mA and 10 mV, truncated toward zero.
int32_t power(int32_t current, int32_t voltage) {
    return Wrap_Mul(current, voltage) / 10000;
}

} // namespace

void Common_Calc() {
    const uint32_t now = RT_base;

    // 1. Slow acquisition.
    I11_real = scaled(Offset_I11, Hw_ReadAdc(ADC_I11), 2700);
    I21_real = scaled(Offset_I21, Hw_ReadAdc(ADC_I21), 2700);
    U1_real = scaled(Offset_U1, Hw_ReadAdc(ADC_U1), 4890);
    T1_real = temperature(Hw_ReadAdc(ADC_T1));
    T2_real = temperature(Hw_ReadAdc(ADC_T2));

    // 2. Filters, at most every 11 ticks, and on every call of a slower loop.
    if (now > RTbase_Filter) {
        filter(U2_filtmp, U2_filtered, U2_real);
        filter(I12_filtmp, I12_filtered, I12_real);
        filter(I22_filtmp, I22_filtered, I22_real);
        filter(U1_filtmp, U1_filtered, U1_real);
        filter(I11_filtmp, I11_filtered, I11_real);
        filter(I21_filtmp, I21_filtered, I21_real);
        P12_filtered = power(I12_filtered, U2_filtered);
        P22_filtered = power(I22_filtered, U2_filtered);
        RTbase_Filter = now + kFilterInterval;
    }

    // 3. Slow protections once the start-up delay is over. The rest of the
    // call works on the copy they leave.
    int32_t status = Status_register;
    if ((status & STAT_AFTST) != 0) {
        Protection_Calc(status, now);
    }

    // 4. SR delays; the tick reads each word whole and uses whichever it finds.
    const SrDelays stage1 = SR_Delay_Calc(LLC1_period_temp, I12_real);
    SR1_on_delay = stage1.on;
    SR1_off_delay = stage1.off;
    const SrDelays stage2 = SR_Delay_Calc(LLC2_period_temp, I22_real);
    SR2_on_delay = stage2.on;
    SR2_off_delay = stage2.off;

    // 5. Regulator gains for the output capacitance, only while no run is
    // requested: a regulator that runs, or is about to, keeps its gains.
    if ((status & (STAT_REQUEST | STAT_RUNNING)) == 0 && Output_cap >= 0 &&
        Output_cap < kGainSets) {
        const GainSet& g = kGains[Output_cap];
        VC_kp = g.kp;
        VC_ki = g.ki;
        VC_slP = g.slP;
        VC_slN = g.slN;
    }
}
