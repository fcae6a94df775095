#include "runner/Korvel_live.h"

#include "runner/Korvel_scenario.h"
#include "runner/Korvel_signals.h"

#include <cstdio>
#include <sstream>

namespace sim {

const char* live_help() {
    return "load open|short|resistive OHMS|current AMPS [ramp TIME]; u1 VOLTS [for TIME]; "
           "ambient DEGC; temperature STAGE DEGC [ramp TIME]; thermistor STAGE "
           "normal|shorted|open; fan STAGE stuck|ok; resonance STAGE SCALE; reset; get SIGNAL; "
           "status; help";
}

std::string Live::command(const std::string& line, const Runner& runner) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::string first, name, extra;
    in >> first;
    if (first.empty()) {
        return "error: empty command (help lists the commands)";
    }
    if (first == "help") {
        return std::string("ok ") + live_help();
    }
    if (first == "status") {
        return "ok " + status_line(runner) + "  |  " + bench_text(runner);
    }
    if (first == "get") {
        in >> name >> extra;
        Signal s{};
        if (name.empty() || !extra.empty()) {
            return "error: expected: get SIGNAL, e.g. get u2";
        }
        if (!find_signal(name, s)) {
            return "error: unknown signal '" + name + "'";
        }
        char value[64];
        std::snprintf(value, sizeof value, "ok %.6g", signal_value(s, runner));
        return value;
    }
    Action a;
    std::string error;
    if (!parse_action(line, a, error)) {
        if (error.rfind("unknown action", 0) == 0) {
            return "error: unknown command '" + first + "' (help lists the commands)";
        }
        return "error: " + error;
    }
    if (a.kind == Action::Kind::Send || a.kind == Action::Kind::Poll) {
        // The serial port is the client's; a second talker on the line would
        // garble its frames.
        return "error: " + first +
               " belongs to a scenario; talk to the converter on its serial port";
    }
    // Checked against the bench as it will be when the action acts: after
    // the actions still waiting for the tick.
    if (a.kind == Action::Kind::Load && a.ramp_s > 0) {
        plant::LoadKind kind = runner.board().bench().load.kind;
        for (const Action& p : pending_) {
            if (p.kind == Action::Kind::Load) {
                kind = p.load_kind;
            }
        }
        if (kind != a.load_kind) {
            return "error: a load ramp needs a load of the same kind before it";
        }
    } else if (!bench_.can_apply(a, runner, error)) {
        return "error: " + error;
    }
    pending_.push_back(a);
    return "ok";
}

void Live::on_tick(Runner& runner) {
    // A reset restarts the firmware inside this loop, which calls on_reset;
    // take the list first so that it stays intact.
    std::vector<Action> now;
    now.swap(pending_);
    for (const Action& a : now) {
        bench_.apply(a, runner);
    }
    bench_.on_tick(runner);
}

void Live::on_reset(Runner& runner) {
    if (runner.restarts() == 0u) {
        bench_.clear();
        pending_.clear();
    }
}

} // namespace sim
