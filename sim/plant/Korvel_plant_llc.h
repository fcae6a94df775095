// Averaged model of one LLC half-bridge stage: first-harmonic approximation of
// the resonant tank, a small output resistance and a rectifier that blocks
// reverse current, plus the charge that the parasitic capacitances pump into
// the output on every cycle. Pure functions over plain data; no allocation.
#pragma once

namespace plant {

// Clock of every timer of the controller: periods, dead times and captures
// are counted in ticks of it.
inline constexpr double TIMER_CLOCK_HZ = 120e6;

inline constexpr double PI = 3.14159265358979323846;

// Physical constants of one stage. The defaults are the design values; the
// reasons are in docs/plant-model.md.
struct StageParams {
    double lm_h = 62e-6;      // magnetising inductance
    double lr_h = 13.8e-6;    // resonant (series) inductance, Lm / Lr = 4.5
    double fr_hz = 100e3;     // series resonance of Lr and Cr
    double turns = 3.6;       // primary turns per secondary half-winding
    double r_out_ohm = 0.020; // secondary windings, board and output filter
    double r_sr_ohm = 0.003;  // synchronous rectifier channel
    double diode_vf_v = 0.7;  // rectifier body diode while the SR is not driven
    double r_diode_ohm = 0.005;
    double r_prim_ohm = 0.15;      // switch channel, primary winding, resonant inductor
    double coss_f = 1200e-12;      // output capacitance of one primary switch
    double pump_fraction = 1.0;    // share of the switch-node charge that reaches the output
    double sense_delay_s = 250e-9; // current comparator and capture-input delay
    double loss_fixed_w = 3.0;     // gate drivers, auxiliary supply, snubbers
    double loss_per_khz_w = 0.03;  // core and switching loss per kHz of switching frequency
};

// The stage's electrical state at one switching frequency, input voltage and
// output voltage.
struct TankPoint {
    double fn = 0;          // switching frequency over the (shifted) resonant frequency
    double u_open_v = 0;    // output voltage above which the tank delivers nothing
    double i_tank_a = 0;    // averaged rectifier current delivered by the tank
    double di_tank = 0;     // d i_tank / d U2, A/V, never positive
    double i_pump_a = 0;    // charge pumped through the parasitic capacitances, averaged
    double di_pump = 0;     // d i_pump / d U2, A/V, never positive
    double gain = 0;        // voltage at the rectifier input over U1 / (2 n)
    double phase_rad = 0;   // phase of the tank's input impedance; > 0: the current lags
    double i_prim_pk_a = 0; // amplitude of the primary current's fundamental
    double loss_w = 0;      // heat of the stage at this point
};

// Solves the stage at switching frequency f_hz. drive scales the fundamental
// of the bridge voltage (1 in normal operation, less for the short pulses of
// the start-up). resonance_scale multiplies the tank's resonant frequency (the
// fault knob that moves a stage toward capacitive operation).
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

} // namespace plant
