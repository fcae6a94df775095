// Mep_Tracker: the slow half of the phase manager. Adds and removes stage 2 by
// load, tunes the balance limit that splits the period demand between the
// stages, and ramps the working set-point toward the commanded one.
//
// The tick writes Drive_register, U2_req, Mept_BalanceLimit and the stage-2
// and burst deadlines as well. Every change here is one short masked section
// that reads the live word, applies the rule and stores it, so that whatever
// the tick did before the section is kept and whatever it does after builds on
// the stored value: a stage bit, a start-up bit, a current-limit step of the
// set-point or a balance-limit cut of the tick is never lost.
#include "Korvel_services.h"
#include "Korvel_services_calc.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {

constexpr uint32_t kStage2MinTicks = 250; // stage 2 runs at least 5 ms once added
constexpr uint32_t kBurstOffTicks = 1000; // burst hold-off renewed while in burst
constexpr uint32_t kCycleTicks = 50;      // one balance and ramp cycle per 51 ticks
constexpr int32_t kBalanceMin = 600;
constexpr int32_t kBalanceMax = 1500;
constexpr int32_t kRampStep = 2; // 20 mV per cycle

// Thresholds on the output current (10 mA) for a working set-point (10 mV).
struct Thresholds {
    int32_t on;   // add stage 2 when the summed current is above
    int32_t off;  // remove stage 2 when the summed current is below
    int32_t jump; // the tick adds stage 2 at once above this stage-1 current
};

// constant + slope x set-point in single precision, truncated. The product is
// rounded to single before the addition: with a fused multiply-add the exact
// product would carry its representation error of the slope into the sum
// (4685 x -1.6 + 9540 gives 2043.99.. instead of 2044). The volatile store
// keeps the compiler from contracting the two operations.
int32_t band_value(int32_t setpoint, float slope, float constant) {
    volatile float product = static_cast<float>(setpoint) * slope;
    return static_cast<int32_t>(product + constant);
}

Thresholds thresholds(int32_t setpoint) {
    if (setpoint < 4400) {
        return {2500, 1600, 2600};
    }
    if (setpoint > 5400) {
        return {900, 700, 1200};
    }
    return {band_value(setpoint, -1.6f, 9540.0f), band_value(setpoint, -0.9f, 5560.0f),
            band_value(setpoint, -1.4f, 8760.0f)};
}

// One balance step on the limit a (see Mep_Tracker step 5.1).
int32_t balance_step(int32_t a, int32_t drive, int32_t i12, int32_t i22) {
    const bool stage1 = (drive & DRV_LLC1) != 0;
    const bool stage2 = (drive & DRV_LLC2) != 0;
    const int32_t period = Isr_period;
    if (stage1 && stage2) {
        // Lower the limit (shorter stage-1 period) while stage 1 carries 5 A
        // or more above stage 2 and the regulator is settled within 90 mV;
        // raise it while stage 1 carries more than 5 A with a smaller
        // difference, or stage 2 carries at least as much as stage 1.
        const int32_t difference = Wrap_Sub(i12, i22);
        if (difference >= 500) {
            const int32_t error = Isr_error;
            if (i12 > 500 && error >= -9 && error <= 9) {
                a = Wrap_Sub(a, 1);
            }
        } else if (i12 > 500 || difference <= 0) {
            if (a < period) {
                a = Wrap_Add(a, 1);
            }
        }
    } else if (stage2) {
        a = Wrap_Sub(a, 1);
    } else {
        // Stage 1 alone: settle about 30 above the period demand, not below 827.
        if (a > Wrap_Add(period, 29) && a > 826) {
            if (a != 827) {
                a = Wrap_Sub(a, 10);
            }
        } else {
            a = Wrap_Add(a, 25);
        }
    }
    return a;
}

// The set-point moves 20 mV per cycle toward the commanded one and lands on it.
void ramp_setpoint() {
    const uint32_t irq = Hw_CriticalEnter();
    const int32_t u = U2_req;
    const int32_t target = U2_reqCom;
    if (u < target) {
        U2_req = Wrap_Add(u, kRampStep);
    } else if (u > Wrap_Add(target, kRampStep)) {
        U2_req = Wrap_Sub(u, kRampStep);
    } else {
        U2_req = target;
    }
    Hw_CriticalExit(irq);
}

} // namespace

