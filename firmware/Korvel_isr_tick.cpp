// The control tick, every 20 us: count the tick and measure, trip the fast
// over-current, take the capture timers; then either hold everything off
// (stopped) or watch for capacitive operation, regulate U2 by the stage
// periods and step the stage start-up sequences; and on every tick write
// periods, dead times and SR times and restart the ADC sweep.
//
// The converter's behaviour is defined to the bit by the 32-bit core's
// arithmetic, so the tick keeps to it: sample products are unsigned with a
// logical shift and the signed offset added afterwards; products of two
// variables are the low 32 bits of the product (as the core's multiply gives
// them, see mul32); divisions truncate toward zero; deadlines compare
// unsigned. The dead times are the one exception: their products overflow a
// word for values the link carries, so they are computed exactly
// (Korvel_deadtime.h). The capture conversion is defined in single precision
// and taken in integers where that gives the same result (Korvel_capture.h).
//
// The branch hints lay the code out for the usual tick of a regulating
// converter (no trip, no capacitive event, no burst, no period beyond 1500):
// they move instructions, never results.
//
// The tick is the most urgent interrupt, so nothing changes a shared word
// between its load and its store here: plain single loads and stores suffice.
// Words the main loop also writes are read once into a local where the tick
// works on one consistent value, and every change of a shared word is stored
// at once. The helpers below are forced inline: at run time the tick calls
// nothing but the peripheral layer.
#include "Korvel_isr.h"

#include "Korvel_capture.h"
#include "Korvel_deadtime.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/Korvel_hw_state.h"

#include <cstdint>

