// A dead-time model whose products pass the 32-bit range, sent as a service
// frame to the simulated converter, which then starts and carries a load.
// The dead times the firmware computes and the ones in effect at the PWM
// channels must be the rule's exact values at every tick; with the products
// wrapped they came out at 200 ns where up to 1000 ns was due.
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// Lm 62 (the factory value) gives the gain Co x 1731.04; Co 15508 is the
// first whose gain (26 844 968) times the lowest frequency, 80 kHz, passes
// 2^31 - 1, so the product wraps at every frequency. The offset brings the
// dead time into its range where this converter works: about 45 ticks
// (375 ns) at 117 to 118 kHz with 5 A or 20 A on stage 1, and the limit of
// 120 ticks while a stage starts at 250 kHz. The wrapped products gave 24
// ticks at every one.
constexpr uint16_t kCo = 15508;
constexpr uint16_t kLm = 62;
constexpr int16_t kOffset = -2765;
constexpr int32_t kGain = 26844968;

const char* const kScenario = R"(
# Both stages enabled, factory dead-time model in the table.
flash table 0 0 0 0 0 0 0 5400 6200 900 5000 1200 62 100 0x0030 1
duration 4.5
initial u2 54

# The new model while the converter waits in its start-up delay (idle); a PC
# that polls and, since it has talked to the converter, has to start it.
at 0.5 send deadtime 15508 62 -2765
at 0.6 poll 200ms
at 2.3 send code SC_START
at 2.3 load current 5
at 3.4 load current 20

at 2.2 expect AutoDeadTime_gain = 26844968
at 2.2 expect AutoDeadTime_offset = -2765
at 2.2 expect status lacks STAT_RUNNING
within 2.3..2.4 expect status has STAT_RUNNING
during 2.4..4.5 expect fault = 0
# Stage 1 alone at 5 A: a dead time well inside its limits, not 24 (61 ticks
# at times since the tank's time-domain solution below resonance).
during 3.0..3.4 expect deadtime1 30..70
during 3.0..3.4 expect u2 53.46..54.54
within 3.4..3.5 expect drive has DRV_LLC2
during 4.0..4.5 expect u2 53.46..54.54
)";

int32_t limit(int64_t ticks) {
    return static_cast<int32_t>(std::clamp<int64_t>(ticks, 24, 120));
}
// The rule in 64-bit arithmetic, where nothing overflows.
int32_t exact_ticks(int64_t period) {
    const int64_t t = int64_t{kGain} * (120000 / period) / 1000000 + kOffset;
    return limit(t * 120000 / 1000000);
}
// What 32-bit products that wrap gave.
int32_t wrapped_ticks(int64_t period) {
    const auto w = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    const int32_t t = w(int64_t{kGain} * (120000 / period)) / 1000000 + kOffset;
    return limit(w(int64_t{t} * 120000) / 1000000);
}

// What the firmware wrote and what the channels hold, tick by tick.
class DeadTimeWatch : public sim::TickObserver {
  public:
    void on_tick(sim::Runner& r) override {
        if (AutoDeadTime_gain != kGain) {
            return; // the factory model until the frame is in
        }
        ++ticks;
        for (int i = 0; i < 2; ++i) {
            const int32_t period = i == 0 ? LLC1_period_temp : LLC2_period_temp;
            const int32_t dead = i == 0 ? LLC1_DeadTime : LLC2_DeadTime;
            note(wrong, r, i, period, dead);
        }
        // A channel's dead time in effect belongs to its main timer's period
        // in effect: the two are transferred together.
        for (int i = 0; i < 2; ++i) {
            const McuTimerSlice& main =
                Mcu.pwm_a[i == 0 ? MCU_PWMA_STAGE1_MAIN : MCU_PWMA_STAGE2_MAIN];
            if (Mcu_GateMode(i + 1) != GATE_PWM || main.running == 0u) {
                continue;
            }
            ++switching[i];
            const auto period = static_cast<int32_t>(main.period);
            const auto in_effect = static_cast<int32_t>(Mcu.dead_time[i].rising);
            note(wrong_in_effect, r, i, period, in_effect);
            if (Mcu.dead_time[i].falling != Mcu.dead_time[i].rising && wrong_in_effect.empty()) {
                wrong_in_effect = "rising and falling dead times differ";
            }
            lowest = std::min(lowest, in_effect);
            highest = std::max(highest, in_effect);
            wrapped_differs += wrapped_ticks(period) != in_effect ? 1u : 0u;
        }
    }

    uint64_t ticks = 0;
    uint64_t switching[2] = {0, 0};
    uint64_t wrapped_differs = 0; // switching ticks the wrapped products got wrong
    int32_t lowest = 1000, highest = 0;
    std::string wrong, wrong_in_effect; // the first mismatch of each kind

  private:
    static void note(std::string& first, const sim::Runner& r, int i, int32_t period,
                     int32_t dead) {
        const int32_t due = exact_ticks(period);
        if (dead != due && first.empty()) {
            first = "t " + std::to_string(r.now_s()) + " s, stage " + std::to_string(i + 1) +
                    ": period " + std::to_string(period) + ", dead time " + std::to_string(dead) +
                    ", due " + std::to_string(due);
        }
    }
};

TEST(DeadTimeScenario, WideModelGivesTheExactDeadTimesWhileRunning) {
    Host_FlashDetachFile();
    sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(kScenario, "deadtime", scenario, error)) << error;
    sim::RunnerOptions options;
    ASSERT_TRUE(sim::apply_plant_settings(scenario, options.plant, error)) << error;
    sim::Runner runner(options);
    sim::ScenarioRun run(scenario);
    DeadTimeWatch watch;
    runner.add_observer(&run);
    runner.add_observer(&watch);
    runner.power_on(scenario.page.data());
    runner.run_until(*scenario.duration_ns);
    run.finish(runner);
    EXPECT_TRUE(run.passed()) << run.report();
    runner.remove_observer(&watch);
    runner.remove_observer(&run);

    EXPECT_EQ(AutoDeadTime_Co, kCo);
    EXPECT_EQ(AutoDeadTime_Lm, kLm);
    EXPECT_EQ(AutoDeadTime_offset, kOffset);
    EXPECT_GT(watch.ticks, 190000u) << "the model was in from about 0.5 s on";
    EXPECT_TRUE(watch.wrong.empty()) << watch.wrong;
    EXPECT_TRUE(watch.wrong_in_effect.empty()) << watch.wrong_in_effect;
    // Both stages switched, and the dead times in effect spread over the
    // range, where the wrapped products would have put 200 ns throughout.
    EXPECT_GT(watch.switching[0], 90000u);
    EXPECT_GT(watch.switching[1], 10000u);
    EXPECT_LT(watch.lowest, 50);
    EXPECT_GT(watch.highest, 100);
    EXPECT_EQ(watch.wrapped_differs, watch.switching[0] + watch.switching[1]);
    RecordProperty("dead_time_in_effect",
                   std::to_string(watch.lowest) + ".." + std::to_string(watch.highest));
}

} // namespace
