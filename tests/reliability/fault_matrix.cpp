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
constexpr uint32_t HOLD_OFF_STEPS = 40;    // a released bit: 40 steps after its condition
constexpr int64_t SLOW_OC_TICKS = 2000;    // at or above the slow fuse for more than this
constexpr int64_t OPEN_LOOP_TICKS = 50;    // a period above 1410 for more than this
constexpr int32_t OPEN_LOOP_PERIOD = 1410; // 85.1 kHz
constexpr int RESTART_PASSES = 3; // after-fault wait over -> stand-by -> run request -> running

// What the firmware's variables held right after one tick (or a pass).
struct Snap {
    int64_t tick = 0;
    int32_t fault = 0;
    int32_t status = 0;
    uint32_t steps = 0; // RT_s05
    int32_t i12 = 0, i22 = 0, i11 = 0, i21 = 0, u1f = 0, u2 = 0, t1 = 0, t2 = 0;
    int32_t p12 = 0, p22 = 0, period1 = 0, period2 = 0, cap1 = 0, cap2 = 0;
    int32_t stup1 = 0, stup2 = 0, drive = 0;
    uint32_t low_power = 0;
    static Snap now(int64_t tick) {
        Snap s;
        s.tick = tick;
        s.fault = Fault_register;
        s.status = Status_register;
        s.steps = RT_s05;
        s.i12 = I12_real;
        s.i22 = I22_real;
        s.i11 = I11_real;
        s.i21 = I21_real;
        s.u1f = U1_filtered;
        s.u2 = U2_real;
        s.t1 = T1_real;
        s.t2 = T2_real;
        s.p12 = P12_filtered;
        s.p22 = P22_filtered;
        s.period1 = LLC1_period_temp;
        s.period2 = LLC2_period_temp;
        s.cap1 = Cap1ErrorCount;
        s.cap2 = Cap2ErrorCount;
        s.low_power = RTs05_LowPower;
        s.stup1 = Stup1_counter;
        s.stup2 = Stup2_counter;
        s.drive = Drive_register;
        return s;
    }
};

int32_t guard_bit(Guard g) {
    switch (g) {
    case Guard::I12:
        return FAULT_I12OC;
    case Guard::I22:
        return FAULT_I22OC;
    case Guard::I11:
        return FAULT_I11OC;
    case Guard::I21:
        return FAULT_I21OC;
    case Guard::U1:
        return FAULT_U1;
    case Guard::U2:
        return FAULT_U2;
    case Guard::Temp:
        return FAULT_TEMP;
    case Guard::Cap:
        return FAULT_CAP;
    case Guard::Power:
        return FAULT_POWER;
    case Guard::Open:
        return FAULT_OPEN;
    default:
        return 0;
    }
}

// The promises of one row's protection, followed tick by tick. The runner
// steps ticks and main-loop passes as separate events, so a pass that ran
// between two ticks saw the tick-written measurements of the tick before it
// and left its own (filters, primary currents, RT_s05) for the tick after.
// From that the checker knows, pass by pass, what the protection saw and
// therefore exactly when its bit must come and go; the only slack left is
// the pass's own granularity, which is the firmware's.
class PromiseCheck {
  public:
    PromiseCheck(const FaultRow& row, RowResult& out, bool latched)
        : row_(row), out_(out), bit_(guard_bit(row.guard)), latched_(latched) {}

