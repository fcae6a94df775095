// The corners of the input and output window, run in batch: each scenario's
// own expectations must hold, and from the firmware's registers each test
// measures what the tank design promises there: the longest period the
// regulator needed (at most 1343 ticks, 5 % in frequency inside the 1410 of
// the open-loop check), and that nothing trips. The heavy corners must
// regulate by frequency alone; the light one may pause (burst).
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

constexpr int32_t PERIOD_WITH_MARGIN = 1343;

// What a run shows from its first loaded tick on, after `from_s`.
struct Seen {
    int32_t period_max = 0; // the longer of the two stage periods while switching
    int32_t fault_any = 0;
    int burst_ticks = 0;
    int ticks = 0;
    double u2_min = 1e9;
    double u2_max = 0;
};

class Recorder : public sim::TickObserver {
  public:
    explicit Recorder(double from_s) : from_s_(from_s) {}
    void on_tick(sim::Runner& r) override {
        if (r.now_s() < from_s_) {
            return;
        }
        const plant::StepOutput& out = r.board().output();
        ++seen.ticks;
        seen.fault_any |= Fault_register;
        seen.burst_ticks += (Drive_register & DRV_BURST) != 0 ? 1 : 0;
        if (out.stage[0].switching) {
            seen.period_max = std::max(seen.period_max, LLC1_period_temp);
        }
        if (out.stage[1].switching) {
            seen.period_max = std::max(seen.period_max, LLC2_period_temp);
        }
        seen.u2_min = std::min(seen.u2_min, out.u2_v);
        seen.u2_max = std::max(seen.u2_max, out.u2_v);
    }
    Seen seen;

  private:
    double from_s_;
};

struct CornerCase {
    const char* scenario;
    double from_s; // the load is on and regulated from here
    // The load may be below what the stage gives at its highest frequency:
    // the cycle-by-cycle tank gives about 3.5 A into 44 V at 415 V, the
    // averaged model's light-load lift less (docs/tank-design.md).
    bool may_burst;
};

class CornerScenario : public ::testing::TestWithParam<CornerCase> {
  protected:
    void SetUp() override { Host_FlashDetachFile(); }
};

TEST_P(CornerScenario, RegulatesInsideThePeriodRange) {
    const CornerCase& c = GetParam();
    sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(sim::load_scenario(std::string(KORVEL_SCENARIO_DIR) + "/" + c.scenario + ".txt",
                                   scenario, error))
        << error;
    sim::RunnerOptions o;
    ASSERT_TRUE(sim::apply_plant_settings(scenario, o.plant, error)) << error;
    auto runner = std::make_unique<sim::Runner>(o);
    sim::ScenarioRun run(scenario);
    Recorder rec(c.from_s);
    runner->add_observer(&run);
    runner->add_observer(&rec);
    runner->power_on(scenario.has_page ? scenario.page.data() : nullptr);
    runner->run_until(*scenario.duration_ns);
    run.finish(*runner);
    runner->remove_observer(&rec);
    runner->remove_observer(&run);

    EXPECT_TRUE(run.passed()) << run.report();
    ASSERT_GT(rec.seen.ticks, 0);
    EXPECT_EQ(rec.seen.fault_any, 0);
    EXPECT_LE(rec.seen.period_max, PERIOD_WITH_MARGIN);
    if (!c.may_burst) {
        EXPECT_EQ(rec.seen.burst_ticks, 0);
    }
    RecordProperty("period_max", std::to_string(rec.seen.period_max));
    RecordProperty("u2_band_v",
                   std::to_string(rec.seen.u2_min) + ".." + std::to_string(rec.seen.u2_max));
    RecordProperty("burst_share", std::to_string(static_cast<double>(rec.seen.burst_ticks) /
                                                 static_cast<double>(rec.seen.ticks)));
}

INSTANTIATE_TEST_SUITE_P(Window, CornerScenario,
                         ::testing::Values(CornerCase{"corner_345v_58v", 3.0, false},
                                           CornerCase{"corner_360v_54v", 2.8, false},
                                           CornerCase{"corner_415v_44v", 2.6, true},
                                           CornerCase{"input_steps", 2.8, false}),
                         [](const ::testing::TestParamInfo<CornerCase>& i) {
                             return std::string(i.param.scenario);
                         });

} // namespace
