// The switching-cycle model's stage against a fine fixed-step integration of
// the same circuit: the half-bridge with its dead times and the switches'
// capacitance, Lr with its resistance, Cr, Lm, the winding's capacitance,
// the rectifier by its body diodes or SR channels timed from the sense edges.
// The reference takes 4th-order Runge-Kutta steps of one unit (1.04 ns) and
// switches topology after any step in which a condition changed; the model
// under test propagates exact transitions and places events by root finding.
// Both run the same gate schedule from a free main timer against a held
// output voltage. Each case compares, over the last periods, the mean output
// and input currents, the tank current at every period start, the margin
// capture and the count of hard-switched edges, and prints the table.
#include "plant/Korvel_plant_switching_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace plant;
using namespace plant::sw;

CircuitParams circuit(double esr = 0.004) {
    const StageParams p{};
    const double wr = 2.0 * PI * p.fr_hz;
    CircuitParams c{};
    c.lr_h = p.lr_h;
    c.r_prim_ohm = p.r_prim_ohm;
    c.cr_f = 1.0 / (wr * wr * p.lr_h);
    c.lm_h = p.lm_h;
    c.n = p.turns;
    c.c_node_f = 2.0 * 1200e-12;
    c.c_p_f = p.c_sec_f / (p.turns * p.turns);
    c.r_diode_ohm = p.r_out_ohm + p.r_diode_ohm + esr;
    c.r_sr_ohm = p.r_out_ohm + p.r_sr_ohm + esr;
    c.vf_v = p.diode_vf_v;
    return c;
}

struct Case {
    const char* name;
    uint32_t period;      // main timer period P (P + 1 ticks)
    uint32_t period_step; // from the middle of the run, 0: none
    uint32_t dead;        // ticks, both edges
    double u2;
    bool sr;
    uint32_t sr_start, sr_stop; // ticks after the sense edge
    int periods;                // simulated; the last half is compared
};

struct Result {
    double i_out = 0;
    double i_in = 0;
    double ir_end = 0;            // tank current at the end of the run
    double ir_peak = 0;           // largest tank current over the compared span
    std::vector<int64_t> margins; // ticks, each compared period
    int hard = 0;
};

// ---- Reference: fixed unit steps ---------------------------------------------------------

class Reference {
  public:
    Reference(const CircuitParams& c, const Case& k, double u1) : c_(c), k_(k), u1_(u1) {}

    Result run() {
        Result r;
        const int64_t total_ticks = total(k_);
        const int64_t compare_from = compare_start(k_);
        int64_t count = 0;
        uint32_t p = k_.period;
        int64_t period_start = 0;
        double q_out = 0, q_in = 0;
        std::vector<int64_t> sense_at; // pending sense edges (units), with their sign
        std::vector<int> sense_sign;
        int64_t sr_on[2] = {-1, -1}, sr_off[2] = {-1, -1};
        for (int64_t tick = 0; tick < total_ticks; ++tick) {
            if (k_.period_step != 0 && tick == total_ticks / 2) {
                p = k_.period_step; // taken at the next period end
            }
            // Gate levels of this tick from the count.
            const int64_t h = static_cast<int64_t>(cur_p_) / 2;
            const bool a = count >= h + k_.dead;
            const bool b = count >= k_.dead && count < h;
            for (int u = 0; u < UNITS_PER_TICK; ++u) {
                const int64_t t = tick * UNITS_PER_TICK + u;
                for (int half = 0; half < 2; ++half) {
                    if (t == sr_on[half]) {
                        set_sr(half, true);
                    }
                    if (t == sr_off[half]) {
                        set_sr(half, false);
                    }
                }
                for (size_t i = 0; i < sense_at.size(); ++i) {
                    if (sense_at[i] == t) {
                        const int half = sense_sign[i] > 0 ? 0 : 1;
                        if (sense_sign[i] > 0) {
                            if (tick >= compare_from) {
                                r.margins.push_back(tick - period_start);
                            }
                        }
                        if (k_.sr) {
                            set_sr(half, false);
                            sr_on[half] = t + k_.sr_start * UNITS_PER_TICK;
                            sr_off[half] = t + k_.sr_stop * UNITS_PER_TICK;
                        }
                    }
                }
                const bool counted = tick >= compare_from;
                q_in += gates(a, b, counted ? &r.hard : nullptr) * (counted ? 1.0 : 0.0);
                const double vcr0 = s_[1];
                const double share = node_ == 0 ? 1.0 : node_ == 2 ? 0.5 : 0.0;
                const double qo = rk4();
                if (tick >= compare_from) {
                    q_out += qo;
                    q_in += share * c_.cr_f * (s_[1] - vcr0);
                }
                if (tick >= compare_from) {
                    r.ir_peak = std::max(r.ir_peak, std::fabs(s_[0]));
                }
                if (transitions()) {
                    // sense crossing at the end of this unit
                    const int64_t at =
                        (t + 1 + 240 + UNITS_PER_TICK - 1) / UNITS_PER_TICK * UNITS_PER_TICK;
                    sense_at.push_back(at);
                    sense_sign.push_back(sense_pos_ ? 1 : -1);
                }
            }
            ++count;
            if (count > static_cast<int64_t>(cur_p_)) {
                count = 0;
                cur_p_ = p;
                period_start = tick + 1;
            }
            // Sense edges already played are dropped.
            for (size_t i = sense_at.size(); i-- > 0;) {
                if (sense_at[i] < (tick + 1) * UNITS_PER_TICK) {
                    sense_at.erase(sense_at.begin() + static_cast<long>(i));
                    sense_sign.erase(sense_sign.begin() + static_cast<long>(i));
                }
            }
        }
        const double t = static_cast<double>(total_ticks - compare_from) / TIMER_CLOCK_HZ;
        r.ir_end = s_[0];
        r.i_out = q_out / t;
        r.i_in = q_in / t;
        return r;
    }

