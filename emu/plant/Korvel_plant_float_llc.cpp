// Single-precision tank of one LLC stage; the reasoning behind each equation
// is in sim/plant/Korvel_plant_llc.cpp, which this follows term by term.
// Divisions are folded into reciprocals where one serves several terms, and
// the input impedance is written with the load's conductance instead of its
// resistance, so that a tank current that has decayed to almost nothing
// cannot overflow single precision (the host's form squares the resistance).
#include "Korvel_plant_float_llc.h"

#include <algorithm>
#include <cmath>

namespace plant::f32 {

namespace {

// As in the host model: the first-harmonic gain's denominator kept from 0,
// and the rectified sinusoid's form factor squared.
constexpr float DENOMINATOR_MIN = 0.02f;
constexpr float FORM_FACTOR_SQ = static_cast<float>(PI * PI / 8.0);
constexpr float TWO_PI_F = static_cast<float>(2.0 * PI);

} // namespace

StageConsts stage_consts(const StageParams& p, double resonance_scale) {
    const double n = p.turns;
    const double fr = p.fr_hz * resonance_scale;
    const double rac = 8.0 * n * n / (PI * PI);
    const double z0 = 2.0 * PI * fr * p.lr_h;
    const double wr = 2.0 * PI * fr;
    const double rt_sr = std::max(p.r_out_ohm + p.r_sr_ohm, 1e-6);
    const double rt_diode = std::max(p.r_out_ohm + p.r_diode_ohm, 1e-6);
    StageConsts c{};
    c.ln = static_cast<float>(p.lm_h / p.lr_h);
    c.fr_hz = static_cast<float>(fr);
    c.inv_fr = static_cast<float>(1.0 / fr);
    c.vg_per_u1 = static_cast<float>(1.0 / (2.0 * n));
    c.u_lift_per_u1 = static_cast<float>(1.0 / n);
    c.k = static_cast<float>(z0 / rac);
    c.rac = static_cast<float>(rac);
    c.lr_h = static_cast<float>(p.lr_h);
    c.lm_h = static_cast<float>(p.lm_h);
    c.wr2_lr = static_cast<float>(wr * wr * p.lr_h);
    c.z0 = static_cast<float>(z0);
    c.rt_sr = static_cast<float>(rt_sr);
    c.rt_diode = static_cast<float>(rt_diode);
    c.r_inc_sr = static_cast<float>(p.r_prim_ohm + rac * rt_sr);
    c.r_inc_diode = static_cast<float>(p.r_prim_ohm + rac * rt_diode);
    c.diode_vf = static_cast<float>(p.diode_vf_v);
    c.c_sec2 = static_cast<float>(2.0 * p.c_sec_f);
    c.r_prim = static_cast<float>(p.r_prim_ohm);
    c.r_out = static_cast<float>(p.r_out_ohm);
    c.r_sr = static_cast<float>(p.r_sr_ohm);
    c.r_diode = static_cast<float>(p.r_diode_ohm);
    c.loss_fixed = static_cast<float>(p.loss_fixed_w);
    c.loss_per_hz = static_cast<float>(p.loss_per_khz_w / 1e3);
    c.sense_delay_ticks = static_cast<float>(p.sense_delay_s * TIMER_CLOCK_HZ);
    c.ring_ticks = static_cast<float>(startup_period_ticks(p, 0.0, resonance_scale));
    return c;
}

Tank tank(const StageConsts& sc, float f_hz, float u1_v, bool sr_on, float drive) {
    Tank c{};
    const float fn = f_hz * sc.inv_fr;
    const float fn2 = fn * fn;
    const float inv_fn2 = 1.0f / fn2;
    const float u1 = u1_v > 0.0f ? u1_v : 0.0f;
    c.f_hz = f_hz;
    c.fn = fn;
    c.vg = u1 * drive * sc.vg_per_u1;
    c.a = std::max((sc.ln + 1.0f) * fn2 - 1.0f, DENOMINATOR_MIN);
    const float bk = (fn2 - 1.0f) * fn * sc.ln * sc.k;
    c.s = sc.ln * fn2 * c.vg;
    c.bk2 = bk * bk;
    c.vf = sr_on ? 0.0f : sc.diode_vf;
    c.rt = sr_on ? sc.rt_sr : sc.rt_diode;
    c.u_lift = u1 * sc.u_lift_per_u1;
    c.g_lift = f_hz * sc.c_sec2;
    // Envelope pole of the series tank with the incremental resistance.
    const float inv_l_eff = 1.0f / (sc.lr_h * (1.0f + inv_fn2));
    const float beat = sc.z0 * (fn - fn * inv_fn2) * inv_l_eff;
    c.sigma = (sr_on ? sc.r_inc_sr : sc.r_inc_diode) * inv_l_eff;
    c.wn2 = c.sigma * c.sigma + beat * beat;
    return c;
}

Current tank_current(const Tank& c, float u2_v) {
    Current t{0.0f, 0.0f};
    const float c0 = (u2_v > 0.0f ? u2_v : 0.0f) + c.vf;
    // c0 below the open-circuit voltage s / a (a is positive).
    if (c0 * c.a < c.s) {
        const float a2 = c.a * c.a;
        const float qa = c.bk2 + a2 * c.rt * c.rt;
        const float qb = 2.0f * a2 * c.rt * c0;
        const float qc = a2 * c0 * c0 - c.s * c.s;
        const float i = -2.0f * qc / (qb + std::sqrt(qb * qb - 4.0f * qa * qc));
        const float u_sec = c0 + c.rt * i;
        t.i_a = i;
        t.di = -a2 * u_sec / (a2 * c.rt * u_sec + c.bk2 * i);
    }
    return t;
}

Point tank_point(const StageConsts& sc, const Tank& c, float u1_v, float u2_v, float i_tank_a,
                 float i_pump_a, float drive) {
    const float i_tank = i_tank_a > 0.0f ? i_tank_a : 0.0f;
    const float u_sec = (u2_v > 0.0f ? u2_v : 0.0f) + c.vf + c.rt * i_tank;
    // Input impedance: the series branch, then Lm in parallel with the load's
    // conductance g = I / (rac U_sec) (0 while the rectifier blocks).
    const float w = TWO_PI_F * c.f_hz;
    const float xs = w * sc.lr_h - sc.wr2_lr / w;
    const float xm = w * sc.lm_h;
    const float g = i_tank > 0.0f ? i_tank / (sc.rac * u_sec) : 0.0f;
    const float xg = xm * g;
    const float den = 1.0f / (1.0f + xg * xg);
    const float re = xm * xg * den;
    const float im = xs + xm * den;
    Point t{};
    t.phase_rad = phase_of(re, im);
    const float v1 = 2.0f * (u1_v > 0.0f ? u1_v : 0.0f) * drive / PI_F;
    const float z = std::sqrt(re * re + im * im);
    const float i_pk = z > 0.0f ? v1 / z : 0.0f;

    const float i_out = i_tank + i_pump_a;
    float loss = sc.loss_fixed + sc.loss_per_hz * c.f_hz;
    loss += i_pk * i_pk * 0.5f * sc.r_prim;
    const float i_sq = FORM_FACTOR_SQ * i_out * i_out;
    loss += i_sq * sc.r_out;
    if (c.vf == 0.0f) {
        loss += i_sq * sc.r_sr;
    } else {
        loss += sc.diode_vf * i_out + i_sq * sc.r_diode;
    }
    t.loss_w = loss;
    return t;
}

float phase_of(float re, float im) {
    const float ax = std::fabs(re);
    const float ay = std::fabs(im);
    if (ax == 0.0f && ay == 0.0f) {
        return 0.0f;
    }
    const bool swap = ay > ax;
    const float x = swap ? ax / ay : ay / ax;
    const float x2 = x * x;
    float r = 0.0028662257f;
    r = r * x2 - 0.0161657367f;
    r = r * x2 + 0.0429096138f;
    r = r * x2 - 0.0752896400f;
    r = r * x2 + 0.1065626393f;
    r = r * x2 - 0.1420889944f;
    r = r * x2 + 0.1999355085f;
    r = r * x2 - 0.3333314528f;
    r = x * (1.0f + r * x2);
    if (swap) {
        r = PI_F / 2.0f - r;
    }
    if (re < 0.0f) {
        r = PI_F - r;
    }
    return im < 0.0f ? -r : r;
}

float sin_pi(float x) {
    // Taylor series to y^11 on [0, pi/2]: within 4e-8 of sin.
    const float y = PI_F * x;
    const float y2 = y * y;
    float r = -1.0f / 39916800.0f;
    r = r * y2 + 1.0f / 362880.0f;
    r = r * y2 - 1.0f / 5040.0f;
    r = r * y2 + 1.0f / 120.0f;
    r = r * y2 - 1.0f / 6.0f;
    return y + y * y2 * r;
}

} // namespace plant::f32
