/*
 * Applies bench actions to the board's bench inputs and to the plant, carries some of them on from
 * tick to tick, and prints the state of the bench as one line. An action takes effect at once in
 * apply(); temperature ramps and the end of an input dip then depend on on_tick(), while a load
 * ramp is handed over as two time points in the bench's load and needs no tick here. Times are the
 * plant's, in seconds. apply() repeats none of the checks of can_apply(), so the caller has to ask
 * that first.
 */
#include "runner/Korvel_bench.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The load's value now, a ramp under way included.
double present_load(const plant::Load& load, double t_s) {
    if (load.profile.empty()) {
        return load.value;
    }
    const plant::LoadPoint& p0 = load.profile.front();
    const plant::LoadPoint& p1 = load.profile.back();
    // Testing the end first also covers a ramp of no length, so the divisor below is never zero. A
    // ramp from 10 A at 1 s to 20 A at 3 s gives 10 + 10 * 0.5 / 2 = 12.5 A at 1.5 s.
    if (t_s >= p1.t_s || p1.t_s <= p0.t_s) {
        return p1.value;
    }
    if (t_s <= p0.t_s) {
        return p0.value;
    }
    return p0.value + (p1.value - p0.value) * (t_s - p0.t_s) / (p1.t_s - p0.t_s);
}

const char* thermistor_name(plant::ThermistorState s) {
    switch (s) {
    case plant::ThermistorState::Shorted:
        return "shorted";
    case plant::ThermistorState::Open:
        return "open";
    case plant::ThermistorState::Normal:
        break;
    }
    return "normal";
}

} // namespace

bool BenchDriver::can_apply(const Action& a, const Runner& runner, std::string& error) const {
    // Between different kinds the interpolation would mix units, such as ohms with amperes. A step
    // (ramp_s of 0) may change the kind.
    if (a.kind == Action::Kind::Load && a.ramp_s > 0 &&
        runner.board().bench().load.kind != a.load_kind) {
        error = "a load ramp needs a load of the same kind before it";
        return false;
    }
    return true;
}

// Stops only what on_tick() carries on: the bench keeps its present input voltage, and a load ramp
// lives in the bench's load, out of reach here.
void BenchDriver::clear() {
    temp_ramp_[0].active = temp_ramp_[1].active = false;
    dip_.active = false;
}

void BenchDriver::apply(const Action& a, Runner& runner) {
    glue::Bench& bench = runner.board().bench();
    const double t_s = runner.board().plant().time();
    switch (a.kind) {
    case Action::Kind::Load: {
        // Must be read before ramp_points_ is rewritten, since the present load's profile may
        // refer to those same two points. A ramp begun during another one thus starts from the
        // value reached so far.
        const double from = present_load(bench.load, t_s);
        plant::Load load{a.load_kind, a.value, {}};
        if (a.ramp_s > 0) {
            ramp_points_[0] = plant::LoadPoint{t_s, from};
            ramp_points_[1] = plant::LoadPoint{t_s + a.ramp_s, a.value};
            load.profile = std::span<const plant::LoadPoint>(ramp_points_, 2);
        }
        bench.load = load;
        break;
    }
    case Action::Kind::U1:
        if (a.hold_s > 0) {
            // A dip returns to the level before it, also when one dip follows another.
            dip_ = Dip{true, t_s + a.hold_s, dip_.active ? dip_.restore_v : bench.u1_v};
        } else {
            // A plain setting ends the dip; otherwise on_tick() would later overwrite the new
            // voltage with restore_v.
            dip_.active = false;
        }
        bench.u1_v = a.value;
        break;
    case Action::Kind::Ambient:
        bench.ambient_c = a.value;
        break;
    case Action::Kind::Temperature: {
        TempRamp& r = temp_ramp_[a.stage];
        if (a.ramp_s > 0) {
            r = TempRamp{true, t_s, t_s + a.ramp_s, runner.board().output().stage[a.stage].temp_c,
                         a.value};
        } else {
            // An active ramp would replace the fixed temperature again at the next tick.
            r.active = false;
            runner.board().plant().set_temperature(a.stage, a.value);
        }
        break;
    }
    case Action::Kind::Thermistor:
        bench.thermistor[a.stage] = a.thermistor;
        break;
    case Action::Kind::Fan:
        bench.fan_stuck[a.stage] = a.flag;
        break;
    case Action::Kind::Resonance:
        bench.resonance_scale[a.stage] = a.value;
        break;
    case Action::Kind::Reset:
        runner.reset();
        break;
    case Action::Kind::Send:
    case Action::Kind::Poll:
        break;
    }
}

