// The soak's seeded bench profile and the per-tick watch.
#include "Korvel_soak_profile.h"

#include "Korvel_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace soak {

namespace {

// The time base is watched once its tick runs: before that the simulator
// counts ticks the firmware has not set up.
constexpr uint64_t TIME_BASE_FROM_NS = 500 * sim::NS_PER_MS;

} // namespace

std::vector<sim::Action> bench_profile(uint64_t seed, double start_s, double end_s) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto between = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
    std::vector<sim::Action> out;
    const auto at = [](double t_s) { return static_cast<uint64_t>(t_s * 1e9); };

    // Loads: a new level every 2 to 40 s, now and then a light load that
    // puts the converter into burst pause, now and then a heavy one. Two
    // kinds of change come as ramps of 0.1 to 3 s, because as steps they end
    // in faults (docs/reliability.md, soak): a heavy level (stage 1 alone
    // limits its current until stage 2 joins, and a held limit is an
    // over-power fault) and any change out of burst pause (a stage restarted
    // into a step can trip its fast over-current).
    double previous = 0.0;
    for (double t = start_s; t < end_s; t += between(2.0, 40.0)) {
        sim::Action a;
        a.kind = sim::Action::Kind::Load;
        a.t_ns = at(t);
        a.load_kind = plant::LoadKind::ConstantCurrent;
        const double r = u(rng);
        a.value = r < 0.15   ? between(0.2, 2.0)
                  : r < 0.30 ? between(24.0, 30.0)
                             : between(2.0, 24.0);
        const bool step_ok = a.value < 20.0 && previous >= 2.0;
        a.ramp_s = step_ok && u(rng) < 0.5 ? 0.0 : between(0.1, 3.0);
        if (out.empty()) {
            a.ramp_s = 0; // a ramp starts from a load of its kind; there is none yet
        }
        previous = a.value;
        out.push_back(a);
    }
    // Input voltage and air: a slow wander every 1 to 10 minutes over the
    // whole good-input window the firmware accepts (345 to 415 V), the input
    // in steps of at most 1 V every 200 ms, as a supply's bus moves, or one
    // wander in three in steps of up to 8 V, as a bus steps when its source
    // changes mode: the converter has to ride through both.
    double u1 = 400.0;
    for (double t = start_s + between(30, 600); t < end_s; t += between(60, 600)) {
        const double to = between(345.0, 415.0);
        const double largest_step_v = u(rng) < 1.0 / 3.0 ? 8.0 : 1.0;
        const int steps =
            std::max(1, static_cast<int>(std::ceil(std::fabs(to - u1) / largest_step_v)));
        for (int i = 1; i <= steps; ++i) {
            sim::Action a;
            a.kind = sim::Action::Kind::U1;
            a.t_ns = at(t + 0.2 * (i - 1));
            a.value = u1 + (to - u1) * i / steps;
            out.push_back(a);
        }
        u1 = to;
        sim::Action b;
        b.kind = sim::Action::Kind::Ambient;
        b.t_ns = at(t + between(1, 30));
        b.value = between(20.0, 35.0);
        out.push_back(b);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const sim::Action& a, const sim::Action& b) { return a.t_ns < b.t_ns; });
    return out;
}

void Watch::on_tick(sim::Runner& runner) {
    const uint64_t now = runner.now_ns();
    while (next_ < profile_.size() && profile_[next_].t_ns <= now) {
        const sim::Action& a = profile_[next_++];
        std::string why;
        if (bench_.can_apply(a, runner, why)) {
            bench_.apply(a, runner);
        } else {
            ++counts_.actions_refused;
        }
        if (a.kind == sim::Action::Kind::Load) {
            ++counts_.load_changes;
            counts_.load_min_a = std::min(counts_.load_min_a, a.value);
            counts_.load_max_a = std::max(counts_.load_max_a, a.value);
        }
    }
    bench_.on_tick(runner);
    ++counts_.ticks_checked;

    const uint32_t faults = Fault_register;
    const uint32_t raised = faults & ~faults_ & 0x7FFFu;
    for (int bit = 0; bit < 16; ++bit) {
        counts_.per_bit[bit] += (raised >> bit) & 1u;
    }
    if (raised != 0 && counts_.fault_events++ < 10) {
        // With what the bench and the drive were doing at that moment.
        const plant::StepOutput& out = runner.board().plant().output();
        char b[160];
        std::snprintf(b, sizeof b,
                      "0x%04x at %.3f s (load %.2f A, U1 %.1f V, U2 %.2f V, drive 0x%04x)", faults,
                      runner.now_s(), out.i_load_a, out.u1_v, out.u2_v,
                      static_cast<unsigned>(Drive_register));
        counts_.faults.push_back(b);
    }
    faults_ = faults;

    if (now >= TIME_BASE_FROM_NS) {
        const uint64_t firmware =
            (static_cast<uint64_t>(RT_30min) * 36000u + RT_s05) * 2500u + RT_base;
        const int64_t offset =
            static_cast<int64_t>(runner.ticks()) - static_cast<int64_t>(firmware);
        if (!offset_known_) {
            counts_.tick_offset = offset;
            offset_known_ = true;
        } else if (offset != counts_.tick_offset && counts_.drift_events++ == 0) {
            char b[96];
            std::snprintf(b, sizeof b, "offset %lld instead of %lld at %.3f s",
                          static_cast<long long>(offset),
                          static_cast<long long>(counts_.tick_offset), runner.now_s());
            counts_.first_drift = b;
        }
    }

    if (running_) {
        const plant::StepOutput& out = runner.board().plant().output();
        counts_.u2_min_v = std::min(counts_.u2_min_v, out.u2_v);
        counts_.u2_max_v = std::max(counts_.u2_max_v, out.u2_v);
        counts_.temp_max_c =
            std::max({counts_.temp_max_c, out.stage[0].temp_c, out.stage[1].temp_c});
    }
}

} // namespace soak
