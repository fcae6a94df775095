// The two descriptions of one LLC half-bridge stage that the tank design is
// checked against: the first-harmonic approximation (with the primary
// resistance in the gain) and a cycle-by-cycle integration of the tank's
// differential equations (ideal half-bridge, Lr with its resistance, Cr, Lm,
// the secondary capacitance across the winding, the rectifier clamping it at
// the output voltage plus its forward drop through its resistance). The
// design tool solves both for the switching frequency that carries a given
// output current at a given input and output voltage; the second is the
// reference, since the first is optimistic near and below resonance.
#pragma once

#include <optional>

namespace tank {

inline constexpr double TIMER_CLOCK_HZ = 120e6;

// One stage as designed; the same quantities as the plant's StageParams.
struct Design {
    double lm_h = 0;
    double lr_h = 0;
    double fr_hz = 0;
    double turns = 0;
    double r_prim_ohm = 0;
    double c_sec_f = 0;
    double r_out_ohm = 0;
    double r_sr_ohm = 0;
    double r_diode_ohm = 0;
    double diode_vf_v = 0;
};

// The rectifier's state: SRs driven (channel resistance) or body diodes.
struct Rectifier {
    double vf_v = 0;
    double r_ohm = 0; // rectifier and output resistance together
};
Rectifier rectifier(const Design& d, bool sr_driven);

// First-harmonic gain: rectifier-input fundamental over the bridge's,
// referred by the turns ratio, at the load the output current and voltage
// present (U_sec = U2 + Vf + R I behind Rac = 8 n^2 / pi^2 U_sec / I).
double fha_gain(const Design& d, double f_hz, double u_sec_v, double i_a);

// The highest switching frequency at which the first-harmonic tank carries
// i_a into u2_v from u1_v, searched from f_hi down to f_lo; empty when it
// does not reach the current anywhere in that range.
std::optional<double> fha_frequency(const Design& d, const Rectifier& r, double u1_v, double u2_v,
                                    double i_a, double f_lo, double f_hi);

// What a steady switching period of the cycle-by-cycle tank gives.
struct CycleResult {
    double i_out_a = 0;      // mean rectified current into the output
    double i_edge_a = 0;     // primary current at the bridge's rising edge (< 0: inductive)
    double zero_lag_s = 0;   // bridge edge to the rising zero crossing of the current's fundamental
    double i_prim_rms_a = 0; // primary current, rms
    double vc_pk_v = 0;      // resonant capacitor's peak voltage (its DC half excluded)
};

// Cycle-by-cycle tank at one input and (held) output voltage. The state
// carries over between calls so that a search over the period starts each
// point from the last one's steady state.
class CycleTank {
  public:
    CycleTank(const Design& d, const Rectifier& r, double u1_v, double u2_v);
    // Runs at `period_ticks` (timer ticks per switching period) until the
    // output current no longer moves from one block of periods to the next.
    CycleResult settle(double period_ticks);

  private:
    struct State {
        double ir = 0, vc = 0, im = 0, vp = 0;
    };
    CycleResult run_period(double period_s, bool measure);
    State slope(const State& s, double vb) const;

    Design d_;
    Rectifier r_;
    double u1_, u2_, cr_, cp_;
    State s_{};
};

// The longest period (lowest frequency, highest gain on the regulating
// branch) is not what the controller looks for: it comes from the shortest
// period and lengthens it until the output current is reached. This does the
// same: from `p_lo` up in steps, then bisection to 0.1 tick. Empty when the
// tank does not reach the current before `p_hi`.
struct CycleSolution {
    double period_ticks = 0;
    CycleResult at{};
};
std::optional<CycleSolution> cycle_period(const Design& d, const Rectifier& r, double u1_v,
                                          double u2_v, double i_a, double p_lo, double p_hi);

// Output current of the cycle-by-cycle tank at a fixed period.
CycleResult cycle_at(const Design& d, const Rectifier& r, double u1_v, double u2_v,
                     double period_ticks);

} // namespace tank
