#include "Korvel_plant_llc.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace plant {

namespace {

// Below the parallel resonance of Lm + Lr with Cr the first-harmonic gain has
// a pole; the controller never switches that slowly (fn stays above 0.8 with
// the default tank), so the denominator is only kept away from zero.
constexpr double DENOMINATOR_MIN = 0.02;

// Mean of the squared secondary current over the squared output current for a
// rectified sinusoid: pi^2 / 8.
constexpr double FORM_FACTOR_SQ = PI * PI / 8.0;

} // namespace

TankPoint solve_tank(const StageParams& p, double f_hz, double u1_v, double u2_v, bool sr_on,
                     double resonance_scale, double drive) {
    TankPoint t{};
    const double n = p.turns;
    const double fr = p.fr_hz * resonance_scale;
    const double ln = p.lm_h / p.lr_h;
    const double fn = f_hz / fr;
    t.fn = fn;
    // Rectifier-side equivalent of the bridge voltage: U1 / 2 through the turns.
    const double vg = std::max(u1_v, 0.0) * drive / (2.0 * n);
    const double z0 = 2.0 * PI * fr * p.lr_h; // sqrt(Lr / Cr)
    // Q = z0 / Rac with Rac = 8 n^2 / pi^2 * U_sec / I: Q * gain = k * I / vg.
    const double k = z0 * PI * PI / (8.0 * n * n);

    // Gain M(fn, Q) = ln fn^2 / sqrt(a^2 + b^2 Q^2). Written in the current I
    // instead of Q, the rectifier input voltage is U_sec(I) = sqrt(s^2 - (b k I)^2) / a.
    const double a = std::max((ln + 1.0) * fn * fn - 1.0, DENOMINATOR_MIN);
    const double b = (fn * fn - 1.0) * fn * ln;
    const double s = ln * fn * fn * vg;
    const double bk2 = (b * k) * (b * k);

    const double vf = sr_on ? 0.0 : p.diode_vf_v;
    const double rt = std::max(p.r_out_ohm + (sr_on ? p.r_sr_ohm : p.r_diode_ohm), 1e-6);
    const double u_open_sec = s / a;
    t.u_open_v = u_open_sec - vf;

    double u_sec = u_open_sec;
    const double c0 = std::max(u2_v, 0.0) + vf;
    if (c0 < u_open_sec) {
        // U_sec(I) = c0 + rt I, squared: a quadratic in I with one positive root.
        const double a2 = a * a;
        const double qa = bk2 + a2 * rt * rt;
        const double qb = 2.0 * a2 * rt * c0;
        const double qc = a2 * c0 * c0 - s * s; // negative: the tank can drive current
        const double i = -2.0 * qc / (qb + std::sqrt(qb * qb - 4.0 * qa * qc));
        u_sec = c0 + rt * i;
        t.i_tank_a = i;
        t.di_tank = -a2 * u_sec / (a2 * rt * u_sec + bk2 * i);
    }
    t.gain = vg > 0.0 ? u_sec / vg : 0.0;

    // Each switching edge swings both switch capacitances by U1; the charge
    // reflected to the secondary is pumped into the output as long as the
    // output is below the reflected input voltage. It does not depend on the
    // tank's gain (nor on the pulse width during start-up: the switch node
    // swings fully either way), so it sets the least power a switching stage
    // delivers.
    const double u_ceiling = std::max(u1_v, 0.0) / n;
    if (u2_v < u_ceiling) {
        const double g = p.pump_fraction * 4.0 * p.coss_f * n * n * f_hz;
        t.i_pump_a = g * (u_ceiling - u2_v);
        t.di_pump = -g;
    }

    // Input impedance of the tank with the rectifier and the load as Rac in
    // parallel with Lm.
    const double w = 2.0 * PI * f_hz;
    const double wr = 2.0 * PI * fr;
    const double cr = 1.0 / (wr * wr * p.lr_h);
    const std::complex<double> zm{0.0, w * p.lm_h};
    std::complex<double> zp = zm;
    if (t.i_tank_a > 0.0) {
        const double rac = 8.0 * n * n / (PI * PI) * u_sec / t.i_tank_a;
        zp = zm * rac / (zm + rac);
    }
    const std::complex<double> zin = std::complex<double>{0.0, w * p.lr_h - 1.0 / (w * cr)} + zp;
    t.phase_rad = std::arg(zin);
    const double v1 = 2.0 * std::max(u1_v, 0.0) * drive / PI; // fundamental of U1/2 square
    t.i_prim_pk_a = v1 / std::abs(zin);

    const double i_out = t.i_tank_a + t.i_pump_a;
    const double i_prim_rms_sq = t.i_prim_pk_a * t.i_prim_pk_a / 2.0;
    double loss = p.loss_fixed_w + p.loss_per_khz_w * f_hz / 1e3;
    loss += i_prim_rms_sq * p.r_prim_ohm;
    loss += FORM_FACTOR_SQ * i_out * i_out * p.r_out_ohm;
    if (sr_on) {
        loss += FORM_FACTOR_SQ * i_out * i_out * p.r_sr_ohm;
    } else {
        loss += p.diode_vf_v * i_out + FORM_FACTOR_SQ * i_out * i_out * p.r_diode_ohm;
    }
    t.loss_w = loss;
    return t;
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
