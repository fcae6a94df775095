// Running one row of the fault-injection matrix on the simulated converter:
// the row's scenario drives the bench, an observer measures on every tick.
#include "fault_matrix.h"
#include "settings_snapshot.h"

#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_scenario.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace reliability {

namespace {

constexpr double TICK_S = 20e-6;

std::string scenario_text(const FaultRow& row, bool latched, double duration) {
    std::ostringstream s;
    s << "flash table";
    for (int i = 0; i < 16; ++i) {
        uint32_t w = row.page[i];
        if (i == 14 && latched) {
            w |= static_cast<uint32_t>(STAT_FLATCHED);
        }
        s << ' ' << w;
    }
    s << "\nduration " << duration << "\ninitial u2 54\n" << row.setup << '\n';
    if (!row.inject.empty()) {
        s << "at " << row.t_fault << ' ' << row.inject << '\n';
    }
    if (!row.remove.empty()) {
        s << "at " << row.t_remove << ' ' << row.remove << '\n';
    }
    if (row.t_reset > 0) {
        s << "at " << row.t_reset << " reset\n";
    }
    return s.str();
}

class Measure : public sim::TickObserver {
  public:
    Measure(const FaultRow& row, RowResult& out) : row_(row), out_(out) {}

    void on_tick(sim::Runner& r) override {
        const double t = r.now_s();
        const int32_t fault = Fault_register;
        const int32_t status = Status_register;
        const int64_t tick = static_cast<int64_t>(r.ticks());
        check_switching(fault);
        if (debug_ &&
            (fault != last_fault_ || (status & STAT_RUNNING) != (last_status_ & STAT_RUNNING))) {
            std::fprintf(stderr,
                         "  %.5f fault 0x%04x running %d I12 %d I22 %d I11 %d I21 %d U2 %d\n", t,
                         fault, (status & STAT_RUNNING) != 0, I12_real, I22_real, I11_real,
                         I21_real, U2_real);
        }
        last_fault_ = fault;
        last_status_ = status;

        if (!injected_ && t >= row_.t_fault) {
            injected_ = true;
            inject_tick_ = tick;
            out_.running_at_fault = (status & STAT_RUNNING) != 0;
            settings_ = Settings::now();
            page_.assign(McuFlashMemory.page, McuFlashMemory.page + PARAM_PAGE_WORDS);
            erases_ = McuFlashMemory.erases;
            programs_ = McuFlashMemory.programs;
            if (row_.inject_hook) {
                row_.inject_hook(r);
            }
        }
        if (!injected_) {
            return;
        }
        const int64_t since = tick - inject_tick_;
        const bool before_reset = row_.t_reset <= 0 || t < row_.t_reset;
        if (before_reset) {
            out_.bits_seen |= fault & ~FAULT_AFW;
            out_.bits_at_end = (fault & row_.bits) != 0;
        }
        if (out_.ticks_to_bit < 0 && (fault & row_.bits) != 0) {
            out_.ticks_to_bit = since;
        }
        if (out_.ticks_to_gates_off < 0 && gates_off()) {
            out_.ticks_to_gates_off = since;
        }
        if (out_.ticks_to_bit >= 0 && before_reset) {
            if ((status & STAT_RUNNING) == 0) {
                stopped_ = true;
            } else if (stopped_) {
                out_.ran_after_fault = true;
            }
        }
        if (!removed_ && t >= row_.t_remove) {
            removed_ = true;
            remove_tick_ = tick;
            remove_s_ = t;
        }
        if (removed_ && before_reset && out_.ticks_to_bit >= 0) {
            if (out_.ticks_to_release < 0 && (fault & row_.bits) == 0) {
                out_.ticks_to_release = tick - remove_tick_;
            }
            if (out_.restart_s < 0 && (status & STAT_RUNNING) != 0) {
                out_.restart_s = t - remove_s_;
            }
            if (out_.restart_s >= 0) {
                out_.retrip_bits |= fault & ~FAULT_AFW;
            }
        }
        if (!before_reset && out_.restart_after_reset_s < 0 && (status & STAT_RUNNING) != 0) {
            out_.restart_after_reset_s = t - row_.t_reset;
        }
    }

