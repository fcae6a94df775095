// The plant's averaged tank against a cycle-by-cycle integration of the
// tank's differential equations: how fast the stage's output current follows
// a change of period. The reference integrates the half-bridge's square wave
// through Lr, Cr and Lm, with the secondary capacitance across the winding
// and the rectifier clamping it at the output voltage, in nanosecond steps;
// it is far too slow for the simulation loop, which is why it lives here.
// The output voltage is held (a large output capacitor) so that only the tank
// moves.
#include "plant/Korvel_plant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace plant;

// Half-bridge LLC, primary side: states i_r (Lr), v_c (Cr), i_m (Lm), v_p
// (winding, with C_sec / n^2 across it). The rectifier conducts when |v_p|
// reaches n (U2 + Vf); its resistance makes that a stiff clamp, applied
// implicitly after each explicit step of the rest.
class TankOde {
  public:
    TankOde(const StageParams& p, double u1, double u2) : p_(p), u1_(u1), u2_(u2) {
        const double wr = 2.0 * PI * p.fr_hz;
        cr_ = 1.0 / (wr * wr * p.lr_h);
        cp_ = p.c_sec_f / (p.turns * p.turns);
        rt_ = p.r_out_ohm + p.r_sr_ohm; // SRs driven
    }

    // One switching period of `ticks` timer ticks; returns the mean output current.
    double period(double ticks) {
        const double t = ticks / TIMER_CLOCK_HZ;
        int n = static_cast<int>(std::ceil(t / STEP_S));
        n += n & 1;
        const double h = t / n;
        const double clamp = p_.turns * u2_;
        const double k = h / (p_.turns * p_.turns * rt_ * cp_);
        double charge = 0.0;
        for (int j = 0; j < n; ++j) {
            const double vb = j < n / 2 ? u1_ / 2.0 : -u1_ / 2.0;
            rk4(vb, h);
            const double av = std::fabs(s_.vp);
            if (av > clamp) {
                const double kept = (av + k * clamp) / (1.0 + k);
                charge += p_.turns * cp_ * (av - kept); // secondary side
                s_.vp = s_.vp > 0.0 ? kept : -kept;
            }
        }
        return charge / t;
    }

  private:
    struct State {
        double ir = 0, vc = 0, im = 0, vp = 0;
    };
    static constexpr double STEP_S = 1e-9;

    State slope(const State& s, double vb) const {
        return State{(vb - s.vc - s.vp - p_.r_prim_ohm * s.ir) / p_.lr_h, s.ir / cr_,
                     s.vp / p_.lm_h, (s.ir - s.im) / cp_};
    }
    static State add(const State& s, const State& d, double h) {
        return State{s.ir + h * d.ir, s.vc + h * d.vc, s.im + h * d.im, s.vp + h * d.vp};
    }
    void rk4(double vb, double h) {
        const State a = slope(s_, vb);
        const State b = slope(add(s_, a, h / 2), vb);
        const State c = slope(add(s_, b, h / 2), vb);
        const State d = slope(add(s_, c, h), vb);
        s_.ir += h / 6 * (a.ir + 2 * b.ir + 2 * c.ir + d.ir);
        s_.vc += h / 6 * (a.vc + 2 * b.vc + 2 * c.vc + d.vc);
        s_.im += h / 6 * (a.im + 2 * b.im + 2 * c.im + d.im);
        s_.vp += h / 6 * (a.vp + 2 * b.vp + 2 * c.vp + d.vp);
    }

    StageParams p_;
    double u1_, u2_, cr_, cp_, rt_;
    State s_{};
};

struct StepResponse {
    double before_a;
    double after_a;
    double t63_s; // first time the current has made 63 % of its change
};

StepResponse reference_step(double u2, uint32_t p1, uint32_t p2) {
    TankOde ode(StageParams{}, 400.0, u2);
    double i = 0.0;
    for (int k = 0; k < 250; ++k) {
        i = ode.period(p1 + 1.0);
    }
    StepResponse r{i, 0.0, 0.0};
    std::vector<double> t;
    std::vector<double> v;
    double now = 0.0;
    for (int k = 0; k < 50; ++k) {
        v.push_back(ode.period(p2 + 1.0));
        now += (p2 + 1.0) / TIMER_CLOCK_HZ;
        t.push_back(now);
    }
    r.after_a = v.back();
    const double target = r.before_a + 0.632 * (r.after_a - r.before_a);
    for (size_t k = 0; k < v.size(); ++k) {
        if ((r.after_a - target) * (v[k] - target) >= 0.0) {
            r.t63_s = t[k];
            break;
        }
    }
    return r;
}