namespace {

constexpr int32_t kRunBits = STAT_STB | STAT_REQUEST | STAT_RUNNING;

// The core's 32-bit multiply: the low 32 bits of the two's-complement
// product. Computed over unsigned words because a signed overflow is
// undefined in C++; the conversion back is modular (C++20). For the values
// that occur the result equals the mathematical product.
[[gnu::always_inline]] inline int32_t mul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// A sample in its unit: unsigned product, logical shift, signed offset after.
// The shifted product is below 2^20 whatever the raw value, so it converts to
// a signed word unchanged.
[[gnu::always_inline]] inline int32_t scaled(uint32_t raw, uint32_t gain, int32_t offset) {
    return offset + static_cast<int32_t>((raw * gain) >> 12);
}

// Capacitive margin from the count between the period start and the sense
// edge. x is taken as an unsigned count, so an edge before the switching
// instant (negative x) becomes a huge margin and saturates.
[[gnu::always_inline]] inline int32_t capture_margin(uint32_t count, int32_t dead_time,
                                                     int32_t period) {
    const int32_t x = static_cast<int32_t>(count) - dead_time - period / 2;
    return CaptureMargin(static_cast<uint32_t>(x));
}

// One step of the working set-point away from capacitive operation. The
// set-point never goes below 0, also when this step meets it at 0.
[[gnu::always_inline]] inline void lower_set_point_by_one() {
    const int32_t u = U2_req;
    if (u > 0) {
        U2_req = u - 1;
    }
}

struct Stage {
    int32_t k; // 1 or 2, as the layer numbers stages
    int32_t llc;
    int32_t cfg;
    int32_t stup;
};
constexpr Stage kStage1{1, DRV_LLC1, DRV_CFG1, DRV_STUP1};
constexpr Stage kStage2{2, DRV_LLC2, DRV_CFG2, DRV_STUP2};

// The actions of the start-up counter value c found at entry (shared timer at
// 5 and 6, end of the sequence from 12 on). Returns the drive word.
[[gnu::always_inline]] inline int32_t counter_actions(const Stage& s, int32_t c, int32_t D) {
    if (c == 5) [[unlikely]] {
        Hw_SetSharedTrigger(s.k, 0);
        Hw_StopShared(s.k);
    } else if (c == 6) [[unlikely]] {
        Hw_RunShared(s.k);
    } else if (c >= 12) [[likely]] {
        if ((D & s.stup) != 0) {
            D &= ~s.cfg; // Drive_observer now sets the shared timer up for SR timing
        }
        D &= ~s.stup;
        Drive_register = D;
    }
    return D;
}

// Start-up sequencer of one stage, with its gate mode and its count of
// capacitive-margin violations. Returns the drive word. The hints lay the
// code out for a switching stage past its first ticks, which is every tick
// of a running converter but a few.
[[gnu::always_inline]] inline int32_t stage_sequencer(const Stage& s, int32_t D, int32_t& counter,
                                                      int32_t& cap_errors, int32_t period,
                                                      int32_t margin) {
    const int32_t c = counter;
    if ((D & (s.llc | s.cfg)) == (s.llc | s.cfg)) [[likely]] {
        // 1. Gates: gate A alone for one tick, both off for five, then PWM.
        int32_t mode = GATE_PWM;
        if (c <= 0) [[unlikely]] {
            mode = GATE_A_ON;
        } else if (c <= 5) [[unlikely]] {
            mode = GATE_OFF;
        }
        Hw_SetGateOutputs(s.k, mode);

        // 2. Capacitive margin, watched only in normal operation below 140 kHz.
        if ((D & s.stup) != 0 || period <= 857) {
            cap_errors = 0;
        } else if (margin > 17) {
            if (cap_errors != 0) {
                cap_errors = cap_errors - 1;
            }
        } else {
            cap_errors = cap_errors + 1;
            if (s.k == 1 && (D & DRV_STUP2) == 0) {
                Mept_BalanceLimit = Mept_BalanceLimit - 4;
            } else {
                lower_set_point_by_one();
            }
        }

        // 3. Counter actions.
        D = counter_actions(s, c, D);

        // 4. Counting: always below 12, from 12 to 20 unless the sequence has
        // just ended, never beyond 21.
        int32_t now = c;
        if ((D & (s.llc | s.cfg)) == (s.llc | s.cfg) && c <= 20) {
            now = c + 1;
            counter = now;
        }

        // 5. The sync edges start the shared timer from count 7 on.
        if (now == 7) {
            Hw_SetSharedTrigger(s.k, 1);
        }
    } else if ((D & s.llc) == 0) {
        // Not switching: back to the start of the sequence. A stage that was
        // in normal operation needs its shared timer set up for start-up again.
        cap_errors = 0;
        Hw_SetGateOutputs(s.k, GATE_OFF);
        counter = 0;
        if ((D & s.stup) == 0) {
            D &= ~s.cfg;
        }
        D |= s.stup;
        Drive_register = D;
    } else if ((D & s.stup) != 0) {
        // Switch requested; waits for the shared timer's start-up set-up.
        cap_errors = 0;
        Hw_SetGateOutputs(s.k, GATE_OFF);
        counter = 0;
    } else {
        // Normal switching while the shared timer is set up for SR timing.
        cap_errors = 0;
        Hw_SetGateOutputs(s.k, GATE_PWM);
        D = counter_actions(s, c, D);
        if (c == 7) {
            Hw_SetSharedTrigger(s.k, 1);
        }
    }
    return D;
}

// The start-up pulse generator's timing: period 2 x Stup_Delay ns, compare
// Stup_Delay ns, in timer ticks. Both stages use the same values, so the tick
// works them out once, and only when a stage is starting.
struct StartupTiming {
    int32_t period;
    int32_t compare;
};

[[gnu::always_inline]] inline StartupTiming startup_timing() {
    const int32_t delay = Stup_Delay;
    return StartupTiming{mul32(delay, 240) / 1000, mul32(delay, 120) / 1000};
}

// Time base of a stage's PWM channel: the start-up pulse generator, or the
// main timer with the shared timer following the stage period as the SR
// reference.
[[gnu::always_inline]] inline void stage_time_base(int32_t k, bool start_up, int32_t period,
                                                   const StartupTiming& pulses) {
    if (start_up) {
        Hw_SelectTimeBase(k, TB_STARTUP);
        Hw_SetStageSync(k, 1);
        Hw_SetSharedTiming(k, pulses.period, pulses.compare, pulses.compare);
    } else {
        Hw_SelectTimeBase(k, TB_MAIN);
        Hw_SetStageSync(k, 0);
        Hw_SetSharedTiming(k, period, period / 2, HW_UNCHANGED);
    }
    Hw_CommitShared(k);
}

struct SrWindow {
    int32_t start;
    int32_t stop;
};

// SR conduction: from the end of the dead time plus the turn-on delay to the
// half period plus the turn-off delay, never longer than on_max. The scratch
// words SR_start_temp and SR_stop_temp end each tick with stage 2's window;
// the tick stores them once, after it.
[[gnu::always_inline]] inline SrWindow sr_window(int32_t dead_time, int32_t half, int32_t on_delay,
                                                 int32_t off_delay, int32_t on_max) {
    const int32_t start = dead_time + on_delay;
    int32_t stop = half + off_delay;
    if (stop - start > on_max) {
        stop = start + on_max;
    }
    return SrWindow{start, stop};
}

} // namespace