    static int64_t total(const Case& k) { return static_cast<int64_t>(k.periods) * (k.period + 1); }
    static int64_t compare_start(const Case& k) { return total(k) / 2 + 8 * (k.period + 1) / 2; }

  private:
    // States: i_r, v_cr, i_m, v_sw, v_p. Node 0 top, 1 bottom, 2 free;
    // rect 0 open, 1 A, 2 B; sr[] as driven.
    void deriv(const double* s, double* d, double& iout) const {
        const double vsw = node_ == 0 ? u1_ : node_ == 1 ? 0.0 : s[3];
        double vp = s[4];
        const double ip = s[0] - s[2];
        iout = 0;
        if (rect_ != 0) {
            const bool sr = sr_[rect_ - 1];
            const double r = sr ? c_.r_sr_ohm : c_.r_diode_ohm;
            const double v = sr ? 0.0 : c_.vf_v;
            const double sign = rect_ == 1 ? 1.0 : -1.0;
            vp = sign * c_.n * (u2() + v) + c_.n * c_.n * r * ip;
            iout = sign * c_.n * ip;
        }
        d[0] = (vsw - c_.r_prim_ohm * s[0] - s[1] - vp) / c_.lr_h;
        d[1] = s[0] / c_.cr_f;
        d[2] = vp / c_.lm_h;
        d[3] = node_ == 2 ? -s[0] / c_.c_node_f : 0.0;
        d[4] = rect_ == 0 ? ip / c_.c_p_f : 0.0;
    }
    double u2() const { return k_.u2; }

    double rk4() {
        const double h = UNIT_S;
        double k1[5], k2[5], k3[5], k4[5], tmp[5];
        double o1, o2, o3, o4;
        deriv(s_, k1, o1);
        for (int i = 0; i < 5; ++i)
            tmp[i] = s_[i] + 0.5 * h * k1[i];
        deriv(tmp, k2, o2);
        for (int i = 0; i < 5; ++i)
            tmp[i] = s_[i] + 0.5 * h * k2[i];
        deriv(tmp, k3, o3);
        for (int i = 0; i < 5; ++i)
            tmp[i] = s_[i] + h * k3[i];
        deriv(tmp, k4, o4);
        for (int i = 0; i < 5; ++i)
            s_[i] += h / 6.0 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        settle();
        return h / 6.0 * (o1 + 2 * o2 + 2 * o3 + o4);
    }

    void settle() {
        if (node_ == 0)
            s_[3] = u1_;
        if (node_ == 1)
            s_[3] = 0.0;
        if (rect_ != 0) {
            const bool sr = sr_[rect_ - 1];
            const double r = sr ? c_.r_sr_ohm : c_.r_diode_ohm;
            const double v = sr ? 0.0 : c_.vf_v;
            const double sign = rect_ == 1 ? 1.0 : -1.0;
            s_[4] = sign * c_.n * (u2() + v) + c_.n * c_.n * r * (s_[0] - s_[2]);
        }
    }

