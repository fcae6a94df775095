#include "Korvel_plant_llc.h"

#include <algorithm>
#include <cmath>

namespace plant {

namespace {

// Below the parallel resonance of Lm + Lr with Cr the first-harmonic gain has
// a pole; the controller never switches that slowly (fn stays above 0.8 with
// the default tank), so the denominator is only kept away from zero.
constexpr double DENOMINATOR_MIN = 0.02;

// Mean of the squared secondary current over the squared output current for a
// rectified sinusoid: pi^2 / 8.
constexpr double FORM_FACTOR_SQ = PI * PI / 8.0;

// Load resistance seen by the tank per volt and ampere on the rectifier side.
inline double rac_factor(double n) {
    return 8.0 * n * n / (PI * PI);
}

} // namespace

double phase_of(double re, double im) {
    // atan on [0, 1] by the polynomial of Abramowitz and Stegun 4.4.49; the
    // other octants by symmetry.
    const double ax = std::fabs(re);
    const double ay = std::fabs(im);
    if (ax == 0.0 && ay == 0.0) {
        return 0.0;
    }
    const bool swap = ay > ax;
    const double x = swap ? ax / ay : ay / ax;
    const double x2 = x * x;
    double r = 0.0028662257;
    r = r * x2 - 0.0161657367;
    r = r * x2 + 0.0429096138;
    r = r * x2 - 0.0752896400;
    r = r * x2 + 0.1065626393;
    r = r * x2 - 0.1420889944;
    r = r * x2 + 0.1999355085;
    r = r * x2 - 0.3333314528;
    r = x * (1.0 + r * x2);
    if (swap) {
        r = PI / 2.0 - r;
    }
    if (re < 0.0) {
        r = PI - r;
    }
    return im < 0.0 ? -r : r;
}

TankCoeffs tank_coeffs(const StageParams& p, double f_hz, double u1_v, bool sr_on,
                       double resonance_scale, double drive) {
    TankCoeffs c{};
    const double n = p.turns;
    const double fr = p.fr_hz * resonance_scale;
    const double ln = p.lm_h / p.lr_h;
    const double fn = f_hz / fr;
    const double fn2 = fn * fn;
    const double u1 = u1_v > 0.0 ? u1_v : 0.0;
    c.f_hz = f_hz;
    c.fn = fn;
    c.vg = u1 * drive / (2.0 * n);
    const double z0 = 2.0 * PI * fr * p.lr_h; // sqrt(Lr / Cr)
    // Q = z0 / Rac with Rac = 8 n^2 / pi^2 * U_sec / I: Q * gain = k * I / vg.
    const double k = z0 / rac_factor(n);
    c.a = std::max((ln + 1.0) * fn2 - 1.0, DENOMINATOR_MIN);
    const double b = (fn2 - 1.0) * fn * ln;
    c.s = ln * fn2 * c.vg;
    c.bk2 = (b * k) * (b * k);
    c.vf = sr_on ? 0.0 : p.diode_vf_v;
    c.rt = std::max(p.r_out_ohm + (sr_on ? p.r_sr_ohm : p.r_diode_ohm), 1e-6);

    // Each bridge edge reverses the secondary winding. Its capacitance rings
    // with Lr and overshoots toward twice the reflected half-bridge voltage,
    // U1 / n; what rises above U2 passes the conducting rectifier: a charge of
    // C_sec (U1 / n - U2) per edge, two edges per period. It does not depend on
    // the tank's gain (nor on the pulse width during start-up: the bridge
    // swings fully either way), so it sets the least power a switching stage
    // delivers.
    c.u_lift = u1 / n;
    c.g_lift = 2.0 * f_hz * p.c_sec_f;

    // Envelope: while the rectifier conducts it holds the winding at the
    // output voltage, so for a small change the tank is Lr and Cr in series
    // with only the incremental resistance of primary, rectifier and output
    // (the clamp itself absorbs no extra power per extra ampere). The slowly
    // varying phasor of that circuit has the pole -Z(jw) / Z'(jw):
    // Z' = Lr (1 + 1 / fn^2), Z = R + j z0 (fn - 1 / fn).
    const double r_inc = p.r_prim_ohm + rac_factor(n) * c.rt;
    const double l_eff = p.lr_h * (1.0 + 1.0 / fn2);
    const double beat = z0 * (fn - 1.0 / fn) / l_eff;
    c.sigma = r_inc / l_eff;
    c.wn2 = c.sigma * c.sigma + beat * beat;
    return c;
}

TankCurrent tank_current(const TankCoeffs& c, double u2_v) {
    TankCurrent t{};
    const double u_open_sec = c.s / c.a;
    const double c0 = (u2_v > 0.0 ? u2_v : 0.0) + c.vf;
    t.u_sec_v = u_open_sec;
    if (c0 < u_open_sec) {
        // U_sec(I) = c0 + rt I, squared: a quadratic in I with one positive root.
        const double a2 = c.a * c.a;
        const double qa = c.bk2 + a2 * c.rt * c.rt;
        const double qb = 2.0 * a2 * c.rt * c0;
        const double qc = a2 * c0 * c0 - c.s * c.s; // negative: the tank can drive current
        const double i = -2.0 * qc / (qb + std::sqrt(qb * qb - 4.0 * qa * qc));
        t.u_sec_v = c0 + c.rt * i;
        t.i_a = i;
        t.di = -a2 * t.u_sec_v / (a2 * c.rt * t.u_sec_v + c.bk2 * i);
    }
    return t;
}

TankPoint tank_point(const StageParams& p, const TankCoeffs& c, double u1_v, double u2_v,
                     double i_tank_a, double drive) {
    TankPoint t{};
    const double n = p.turns;
    t.fn = c.fn;
    t.u_open_v = c.s / c.a - c.vf;
    const TankCurrent steady = tank_current(c, u2_v);
    t.di_tank = steady.di;
    const double i_tank = i_tank_a > 0.0 ? i_tank_a : 0.0;
    t.i_tank_a = i_tank;
    const double u_sec = (u2_v > 0.0 ? u2_v : 0.0) + c.vf + c.rt * i_tank;
    t.gain = c.vg > 0.0 ? (i_tank > 0.0 ? u_sec : c.s / c.a) / c.vg : 0.0;
    t.i_pump_a = lift_current(c, u2_v);
    t.di_pump = lift_slope(c, u2_v);

    // Input impedance of the tank with the rectifier and the load as Rac in
    // parallel with Lm, in real arithmetic.
    const double w = 2.0 * PI * c.f_hz;
    const double fr = c.f_hz / c.fn;
    const double wr = 2.0 * PI * fr;
    const double xs = w * p.lr_h - wr * wr * p.lr_h / w; // w Lr - 1 / (w Cr)
    const double xm = w * p.lm_h;
    double re = 0.0;
    double im = xs + xm;
    if (i_tank > 0.0) {
        // j xm || rac = (xm^2 rac + j xm rac^2) / (rac^2 + xm^2)
        const double rac = rac_factor(n) * u_sec / i_tank;
        const double d = 1.0 / (rac * rac + xm * xm);
        re = xm * xm * rac * d;
        im = xs + xm * rac * rac * d;
    }
    t.phase_rad = phase_of(re, im);
    const double v1 = 2.0 * (u1_v > 0.0 ? u1_v : 0.0) * drive / PI; // fundamental of U1/2
    const double z = std::sqrt(re * re + im * im);
    t.i_prim_pk_a = z > 0.0 ? v1 / z : 0.0;

    const double i_out = i_tank + t.i_pump_a;
    const double i_prim_rms_sq = t.i_prim_pk_a * t.i_prim_pk_a / 2.0;
    double loss = p.loss_fixed_w + p.loss_per_khz_w * c.f_hz / 1e3;
    loss += i_prim_rms_sq * p.r_prim_ohm;
    const double i_sq = FORM_FACTOR_SQ * i_out * i_out;
    loss += i_sq * p.r_out_ohm;
    if (c.vf == 0.0) {
        loss += i_sq * p.r_sr_ohm;
    } else {
        loss += p.diode_vf_v * i_out + i_sq * p.r_diode_ohm;
    }
    t.loss_w = loss;
    return t;
}

TankPoint solve_tank(const StageParams& p, double f_hz, double u1_v, double u2_v, bool sr_on,
                     double resonance_scale, double drive) {
    const TankCoeffs c = tank_coeffs(p, f_hz, u1_v, sr_on, resonance_scale, drive);
    return tank_point(p, c, u1_v, u2_v, tank_current(c, u2_v).i_a, drive);
}

double sense_lag_s(const StageParams& p, const TankPoint& t, double f_hz) {
    return t.phase_rad / (2.0 * PI * f_hz) + p.sense_delay_s;
}

double startup_period_ticks(const StageParams& p, double pulse_ticks, double resonance_scale) {
    // After a pulse the current needs about a quarter of the series-resonant
    // period to reverse and reach the sense threshold that retriggers the
    // pulse generator; that transition is shared between the two half periods.
    const double ring = TIMER_CLOCK_HZ / (4.0 * p.fr_hz * resonance_scale);
    return 2.0 * pulse_ticks + ring;
}

double startup_drive(double pulse_ticks, double period_ticks) {
    if (period_ticks <= 0.0) {
        return 0.0;
    }
    const double x = std::clamp(pulse_ticks / period_ticks, 0.0, 0.5);
    return std::sin(PI * x);
}

} // namespace plant