void Mep_Tracker() {
    const int32_t setpoint = U2_req;
    const int32_t i12 = I12_filtered;
    const int32_t i22 = I22_filtered;
    const int32_t load = Wrap_Add(i12, i22);

    // 1. Thresholds.
    const Thresholds th = thresholds(setpoint);
    Mept_I_2sOn_jmp = th.jump;

    // 2. While stage 2 is off its minimum run time restarts, so that once
    // added it runs at least 250 ticks. Tested on the live word: the tick may
    // have added stage 2 (and set the deadline itself) a moment ago.
    int32_t drive;
    {
        const uint32_t irq = Hw_CriticalEnter();
        drive = Drive_register;
        if ((drive & DRV_LLC2) == 0) {
            RTbase_MeptLLC2delay = RT_base + kStage2MinTicks;
        }
        Hw_CriticalExit(irq);
    }

    // 3. Stage bits.
    const int32_t status = Status_register;
    if ((drive & DRV_BURST) != 0) {
        const uint32_t irq = Hw_CriticalEnter();
        drive = Drive_register & ~(DRV_LLC1 | DRV_LLC2);
        Drive_register = drive;
        RTbase_BurstOff = RT_base + kBurstOffTicks;
        Hw_CriticalExit(irq);
    } else if ((status & STAT_LLC1EN) != 0) {
        drive = Reg_Update(Drive_register, 0, DRV_LLC1);
        if (load >= th.off && (status & STAT_LLC2EN) != 0) {
            if (load > th.on) {
                drive = Reg_Update(Drive_register, 0, DRV_LLC2);
            }
        } else {
            // The deadline is compared in the same section as the clear: a
            // stage 2 the tick has just added carries a fresh deadline.
            const uint32_t irq = Hw_CriticalEnter();
            if (RT_base > RTbase_MeptLLC2delay) {
                drive = Drive_register & ~DRV_LLC2;
                Drive_register = drive;
            }
            Hw_CriticalExit(irq);
        }
    } else {
        // Stage 2 never runs without stage 1.
        drive = Reg_Update(Drive_register, DRV_LLC1 | DRV_LLC2, 0);
        Reg_Update(Status_register, STAT_LLC2EN, 0);
    }

    // 4. No stage runs: the set-point follows the output (or, in burst, sits at
    // the commanded value), so that the next start ramps from what is there.
    if ((drive & (DRV_LLC1 | DRV_LLC2)) == 0) {
        U2_req = (drive & DRV_BURST) != 0 ? U2_reqCom : U2_real;
        Mept_BalanceLimit = kBalanceMax;
        return;
    }

    // 5. Balance and set-point cycle, about once per millisecond.
    const uint32_t now = RT_base;
    const bool cycle = now > RTbase_MeptCycle;
    if (cycle) {
        // 5.2 Set-point ramp, held while both output currents are limited.
        // With both stages in their start-up sequences and both currents below
        // the limit, the set-point follows the output instead.
        const int32_t limit_low = I2_limitL;
        const bool both_starting = (drive & (DRV_STUP1 | DRV_STUP2)) == (DRV_STUP1 | DRV_STUP2);
        if (I12_real < limit_low) {
            if (!both_starting) {
                ramp_setpoint();
            } else if (I22_real < limit_low) {
                U2_req = U2_real;
            }
        } else if (I22_real < limit_low && !both_starting) {
            ramp_setpoint();
        }
        // 5.3
        RTbase_MeptCycle = now + kCycleTicks;
    }

    // 5.1 and 6. The balance step works on the live limit, in the same section
    // as the store, and the result is kept within 600 to 1500 on every call.
    // The balance step only changes the local copy, so applying it here
    // leaves the order of the stores as the steps give it.
    {
        const uint32_t irq = Hw_CriticalEnter();
        int32_t a = Mept_BalanceLimit;
        if (cycle) {
            a = balance_step(a, drive, i12, i22);
        }
        if (a < kBalanceMin) {
            a = kBalanceMin;
        } else if (a > kBalanceMax) {
            a = kBalanceMax;
        }
        Mept_BalanceLimit = a;
        Hw_CriticalExit(irq);
    }
}