    // Returns the charge a hard turn-on of the upper switch takes from the
    // input: the lower switch's capacitance charged through its channel.
    double gates(bool a, bool b, int* hard) {
        double q = 0.0;
        if (a && !ga_) {
            if (node_ != 0 && u1_ - s_[3] > 1.0) {
                q = 0.5 * c_.c_node_f * (u1_ - s_[3]);
                if (hard)
                    ++*hard;
            }
            node_ = 0;
        }
        if (!a && ga_ && node_ == 0)
            node_ = s_[0] > 0 ? 2 : 0;
        if (b && !gb_) {
            if (node_ != 1 && s_[3] > 1.0 && hard)
                ++*hard;
            node_ = 1;
        }
        if (!b && gb_ && node_ == 1)
            node_ = s_[0] < 0 ? 2 : 1;
        ga_ = a;
        gb_ = b;
        settle();
        return q;
    }

    void set_sr(int half, bool on) {
        sr_[half] = on;
        const double ip = s_[0] - s_[2];
        if (on) {
            rect_ = half + 1;
        } else if (rect_ == half + 1) {
            const bool forward = half == 0 ? ip > 0 : ip < 0;
            rect_ = forward ? half + 1 : 0;
        }
        settle();
    }

    // Topology changes after a step; true when the sense comparator flipped.
    bool transitions() {
        if (node_ == 2) {
            if (s_[3] >= u1_)
                node_ = 0;
            else if (s_[3] <= 0)
                node_ = 1;
        } else if (node_ == 0 && !ga_ && s_[0] > 0) {
            node_ = 2;
        } else if (node_ == 1 && !gb_ && s_[0] < 0) {
            node_ = 2;
        }
        const double ip = s_[0] - s_[2];
        if (rect_ == 1 && !sr_[0] && ip < 0)
            rect_ = 0;
        else if (rect_ == 2 && !sr_[1] && ip > 0)
            rect_ = 0;
        else if (rect_ == 0) {
            const double clamp = c_.n * (u2() + c_.vf_v);
            if (s_[4] >= clamp)
                rect_ = 1;
            else if (s_[4] <= -clamp)
                rect_ = 2;
        }
        settle();
        const double hys = 0.1;
        if (sense_pos_ ? s_[0] < -hys : s_[0] > hys) {
            sense_pos_ = !sense_pos_;
            return true;
        }
        return false;
    }

    CircuitParams c_;
    Case k_;
    double u1_;
    double s_[5]{};
    int node_ = 2;
    int rect_ = 0;
    bool ga_ = false, gb_ = false;
    bool sr_[2]{};
    bool sense_pos_ = false;
    uint32_t cur_p_ = 0;

  public:
    void init() { cur_p_ = k_.period; }
};

// ---- The model under test ---------------------------------------------------------------

// The gate drive and the main timer a case runs with.
StageInput case_input(const Case& k) {
    StageInput in{};
    in.gate = GateMode::Pwm;
    in.sr_driven = k.sr;
    in.sr_start_ticks[0] = in.sr_start_ticks[1] = k.sr_start;
    in.sr_stop_ticks[0] = in.sr_stop_ticks[1] = k.sr_stop;
    return in;
}

StageTimers case_timers(const Case& k) {
    StageTimers tm{};
    tm.main_running = true;
    tm.period = tm.next_period = k.period;
    tm.compare = tm.next_compare = k.period / 2;
    tm.dead_rising = tm.dead_falling = tm.next_dead_rising = tm.next_dead_falling = k.dead;
    return tm;
}