    // At the end of the run: settings and flash as at the injection.
    void finish() {
        if (!injected_) {
            return;
        }
        const std::string diff = settings_.diff(Settings::now());
        out_.settings_unchanged = diff.empty();
        out_.settings_diff = diff;
        out_.flash_untouched = McuFlashMemory.erases == erases_ &&
                               McuFlashMemory.programs == programs_ &&
                               std::equal(page_.begin(), page_.end(), McuFlashMemory.page);
    }

  private:
    static bool gates_off() {
        return Mcu_GateMode(1) == GATE_OFF && Mcu_GateMode(2) == GATE_OFF && Mcu_SrDriven(1) == 0 &&
               Mcu_SrDriven(2) == 0;
    }

    // The stage outputs the tick just left for the next interval, against
    // the fault word it leaves.
    void check_switching(int32_t fault) {
        ++out_.ticks_checked;
        if (fault != 0 && !gates_off()) {
            // The capacitive watch trips after the regulator's decision of
            // its tick is made: that tick still runs its stages.
            const bool cap_trip_tick = fault == FAULT_CAP && previous_fault_ == 0;
            if (cap_trip_tick) {
                ++out_.cap_trip_ticks;
            } else {
                ++out_.switching_with_fault;
            }
        }
        previous_fault_ = fault;
    }

    const FaultRow& row_;
    RowResult& out_;
    bool debug_ = std::getenv("KORVEL_MATRIX_DEBUG") != nullptr;
    int32_t last_fault_ = 0;
    int32_t last_status_ = 0;
    bool injected_ = false;
    bool removed_ = false;
    bool stopped_ = false; // stopped since the fault bit came
    int64_t inject_tick_ = 0;
    int64_t remove_tick_ = 0;
    double remove_s_ = 0;
    int32_t previous_fault_ = 0;
    Settings settings_{};
    std::vector<uint32_t> page_;
    uint32_t erases_ = 0;
    uint32_t programs_ = 0;
};

} // namespace

RowResult run_row(const FaultRow& row, bool latched) {
    RowResult out;
    // Latched, a release would come 2 s after the removal and a restart 2 s
    // later: the run goes on 5 s after the removal to show that neither comes.
    double duration = row.duration;
    if (latched && row.t_reset <= 0) {
        duration = std::max(duration, row.t_remove + 5.0);
    }
    sim::Scenario scenario;
    std::string error;
    if (!sim::parse_scenario(scenario_text(row, latched, duration), row.name, scenario, error)) {
        out.report = error;
        return out;
    }
    sim::RunnerOptions options;
    if (!sim::apply_plant_settings(scenario, options.plant, error)) {
        out.report = error;
        return out;
    }
    Host_FlashDetachFile();
    auto runner = std::make_unique<sim::Runner>(options);
    sim::ScenarioRun run(scenario);
    Measure measure(row, out);
    runner->add_observer(&run);
    runner->add_observer(&measure);
    runner->power_on(scenario.page.data());
    runner->run_until(*scenario.duration_ns);
    run.finish(*runner);
    measure.finish();
    if (!run.passed()) {
        out.report = run.report();
    }
    out.ran = true;
    return out;
}

std::string ticks_text(int64_t ticks) {
    if (ticks < 0) {
        return "-";
    }
    char buf[48];
    if (ticks < 5000) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ticks));
    } else {
        std::snprintf(buf, sizeof buf, "%lld (%.3f s)", static_cast<long long>(ticks),
                      static_cast<double>(ticks) * TICK_S);
    }
    return buf;
}

std::string seconds_text(double s) {
    if (s < 0) {
        return "none";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

} // namespace reliability