extern "C" KORVEL_TICK_CODE void SysTick_Handler(void) {
    // ==== Count and measure ==========================================================
    const uint32_t n = RT_base + 1u;
    RT_base = n;
    int32_t S = Status_register;

    const int32_t i12 = scaled(Hw_ReadAdc(ADC_I12), 6200u, Offset_I12);
    I12_real = i12;
    const int32_t i22 = scaled(Hw_ReadAdc(ADC_I22), 6200u, Offset_I22);
    I22_real = i22;
    const int32_t u2 = scaled(Hw_ReadAdc(ADC_U2), 6687u, Offset_U2);
    U2_real = u2;

    // ==== Fast over-current ===========================================================
    // Masked while a switching stage is in its first start-up ticks (counter
    // 0 to 2); a stage that does not switch is always guarded.
    int32_t D = Drive_register;
    if ((S & STAT_AFTST) != 0) {
        const int32_t fuse = I2_fuseFast;
        if (i12 > fuse && (Stup1_counter > 2 || (D & DRV_LLC1) == 0)) [[unlikely]] {
            Fault_register = Fault_register | FAULT_I12OC;
            S &= ~kRunBits;
            Status_register = S;
            RTs05_I12error = RT_s05 + 40u;
        }
        if (i22 > fuse && (Stup2_counter > 2 || (D & DRV_LLC2) == 0)) [[unlikely]] {
            Fault_register = Fault_register | FAULT_I22OC;
            S &= ~kRunBits;
            Status_register = S;
            RTs05_I22error = RT_s05 + 40u;
        }
    }

    // ==== Captures (with the periods and dead times the previous tick wrote) ==========
    const HwCapture margin1 = Hw_ReadCapture(CAP_MARGIN1);
    if (margin1.fresh != 0u) {
        CapLLC1_real = capture_margin(margin1.value, LLC1_DeadTime, LLC1_period_temp);
    }
    const HwCapture margin2 = Hw_ReadCapture(CAP_MARGIN2);
    if (margin2.fresh != 0u) {
        CapLLC2_real = capture_margin(margin2.value, LLC2_DeadTime, LLC2_period_temp);
    }
    // A capture count is at most 65535, so it fits a signed word.
    const HwCapture period1 = Hw_ReadCapture(CAP_PERIOD1);
    if (period1.fresh != 0u) {
        Stup1_period = period1.value > 800u ? 800 : static_cast<int32_t>(period1.value);
    }
    const HwCapture period2 = Hw_ReadCapture(CAP_PERIOD2);
    if (period2.fresh != 0u) {
        Stup2_period = period2.value > 800u ? 800 : static_cast<int32_t>(period2.value);
    }

    if ((S & STAT_RUNNING) == 0) {
        // ==== Stopped: everything off, regulator reset ================================
        Hw_SetSrOutputs(1, 0);
        Hw_SetSrOutputs(2, 0);
        Hw_SetGateOutputs(1, GATE_OFF);
        Hw_SetGateOutputs(2, GATE_OFF);
        RTs05_LowPower = RT_s05 + 40u; // no over-power while stopped

        Isr_sumE = 0;
        LLC2_period_minimal = 480;
        Isr_period = 480;
        LLC1_period_temp = 480;
        LLC2_period_temp = 480;
        Isr_error = 0;
        Isr_Nitro = 0;

        // Both stages back to start-up; a stage that was in normal operation
        // has its shared timer set up for SR timing, which must be redone.
        if ((D & DRV_STUP1) == 0) {
            D &= ~DRV_CFG1;
        }
        if ((D & DRV_STUP2) == 0) {
            D &= ~DRV_CFG2;
        }
        D |= DRV_STUP1 | DRV_STUP2;
        Drive_register = D;

        Stup1_counter = 0;
        Stup2_counter = 0;
        Cap1ErrorCount = 0;
        Cap2ErrorCount = 0;
    } else {
        // ==== Capacitive-operation watch ===============================================
        // A trip withdraws the run state but this tick still regulates and
        // writes the outputs; the next tick takes the stopped path.
        const bool event1 = CapLLC1_real <= 5 && Stup1_counter > 13 && (D & DRV_STUP1) == 0 &&
                            LLC1_period_temp > 857;
        const bool event2 = CapLLC2_real <= 5 && Stup2_counter > 13 && (D & DRV_STUP2) == 0 &&
                            LLC2_period_temp > 857;
        if (event1 || event2) [[unlikely]] {
            if (CapFault_Count > 1) {
                Fault_register = Fault_register | FAULT_CAP;
                S &= ~kRunBits;
                Status_register = S;
            } else {
                CapFault_Count = CapFault_Count + 1;
            }
        } else if (CapFault_Count != 0) {
            CapFault_Count = CapFault_Count - 1;
        }

        // ==== Regulator ================================================================
        // 1. Burst entry: U2 0.75 V above both set-points with a small demand,
        // or 2.5 V above both. The integral is halved only on the way in.
        int32_t u = U2_req;
        const int32_t u_com = U2_reqCom;
        const int32_t previous_period = Isr_period;
        const bool far_above = u2 > u + 250 && u2 > u_com + 250;
        if (u2 > u + 75 && u2 > u_com + 75 && (previous_period <= 600 || far_above)) [[unlikely]] {
            if ((D & DRV_BURST) == 0 && far_above) {
                Isr_sumE = Isr_sumE / 2;
            }
            D = (D & ~(DRV_LLC1 | DRV_LLC2)) | DRV_BURST;
            Drive_register = D;
            RTbase_BurstOff = n + 1000u;
        }

        // 2. Stage 2 on a load step, never while stage 1 is starting.
        if ((i12 > Mept_I_2sOn_jmp || Mept_BalanceLimit < previous_period / 2) &&
            (S & STAT_LLC2EN) != 0 && (D & DRV_STUP1) == 0) {
            if ((D & DRV_LLC2) == 0) {
                RTbase_MeptLLC2delay = n + 250u;
            }
            D |= DRV_LLC2;
            Drive_register = D;
        }

        // 3. Output-current limit.
        const int32_t H = I2_limitH;
        const int32_t L = I2_limitL;
        if (i12 > H) {
            const int32_t p1 = LLC1_period_temp;
            const int32_t m = Mept_BalanceLimit;
            Mept_BalanceLimit = (m < p1 ? m : p1) - 25;
        } else if (i12 > L) {
            const int32_t p1 = LLC1_period_temp;
            const int32_t m = Mept_BalanceLimit;
            Mept_BalanceLimit = (m < p1 ? m : p1) - 5;
        }
        const bool stage2_active = (D & DRV_LLC2) != 0 && (D & DRV_STUP2) == 0;
        if (i22 > L || (i12 > L && !stage2_active)) {
            u = i22 > H ? u - 100 : u - 10;
            if (u < 0) {
                u = 0;
            }
            U2_req = u;
            RTbase_Uminus = n + 2500u;
        } else if (n > RTbase_Uminus) {
            RTs05_LowPower = RT_s05 + 40u;
        }

        // 4. Error and boost: on more than 1 V below the set-point, off above it.
        int32_t e = u - u2;
        Isr_error = e;
        bool boost = false;
        if (e > 100) {
            Isr_Nitro = 1;
            boost = true;
        } else if (e < 0) {
            Isr_Nitro = 0;
        } else {
            boost = Isr_Nitro != 0;
        }
        if (boost && stage2_active) {
            if (i12 < L && CapLLC1_real > 23) {
                Mept_BalanceLimit = Mept_BalanceLimit + 5;
            }
            if (n > RTbase_BurstOff) {
                if (i22 < L) {
                    e = e * 10;
                    Isr_error = e;
                } else if (i22 < H) {
                    e = e * 5;
                    Isr_error = e;
                }
            }
        }

        // 5. Proportional-integral law; the integral is frozen while both
        // stages start, and the upper limit is tested first.
        if ((D & (DRV_STUP1 | DRV_STUP2)) != (DRV_STUP1 | DRV_STUP2)) {
            Isr_sumE = Isr_sumE + e;
        }
        int32_t s = Isr_sumE;
        if (s > VC_slP) {
            s = VC_slP;
            Isr_sumE = s;
        } else if (s < VC_slN) {
            s = VC_slN;
            Isr_sumE = s;
        }
        const int32_t p = mul32(VC_kp, e) / 1000 + mul32(VC_ki, s) / 20000;
        Isr_period = p;

        // 6. Balance limit: rises while the demand is three times it and the
        // current is low; kept between 600 and 1500.
        int32_t m = Mept_BalanceLimit;
        if (p / 3 >= m && i12 < L) {
            m = m + 1;
            Mept_BalanceLimit = m;
        }
        if (m < 600) {
            m = 600;
            Mept_BalanceLimit = m;
        } else if (m > 1500) {
            m = 1500;
            Mept_BalanceLimit = m;
        }

        // 7. Division of the demand: stage 1 up to the balance limit, stage 2
        // the excess above its minimum period. During start-up a stage runs at
        // its captured period, and stage 2's minimum period then decays by one
        // tick per tick back to 480.
        // The three words are the tick's own results (the monitor's steps are
        // overwritten here), so each is stored once, with its final value.
        const int32_t minimal = LLC2_period_minimal;
        int32_t T1 = 0;
        int32_t T2 = 0;
        if (p < m) {
            T1 = p;
            T2 = 480;
        } else {
            T1 = m;
            T2 = p + minimal - m;
        }
        if ((D & DRV_STUP1) != 0) {
            T1 = Stup1_period;
        }
        int32_t p_min = minimal;
        if ((D & DRV_STUP2) != 0) {
            T2 = Stup2_period;
            p_min = T2 > 480 ? T2 : 480;
        }
        if (T1 > 1500) [[unlikely]] {
            T1 = 1500;
        } else if (T1 < 480) {
            T1 = 480;
        }
        if (T2 > 1500) [[unlikely]] {
            T2 = 1500;
        } else if (T2 < p_min) {
            T2 = p_min;
        }
        LLC1_period_temp = T1;
        LLC2_period_temp = T2;
        LLC2_period_minimal = p_min > 480 ? p_min - 1 : p_min;

        // ==== Stage start-up sequencers, stage 1 first ==================================
        D = stage_sequencer(kStage1, D, Stup1_counter, Cap1ErrorCount, LLC1_period_temp,
                            CapLLC1_real);
        D = stage_sequencer(kStage2, D, Stup2_counter, Cap2ErrorCount, LLC2_period_temp,
                            CapLLC2_real);

        // ==== SR outputs: driven only while their stage switches ======================
        Hw_SetSrOutputs(1, (D & DRV_LLC1) != 0 && (D & DRV_SR1) != 0 ? 1 : 0);
        Hw_SetSrOutputs(2, (D & DRV_LLC2) != 0 && (D & DRV_SR2) != 0 ? 1 : 0);
    }

    // ==== Output stage, every tick =======================================================
    // 1., 2. Time bases.
    const int32_t P1 = LLC1_period_temp;
    const int32_t P2 = LLC2_period_temp;
    StartupTiming pulses{0, 0};
    if ((D & (DRV_STUP1 | DRV_STUP2)) != 0) {
        pulses = startup_timing();
    }
    stage_time_base(1, (D & DRV_STUP1) != 0, P1, pulses);
    stage_time_base(2, (D & DRV_STUP2) != 0, P2, pulses);

    // 3. Dead times, linear in the switching frequency (kHz), in ns and then
    // in timer ticks, kept between 200 ns and 1000 ns. P1 and P2 are at
    // least 480 here: both paths above leave them in 480..1500, so the
    // frequencies are 80..250 kHz. Exact for every gain and offset.
    const int32_t gain = AutoDeadTime_gain;
    const int32_t offset = AutoDeadTime_offset;
    const int32_t f1 = 120000 / P1;
    const int32_t dead1 = DeadTime_ticks(DeadTime_ns(gain, f1, offset));
    LLC1_DeadTime = dead1;
    const int32_t f2 = 120000 / P2;
    const int32_t t2 = DeadTime_ns(gain, f2, offset);
    Isr_itmp = t2;
    const int32_t dead2 = DeadTime_ticks(t2);
    LLC2_DeadTime = dead2;

    // 4. SR1 times.
    const int32_t h1 = P1 / 2;
    const SrWindow sr1 = sr_window(dead1, h1, SR1_on_delay, SR1_off_delay, SR1_on_max);

    // 5. Stage 1 PWM.
    Hw_SetStageTiming(1, P1, h1, h1);
    Hw_SetStageDeadTime(1, dead1, dead1);
    Hw_CommitStage(1);

    // 6. SR1 timers; each timer has its own fixed trims.
    Hw_SetSrTiming(SR1A, sr1.start - 1, sr1.stop - 4);
    Hw_SetSrTiming(SR1B, sr1.start - 5, sr1.stop - 7);
    Hw_CommitSr(1);

    // 7. SR2 times.
    const int32_t h2 = P2 / 2;
    const SrWindow sr2 = sr_window(dead2, h2, SR2_on_delay, SR2_off_delay, SR2_on_max);
    SR_stop_temp = sr2.stop;
    SR_start_temp = sr2.start;

    // 8. Stage 2 PWM.
    Hw_SetStageTiming(2, P2, h2, h2);
    Hw_SetStageDeadTime(2, dead2, dead2);
    Hw_CommitStage(2);

    // 9. SR2 timers.
    Hw_SetSrTiming(SR2A, sr2.start - 5, sr2.stop - 7);
    Hw_SetSrTiming(SR2B, sr2.start, sr2.stop - 1);
    Hw_CommitSr(2);

    // 10. The next tick reads this sweep's results.
    Hw_StartAdcSweep();
    Hw_ClearTickPin();
}