Result run_model(const CircuitParams& c, const Case& k, double u1) {
    SwitchingStage st;
    st.configure(c, SwitchingParams{}, 250e-9, 68e-6);
    st.reset();
    Result r;
    const int64_t total = Reference::total(k);
    const int64_t from = Reference::compare_start(k);
    constexpr int64_t INTERVAL = 2400;
    StageInput in = case_input(k);
    StageTimers tm = case_timers(k);
    double q_out = 0, q_in = 0;
    int64_t period_start = 0;
    int64_t tick = 0;
    bool stepped = k.period_step == 0;
    while (tick < total) {
        const int64_t end = std::min(total, tick + INTERVAL);
        if (!stepped && end > total / 2) {
            stepped = true;
            // Split so that the step is committed from the middle on.
            const int64_t mid = total / 2;
            if (mid > tick) {
                st.begin_interval(tick * UNITS_PER_TICK, mid * UNITS_PER_TICK, in, tm);
                StageSums s{};
                st.advance(mid * UNITS_PER_TICK, u1, k.u2, s);
                st.take_edges(mid);
                tm.count = static_cast<uint32_t>((tm.count + (mid - tick)) % (tm.period + 1));
                for (int i = 0; i < st.edge_count(); ++i) {
                    if (st.edge(i).kind == SignalEdge::PeriodStart) {
                        tm.period = tm.next_period;
                        tm.compare = tm.next_compare;
                    }
                }
                tick = mid;
            }
            tm.next_period = k.period_step;
            tm.next_compare = k.period_step / 2;
            continue;
        }
        st.begin_interval(tick * UNITS_PER_TICK, end * UNITS_PER_TICK, in, tm);
        // Stop at the compare start exactly, so that the sums split there.
        const int64_t split = (from > tick && from < end) ? from : end;
        StageSums s1{};
        st.advance(split * UNITS_PER_TICK, u1, k.u2, s1);
        StageSums s2{};
        st.advance(end * UNITS_PER_TICK, u1, k.u2, s2);
        if (split == from) {
            q_out += s2.q_out;
            q_in += s2.q_in;
            r.hard += static_cast<int>(s2.hard_edges);
        } else if (tick >= from) {
            q_out += s1.q_out + s2.q_out;
            q_in += s1.q_in + s2.q_in;
            r.hard += static_cast<int>(s1.hard_edges + s2.hard_edges);
        }
        st.take_edges(end);
        for (int i = 0; i < st.edge_count(); ++i) {
            const StageEdge& e = st.edge(i);
            if (e.kind == SignalEdge::PeriodStart) {
                period_start = e.tick;
            } else if (e.kind == SignalEdge::SenseActive && e.tick >= from) {
                r.margins.push_back(e.tick - period_start);
            }
        }
        // The count and the values in effect at the interval's end.
        int64_t c = tm.count;
        for (int64_t left = end - tick; left > 0;) {
            const int64_t to_wrap = static_cast<int64_t>(tm.period) + 1 - c;
            if (left >= to_wrap) {
                left -= to_wrap;
                c = 0;
                tm.period = tm.next_period;
                tm.compare = tm.next_compare;
            } else {
                c += left;
                left = 0;
            }
        }
        tm.count = static_cast<uint32_t>(c);
        tick = end;
    }
    const double t = static_cast<double>(total - from) / TIMER_CLOCK_HZ;
    r.ir_end = st.state()[IR];
    r.i_out = q_out / t;
    r.i_in = q_in / t;
    return r;
}

class SwitchingAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(SwitchingAgainstReference, AgreesWithFineIntegration) {
    const Case& k = GetParam();
    const CircuitParams c = circuit();
    const double u1 = 400.0;
    Reference ref(c, k, u1);
    ref.init();
    const Result a = ref.run();
    const Result b = run_model(c, k, u1);
    const double margin_a = a.margins.empty() ? -1.0 : static_cast<double>(a.margins.back());
    const double margin_b = b.margins.empty() ? -1.0 : static_cast<double>(b.margins.back());
    std::printf(
        "| %-26s | %7.3f | %7.3f | %6.4f | %6.4f | %5.0f | %5.0f | %7.3f | %7.3f | %4d | %4d "
        "|\n",
        k.name, a.i_out, b.i_out, a.i_in, b.i_in, margin_a, margin_b, a.ir_end, b.ir_end, a.hard,
        b.hard);
    // Mean currents: within 1 % of the larger (and 20 mA at light load).
    const double tol_out = std::max(0.01 * std::fabs(a.i_out), 0.02);
    const double tol_in = std::max(0.01 * std::fabs(a.i_in), 0.005);
    EXPECT_NEAR(b.i_out, a.i_out, tol_out);
    EXPECT_NEAR(b.i_in, a.i_in, tol_in);
    // The margin capture: within a tick of each other.
    ASSERT_FALSE(a.margins.empty());
    ASSERT_FALSE(b.margins.empty());
    EXPECT_NEAR(margin_b, margin_a, 1.0);
    // Hard switching happens in both or in neither.
    EXPECT_EQ(a.hard > 0, b.hard > 0);
    // The tank current at the end, within 2 % of its largest value.
    EXPECT_NEAR(b.ir_end, a.ir_end, 0.02 * std::max(a.ir_peak, 0.5));
}

