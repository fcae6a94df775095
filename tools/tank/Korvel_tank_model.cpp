#include "Korvel_tank_model.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tank {

namespace {

constexpr double PI = 3.14159265358979323846;

// Integration step: the secondary capacitance rings with Lr near 1 MHz, so a
// few nanoseconds keep RK4 well inside its accuracy.
constexpr double STEP_S = 2e-9;

// Steady state: blocks of periods until the mean current of a block moves by
// less than this from the last one.
constexpr int BLOCK_PERIODS = 8;
constexpr int MIN_BLOCKS = 3;
constexpr int MAX_BLOCKS = 80;

} // namespace

Rectifier rectifier(const Design& d, bool sr_driven) {
    return sr_driven ? Rectifier{0.0, d.r_out_ohm + d.r_sr_ohm}
                     : Rectifier{d.diode_vf_v, d.r_out_ohm + d.r_diode_ohm};
}

double fha_gain(const Design& d, double f_hz, double u_sec_v, double i_a) {
    using C = std::complex<double>;
    const double w = 2.0 * PI * f_hz;
    const double wr = 2.0 * PI * d.fr_hz;
    const double cr = 1.0 / (wr * wr * d.lr_h);
    const C zm(0.0, w * d.lm_h);
    C zp = zm;
    if (i_a > 0.0) {
        const double rac = 8.0 * d.turns * d.turns / (PI * PI) * u_sec_v / i_a;
        zp = zm * rac / (zm + rac);
    }
    const C zin = C(d.r_prim_ohm, w * d.lr_h - 1.0 / (w * cr)) + zp;
    return std::abs(zp / zin);
}

std::optional<double> fha_frequency(const Design& d, const Rectifier& r, double u1_v, double u2_v,
                                    double i_a, double f_lo, double f_hi) {
    const double u_sec = u2_v + r.vf_v + r.r_ohm * i_a;
    const double need = 2.0 * d.turns * u_sec / u1_v;
    const auto short_of = [&](double f) { return fha_gain(d, f, u_sec, i_a) - need; };
    // From the top down in 0.2 % steps to the first frequency that is enough.
    double hi = f_hi;
    if (short_of(hi) >= 0.0) {
        return hi;
    }
    for (double f = f_hi / 1.002; f >= f_lo; f /= 1.002) {
        if (short_of(f) >= 0.0) {
            double lo = f;
            for (int k = 0; k < 40; ++k) {
                const double mid = 0.5 * (lo + hi);
                (short_of(mid) >= 0.0 ? lo : hi) = mid;
            }
            return lo;
        }
        hi = f;
    }
    return std::nullopt;
}

CycleTank::CycleTank(const Design& d, const Rectifier& r, double u1_v, double u2_v)
    : d_(d), r_(r), u1_(u1_v), u2_(u2_v) {
    const double wr = 2.0 * PI * d.fr_hz;
    cr_ = 1.0 / (wr * wr * d.lr_h);
    cp_ = d.c_sec_f / (d.turns * d.turns);
}

CycleTank::State CycleTank::slope(const State& s, double vb) const {
    return State{(vb - s.vc - s.vp - d_.r_prim_ohm * s.ir) / d_.lr_h, s.ir / cr_, s.vp / d_.lm_h,
                 (s.ir - s.im) / cp_};
}

