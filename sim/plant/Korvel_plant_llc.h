// Averaged model of one LLC half-bridge stage: first-harmonic approximation of
// the resonant tank, a small output resistance and a rectifier that blocks
// reverse current, the light-load lift that the secondary side's capacitance
// gives, and the constants of the tank's envelope dynamics. Pure functions
// over plain data; no allocation.
//
// The work is split in two so that the plant's sub-steps stay cheap: what
// depends only on the switching frequency, the input voltage and the drive
// (TankCoeffs) is computed once per control tick; within the tick only the
// rectifier's operating point moves with the output voltage (one square
// root per sub-step), and the input impedance, phase and losses are worked
// out once at the end of the tick.
#pragma once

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
    double loss_fixed_w = 3.0;     // gate drivers, auxiliary supply, snubbers
    double loss_per_khz_w = 0.03;  // core and switching loss per kHz of switching frequency
};

// What a stage's tank is at one switching frequency, input voltage and drive,
// whatever the output voltage: computed once per control tick.
struct TankCoeffs {
    double f_hz = 0;
    double fn = 0;     // switching frequency over the (shifted) resonant frequency
    double vg = 0;     // U1 d / (2 n): rectifier-side equivalent of the bridge voltage
    double a = 0;      // (Ln + 1) fn^2 - 1, kept away from 0
    double s = 0;      // Ln fn^2 vg: U_sec(0) times a
    double bk2 = 0;    // (b k)^2 of U_sec(I) = sqrt(s^2 - (b k I)^2) / a
    double vf = 0;     // rectifier forward voltage (0 while the SRs are driven)
    double rt = 0;     // rectifier and output resistance
    double g_lift = 0; // light-load lift: A per V below u_lift
    double u_lift = 0; // output voltage above which the lift delivers nothing
    // Envelope of the tank current: the phasor's pole -sigma + j beat, so that
    // after a step the current moves by 1 - exp(-sigma t) cos(beat t) of it.
    double sigma = 0; // 1/s
    double wn2 = 0;   // 1/s^2
};

TankCoeffs tank_coeffs(const StageParams& p, double f_hz, double u1_v, bool sr_on,
                       double resonance_scale, double drive);

// Steady-state current the tank drives into an output at u2_v (0 while the
// rectifier blocks), and its derivative with respect to u2_v (never positive).
struct TankCurrent {
    double i_a = 0;
    double di = 0;
    double u_sec_v = 0; // rectifier input voltage at that current
};
TankCurrent tank_current(const TankCoeffs& c, double u2_v);

// The light-load lift at u2_v and its derivative.
inline double lift_current(const TankCoeffs& c, double u2_v) {
    return u2_v < c.u_lift ? c.g_lift * (c.u_lift - u2_v) : 0.0;
}
inline double lift_slope(const TankCoeffs& c, double u2_v) {
    return u2_v < c.u_lift ? -c.g_lift : 0.0;
}

// The stage's electrical state at one switching frequency, input voltage and
// output voltage.
struct TankPoint {
    double fn = 0;          // switching frequency over the (shifted) resonant frequency
    double u_open_v = 0;    // output voltage above which the tank delivers nothing
    double i_tank_a = 0;    // averaged rectifier current delivered by the tank
    double di_tank = 0;     // d i_tank / d U2, A/V, never positive
    double i_pump_a = 0;    // light-load lift by the secondary capacitance, averaged
    double di_pump = 0;     // d i_pump / d U2, A/V, never positive
    double gain = 0;        // voltage at the rectifier input over U1 / (2 n)
    double phase_rad = 0;   // phase of the tank's input impedance; > 0: the current lags
    double i_prim_pk_a = 0; // amplitude of the primary current's fundamental
    double loss_w = 0;      // heat of the stage at this point
};

// The stage at output voltage u2_v carrying the tank current i_tank_a (the
// envelope's present value, which may differ from the steady state while the
// tank follows a change): phase, primary current and losses at that point.
TankPoint tank_point(const StageParams& p, const TankCoeffs& c, double u1_v, double u2_v,
                     double i_tank_a, double drive);

// Steady state: the tank's current settled at u2_v. drive scales the
// fundamental of the bridge voltage (1 in normal operation, less for the
// short pulses of the start-up). resonance_scale multiplies the tank's
// resonant frequency (the fault knob that moves a stage toward capacitive
// operation).
TankPoint solve_tank(const StageParams& p, double f_hz, double u1_v, double u2_v, bool sr_on,
                     double resonance_scale, double drive);

// Time from the switching instant to the primary current's sense edge: the
// current's lag behind the bridge voltage plus the sense delay. Negative when
// the current leads (capacitive operation).
double sense_lag_s(const StageParams& p, const TankPoint& t, double f_hz);

// Period of the self-oscillation during start-up, in timer ticks: two pulses
// of the start-up pulse generator and the resonant transition between them.
double startup_period_ticks(const StageParams& p, double pulse_ticks, double resonance_scale);

// Fundamental of the bridge voltage during start-up relative to normal
// operation: the switch is driven only for the pulse of each half period.
double startup_drive(double pulse_ticks, double period_ticks);

// atan2 for the impedance's phase without a library call: a polynomial
// within 2e-8 rad of the exact value.
double phase_of(double re, double im);

} // namespace plant