// Steady state at a few periods and loads (the load is the output voltage
// against the tank's open-circuit voltage), a period step, ZVS lost at light
// load with a short dead time, and SR windows that run past the current's zero.
const Case CASES[] = {
    {"100 kHz, 54 V", 1199, 0, 48, 54.0, false, 0, 0, 60},
    {"120 kHz, 52 V", 999, 0, 56, 52.0, false, 0, 0, 60},
    {"85 kHz, 56 V, SRs", 1411, 0, 48, 56.0, true, 20, 560, 60},
    {"period step 1199 -> 949", 1199, 949, 48, 54.0, false, 0, 0, 80},
    {"light load, dead time 6", 499, 0, 6, 56.0, false, 0, 0, 100},
    {"SR past the zero", 1199, 0, 48, 54.0, true, 10, 640, 60},
};

// The case's own words as its test name, so that a failure or a skip names it.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string out;
    for (const char* c = info.param.name; *c != 0; ++c) {
        out += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchingAgainstReference, ::testing::ValuesIn(CASES), case_name);

// ---- The same run cut into other intervals ----------------------------------------------

// The board advances the stage interval by interval, and an interval's end
// cuts the model's spans wherever it falls. What the model places exactly
// (the board edges) and what it sums exactly (the charges, the state) must not
// depend on where the cuts fall: a charge counted twice or an event lost at
// a cut shows here.
struct Cut {
    std::vector<StageEdge> edges;
    double q_out = 0, q_in = 0, ir_end = 0;
};

Cut run_cut(const CircuitParams& c, const Case& k, double u1, int64_t interval) {
    SwitchingStage st;
    st.configure(c, SwitchingParams{}, 250e-9, 68e-6);
    st.reset();
    StageInput in = case_input(k);
    StageTimers tm = case_timers(k);
    Cut cut;
    const int64_t total = Reference::total(k);
    for (int64_t tick = 0; tick < total;) {
        const int64_t end = std::min(total, tick + interval);
        st.begin_interval(tick * UNITS_PER_TICK, end * UNITS_PER_TICK, in, tm);
        StageSums s{};
        st.advance(end * UNITS_PER_TICK, u1, k.u2, s);
        cut.q_out += s.q_out;
        cut.q_in += s.q_in;
        st.take_edges(end);
        for (int i = 0; i < st.edge_count(); ++i) {
            cut.edges.push_back(st.edge(i));
        }
        tm.count = static_cast<uint32_t>((tm.count + (end - tick)) % (tm.period + 1));
        tick = end;
    }
    cut.ir_end = st.state()[IR];
    return cut;
}

class SwitchingCutAnywhere : public ::testing::TestWithParam<Case> {};

TEST_P(SwitchingCutAnywhere, GivesTheSameEdgesAndCharges) {
    const Case& k = GetParam();
    const CircuitParams c = circuit();
    const Cut a = run_cut(c, k, 400.0, 2400);
    // Intervals of prime lengths, so that the cuts fall at every phase.
    for (const int64_t interval : {997, 331, 53}) {
        const Cut b = run_cut(c, k, 400.0, interval);
        ASSERT_EQ(a.edges.size(), b.edges.size()) << interval;
        for (size_t i = 0; i < a.edges.size(); ++i) {
            ASSERT_EQ(a.edges[i].tick, b.edges[i].tick) << interval << " edge " << i;
            ASSERT_EQ(a.edges[i].kind, b.edges[i].kind) << interval << " edge " << i;
        }
        EXPECT_NEAR(b.q_out, a.q_out, 1e-9 * std::fabs(a.q_out)) << interval;
        EXPECT_NEAR(b.q_in, a.q_in, 1e-9 * std::fabs(a.q_in)) << interval;
        EXPECT_NEAR(b.ir_end, a.ir_end, 1e-6) << interval;
    }
}

// The steady cases of the table above (a period step is committed at an
// interval's end, so it moves with the cuts).
const Case CUT_CASES[] = {CASES[0], CASES[1], CASES[2], CASES[4], CASES[5]};

INSTANTIATE_TEST_SUITE_P(Cases, SwitchingCutAnywhere, ::testing::ValuesIn(CUT_CASES), case_name);

} // namespace
