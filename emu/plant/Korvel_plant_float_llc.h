// One LLC stage's tank in single precision, for the plant of the emulated
// converter. The equations are those of sim/plant/Korvel_plant_llc.h (the
// host's double-precision model, which stays the reference); here they run on
// the Cortex-M4F's single-precision unit, where one operation is one
// instruction instead of the 50 to 500 of software double precision.
//
// What does not change from step to step is worked out once, in double
// precision, when its inputs change (StageConsts: the stage's parameters at
// one resonance scale); the per-step work is then a handful of products, a
// few divisions and two square roots. Only what the board reads is computed:
// the tank's current and its slope, the phase for the sense edge, the losses
// for the heat sink.
#pragma once

#include "plant/Korvel_plant_llc.h"

namespace plant::f32 {

inline constexpr float PI_F = 3.14159265358979f;

// A stage's constants at one resonance scale.
struct StageConsts {
    float ln;            // Lm / Lr
    float fr_hz;         // resonant frequency, scaled
    float inv_fr;        // 1 / fr_hz
    float vg_per_u1;     // 1 / (2 n)
    float u_lift_per_u1; // 1 / n
    float k;             // z0 / rac_factor: Q * gain = k * I / vg
    float rac;           // rac_factor(n): load resistance per volt and ampere
    float lr_h;
    float lm_h;
    float wr2_lr; // (2 pi fr)^2 Lr: w Lr - this / w is the series reactance
    float z0;     // sqrt(Lr / Cr)
    float rt_sr;  // rectifier and output resistance, SRs driven / body diodes
    float rt_diode;
    float r_inc_sr; // incremental resistance of the envelope, per rectifier mode
    float r_inc_diode;
    float diode_vf;
    float c_sec2; // 2 C_sec: the lift's conductance per hertz
    float r_prim;
    float r_out;
    float r_sr;
    float r_diode;
    float loss_fixed;
    float loss_per_hz;
    float sense_delay_ticks; // comparator and capture delay in timer ticks
    float ring_ticks;        // start-up: the resonant transition between two pulses
};

StageConsts stage_consts(const StageParams& p, double resonance_scale);

// TankCoeffs in single precision: one switching frequency, input voltage and
// drive, whatever the output voltage.
struct Tank {
    float f_hz;
    float fn;
    float vg;
    float a;
    float s;
    float bk2;
    float vf;
    float rt;
    float g_lift;
    float u_lift;
    float sigma;
    float wn2;
};

Tank tank(const StageConsts& c, float f_hz, float u1_v, bool sr_on, float drive);

// The steady tank current into the output at u2_v and its slope.
struct Current {
    float i_a;
    float di;
};
Current tank_current(const Tank& c, float u2_v);

inline float lift_current(const Tank& c, float u2_v) {
    return u2_v < c.u_lift ? c.g_lift * (c.u_lift - u2_v) : 0.0f;
}
inline float lift_slope(const Tank& c, float u2_v) {
    return u2_v < c.u_lift ? -c.g_lift : 0.0f;
}

// What the plant needs of the stage at one output voltage and envelope
// current: the input impedance's phase and the stage's heat.
struct Point {
    float phase_rad;
    float loss_w;
};
Point tank_point(const StageConsts& sc, const Tank& c, float u1_v, float u2_v, float i_tank_a,
                 float i_pump_a, float drive);

// atan2 of the impedance by the same polynomial as the host's phase_of.
float phase_of(float re, float im);

// sin(pi x) for x in [0, 0.5]: the start-up pulses' share of the fundamental.
float sin_pi(float x);

} // namespace plant::f32
