// Averaged model of one LLC half-bridge stage: first-harmonic approximation of
// the resonant tank, a small output resistance and a rectifier that blocks
// reverse current, the light-load lift that the secondary side's capacitance
// gives, and the constants of the tank's envelope dynamics.
//
// One source for both number types: the host's plant runs it in double
// precision, the emulated converter's in single precision (emu/plant), so
// every function is a template on the number type T. What does not change
// from step to step is worked out once, in double precision, and narrowed
// (StageConstsOf: the stage's parameters at one resonance scale); what
// depends on the switching frequency, the input voltage and the drive
// (TankOf) once per control tick; within the tick only the rectifier's
// operating point moves with the output voltage (one square root per
// sub-step), and the input impedance, phase and losses are worked out once
// at the end of the tick. Divisions are folded into reciprocals where one
// serves several terms, and the input impedance is written with the load's
// conductance, so that a tank current that has decayed to almost nothing
// cannot overflow single precision. Pure functions over plain data.
#pragma once

#include <algorithm>
#include <cmath>

namespace plant {

// Clock of every timer of the controller: periods, dead times and captures
// are counted in ticks of it.
inline constexpr double TIMER_CLOCK_HZ = 120e6;

inline constexpr double PI = 3.14159265358979323846;

// Physical constants of one stage. The defaults are the design values; the
// reasons are in docs/plant-model.md.
struct StageParams {
    // The tank holds the whole input and output window within the
    // controller's period range: docs/tank-design.md.
    double lm_h = 40e-6;      // magnetising inductance
    double lr_h = 20e-6;      // resonant (series) inductance, Lm / Lr = 2
    double fr_hz = 135e3;     // series resonance of Lr and Cr (Cr 69.5 nF)
    double turns = 4.3;       // primary turns per secondary half-winding
    double r_out_ohm = 0.020; // secondary windings, board and output filter
    double r_sr_ohm = 0.003;  // synchronous rectifier channel
    double diode_vf_v = 0.7;  // rectifier body diode while the SR is not driven
    double r_diode_ohm = 0.005;
    double r_prim_ohm = 0.15; // switch channel, primary winding, resonant inductor
    // Capacitance of the secondary side referred to the whole secondary: the
    // rectifiers' output capacitance, their snubbers and the winding. It rings
    // with Lr on every bridge edge and lifts the output at light load.
    double c_sec_f = 32e-9;
    double sense_delay_s = 250e-9; // current comparator and capture-input delay
    // Output capacitance of each bridge switch, the value the firmware's
    // dead-time model assumes (`AutoDeadTime_Co`): the switch node's 2 Co
    // swing by U1 within the dead time on the current at turn-off.
    double c_oss_f = 1200e-12;
    double loss_fixed_w = 3.0;    // gate drivers, auxiliary supply, snubbers
    double loss_per_khz_w = 0.03; // core and switching loss per kHz of switching frequency
};

namespace llc_detail {

// Below the parallel resonance of Lm + Lr with Cr the first-harmonic gain has
// a pole; the controller never switches that slowly (fn stays above 0.8 with
// the default tank), so the denominator is only kept away from zero.
inline constexpr double DENOMINATOR_MIN = 0.02;

// Mean of the squared secondary current over the squared output current for a
// rectified sinusoid: pi^2 / 8.
inline constexpr double FORM_FACTOR_SQ = PI * PI / 8.0;

// Load resistance seen by the tank per volt and ampere on the rectifier side.
inline constexpr double rac_factor(double n) {
    return 8.0 * n * n / (PI * PI);
}

} // namespace llc_detail

// The grid of the time-domain table of the tank's steady output current
// (Korvel_plant_cycle.h), over the dead time, fn and the gain
// M = 2 n (U2 + Vf) / U1. Below FN_MIN the tank nears its parallel resonance
// (fn 0.58 with Ln 2), where the controller never switches. The table reaches
// past the highest frequency (250 kHz is fn 1.85 with the default tank) for
// the light-load ring (PlantParams::light_load_ring): above resonance at
// light load the secondary capacitance's ring carries over from one bridge
// edge to the next and is pumped or cancelled by it, which no first harmonic
// follows. Above the joint the first harmonic serves alone.
namespace llc_cycle {
inline constexpr double FN_MIN = 0.6;
inline constexpr double FN_STEP = 0.0075;
inline constexpr int FN_COUNT = 200; // to 2.0925
// Dead-time planes every 8 timer ticks (67 ns, a fourteenth of the secondary
// ring's period) from none to 120 ticks, the longest the controller sets.
// The dead time moves the phase at which that ring meets the next edge, and
// below resonance how much of the half period drives the tank.
inline constexpr int TD_STEP_TICKS = 8;
inline constexpr int TD_COUNT = 16;
// The gain's columns: every 0.05 from 0 to 2.2, but four times as close over
// the output window's gains (M 0.93 to 1.46 from 44 V at 415 V to 58 V at
// 345 V) and up to the output's over-voltage at the lowest input (1.7).
// There, where the rectifier starts to conduct for the whole half period,
// the current falls from tens of amperes to the ring's few within 0.03 in M
// (about 1.4 V at 400 V), a knee that a linear interpolation over 0.05
// misplaced by as much as 7 A.
inline constexpr double M_STEP = 0.05;
inline constexpr double M_FINE_STEP = 0.0125;
inline constexpr double M_FINE_LO = 0.8;
inline constexpr double M_FINE_HI = 1.7;
inline constexpr double M_MAX = 2.2;
inline constexpr int M_FINE_FIRST = 16; // the column of M_FINE_LO
inline constexpr int M_FINE_LAST = 88;  // the column of M_FINE_HI
inline constexpr int M_COUNT = 99;      // the last is M_MAX
static_assert(M_FINE_FIRST * M_STEP == M_FINE_LO);
static_assert(M_FINE_LO + (M_FINE_LAST - M_FINE_FIRST) * M_FINE_STEP - M_FINE_HI < 1e-12);
static_assert(M_FINE_LO + (M_FINE_LAST - M_FINE_FIRST) * M_FINE_STEP - M_FINE_HI > -1e-12);
static_assert(M_FINE_HI + (M_COUNT - 1 - M_FINE_LAST) * M_STEP - M_MAX < 1e-12);
static_assert(M_FINE_HI + (M_COUNT - 1 - M_FINE_LAST) * M_STEP - M_MAX > -1e-12);
// The gain of column c.
inline constexpr double m_of(int c) {
    return c <= M_FINE_FIRST  ? c * M_STEP
           : c <= M_FINE_LAST ? M_FINE_LO + (c - M_FINE_FIRST) * M_FINE_STEP
                              : M_FINE_HI + (c - M_FINE_LAST) * M_STEP;
}
// Where the row of fn index `row` in dead-time plane `plane` begins: the
// planes of one row lie side by side, so that the step's eight values (two
// rows, two planes, two columns) are in two short runs of memory, not four
// (across planes they were 160 kB apart, and the lookups took an eighth of
// the averaged model's time).
inline constexpr int row_start(int row, int plane) {
    return (row * TD_COUNT + plane) * M_COUNT;
}
// Over the last M_FADE of the grid the first harmonic takes over again.
inline constexpr double M_FADE = 0.4;
// The joint: the time-domain solution alone up to JOINT_LO, the first
// harmonic alone from JOINT_HI, a smooth step between (no step in the
// plant's gain that the regulator could see).
inline constexpr double JOINT_LO = 1.0;
inline constexpr double JOINT_HI = 1.1;
// The joint with the light-load ring: past the controller's range.
inline constexpr double RING_JOINT_LO = 2.0;
inline constexpr double RING_JOINT_HI = 2.08;
} // namespace llc_cycle

// Period of the self-oscillation during start-up, in timer ticks: two pulses
// of the start-up pulse generator and the resonant transition between them.
// After a pulse the current needs about a quarter of the series-resonant
// period to reverse and reach the sense threshold that retriggers the pulse
// generator; that transition is shared between the two half periods.
inline double startup_period_ticks(const StageParams& p, double pulse_ticks,
                                   double resonance_scale) {
    const double ring = TIMER_CLOCK_HZ / (4.0 * p.fr_hz * resonance_scale);
    return 2.0 * pulse_ticks + ring;
}

// A stage's constants at one resonance scale, in the plant's number type.
template <class T>
struct StageConstsOf {
    T ln;            // Lm / Lr
    T fr_hz;         // resonant frequency, scaled
    T inv_fr;        // 1 / fr_hz
    T vg_per_u1;     // 1 / (2 n)
    T u_lift_per_u1; // 1 / n
    T k;             // z0 / rac_factor: Q * gain = k * I / vg
    T rac;           // rac_factor(n): load resistance per volt and ampere
    T lr_h;
    T lm_h;
    T wr2_lr; // (2 pi fr)^2 Lr: w Lr - this / w is the series reactance
    T z0;     // sqrt(Lr / Cr)
    T rt_sr;  // rectifier and output resistance, SRs driven / body diodes
    T rt_diode;
    T r_inc_sr; // incremental resistance of the envelope, per rectifier mode
    T r_inc_diode;
    T diode_vf;
    T c_sec2; // 2 C_sec: the lift's conductance per hertz
    T r_prim;
    T r_prim_per_rac; // R_prim / rac: the primary resistance's share of the gain
    T r_out;
    T r_sr;
    T r_diode;
    T loss_fixed;
    T loss_per_hz;
    T sense_delay_ticks;    // comparator and capture delay in timer ticks
    T ring_ticks;           // start-up: the resonant transition between two pulses
    T half_resonance_ticks; // half the series resonance's period: the longest conduction
    T swing_charge_per_v;   // 2 Co: the switch node's charge per volt of swing
    // The time-domain table of this tank (llc_cycle's grid, in units of
    // n U1 / (2 Z0)), set by the plant when it works the constants out; none:
    // the first harmonic everywhere.
    const T* cycle = nullptr;
    T cycle_i_per_u1; // n / (2 Z0): the table's unit per volt of U1
    // Where the table gives way to the first harmonic (llc_cycle's joint,
    // or its ring joint).
    T joint_lo = T(llc_cycle::JOINT_LO);
    T joint_hi = T(llc_cycle::JOINT_HI);
    T cycle_m_per_v; // 2 n: the gain per volt of U2 times U1
};

// The tank's shape in the time-domain table's units (Korvel_plant_cycle.h):
// Ln, R_prim / Z0, the rectifier's resistance (body diodes) referred to the
// primary over Z0, the secondary capacitance referred to the primary over
// Cr, the switch node's (2 Co) over Cr, and the tank's time unit (1 / wr)
// per timer tick, for the dead time.
struct CycleShape {
    double ln, rq, rr, cp, cn, tu;
    bool operator==(const CycleShape&) const = default;
};
inline CycleShape cycle_shape(const StageParams& p, double resonance_scale) {
    const double wr = 2.0 * PI * p.fr_hz * resonance_scale;
    const double z0 = wr * p.lr_h;
    const double cr = 1.0 / (wr * wr * p.lr_h);
    const double n2 = p.turns * p.turns;
    return CycleShape{
        p.lm_h / p.lr_h,     p.r_prim_ohm / z0,    n2 * (p.r_out_ohm + p.r_diode_ohm) / z0,
        p.c_sec_f / n2 / cr, 2.0 * p.c_oss_f / cr, wr / TIMER_CLOCK_HZ};
}

template <class T>
StageConstsOf<T> stage_consts(const StageParams& p, double resonance_scale) {
    const double n = p.turns;
    const double fr = p.fr_hz * resonance_scale;
    const double rac = llc_detail::rac_factor(n);
    const double z0 = 2.0 * PI * fr * p.lr_h;
    const double wr = 2.0 * PI * fr;
    // The rectifier's and the output's resistance as the tank sees it: the
    // secondary current is a train of half sines, whose loss in a resistance
    // is pi^2 / 8 times that of their mean, so the drop that balances the
    // tank's power is that much larger than the mean's (referred to the
    // primary: n^2 R, where the first harmonic alone gave 8 n^2 / pi^2 R).
    const double rt_sr = std::max(llc_detail::FORM_FACTOR_SQ * (p.r_out_ohm + p.r_sr_ohm), 1e-6);
    const double rt_diode =
        std::max(llc_detail::FORM_FACTOR_SQ * (p.r_out_ohm + p.r_diode_ohm), 1e-6);
    const auto t = [](double v) { return static_cast<T>(v); };
    StageConstsOf<T> c{};
    c.ln = t(p.lm_h / p.lr_h);
    c.fr_hz = t(fr);
    c.inv_fr = t(1.0 / fr);
    c.vg_per_u1 = t(1.0 / (2.0 * n));
    c.u_lift_per_u1 = t(1.0 / n);
    c.k = t(z0 / rac);
    c.rac = t(rac);
    c.lr_h = t(p.lr_h);
    c.lm_h = t(p.lm_h);
    c.wr2_lr = t(wr * wr * p.lr_h);
    c.z0 = t(z0);
    c.rt_sr = t(rt_sr);
    c.rt_diode = t(rt_diode);
    // While the rectifier conducts it holds the winding at the output
    // voltage, so for a small change the tank is Lr and Cr in series with
    // only the incremental resistance of primary, rectifier and output (the
    // clamp itself absorbs no extra power per extra ampere).
    c.r_inc_sr = t(p.r_prim_ohm + rac * rt_sr);
    c.r_inc_diode = t(p.r_prim_ohm + rac * rt_diode);
    c.diode_vf = t(p.diode_vf_v);
    c.c_sec2 = t(2.0 * p.c_sec_f);
    c.r_prim = t(p.r_prim_ohm);
    c.r_prim_per_rac = t(p.r_prim_ohm / rac);
    c.r_out = t(p.r_out_ohm);
    c.r_sr = t(p.r_sr_ohm);
    c.r_diode = t(p.r_diode_ohm);
    c.loss_fixed = t(p.loss_fixed_w);
    c.loss_per_hz = t(p.loss_per_khz_w / 1e3);
    c.sense_delay_ticks = t(p.sense_delay_s * TIMER_CLOCK_HZ);
    c.ring_ticks = t(startup_period_ticks(p, 0.0, resonance_scale));
    c.half_resonance_ticks = t(TIMER_CLOCK_HZ / (2.0 * fr));
    c.swing_charge_per_v = t(2.0 * p.c_oss_f);
    c.cycle_i_per_u1 = t(n / (2.0 * z0));
    c.cycle_m_per_v = t(2.0 * n);
    return c;
}

// What a stage's tank is at one switching frequency, input voltage and drive,
// whatever the output voltage: computed once per control tick.
template <class T>
struct TankOf {
    T f_hz = 0;
    T fn = 0;  // switching frequency over the (shifted) resonant frequency
    T vg = 0;  // U1 d / (2 n): rectifier-side equivalent of the bridge voltage
    T vg2 = 0; // vg^2
    // The gain as a quadratic in the rectifier's voltage u and current I:
    // (p u + q I)^2 + (r I - b u)^2 = vg^2, with p = 1 + X / Xm, b = R / Xm,
    // q = R / rac, r = X / rac (X the series branch's reactance, R the
    // primary resistance): alpha u^2 + 2 beta u I + gamma I^2 = vg^2.
    T alpha = 0;
    T beta = 0;
    T gamma = 0;
    T u_open_sec = 0; // vg / sqrt(alpha): the rectifier voltage at no load
    T diode = 1;      // share of the rectified charge the body diodes carry
    T vf = 0;         // rectifier forward voltage: the diodes' share of it
    T rt = 0;         // rectifier and output resistance
    T g_lift = 0;     // light-load lift: A per V below u_lift
    T u_lift = 0;     // output voltage above which the lift delivers nothing
    // Envelope of the tank current: the phasor's pole -sigma + j beat, so that
    // after a step the current moves by 1 - exp(-sigma t) cos(beat t) of it.
    T sigma = 0; // 1/s
    T wn2 = 0;   // 1/s^2
    // The time-domain table's share (1 below the joint, 0 above it), its
    // two rows about fn in the lower of the two dead-time planes about the
    // dead time, fn's and the dead time's places between them, the table's
    // unit in amperes and the columns per volt of U2.
    T cycle_w = 0;
    const T* row = nullptr;
    T row_f = 0;
    T plane_f = 0;
    T cycle_i = 0;
    T cycle_m = 0;
    // The columns band_j .. band_j + BAND - 1 about the output voltage the
    // step began with, already between the rows and the planes: the
    // sub-steps stay within them, and each then interpolates once, not seven
    // times.
    static constexpr int BAND = 4;
    T band[BAND]{};
    int band_j = -BAND;
};

// The table's column (fractional) of the gain m, and the columns per unit
// of gain where it lies.
template <class T>
[[gnu::always_inline]] inline T cycle_column(T m, T& per_m) {
    if (m < T(llc_cycle::M_FINE_LO)) {
        per_m = T(1.0 / llc_cycle::M_STEP);
        return m * per_m;
    }
    if (m < T(llc_cycle::M_FINE_HI)) {
        per_m = T(1.0 / llc_cycle::M_FINE_STEP);
        return T(llc_cycle::M_FINE_FIRST) + (m - T(llc_cycle::M_FINE_LO)) * per_m;
    }
    per_m = T(1.0 / llc_cycle::M_STEP);
    return T(llc_cycle::M_FINE_LAST) + (m - T(llc_cycle::M_FINE_HI)) * per_m;
}

// Column col of the table between its two rows about fn and its two planes
// about the dead time.
template <class T>
T cycle_value(const TankOf<T>& c, int col) {
    constexpr int plane = llc_cycle::row_start(0, 1);
    const T* r0 = c.row + col;
    const T* r1 = r0 + llc_cycle::row_start(1, 0);
    const T v0 = r0[0] + (r0[plane] - r0[0]) * c.plane_f;
    const T v1 = r1[0] + (r1[plane] - r1[0]) * c.plane_f;
    return v0 + (v1 - v0) * c.row_f;
}

template <class T>
[[gnu::always_inline]] inline TankOf<T> tank_of(const StageConstsOf<T>& sc, T f_hz, T u1_v,
                                                T diode_share, T drive, T dead_ticks, T u2_v) {
    TankOf<T> c{};
    const T fn = f_hz * sc.inv_fr;
    const T fn2 = fn * fn;
    const T inv_fn2 = T(1) / fn2;
    const T u1 = u1_v > T(0) ? u1_v : T(0);
    c.f_hz = f_hz;
    c.fn = fn;
    c.vg = u1 * drive * sc.vg_per_u1;
    c.vg2 = c.vg * c.vg;
    // p = 1 + X / Xm = ((Ln + 1) fn^2 - 1) / (Ln fn^2), its numerator kept
    // away from 0; X / rac = k (fn - 1 / fn); R / Xm = q rac / (z0 Ln fn).
    const T ln_fn2 = sc.ln * fn2;
    const T p = std::max((sc.ln + T(1)) * fn2 - T(1), T(llc_detail::DENOMINATOR_MIN)) / ln_fn2;
    const T r = sc.k * (fn - T(1) / fn);
    const T q = sc.r_prim_per_rac;
    const T b = q * sc.rac / (sc.z0 * sc.ln * fn);
    c.alpha = p * p + b * b;
    c.beta = p * q - r * b;
    c.gamma = q * q + r * r;
    c.u_open_sec = c.vg / std::sqrt(c.alpha);
    // The body diodes carry diode_share of the rectified charge, the SR
    // channels the rest: the forward voltage and the resistances as the
    // mean over the half period.
    c.diode = diode_share;
    c.vf = diode_share * sc.diode_vf;
    c.rt = sc.rt_sr + diode_share * (sc.rt_diode - sc.rt_sr);

    // Each bridge edge reverses the secondary winding. Its capacitance rings
    // with Lr and overshoots toward twice the reflected half-bridge voltage,
    // U1 / n; what rises above U2 passes the conducting rectifier: a charge of
    // C_sec (U1 / n - U2) per edge, two edges per period. It does not depend on
    // the tank's gain (nor on the pulse width during start-up: the bridge
    // swings fully either way), so it sets the least power a switching stage
    // delivers.
    c.u_lift = u1 * sc.u_lift_per_u1;
    c.g_lift = f_hz * sc.c_sec2;

    // Where the first harmonic fails (below resonance, and above it where
    // the secondary capacitance's ring outlasts the half period) the tank's
    // time-domain solution, which has that ring in it, so the lift gives way
    // to it as much as it serves. Only for the full square wave: the
    // start-up pulses drive a different wave.
    if (sc.cycle != nullptr && drive == T(1) && u1 > T(0) && fn < sc.joint_hi) {
        const T x = std::clamp((fn - sc.joint_lo) / (sc.joint_hi - sc.joint_lo), T(0), T(1));
        c.cycle_w = T(1) - x * x * (T(3) - T(2) * x);
        const T pos = std::clamp((fn - T(llc_cycle::FN_MIN)) * T(1.0 / llc_cycle::FN_STEP), T(0),
                                 T(llc_cycle::FN_COUNT - 1) - T(1e-3));
        const int r = static_cast<int>(pos);
        const T tpos = std::clamp(dead_ticks * T(1.0 / llc_cycle::TD_STEP_TICKS), T(0),
                                  T(llc_cycle::TD_COUNT - 1) - T(1e-3));
        const int pl = static_cast<int>(tpos);
        c.row = sc.cycle + llc_cycle::row_start(r, pl);
        c.row_f = pos - static_cast<T>(r);
        c.plane_f = tpos - static_cast<T>(pl);
        c.cycle_i = u1 * sc.cycle_i_per_u1;
        c.cycle_m = sc.cycle_m_per_v / u1;
        T per_m;
        const T col = cycle_column(((u2_v > T(0) ? u2_v : T(0)) + c.vf) * c.cycle_m, per_m);
        c.band_j = std::clamp(static_cast<int>(col) - 1, 0, llc_cycle::M_COUNT - TankOf<T>::BAND);
        for (int i = 0; i < TankOf<T>::BAND; ++i) {
            c.band[i] = cycle_value(c, c.band_j + i);
        }
        c.g_lift *= T(1) - c.cycle_w;
    }

    // Envelope: the slowly varying phasor of the series tank with the
    // incremental resistance has the pole -Z(jw) / Z'(jw):
    // Z' = Lr (1 + 1 / fn^2), Z = R + j z0 (fn - 1 / fn).
    // Below resonance there is no beat: the rectifier conducts only for half
    // the series resonance's period, within which Lr and Cr ring at their own
    // frequency, and the rest of the half period (the magnetising interval)
    // starts each conduction afresh from the bridge's edge, so detuning never
    // accumulates into a phase that beats against the drive.
    const T inv_l_eff = T(1) / (sc.lr_h * (T(1) + inv_fn2));
    const T beat = fn > T(1) ? sc.z0 * (fn - fn * inv_fn2) * inv_l_eff : T(0);
    c.sigma = (sc.r_inc_sr + diode_share * (sc.r_inc_diode - sc.r_inc_sr)) * inv_l_eff;
    c.wn2 = c.sigma * c.sigma + beat * beat;
    return c;
}

// Steady-state current the tank drives into an output at u2_v, and its
// derivative with respect to u2_v (never positive). Above the open-circuit
// voltage the rectifier blocks and i_a is what the tank lacks, the current
// at the open-circuit point's slope continued below zero: the envelope that
// follows it reaches zero and stops there (no reverse current), as a real
// tank's amplitude decays toward its open-circuit value, below the clamp, and
// stops delivering before it gets there.
template <class T>
struct TankCurrentOf {
    T i_a = 0;
    T di = 0;
};

template <class T>
TankCurrentOf<T> tank_current_fha(const TankOf<T>& c, T u2_v) {
    TankCurrentOf<T> t{};
    const T c0 = (u2_v > T(0) ? u2_v : T(0)) + c.vf;
    // With u = c0 + rt I the gain's quadratic is one in I with one positive
    // root while c0 lies below the open-circuit voltage.
    const T qc = c.alpha * c0 * c0 - c.vg2; // negative: the tank can drive current
    if (qc < T(0)) {
        const T ab = c.alpha * c.rt + c.beta;
        const T qa = (ab + c.beta) * c.rt + c.gamma;
        const T qb = T(2) * c0 * ab;
        const T i = T(-2) * qc / (qb + std::sqrt(qb * qb - T(4) * qa * qc));
        t.i_a = i;
        t.di = -(i * ab + c.alpha * c0) / (qa * i + T(0.5) * qb);
    } else {
        const T ab = c.alpha * c.rt + c.beta;
        if (ab > T(0)) {
            t.di = -c.alpha / ab;
            t.i_a = t.di * (c0 - c.u_open_sec);
        }
    }
    return t;
}

// The time-domain table at u2_v: linear in the dead time, fn and M, its
// slope in M the derivative.
template <class T>
[[gnu::always_inline]] inline TankCurrentOf<T> tank_current_cycle(const TankOf<T>& c, T u2_v) {
    const T c0 = (u2_v > T(0) ? u2_v : T(0)) + c.vf;
    T per_m;
    const T x = cycle_column(c0 * c.cycle_m, per_m);
    const T last = T(llc_cycle::M_COUNT - 1);
    const int j = x < last - T(1) ? static_cast<int>(x) : llc_cycle::M_COUNT - 2;
    const T fx = x - static_cast<T>(j);
    const bool banded = j >= c.band_j && j + 1 < c.band_j + TankOf<T>::BAND;
    const T a0 = banded ? c.band[j - c.band_j] : cycle_value(c, j);
    const T a1 = banded ? c.band[j + 1 - c.band_j] : cycle_value(c, j + 1);
    TankCurrentOf<T> t{};
    t.i_a = (a0 + (a1 - a0) * fx) * c.cycle_i;
    t.di = (a1 - a0) * c.cycle_i * c.cycle_m * per_m;
    return t;
}

template <class T>
TankCurrentOf<T> tank_current(const TankOf<T>& c, T u2_v) {
    if (!(c.cycle_w > T(0))) {
        return tank_current_fha(c, u2_v);
    }
    // Toward the table's last gain (M 2.2: U2 above 1.1 U1 / n, 88 V at
    // 345 V, far above the output's window) the first harmonic takes over
    // again, smoothly from M 1.8: near the parallel resonance the tank's gain
    // rises beyond any grid.
    const T m = ((u2_v > T(0) ? u2_v : T(0)) + c.vf) * c.cycle_m;
    T w = c.cycle_w;
    const T from = T(llc_cycle::M_MAX - llc_cycle::M_FADE);
    if (m > from) {
        const T y = std::min((m - from) * T(1.0 / llc_cycle::M_FADE), T(1));
        w *= T(1) - y * y * (T(3) - T(2) * y);
    }
    if (!(w > T(0))) {
        return tank_current_fha(c, u2_v);
    }
    const TankCurrentOf<T> td = tank_current_cycle(c, u2_v);
    if (w >= T(1)) {
        return td;
    }
    // In the joint the first harmonic's share counts only what it delivers:
    // its continuation below zero (where it blocks) would cancel the
    // time-domain solution's current, the secondary capacitance's ring
    // among it, which the lift no longer stands in for.
    TankCurrentOf<T> fh = tank_current_fha(c, u2_v);
    if (fh.i_a < T(0)) {
        fh = TankCurrentOf<T>{};
    }
    return TankCurrentOf<T>{fh.i_a + w * (td.i_a - fh.i_a), fh.di + w * (td.di - fh.di)};
}

// The light-load lift at u2_v and its derivative.
template <class T>
T lift_current(const TankOf<T>& c, T u2_v) {
    return u2_v < c.u_lift ? c.g_lift * (c.u_lift - u2_v) : T(0);
}
template <class T>
T lift_slope(const TankOf<T>& c, T u2_v) {
    return u2_v < c.u_lift ? -c.g_lift : T(0);
}

// atan2 for the impedance's phase without a library call: the polynomial of
// Abramowitz and Stegun 4.4.49 on [0, 1] (within 2e-8 rad), the other
// octants by symmetry.
template <class T>
T phase_of(T re, T im) {
    const T ax = std::fabs(re);
    const T ay = std::fabs(im);
    if (ax == T(0) && ay == T(0)) {
        return T(0);
    }
    const bool swap = ay > ax;
    const T x = swap ? ax / ay : ay / ax;
    const T x2 = x * x;
    T r = T(0.0028662257);
    r = r * x2 - T(0.0161657367);
    r = r * x2 + T(0.0429096138);
    r = r * x2 - T(0.0752896400);
    r = r * x2 + T(0.1065626393);
    r = r * x2 - T(0.1420889944);
    r = r * x2 + T(0.1999355085);
    r = r * x2 - T(0.3333314528);
    r = x * (T(1) + r * x2);
    if (swap) {
        r = T(PI / 2.0) - r;
    }
    if (re < T(0)) {
        r = T(PI) - r;
    }
    return im < T(0) ? -r : r;
}

// sin(pi x) for x in [0, 0.5]: the start-up pulses' share of the fundamental
// (the switch is driven only for the pulse of each half period). Taylor
// series to y^11 on [0, pi/2]: within 4e-8 of sin.
template <class T>
T sin_pi(T x) {
    const T y = T(PI) * x;
    const T y2 = y * y;
    T r = T(-1.0 / 39916800.0);
    r = r * y2 + T(1.0 / 362880.0);
    r = r * y2 - T(1.0 / 5040.0);
    r = r * y2 + T(1.0 / 120.0);
    r = r * y2 - T(1.0 / 6.0);
    return y + y * y2 * r;
}

// Share of the rectified charge that the body diodes carry when the SR
// timers' pulse covers [start, stop] timer ticks after their trigger (the
// primary current's sense edge, sense_delay_ticks after the current's zero)
// and the rectifier conducts for conduction_ticks from that zero: the
// secondary current is a half sine over the conduction, so the pulse covers
// (cos(pi a) - cos(pi b)) / 2 of its charge, a and b the pulse's ends as
// shares of the conduction. A stop at or before the start gives no pulse.
template <class T>
T diode_share(T start_ticks, T stop_ticks, T sense_delay_ticks, T conduction_ticks) {
    if (!(stop_ticks > start_ticks) || !(conduction_ticks > T(0))) {
        return T(1);
    }
    const T inv = T(1) / conduction_ticks;
    const T a = std::clamp((start_ticks + sense_delay_ticks) * inv, T(0), T(1));
    const T b = std::clamp((stop_ticks + sense_delay_ticks) * inv, T(0), T(1));
    // cos(pi x) = -sin(pi (x - 1/2)), by the odd series of sin_pi.
    const auto cos_pi = [](T x) {
        const T y = x - T(0.5);
        return y < T(0) ? sin_pi(-y) : -sin_pi(y);
    };
    return T(1) - (cos_pi(a) - cos_pi(b)) * T(0.5);
}

// The bridge's edge after a switch turns off: the current at turn-off
// i_off swings the switch node (2 Co) by U1 in swing = 2 Co U1 / i_off; if
// that fits the dead time the edge is complete before the other switch turns
// on (zero-voltage switching) and its middle lies swing / 2 after the turn-off;
// if not, the node has swung dead / swing of the way when the other switch
// turns on and the rest jumps then; a current the wrong way swings nothing.
// Returned: the edge's middle after the turn-off, and whether it switched at
// zero voltage, in timer ticks.
template <class T>
struct BridgeEdgeOf {
    T middle_ticks = 0;
    T swing_ticks = 0; // 0 when the current cannot swing the node
    bool zvs = false;
};

template <class T>
BridgeEdgeOf<T> bridge_edge(T swing_charge_per_v, T u1_v, T i_off_a, T dead_ticks) {
    BridgeEdgeOf<T> e{};
    const T dead = dead_ticks > T(0) ? dead_ticks : T(0);
    const T charge = swing_charge_per_v * (u1_v > T(0) ? u1_v : T(0));
    if (!(i_off_a > T(0))) {
        e.middle_ticks = dead;
        return e;
    }
    const T swing = charge / i_off_a * T(TIMER_CLOCK_HZ);
    e.swing_ticks = swing;
    if (swing <= dead) {
        e.zvs = true;
        e.middle_ticks = swing * T(0.5);
    } else {
        const T x = dead / swing;
        e.middle_ticks = dead * (T(1) - T(0.5) * x);
    }
    return e;
}

// The stage's electrical state at one output voltage and envelope current
// (the envelope's present value, which may differ from the steady state while
// the tank follows a change).
template <class T>
struct TankPointOf {
    T u_open_v = 0;    // output voltage above which the tank delivers nothing
    T gain = 0;        // voltage at the rectifier input over U1 / (2 n)
    T phase_rad = 0;   // phase of the tank's input impedance; > 0: the current lags
    T i_prim_pk_a = 0; // amplitude of the primary current's fundamental
    T loss_w = 0;      // heat of the stage at this point
};

template <class T>
TankPointOf<T> tank_point(const StageConstsOf<T>& sc, const TankOf<T>& c, T u1_v, T u2_v,
                          T i_tank_a, T i_pump_a, T drive) {
    TankPointOf<T> t{};
    const T i_tank = i_tank_a > T(0) ? i_tank_a : T(0);
    const T u_sec = (u2_v > T(0) ? u2_v : T(0)) + c.vf + c.rt * i_tank;
    t.u_open_v = c.u_open_sec - c.vf;
    t.gain = c.vg > T(0) ? (i_tank > T(0) ? u_sec : c.u_open_sec) / c.vg : T(0);
    // Input impedance: the series branch with the primary resistance, then
    // Lm in parallel with the load's conductance g = I / (rac U_sec) (0 while
    // the rectifier blocks).
    const T w = T(2.0 * PI) * c.f_hz;
    const T xs = w * sc.lr_h - sc.wr2_lr / w;
    const T xm = w * sc.lm_h;
    const T g = i_tank > T(0) ? i_tank / (sc.rac * u_sec) : T(0);
    const T xg = xm * g;
    const T den = T(1) / (T(1) + xg * xg);
    const T re = sc.r_prim + xm * xg * den;
    const T im = xs + xm * den;
    t.phase_rad = phase_of(re, im);
    const T v1 = T(2) * (u1_v > T(0) ? u1_v : T(0)) * drive * T(1.0 / PI); // fundamental of U1/2
    const T z = std::sqrt(re * re + im * im);
    t.i_prim_pk_a = z > T(0) ? v1 / z : T(0);

    const T i_out = i_tank + i_pump_a;
    T loss = sc.loss_fixed + sc.loss_per_hz * c.f_hz;
    loss += t.i_prim_pk_a * t.i_prim_pk_a * T(0.5) * sc.r_prim;
    const T i_sq = T(llc_detail::FORM_FACTOR_SQ) * i_out * i_out;
    loss += i_sq * (sc.r_out + sc.r_sr + c.diode * (sc.r_diode - sc.r_sr));
    loss += c.vf * i_out;
    t.loss_w = loss;
    return t;
}

} // namespace plant