void BenchDriver::on_tick(Runner& runner) {
    const double t_s = runner.board().plant().time();
    for (int i = 0; i < 2; ++i) {
        TempRamp& r = temp_ramp_[i];
        if (!r.active) {
            continue;
        }
        // The clamp keeps a tick that falls past the end from overshooting: 2.1 s into a 2 s ramp
        // gives 1, which sets the end temperature and then stops the ramp. apply() starts ramps
        // only with ramp_s above 0, so the divisor is not zero.
        const double x = std::min(1.0, (t_s - r.t0_s) / (r.t1_s - r.t0_s));
        runner.board().plant().set_temperature(i, r.from_c + (r.to_c - r.from_c) * x);
        r.active = x < 1.0;
    }
    if (dip_.active && t_s >= dip_.end_s) {
        runner.board().bench().u1_v = dip_.restore_v;
        dip_.active = false;
    }
}

std::string bench_line(const Runner& runner, const BenchDriver* driver) {
    const glue::Bench& b = runner.board().bench();
    const double t_s = runner.board().plant().time();
    const double v = present_load(b.load, t_s);
    const bool ramping = !b.load.profile.empty() && t_s < b.load.profile.back().t_s;
    char load[64];
    switch (b.load.kind) {
    case plant::LoadKind::Open:
        std::snprintf(load, sizeof load, "load open");
        break;
    case plant::LoadKind::Resistive:
        // Same limit as for the injected fault below, so a short shows both as the load and as
        // "output short".
        if (v <= SHORT_OHM) {
            std::snprintf(load, sizeof load, "load short");
        } else {
            std::snprintf(load, sizeof load, "load %.2f ohm%s", v, ramping ? " (ramp)" : "");
        }
        break;
    case plant::LoadKind::ConstantCurrent:
        std::snprintf(load, sizeof load, "load %.1f A%s", v, ramping ? " (ramp)" : "");
        break;
    }
    std::string injected;
    auto add = [&](const std::string& s) {
        injected += injected.empty() ? "" : ", ";
        injected += s;
    };
    if (b.load.kind == plant::LoadKind::Resistive && v <= SHORT_OHM) {
        add("output short");
    }
    if (driver != nullptr && driver->dip_.active) {
        char s[48];
        std::snprintf(s, sizeof s, "input dip (back to %.0f V)", driver->dip_.restore_v);
        add(s);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string stage = std::to_string(i + 1);
        if (b.thermistor[i] != plant::ThermistorState::Normal) {
            add("thermistor " + stage + " " + thermistor_name(b.thermistor[i]));
        }
        if (b.fan_stuck[i]) {
            add("fan " + stage + " stuck");
        }
        if (b.resonance_scale[i] != 1.0) {
            char s[48];
            std::snprintf(s, sizeof s, "resonance %d x%.2f", i + 1, b.resonance_scale[i]);
            add(s);
        }
    }
    char line[320];
    std::snprintf(line, sizeof line, "%s  U1 %.1f V  ambient %.0f C  injected: %s", load, b.u1_v,
                  b.ambient_c, injected.empty() ? "none" : injected.c_str());
    return line;
}

} // namespace sim
