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

#include <algorithm>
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

    void set_input(double u1) { u1_ = u1; }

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

// Steady output current of the cycle-by-cycle tank at a held output voltage.
double reference_current(double u1, double u2, uint32_t period) {
    TankOde ode(StageParams{}, u1, u2);
    // Settled after 20 time constants of the envelope (about 60 us each).
    double sum = 0.0;
    for (int k = 0; k < 150; ++k) {
        const double i = ode.period(period + 1.0);
        sum += k >= 120 ? i : 0.0;
    }
    return sum / 30.0;
}

double model_current(double u1, double u2, uint32_t period) {
    PlantParams pp;
    pp.c_out_f = 100.0; // the output voltage holds
    Plant plant(pp);
    plant.set_output_voltage(u2);
    StepInput in;
    in.u1_v = u1;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].sr_driven = true;
    in.stage[0].period_ticks = period;
    double i = 0.0;
    for (int k = 0; k < 500; ++k) {
        i = plant.step(in).stage[0].i_out_a;
    }
    return i;
}

TEST(PlantTankSteadyState, StiffnessNearResonanceWithinTwiceTheCycleByCycleTanks) {
    // How much a stage's current changes per volt of the output at a held
    // period near resonance (period 888 is 135 kHz; from 400 V the tank gives
    // about 46 V there). Without the primary resistance in the gain and with
    // the secondary resistance at its mean current's drop, the averaged stage
    // was 3.2 to 3.7 times stiffer than this reference; now 1.2 to 1.7 times
    // (-12 to -26 A/V against -9 to -17). What is left is the secondary
    // capacitance's share, which this reference integrates and the first
    // harmonic does not see (docs/plant-model.md, "Limits").
    struct Case {
        double u2;
        uint32_t period;
    };
    const Case cases[] = {{45.0, 860}, {45.0, 888}, {44.0, 888}, {45.0, 920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "U2 " << c.u2 << " V, period " << c.period);
        const double ref = reference_current(400.0, c.u2, c.period);
        const double ref_slope = (reference_current(400.0, c.u2 + 0.25, c.period) - ref) / 0.25;
        const double model = model_current(400.0, c.u2, c.period);
        const double model_slope = (model_current(400.0, c.u2 + 0.25, c.period) - model) / 0.25;
        ASSERT_GT(ref, 5.0);
        ASSERT_LT(ref_slope, 0.0);
        EXPECT_LT(model_slope, 0.0);
        EXPECT_LT(model_slope / ref_slope, 2.1);
        const std::string key = std::to_string(c.period) + "_" + std::to_string(int(c.u2));
        RecordProperty("ref_a_per_v_" + key, std::to_string(ref_slope));
        RecordProperty("model_a_per_v_" + key, std::to_string(model_slope));
        RecordProperty("ref_a_" + key, std::to_string(ref));
        RecordProperty("model_a_" + key, std::to_string(model));
    }
    // At resonance a tank without secondary capacitance has the half-sine
    // circuit's stiffness: the current balances the bridge's and the clamp's
    // square waves through the primary resistance and n^2 times the
    // secondary's, -8 n^2 / pi^2 / (R_prim + n^2 R_sec) (-26.1 A/V). The
    // model's time-domain solution has the secondary capacitance in it, which
    // softens the stage: its stiffness lies between that figure and this
    // reference's.
    const StageParams sp{};
    const double n2 = sp.turns * sp.turns;
    const double circuit =
        -8.0 * n2 / (PI * PI) / (sp.r_prim_ohm + n2 * (sp.r_out_ohm + sp.r_sr_ohm));
    const double at = model_current(400.0, 45.0, 888);
    const double slope = (model_current(400.0, 45.25, 888) - at) / 0.25;
    const double ref_at = reference_current(400.0, 45.0, 888);
    const double ref_slope = (reference_current(400.0, 45.25, 888) - ref_at) / 0.25;
    EXPECT_GT(slope, 1.03 * circuit);
    EXPECT_LT(slope, ref_slope);
}

// An input step at a held period and output voltage: the current before,
// its highest 20 us mean after the step, and where it ends.
struct InputStep {
    double before_a;
    double peak_a;
    double after_a;
};

InputStep reference_input_step(double u2, uint32_t period, double u1_from, double u1_to) {
    TankOde ode(StageParams{}, u1_from, u2);
    const double t_period = (period + 1.0) / TIMER_CLOCK_HZ;
    double i = 0.0;
    for (int k = 0; k < 150; ++k) {
        i = ode.period(period + 1.0);
    }
    InputStep r{i, 0.0, 0.0};
    ode.set_input(u1_to);
    // 20 us means, as the controller's tick sees the current.
    const int per_window = std::max(1, static_cast<int>(std::lround(20e-6 / t_period)));
    for (int w = 0; w < 30; ++w) {
        double sum = 0.0;
        for (int k = 0; k < per_window; ++k) {
            sum += ode.period(period + 1.0);
        }
        r.after_a = sum / per_window;
        r.peak_a = std::max(r.peak_a, r.after_a);
    }
    return r;
}

InputStep model_input_step(double u2, uint32_t period, double u1_from, double u1_to) {
    PlantParams pp;
    pp.c_out_f = 100.0;
    Plant plant(pp);
    plant.set_output_voltage(u2);
    StepInput in;
    in.u1_v = u1_from;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].sr_driven = true;
    in.stage[0].period_ticks = period;
    double i = 0.0;
    for (int k = 0; k < 500; ++k) {
        i = plant.step(in).stage[0].i_out_a;
    }
    InputStep r{i, 0.0, 0.0};
    in.u1_v = u1_to;
    // The tick's 20 us as four 5 us steps, averaged.
    in.dt_s = 5e-6;
    for (int w = 0; w < 30; ++w) {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            sum += plant.step(in).stage[0].i_out_a;
        }
        r.after_a = sum / 4.0;
        r.peak_a = std::max(r.peak_a, r.after_a);
    }
    return r;
}

TEST(PlantTankEnvelope, InputStepDoesNotOvershootItsNewSteadyStateMuch) {
    // 8 V up at a held period and output voltage. The cycle-by-cycle tank
    // rises to its new current without overshoot (its highest 20 us mean is
    // its last); the averaged stage once rose 29 % above its new steady
    // state within a few ticks (53.5 A for 41.5 A). Now it may overshoot
    // by the beat of its envelope off resonance, but by less than a tenth.
    struct Case {
        double u2;
        uint32_t period;
    };
    const Case cases[] = {{54.0, 1010}, {54.0, 1020}, {54.0, 1030}, {53.0, 1020}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "U2 " << c.u2 << " V, period " << c.period);
        const InputStep ref = reference_input_step(c.u2, c.period, 400.0, 408.0);
        const InputStep model = model_input_step(c.u2, c.period, 400.0, 408.0);
        const double settled = model_current(408.0, c.u2, c.period);
        EXPECT_LE(ref.peak_a, ref.after_a * 1.01);
        EXPECT_GT(model.peak_a, model.before_a);
        EXPECT_LE(model.peak_a, 1.1 * settled);
        const std::string key = std::to_string(c.period) + "_" + std::to_string(int(c.u2));
        RecordProperty("ref_a_" + key, std::to_string(ref.before_a) + "->" +
                                           std::to_string(ref.peak_a) + "->" +
                                           std::to_string(ref.after_a));
        RecordProperty("model_a_" + key, std::to_string(model.before_a) + "->" +
                                             std::to_string(model.peak_a) + "->" +
                                             std::to_string(settled));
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