    // At every tick after the injection (and before any reset).
    void on_tick(const Snap& prev, const Snap& cur, bool pass_ran) {
        if (bit_ == 0) {
            return;
        }
        bool renewed = false;
        // The tick's own trip: the fast over-current, decided on this tick's
        // measurement, masked while the stage switches in its first three
        // start-up ticks. The start-up count and drive word the tick read
        // are the ones the tick before left.
        const bool armed = (prev.status & STAT_AFTST) != 0;
        const bool guarded1 = prev.stup1 > 2 || (prev.drive & DRV_LLC1) == 0;
        const bool guarded2 = prev.stup2 > 2 || (prev.drive & DRV_LLC2) == 0;
        if (armed && ((row_.guard == Guard::I12 && cur.i12 > I2_fuseFast && guarded1) ||
                      (row_.guard == Guard::I22 && cur.i22 > I2_fuseFast && guarded2))) {
            renewed = true;
            renew(cur.steps);
        }
        if (pass_ran) {
            if (timer_ticks() > 0 && timer_reset(prev)) {
                timer_base_ = prev.tick;
                have_timer_ = true;
            }
            bool timer_trip = false;
            if (timer_ticks() > 0 && have_timer_ && prev.tick > timer_base_ + timer_ticks()) {
                timer_trip = true;
                renewed = true;
                renew(cur.steps);
            }
            if (row_.guard != Guard::Cap && row_.guard != Guard::Temp &&
                pass_condition(prev, cur)) {
                renewed = true;
                renew(cur.steps);
            }
            if (row_.guard == Guard::Temp && pass_condition(prev, cur)) {
                renewed = true;
            }
            if (row_.guard == Guard::Cap && (prev.fault & bit_) == 0) {
                // The capacitive hold-off moves while the bit is clear.
                renew(cur.steps);
            }
            if (row_.guard == Guard::Cap && (prev.cap1 > 25 || prev.cap2 > 25)) {
                renewed = true;
            }
            if (timer_trip && (prev.fault & bit_) == 0) {
                ++out_.timer_trips_checked;
            }
            after_fault_wait(prev, cur);
        }
        const bool was = (prev.fault & bit_) != 0;
        const bool is = (cur.fault & bit_) != 0;
        if (renewed) {
            expect(is, cur, "its condition was seen but the bit is not set");
        }
        if (!was && is && row_.guard != Guard::Cap) {
            expect(renewed, cur, "the bit came without its condition");
        }
        if (row_.guard == Guard::Temp) {
            if (was) {
                expect(is, cur, "over-temperature released without a restart");
            }
            return;
        }
        if (!have_step_) {
            return;
        }
        const bool due = cur.steps > last_step_ + HOLD_OFF_STEPS;
        if (was && !is) {
            expect(pass_ran && due && !latched_, cur,
                   "released at step " + std::to_string(cur.steps) +
                       ", its hold-off ends after step " +
                       std::to_string(last_step_ + HOLD_OFF_STEPS));
            ++out_.releases_checked;
        } else if (was && is && pass_ran && due && !latched_ && !renewed) {
            expect(false, cur,
                   "still set at step " + std::to_string(cur.steps) +
                       ", its hold-off ended after step " +
                       std::to_string(last_step_ + HOLD_OFF_STEPS));
        }
    }

