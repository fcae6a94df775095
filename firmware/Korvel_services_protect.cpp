// Slow protections: the protection step of Common_Calc.
//
// Each check sets or releases its bit of Fault_register in its own short
// masked section: the tick sets FAULT_I12OC, FAULT_I22OC and FAULT_CAP (and
// renews the two over-current hold-offs) at any moment, and a release decided
// on a hold-off read before such a trip would clear a fresh fault.
#include "Korvel_services_calc.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {

constexpr uint32_t kHoldOffSteps = 40;           // 2 s after the condition was last seen
constexpr uint32_t kSlowOvercurrentTicks = 2000; // 40 ms at or above I2_fuseSlow
constexpr uint32_t kOpenLoopTicks = 50;          // 1 ms with a period above kOpenLoopPeriod
constexpr int32_t kOpenLoopPeriod = 1410;        // 85.1 kHz
constexpr int32_t kU1Low = 3450;                 // 345.0 V
constexpr int32_t kU1High = 4150;                // 415.0 V
constexpr int32_t kFanOnAbove = 45;              // degC
constexpr int32_t kFanOffAtOrBelow = 34;         // degC
constexpr int32_t kOverTemperature = 80;         // degC
constexpr int32_t kCapErrorCountLimit = 25;
constexpr int32_t kPowerLimit = 3200; // W, both stages together

// Trip when the condition holds, release otherwise. The release clears the
// bit only once the step counter has passed its hold-off and faults do not
// latch; the test and the clear share one section with the tick masked.
void check(bool condition, int32_t bit, uint32_t& holdoff, uint32_t steps, bool latched) {
    const uint32_t irq = Hw_CriticalEnter();
    if (condition) {
        Fault_register = Fault_register | bit;
        holdoff = steps + kHoldOffSteps;
    } else if (steps > holdoff && !latched) {
        Fault_register = Fault_register & ~bit;
    }
    Hw_CriticalExit(irq);
}

} // namespace

void Protection_Calc(int32_t& status, uint32_t rt_base) {
    const uint32_t steps = RT_s05;
    const bool latched = (status & STAT_FLATCHED) != 0;

    // 1, 2. Primary over-current.
    check(I11_real > I1_fuse, FAULT_I11OC, RTs05_I11error, steps, latched);
    check(I21_real > I1_fuse, FAULT_I21OC, RTs05_I21error, steps, latched);

    // 3. Input voltage outside 345.0 to 415.0 V.
    const int32_t u1 = U1_filtered;
    check(u1 < kU1Low || u1 > kU1High, FAULT_U1, RTs05_U1error, steps, latched);

    // 4. Output over-voltage.
    check(U2_real > U2_maximal, FAULT_U2, RTs05_U2error, steps, latched);

    // 5, 6. Slow output over-current: the timer restarts on every pass with the
    // current below I2_fuseSlow, so it only passes after 2000 ticks at or above.
    if (I12_real < I2_fuseSlow) {
        RTbase_I12OC = rt_base + kSlowOvercurrentTicks;
    }
    check(rt_base > RTbase_I12OC, FAULT_I12OC, RTs05_I12error, steps, latched);
    if (I22_real < I2_fuseSlow) {
        RTbase_I22OC = rt_base + kSlowOvercurrentTicks;
    }
    check(rt_base > RTbase_I22OC, FAULT_I22OC, RTs05_I22error, steps, latched);

    // 7. Fans with hysteresis, and over-temperature, which only a restart
    // releases. Only STAT_FANON is written: a whole-word store of the copy
    // would undo a run request or running bit the tick cleared meanwhile.
    const int32_t t1 = T1_real;
    const int32_t t2 = T2_real;
    if (t1 > kFanOnAbove || t2 > kFanOnAbove) {
        status = status | STAT_FANON;
        Reg_Update(Status_register, 0, STAT_FANON);
        if (t1 > kOverTemperature || t2 > kOverTemperature) {
            Reg_Update(Fault_register, 0, FAULT_TEMP);
        }
    } else if (t1 <= kFanOffAtOrBelow && t2 <= kFanOffAtOrBelow) {
        status = status & ~STAT_FANON;
        Reg_Update(Status_register, STAT_FANON, 0);
    }

    // 8. Capacitive operation: the hold-off moves only while the bit is clear,
    // so the bit is released 40 steps after it appeared, whoever set it.
    {
        const uint32_t irq = Hw_CriticalEnter();
        if ((Fault_register & FAULT_CAP) == 0) {
            RTs05_CapError = steps + kHoldOffSteps;
        } else if (steps > RTs05_CapError && !latched) {
            Fault_register = Fault_register & ~FAULT_CAP;
        }
        Hw_CriticalExit(irq);
    }
    if (Cap1ErrorCount > kCapErrorCountLimit || Cap2ErrorCount > kCapErrorCountLimit) {
        Reg_Update(Fault_register, 0, FAULT_CAP);
    }

    // 9. Over-power, or the output current limit acting for more than 40 steps
    // (the tick stops moving RTs05_LowPower while it acts).
    const bool over_power = Wrap_Add(P12_filtered, P22_filtered) > kPowerLimit;
    check(over_power || steps > RTs05_LowPower, FAULT_POWER, RTs05_Perror, steps, latched);

    // 10. Open loop: a stage period near the low-frequency end for more than
    // 50 ticks.
    if (LLC1_period_temp <= kOpenLoopPeriod && LLC2_period_temp <= kOpenLoopPeriod) {
        RTbase_OpenFuse = rt_base + kOpenLoopTicks;
    }
    check(rt_base > RTbase_OpenFuse, FAULT_OPEN, RTs05_OpenError, steps, latched);
}