StepResponse model_step(double u2, uint32_t p1, uint32_t p2) {
    PlantParams pp;
    pp.c_out_f = 100.0; // the output voltage holds
    pp.max_substep_s = 0.25e-6;
    Plant plant(pp);
    plant.set_output_voltage(u2);
    StepInput in;
    in.dt_s = 0.25e-6;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].sr_driven = true;
    in.stage[0].period_ticks = p1;
    const auto tank = [](const StepOutput& o) { return o.stage[0].i_out_a - o.stage[0].i_pump_a; };
    double i = 0.0;
    for (int k = 0; k < 8000; ++k) {
        i = tank(plant.step(in));
    }
    StepResponse r{i, 0.0, 0.0};
    in.stage[0].period_ticks = p2;
    std::vector<double> v;
    for (int k = 0; k < 8000; ++k) {
        v.push_back(tank(plant.step(in)));
    }
    r.after_a = v.back();
    const double target = r.before_a + 0.632 * (r.after_a - r.before_a);
    for (size_t k = 0; k < v.size(); ++k) {
        if ((r.after_a - target) * (v[k] - target) >= 0.0) {
            r.t63_s = (k + 1) * in.dt_s;
            break;
        }
    }
    return r;
}

struct StepCase {
    double u2;
    uint32_t from;
    uint32_t to;
};

TEST(PlantTankEnvelope, FollowsAPeriodStepLikeTheCycleByCycleTank) {
    // On the regulating flank below resonance the stage carries 5 to 30 A at
    // 54 V and the tank follows over several periods.
    const StepCase cases[] = {
        {54.0, 1020, 1010}, {54.0, 1010, 1020}, {54.0, 1030, 1025}, {50.0, 970, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "U2 " << c.u2 << " V, period " << c.from << " -> " << c.to);
        const StepResponse ref = reference_step(c.u2, c.from, c.to);
        const StepResponse model = model_step(c.u2, c.from, c.to);
        ASSERT_GT(ref.t63_s, 0.0);
        ASSERT_GT(model.t63_s, 0.0);
        // Both move the same way.
        EXPECT_EQ(ref.after_a > ref.before_a, model.after_a > model.before_a);
        // The reference is read once per switching period.
        const double period_s = (c.to + 1.0) / TIMER_CLOCK_HZ;
        // The averaged envelope is a first-order phasor; the reference also
        // carries the magnetising current's and Cr's slow offsets. Within a
        // factor of two, give or take the reference's one-period resolution.
        EXPECT_GT(model.t63_s + period_s, 0.5 * ref.t63_s);
        EXPECT_LT(model.t63_s, 2.0 * ref.t63_s + period_s);
        const std::string key = std::to_string(c.from) + "_" + std::to_string(c.to);
        RecordProperty("ref_a_" + key,
                       std::to_string(ref.before_a) + "->" + std::to_string(ref.after_a));
        RecordProperty("model_a_" + key,
                       std::to_string(model.before_a) + "->" + std::to_string(model.after_a));
        RecordProperty("ref_t63_us_" + key, std::to_string(ref.t63_s * 1e6));
        RecordProperty("model_t63_us_" + key, std::to_string(model.t63_s * 1e6));
    }
}

TEST(PlantTankEnvelope, CurrentNeverJumpsWithinATickNearResonance) {
    // The finding that led to the envelope: a period change moved a stage
    // from 21.7 A to 48.6 A within one 20 us tick. Now the tank takes several
    // ticks for most of such a change.
    PlantParams pp;
    pp.c_out_f = 100.0;
    Plant plant(pp);
    plant.set_output_voltage(54.0);
    StepInput in;
    in.dt_s = 20e-6;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].sr_driven = true;
    in.stage[0].period_ticks = 1005;
    double before = 0.0;
    for (int k = 0; k < 200; ++k) {
        before = plant.step(in).stage[0].i_out_a;
    }
    in.stage[0].period_ticks = 1025;
    const double one_tick = plant.step(in).stage[0].i_out_a;
    double settled = one_tick;
    for (int k = 0; k < 200; ++k) {
        settled = plant.step(in).stage[0].i_out_a;
    }
    ASSERT_GT(settled - before, 5.0);
    EXPECT_LT(one_tick - before, 0.6 * (settled - before));
}

} // namespace