  private:
    int64_t timer_ticks() const {
        switch (row_.guard) {
        case Guard::I12:
        case Guard::I22:
            return SLOW_OC_TICKS;
        case Guard::Open:
            return OPEN_LOOP_TICKS;
        default:
            return 0;
        }
    }
    // The pass restarts the tick timer on what the tick before it measured.
    bool timer_reset(const Snap& seen) const {
        switch (row_.guard) {
        case Guard::I12:
            return seen.i12 < I2_fuseSlow;
        case Guard::I22:
            return seen.i22 < I2_fuseSlow;
        case Guard::Open:
            return seen.period1 <= OPEN_LOOP_PERIOD && seen.period2 <= OPEN_LOOP_PERIOD;
        default:
            return false;
        }
    }
    // A slow check's condition as the pass saw it: tick-written values from
    // the tick before the pass, the pass's own from after it.
    bool pass_condition(const Snap& prev, const Snap& cur) const {
        switch (row_.guard) {
        case Guard::I11:
            return cur.i11 > I1_fuse;
        case Guard::I21:
            return cur.i21 > I1_fuse;
        case Guard::U1:
            return cur.u1f < 3450 || cur.u1f > 4150;
        case Guard::U2:
            return prev.u2 > U2_maximal;
        case Guard::Temp:
            return cur.t1 > 80 || cur.t2 > 80;
        case Guard::Power:
            return static_cast<int64_t>(cur.p12) + cur.p22 > 3200 || cur.steps > prev.low_power;
        default:
            return false;
        }
    }
    void renew(uint32_t steps) {
        last_step_ = steps;
        have_step_ = true;
    }
    // The after-fault wait: 40 steps after the last pass that saw a fault bit
    // other than FAULT_AFW, then stand-by and (with nobody connected) the
    // automatic start within a few passes.
    void after_fault_wait(const Snap& prev, const Snap& cur) {
        (void)prev;
        if ((cur.fault & ~FAULT_AFW) != 0) {
            afw_step_ = cur.steps;
            have_afw_ = true;
            passes_since_clear_ = -1;
            return;
        }
        if (!have_afw_) {
            return;
        }
        const bool due = cur.steps > afw_step_ + HOLD_OFF_STEPS;
        if (cur.fault == FAULT_AFW) {
            expect(!due, cur, "after-fault wait not over after step " + std::to_string(cur.steps));
        } else if (cur.fault == 0 && passes_since_clear_ < 0) {
            expect(due, cur,
                   "after-fault wait over at step " + std::to_string(cur.steps) +
                       ", due after step " + std::to_string(afw_step_ + HOLD_OFF_STEPS));
            passes_since_clear_ = 0;
        }
        if (passes_since_clear_ >= 0 && row_.auto_restart && (cur.status & STAT_COM) == 0) {
            if ((cur.status & STAT_RUNNING) != 0) {
                passes_since_clear_ = -2; // restarted; nothing more to check
                have_afw_ = false;
            } else if (++passes_since_clear_ > RESTART_PASSES) {
                expect(false, cur, "no automatic restart within 3 passes of the wait's end");
                have_afw_ = false;
            }
        }
    }
    void expect(bool ok, const Snap& at, const std::string& what) {
        ++out_.promise_checks;
        if (ok) {
            return;
        }
        if (out_.promise_breaks++ == 0) {
            char t[32];
            std::snprintf(t, sizeof t, "%.5f s: ", static_cast<double>(at.tick) * TICK_S);
            out_.first_break = t + what;
        }
    }

    const FaultRow& row_;
    RowResult& out_;
    const int32_t bit_;
    const bool latched_;
    bool have_timer_ = false;
    int64_t timer_base_ = 0;
    bool have_step_ = false;
    uint32_t last_step_ = 0;
    bool have_afw_ = false;
    uint32_t afw_step_ = 0;
    int passes_since_clear_ = -1;
};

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
    Measure(const FaultRow& row, RowResult& out, bool latched)
        : row_(row), out_(out), promises_(row, out, latched) {}

    void on_tick(sim::Runner& r) override {
        const double t = r.now_s();
        const int32_t fault = Fault_register;
        const int32_t status = Status_register;
        const int64_t tick = static_cast<int64_t>(r.ticks());
        check_switching(fault);
        const Snap cur = Snap::now(tick);
        const bool pass_ran = r.passes() != last_passes_;
        last_passes_ = r.passes();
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
            prev_ = cur;
            return;
        }
        const int64_t since = tick - inject_tick_;
        const bool before_reset = row_.t_reset <= 0 || t < row_.t_reset;
        if (before_reset && since > 0) {
            promises_.on_tick(prev_, cur, pass_ran);
        }
        prev_ = cur;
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
    PromiseCheck promises_;
    Snap prev_{};
    uint64_t last_passes_ = 0;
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

RowResult run_row(const FaultRow& row, bool latched, uint64_t pass_interval_ns) {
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
    // The page as the scenario's table, but with every word non-zero.
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        words[i] = row.page[i] | (i == 14 && latched ? static_cast<uint32_t>(STAT_FLATCHED) : 0u);
    }
    scenario.page = sim::full_page(words);
    sim::RunnerOptions options;
    if (pass_interval_ns != 0) {
        options.pass_interval_ns = pass_interval_ns;
    }
    if (!sim::apply_plant_settings(scenario, options.plant, error)) {
        out.report = error;
        return out;
    }
    Host_FlashDetachFile();
    auto runner = std::make_unique<sim::Runner>(options);
    sim::ScenarioRun run(scenario);
    Measure measure(row, out, latched);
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