CycleResult CycleTank::run_period(double period_s, bool measure) {
    int n = static_cast<int>(std::ceil(period_s / STEP_S));
    n += n & 1;
    const double h = period_s / n;
    const double clamp = d_.turns * (u2_ + r_.vf_v);
    // The rectifier's resistance makes the clamp stiff; it is applied
    // implicitly after each explicit step of the rest.
    const double k = h / (d_.turns * d_.turns * r_.r_ohm * cp_);
    const auto add = [](const State& s, const State& dv, double hh) {
        return State{s.ir + hh * dv.ir, s.vc + hh * dv.vc, s.im + hh * dv.im, s.vp + hh * dv.vp};
    };
    CycleResult res{};
    res.i_edge_a = s_.ir;
    double charge = 0.0;
    double sq = 0.0;
    double vc_max = -1e30;
    double vc_min = 1e30;
    // Fundamental of the primary current against the bridge voltage's, whose
    // rising edge is at 0: i1 = a sin(wt) + b cos(wt).
    double fa = 0.0;
    double fb = 0.0;
    const double w = 2.0 * PI / period_s;
    for (int j = 0; j < n; ++j) {
        const double vb = j < n / 2 ? u1_ / 2.0 : -u1_ / 2.0;
        const double before = s_.ir;
        const State a = slope(s_, vb);
        const State b = slope(add(s_, a, h / 2), vb);
        const State c = slope(add(s_, b, h / 2), vb);
        const State e = slope(add(s_, c, h), vb);
        s_.ir += h / 6 * (a.ir + 2 * b.ir + 2 * c.ir + e.ir);
        s_.vc += h / 6 * (a.vc + 2 * b.vc + 2 * c.vc + e.vc);
        s_.im += h / 6 * (a.im + 2 * b.im + 2 * c.im + e.im);
        s_.vp += h / 6 * (a.vp + 2 * b.vp + 2 * c.vp + e.vp);
        const double av = std::fabs(s_.vp);
        if (av > clamp) {
            const double kept = (av + k * clamp) / (1.0 + k);
            charge += d_.turns * cp_ * (av - kept); // on the secondary side
            s_.vp = s_.vp > 0.0 ? kept : -kept;
        }
        if (measure) {
            const double t = (j + 0.5) * h;
            const double im = 0.5 * (before + s_.ir);
            sq += s_.ir * s_.ir;
            fa += im * std::sin(w * t);
            fb += im * std::cos(w * t);
            vc_max = std::max(vc_max, s_.vc);
            vc_min = std::min(vc_min, s_.vc);
        }
    }
    res.i_out_a = charge / period_s;
    if (measure) {
        res.i_prim_rms_a = std::sqrt(sq / n);
        res.vc_pk_v = 0.5 * (vc_max - vc_min);
        // The fundamental crosses zero upward phi / w after the edge; the
        // secondary capacitance's ringing would give the raw current several
        // crossings, which the sense comparator's filtering does not see.
        res.zero_lag_s = std::atan2(-fb, fa) / w;
    }
    return res;
}

CycleResult CycleTank::settle(double period_ticks) {
    const double t = period_ticks / TIMER_CLOCK_HZ;
    double last = -1e9;
    for (int b = 0; b < MAX_BLOCKS; ++b) {
        double sum = 0.0;
        for (int k = 0; k < BLOCK_PERIODS; ++k) {
            sum += run_period(t, false).i_out_a;
        }
        const double mean = sum / BLOCK_PERIODS;
        const bool still = std::fabs(mean - last) < 0.002 * std::fabs(mean) + 0.005;
        last = mean;
        if (b + 1 >= MIN_BLOCKS && still) {
            break;
        }
    }
    // One more period, measured; its current as the mean of a block so that
    // a slow residual ring does not show.
    CycleResult r = run_period(t, true);
    r.i_out_a = last;
    return r;
}

CycleResult cycle_at(const Design& d, const Rectifier& r, double u1_v, double u2_v,
                     double period_ticks) {
    CycleTank tank(d, r, u1_v, u2_v);
    return tank.settle(period_ticks);
}

std::optional<CycleSolution> cycle_period(const Design& d, const Rectifier& r, double u1_v,
                                          double u2_v, double i_a, double p_lo, double p_hi) {
    CycleTank tank(d, r, u1_v, u2_v);
    constexpr double STEP_TICKS = 24.0;
    CycleResult at = tank.settle(p_lo);
    if (at.i_out_a >= i_a) {
        return CycleSolution{p_lo, at};
    }
    double lo = p_lo;
    for (double p = p_lo + STEP_TICKS; p <= p_hi + STEP_TICKS - 1e-9; p += STEP_TICKS) {
        const double pp = std::min(p, p_hi);
        at = tank.settle(pp);
        if (at.i_out_a >= i_a) {
            double hi = pp;
            CycleResult best = at;
            while (hi - lo > 0.1) {
                const double mid = 0.5 * (lo + hi);
                const CycleResult m = tank.settle(mid);
                if (m.i_out_a >= i_a) {
                    hi = mid;
                    best = m;
                } else {
                    lo = mid;
                }
            }
            return CycleSolution{hi, best};
        }
        lo = pp;
    }
    return std::nullopt;
}

} // namespace tank
