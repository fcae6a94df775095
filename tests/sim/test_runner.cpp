// The runner and the board: serial line timing, main-loop schedule, resets,
// the board's wiring of measurements and captures, scenario parsing and
// checking, traces.
#include "Korvel_protocol.h"
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_live.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"
#include "runner/Korvel_signals.h"
#include "runner/Korvel_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::NS_PER_MS;
using sim::NS_PER_S;
using sim::NS_PER_US;

// One 16-word parameter table for a run on stage 1. sim::good_page() turns it into a flash page;
// the two-stage tests copy it first and change words 10 and 14, so an index shift here would make
// them patch the wrong words.
constexpr uint32_t STAGE1_PAGE[16] = {0,    0,   0,    0,    0,  0,   0,      5400,
                                      6200, 900, 5000, 1200, 62, 100, 0x0010, 1};

// Adapts a lambda to the observer interface, so a test can look at the run after every tick. The
// lambdas here capture test locals by reference and the runner is handed only a pointer, so the
// watch and those locals must outlive the last run_until() that can call it.
class Watch : public sim::TickObserver {
  public:
    explicit Watch(std::function<void(sim::Runner&)> f) : f_(std::move(f)) {}
    void on_tick(sim::Runner& r) override { f_(r); }

  private:
    std::function<void(sim::Runner&)> f_;
};

class RunnerTest : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, so that none starts with a flash file left attached by
    // an earlier one. The firmware's registers and Mcu are globals that the tests read directly,
    // not through the Runner.
    void SetUp() override { Host_FlashDetachFile(); }
};

// ---- Serial line ---------------------------------------------------------------------------

TEST_F(RunnerTest, ByteTimeIsTenBitTimesOfTheConfiguredRate) {
    sim::Runner r;
    r.power_on();
    // The serial set-up: 120 MHz x 21 / 1024 / (16 x 16) bit/s.
    const auto baud = static_cast<uint32_t>(120e6 * 21.0 / 1024.0 / 256.0);
    // The cast drops the fraction: 120e6 x 21 / 1024 / 256 = 9613.04 becomes 9613. Ten bit times
    // (start, eight data, stop) at that rate are 10e9 / 9613 = 1040258 ns, so a byte takes about
    // 1.04 ms.
    EXPECT_EQ(Mcu_SerialBaud(), baud);
    EXPECT_EQ(r.byte_time_ns(), static_cast<uint64_t>(std::llround(10e9 / baud)));
}

TEST_F(RunnerTest, RequestArrivesByteByByteAndIsAnsweredAtLineSpeed) {
    sim::Runner r;
    r.power_on();
    // Lets the main loop run for a while before the request, so that t0 is not the moment of
    // power-on and all times below are taken relative to it.
    r.run_until(20 * NS_PER_MS);
    const uint64_t bt = r.byte_time_ns();
    const ScFrame request = Sc_MakeCode(SC_GET_STATUS);
    const uint64_t t0 = r.now_ns();
    r.line_write(request.b, sizeof request.b);
    // Each byte raises the receive interrupt when its stop bit is in, not before.
    for (uint64_t k = 1; k <= 8; ++k) {
        // Stopping 1 ns before the stop bit ends and again exactly on it pins the interrupt to a
        // single nanosecond. It also shows that run_until() includes events due at its end time.
        r.run_until(t0 + k * bt - 1);
        EXPECT_EQ(r.bytes_received(), k - 1) << "byte " << k;
        r.run_until(t0 + k * bt);
        EXPECT_EQ(r.bytes_received(), k) << "byte " << k;
    }
    const uint64_t request_done = t0 + 8 * bt;
    // The reply leaves one byte time after the transmitter took each byte.
    std::vector<uint64_t> arrivals;
    std::vector<uint8_t> reply;
    // Eight reply bytes need about 8.3 ms at 1.04 ms each, so the 20 ms limit leaves ample room,
    // and a firmware that never answers ends the loop instead of hanging the test.
    while (r.now_ns() < request_done + 20 * NS_PER_MS && reply.size() < 8) {
        r.run_until(r.now_ns() + NS_PER_US);
        uint8_t b = 0;
        // Drains everything that has arrived in this 1 us step. The step is the resolution of the
        // recorded times, which is why the checks below allow NS_PER_US of slack.
        while (r.line_read(&b, 1) == 1) {
            reply.push_back(b);
            arrivals.push_back(r.now_ns());
        }
    }
    // Must stop the test on failure: the code below indexes arrivals[0] and copies the whole reply
    // into the eight bytes of a frame.
    ASSERT_EQ(reply.size(), 8u);
    // Queued by the next main-loop pass, on the line one byte time later
    // (arrivals are seen at the 1 us steps of this loop).
    EXPECT_LE(arrivals[0], request_done + sim::PASS_INTERVAL_NS + bt + NS_PER_US);
    // The lower limit catches a reply that appears at once: even if the firmware queued it in the
    // very instant of the last request byte, its first byte still needs a full byte time on the
    // line.
    EXPECT_GE(arrivals[0], request_done + bt);
    for (size_t k = 1; k < arrivals.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(arrivals[k] - arrivals[k - 1]), static_cast<double>(bt),
                    static_cast<double>(NS_PER_US))
            << "byte " << k;
    }
    ScFrame f{};
    std::copy(reply.begin(), reply.end(), f.b);
    EXPECT_TRUE(Sc_IsValidReply(f, SC_GET_STATUS));
    // The link bit is set once a valid request has been served. The restart test below relies on
    // the same bit being clear again after a reset.
    EXPECT_NE(Status_register & STAT_COM, 0);
}

TEST_F(RunnerTest, ClientBytesQueueBehindEachOther) {
    sim::Runner r;
    r.power_on();
    const uint64_t bt = r.byte_time_ns();
    const uint8_t a[3] = {1, 2, 3};
    r.line_write(a, 2);
    r.run_until(bt / 2);
    // The third byte must wait for the two before it. It starts at 2 bt and is complete at 3 bt;
    // had it started when it was written, at bt / 2, it would have arrived at 1.5 bt and the count
    // at 3 bt - 1 would already be 3.
    r.line_write(a + 2, 1); // written while the first byte is still on the line
    r.run_until(3 * bt - 1);
    EXPECT_EQ(r.bytes_received(), 2u);
    r.run_until(3 * bt);
    EXPECT_EQ(r.bytes_received(), 3u);
    EXPECT_EQ(r.line_pending(), 0u);
}

// ---- Schedule and resets ---------------------------------------------------------------------

TEST_F(RunnerTest, TicksAndPassesInterleaveAtTheirIntervals) {
    struct Case {
        uint64_t pass_ns;
    };
    // Runs the same span with the default pass interval and with a 40 us one, to show that the
    // spacing of the main-loop passes does not disturb the tick count.
    for (const Case c : {Case{sim::PASS_INTERVAL_NS}, Case{40 * NS_PER_US}}) {
        sim::RunnerOptions o;
        o.pass_interval_ns = c.pass_ns;
        sim::Runner r(o);
        r.power_on();
        const uint64_t span = 100 * NS_PER_MS;
        r.run_until(span);
        // Ticks every 20 us from 20 us on; passes from 0 on.
        EXPECT_EQ(r.ticks(), span / (20 * NS_PER_US)) << c.pass_ns;
        // The extra one is the pass at time 0. In 100 ms there are 100000 / 20 = 5000 ticks, the
        // last of them exactly at the end, and with a 40 us interval 100000 / 40 + 1 = 2501
        // passes.
        EXPECT_EQ(r.passes(), span / c.pass_ns + 1) << c.pass_ns;
    }
}

TEST_F(RunnerTest, ResetRequestRestartsTheFirmwareWhileThePlantGoesOn) {
    sim::Runner r;
    const auto page = sim::good_page(STAGE1_PAGE);
    r.power_on(page.data());
    // 10.8 ohm draws 5 A at 54 V, so the converter is running under real load when it is told to
    // stop.
    r.board().bench().load = plant::Load{plant::LoadKind::Resistive, 10.8, {}};
    r.run_until(2500 * NS_PER_MS);
    ASSERT_NE(Status_register & STAT_RUNNING, 0);
    const ScFrame stop = Sc_MakeCode(SC_STOP);
    r.line_write(stop.b, 8);
    // The eight bytes of the stop frame alone take over 8 ms on the line; 50 ms covers them, the
    // main-loop pass that handles them and the shutdown.
    r.run_until(2550 * NS_PER_MS);
    ASSERT_EQ(Status_register & (STAT_RUNNING | STAT_REQUEST), 0);
    // Taken after the stop, so that the comparison below covers only the short time that the
    // restart request takes to arrive and act.
    const double u2_before = r.board().output().u2_v;
    const ScFrame restart = Sc_MakeCode(SC_RESTART);
    r.line_write(restart.b, 8);
    uint64_t t_restart = 0;
    // Steps one tick at a time, so t_restart is known to within 20 us and the registers are looked
    // at before the restarted firmware has got far. If no restart comes, the loop gives up at 2600
    // ms and the assertion below reports it.
    while (r.restarts() == 0 && r.now_ns() < 2600 * NS_PER_MS) {
        r.run_until(r.now_ns() + 20 * NS_PER_US);
        t_restart = r.now_ns();
    }
    ASSERT_EQ(r.restarts(), 1u);
    // The firmware starts over: start-up delay, nothing loaded yet, no link.
    EXPECT_EQ(Status_register & (STAT_AFTST | STAT_COM), 0);
    // The plant did not: same time base (it is stepped after each tick, so it
    // may stand up to one tick behind a pass), the output still charged.
    EXPECT_NEAR(r.board().plant().time(), r.now_s(), 20e-6 + 1e-9);
    EXPECT_GT(r.board().output().u2_v, 0.5 * u2_before);
    // The flash page survived: the good table is loaded again.
    r.run_until(t_restart + 10 * NS_PER_MS);
    // The mask holds three bits but the expected value only two: the table must be loaded and
    // stage 1 enabled, and the memory fault must be clear. The page was handed over only once, at
    // the first power_on().
    EXPECT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT | STAT_LLC1EN),
              STAT_LOADED | STAT_LLC1EN);
}

// ---- The board's wiring ---------------------------------------------------------------------

TEST_F(RunnerTest, AdcPinsCarryThePlantsMeasurements) {
    // Without the plant's default noise, so that an idle current reads 0 exactly.
    sim::RunnerOptions options;
    options.plant.adc_noise_lsb = 0;
    sim::Runner r(options);
    r.power_on();
    // Each value is chosen to be told apart: 380 V differs from the bench's usual 400 V, and the
    // two heat sinks get different temperatures, so a stale input or swapped channels would show.
    r.board().bench().u1_v = 380.0;
    r.board().plant().set_output_voltage(48.0);
    r.board().plant().set_temperature(0, 60.0);
    r.board().plant().set_temperature(1, 30.0);
    // The plant was changed directly and not by a step, so the board has to take over the new
    // state before the run goes on.
    r.board().refresh();
    r.run_until(50 * NS_PER_MS);
    const plant::StepOutput& o = r.board().output();
    // Within one ADC step plus one unit of each reading.
    EXPECT_NEAR(U2_real * 0.01, o.u2_v, 66.87 / 4096 + 0.01);
    EXPECT_NEAR(U1_real * 0.1, 380.0, 489.0 / 4096 + 0.1);
    EXPECT_NEAR(T1_real, o.stage[0].temp_c, 2.0);
    EXPECT_NEAR(T2_real, o.stage[1].temp_c, 2.0);
    EXPECT_EQ(I12_real, 0);
    EXPECT_EQ(I22_real, 0);
}

TEST_F(RunnerTest, CapturesThroughTheCaptureUnitReproduceThePlantsCounts) {
    sim::Runner r;
    uint32_t both[16];
    std::copy(STAGE1_PAGE, STAGE1_PAGE + 16, both);
    both[10] = 4500; // see sim/scenarios/load_step.txt
    both[14] = 0x0030;
    const auto page = sim::good_page(both);
    r.power_on(page.data());
    r.board().plant().set_output_voltage(54.0);
    r.board().refresh();
    int compared[2] = {0, 0};
    // The observer runs after the tick and before the plant's next step, so output() still holds
    // the step whose captures this tick has just used.
    Watch watch([&](sim::Runner& rr) {
        // The load is applied at 2200 ms; the first 100 ms after it are left out, so only captures
        // under the settled load are compared.
        if (rr.now_ns() < 2300 * NS_PER_MS) {
            return;
        }
        const plant::StepOutput& o = rr.board().output();
        for (int i = 0; i < 2; ++i) {
            // What the last step gave is what the capture slots hold now
            // (the tick has just read and cleared their flags).
            if (!o.margin[i].fresh || !o.period[i].fresh) {
                continue;
            }
            const int32_t margin = i == 0 ? CAP_MARGIN1 : CAP_MARGIN2;
            const int32_t period = i == 0 ? CAP_PERIOD1 : CAP_PERIOD2;
            EXPECT_EQ(Mcu.capture[margin].value, o.margin[i].value) << "stage " << i + 1;
            EXPECT_EQ(Mcu.capture[period].value, o.period[i].value) << "stage " << i + 1;
            ++compared[i];
        }
    });
    r.add_observer(&watch);
    r.run_until(2200 * NS_PER_MS);
    // 20 A is enough to make both stages switch; the test with 5 A further down leaves stage 1
    // alone.
    r.board().bench().load = plant::Load{plant::LoadKind::ConstantCurrent, 20.0, {}};
    r.run_until(2500 * NS_PER_MS);
    r.remove_observer(&watch);
    // Guards against a test that passes because it compared nothing. The window from 2300 to 2500
    // ms holds about 10000 ticks, of which more than 1000 must have given a fresh pair for each
    // stage.
    EXPECT_GT(compared[0], 1000);
    EXPECT_GT(compared[1], 1000);
    // Both stages switch on their main timers, sync-locked at start.
    EXPECT_EQ(Drive_register & (DRV_LLC1 | DRV_LLC2), DRV_LLC1 | DRV_LLC2);
    EXPECT_EQ(r.board().edges().period_captures[0], 1u);
    EXPECT_EQ(r.board().edges().sr_triggers[1], 2u);
}

// With the switching-cycle model the board plays the waveform's own sense
// edges and period starts into the timers: the firmware's captures are the
// plant's counts of the same edges, the SR timers are triggered by them, and
// the firmware regulates the output.
TEST_F(RunnerTest, SwitchingModelsEdgesReachTheCapturesAndTheFirmwareRegulates) {
    sim::RunnerOptions options;
    options.plant.model = plant::PlantModel::Switching;
    options.plant.adc_noise_lsb = 0.0;
    sim::Runner r(options);
    uint32_t both[16];
    std::copy(STAGE1_PAGE, STAGE1_PAGE + 16, both);
    both[10] = 4500;
    both[14] = 0x0030;
    const auto page = sim::good_page(both);
    r.power_on(page.data());
    r.board().plant().set_output_voltage(54.0);
    r.board().refresh();
    int compared[2] = {0, 0};
    double u2_lo = 1e9, u2_hi = 0.0;
    Watch watch([&](sim::Runner& rr) {
        // Leaves 200 ms after the load step at 2200 ms, so that the lowest and highest output
        // voltages describe steady regulation and not the transient.
        if (rr.now_ns() < 2400 * NS_PER_MS) {
            return;
        }
        const plant::StepOutput& o = rr.board().output();
        u2_lo = std::min(u2_lo, o.u2_v);
        u2_hi = std::max(u2_hi, o.u2_v);
        for (int i = 0; i < 2; ++i) {
            if (!o.margin[i].fresh || !o.period[i].fresh) {
                continue;
            }
            const int32_t margin = i == 0 ? CAP_MARGIN1 : CAP_MARGIN2;
            const int32_t period = i == 0 ? CAP_PERIOD1 : CAP_PERIOD2;
            EXPECT_EQ(Mcu.capture[margin].value, o.margin[i].value) << "stage " << i + 1;
            EXPECT_EQ(Mcu.capture[period].value, o.period[i].value) << "stage " << i + 1;
            ++compared[i];
        }
    });
    r.add_observer(&watch);
    r.run_until(2200 * NS_PER_MS);
    r.board().bench().load = plant::Load{plant::LoadKind::ConstantCurrent, 5.0, {}};
    r.run_until(2500 * NS_PER_MS);
    r.remove_observer(&watch);
    // At 5 A stage 1 carries the load alone.
    EXPECT_GT(compared[0], 1000);
    EXPECT_NE(Drive_register & DRV_LLC1, 0);
    // Bit 15 is masked out and does not count here; the other fifteen must all be clear.
    EXPECT_EQ(Fault_register & 0x7FFF, 0);
    EXPECT_GT(r.board().edges().sr_triggers[0], 0u);
    // With no sample taken, the start values 1e9 and 0 would satisfy both limits. The count of
    // compared captures above rules that out, since it comes from the same callback and the same
    // time window.
    EXPECT_GT(u2_lo, 53.0);
    EXPECT_LT(u2_hi, 55.0);
}

TEST_F(RunnerTest, MainTimerPeriodReachesThePlantWithTheTicksCommit) {
    sim::Runner r;
    const auto page = sim::good_page(STAGE1_PAGE);
    r.power_on(page.data());
    r.board().plant().set_output_voltage(54.0);
    r.board().refresh();
    // The period each tick computed, the last two of them.
    int32_t computed[2] = {0, 0};
    int compared = 0;
    int from_this_tick = 0;
    Watch watch([&](sim::Runner& rr) {
        // The step after a tick ran with that tick's period when the main
        // timer's period end came early in the interval, else with the
        // period of the tick before.
        if (rr.now_ns() > 2200 * NS_PER_MS && (Drive_register & DRV_STUP1) == 0) {
            const auto used = static_cast<int32_t>(rr.board().input().stage[0].period_ticks);
            EXPECT_TRUE(used == computed[0] || used == computed[1])
                << used << " " << computed[0] << " " << computed[1];
            // Counts only steps that can be told apart. With computed periods of 905 and then 903
            // before it, a used value of 905 counts and 903 does not; if both were 905, the step
            // would prove nothing and is skipped.
            from_this_tick += used == computed[0] && used != computed[1] ? 1 : 0;
            ++compared;
        }
        // The history moves on only after the check. The step seen above followed the previous
        // tick, so this tick's period has not reached the plant yet; storing it first would shift
        // the comparison by one tick.
        computed[1] = computed[0];
        computed[0] = LLC1_period_temp;
    });
    r.run_until(2200 * NS_PER_MS);
    r.board().bench().load = plant::Load{plant::LoadKind::Resistive, 10.8, {}};
    r.add_observer(&watch);
    r.run_until(2500 * NS_PER_MS);
    r.remove_observer(&watch);
    EXPECT_GT(compared, 1000);
    // At least one step must have taken the period of the tick just before it; otherwise every
    // commit could be a tick late and the either-or check above would still pass.
    EXPECT_GT(from_this_tick, 0);
    // Regulating below resonance (888 ticks), not at 480.
    EXPECT_GT(r.board().input().stage[0].period_ticks, 900u);
}

// ---- Scenarios --------------------------------------------------------------------------------

TEST(ScenarioParse, ErrorsNameTheFileAndLine) {
    struct Case {
        const char* text;
        int line;
        const char* fragment;
    };
    const Case cases[] = {
        {"duration 5\nat 1 load resistive\n", 2, "load resistive OHMS"},
        {"# comment\n\nbogus 1\n", 3, "unknown directive 'bogus'"},
        {"at x load open\n", 1, "at TIME ACTION"},
        {"at 1 load current -3\n", 1, "load current AMPS"},
        {"at 1 expect u9 1..2\n", 1, "unknown signal 'u9'"},
        {"at 1 expect u2 3..2\n", 1, "range LO..HI"},
        {"at 1 expect fault has FAULT_NOPE\n", 1, "unknown bit 'FAULT_NOPE'"},
        {"within 2..1 expect u2 < 3\n", 1, "within T1..T2"},
        {"flash table 1 2 3\n", 1, "16 words"},
        {"plant c_out -1\n", 1, "out of range"},
        {"plant colour 3\n", 1, "unknown plant setting"},
        {"at 1 thermistor 3 open\n", 1, "thermistor STAGE"},
        {"at 1 resonance 1 3\n", 1, "0.5 to 2"},
        {"at 1 send code SC_NOPE\n", 1, "unknown service code"},
        {"at 1 send bytes 1 300\n", 1, "not a byte"},
        {"at 1 poll 0\n", 1, "poll INTERVAL"},
        {"duration 0\n", 1, "duration TIME"},
        {"at 1 load resistive 5\nat 2 load current 5 ramp 1ms\n", 2, "same kind"},
        {"plant max_substep 1e-13\n", 1, "max_substep 1e-13 is out of range (1e-08 to 2e-05 s)"},
        {"plant noise_seed 1e300\n", 1, "noise_seed 1e+300 is out of range"},
        {"plant noise_seed 1.5\n", 1, "a whole number"},
        {"plant r_bleed 1e-9\n", 1, "r_bleed 1e-09 is out of range"},
        {"plant initial_temp -300\n", 1, "initial_temp -300 is out of range"},
        {"plant i_prim_sense 3\n", 1, "i_prim_sense 3 is out of range (0, 1 or 2)"},
        {"plant u2_esr_drop 0.5\n", 1, "u2_esr_drop 0.5 is out of range (0 or 1)"},
        {"initial u2 1e6\n", 1, "initial u2 VOLTS (0 to 100)"},
        {"at 1 u1 300 for\n", 1, "u1 VOLTS [for TIME]"},
        {"at 1 u1 300 for 0\n", 1, "u1 VOLTS [for TIME]"},
        {"at 1 u1 1e9\n", 1, "u1 VOLTS"},
        {"at 1 ambient 400\n", 1, "ambient DEGC (-40 to 85)"},
        {"at 1 load current 1e300\n", 1, "load current AMPS"},
        {"at 1 temperature 1 -300\n", 1, "temperature STAGE DEGC"},
    };
    for (const Case& c : cases) {
        sim::Scenario s;
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(c.text, "case.txt", s, error)) << c.text;
        EXPECT_NE(error.find("case.txt:" + std::to_string(c.line) + ":"), std::string::npos)
            << c.text << " -> " << error;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(ScenarioParse, TimesTakeUnits) {
    struct Case {
        const char* text;
        uint64_t ns;
    };
    // A number without a unit is in seconds, and fractions are allowed: 1.5s gives exactly 1500 ms
    // in nanoseconds.
    for (const Case c : {Case{"2", 2 * NS_PER_S}, Case{"1.5s", 1500 * NS_PER_MS},
                         Case{"250ms", 250 * NS_PER_MS}, Case{"20us", 20 * NS_PER_US}}) {
        uint64_t ns = 0;
        EXPECT_TRUE(sim::parse_time(c.text, ns)) << c.text;
        EXPECT_EQ(ns, c.ns) << c.text;
    }
    // Among these are a unit without a number, a negative time, an unknown unit and a number with
    // two decimal points; parse_time() must refuse them rather than use the part it could read.
    for (const char* bad : {"", "ms", "-1", "1x", "1.2.3s"}) {
        uint64_t ns = 0;
        EXPECT_FALSE(sim::parse_time(bad, ns)) << bad;
    }
}

TEST(ScenarioParse, EveryExampleScenarioParses) {
    // The files are parsed but not run. KORVEL_SCENARIO_DIR has to come from the build, and a
    // scenario added to that directory is covered only when its name is added here.
    for (const char* name :
         {"startup", "startup_bad_table", "load_step", "burst", "short", "short_latched",
          "input_undervoltage", "thermistor_short", "fans", "capacitive", "both_stages",
          "corner_345v_58v", "corner_360v_54v", "corner_415v_44v", "input_steps"}) {
        sim::Scenario s;
        std::string error;
        EXPECT_TRUE(
            sim::load_scenario(std::string(KORVEL_SCENARIO_DIR) + "/" + name + ".txt", s, error))
            << error;
        // The duration is optional to the parser, as the load ramp test below shows, but each
        // example must state one so that its run has a defined end.
        EXPECT_TRUE(s.duration_ns.has_value()) << name;
    }
}

TEST(ScenarioParse, GoodPageCarriesSumAndComplement) {
    const auto page = sim::good_page(STAGE1_PAGE);
    uint32_t sum = 0;
    for (int i = 0; i < 30; ++i) {
        sum += page[static_cast<size_t>(i)];
    }
    // The sum covers words 0 to 29, so the check pair itself is left out. The table's own words
    // add up to 18879. Past the pair the page holds all ones, as erased flash does.
    EXPECT_EQ(page[30], sum);
    EXPECT_EQ(page[31], ~sum);
    EXPECT_EQ(page[7], 5400u);
    EXPECT_EQ(page[16], 0u);
    EXPECT_EQ(page[32], 0xFFFFFFFFu);
}

TEST_F(RunnerTest, ScenarioActsOnTheBenchAndReportsFailedExpectations) {
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario("duration 0.2\n"
                                    "at 0.05 u1 330\n"
                                    "at 0.05 expect u1 = 400\n" // before the action
                                    "at 0.06 expect u1 = 330\n" // after it
                                    "at 0.1 expect u2 > 1\n"    // fails
                                    "within 0.1..0.15 expect status has STAT_RUNNING\n" // fails
                                    "during 0..0.2 expect status lacks STAT_RUNNING\n"
                                    "at 5 expect u2 < 1\n", // not reached
                                    "s.txt", s, error))
        << error;
    sim::Runner r;
    sim::ScenarioRun run(s);
    r.add_observer(&run);
    r.power_on();
    r.run_until(*s.duration_ns);
    // Expectations whose time lies beyond the end of the run, such as the one at 5 s in a run of
    // 0.2 s, are only reported by finish(), so it has to come before failures() is read.
    run.finish(r);
    ASSERT_EQ(run.failures().size(), 3u) << run.report();
    EXPECT_EQ(run.failures()[0].line, 5);
    EXPECT_NE(run.failures()[0].message.find("u2 = 0"), std::string::npos);
    EXPECT_EQ(run.failures()[1].line, 6);
    EXPECT_NE(run.failures()[1].message.find("never held"), std::string::npos);
    EXPECT_EQ(run.failures()[2].line, 8);
    EXPECT_NE(run.failures()[2].message.find("not reached"), std::string::npos);
}

TEST_F(RunnerTest, LoadRampFollowsPlantTime) {
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario("at 0.01 load current 2\n"
                                    "at 0.02 load current 6 ramp 10ms\n",
                                    "s.txt", s, error))
        << error;
    sim::Runner r;
    sim::ScenarioRun run(s);
    r.add_observer(&run);
    r.power_on();
    r.board().plant().set_output_voltage(50.0);
    r.board().refresh();
    r.run_until(25 * NS_PER_MS);
    // Halfway up the ramp; the load takes its current out of the output capacitor.
    const double bleeder = r.board().output().u2_v / r.board().plant().params().r_bleed_ohm;
    // The ramp goes from 2 A at 20 ms to 6 A at 30 ms, so at 25 ms it stands at 4 A. It climbs
    // 0.008 A per 20 us tick, which the limit of 0.01 A just covers.
    EXPECT_NEAR(r.board().output().i_load_a - bleeder, 4.0, 0.01);
    // Well past the end of the ramp the load must stay at its target, hence the much tighter
    // limit.
    r.run_until(40 * NS_PER_MS);
    EXPECT_NEAR(r.board().output().i_load_a -
                    r.board().output().u2_v / r.board().plant().params().r_bleed_ohm,
                6.0, 1e-9);
}

// ---- Traces and names ----------------------------------------------------------------------

TEST_F(RunnerTest, TraceWritesOneRowPerIntervalWithEveryColumn) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // The inner scope ends the trace and the runner before the file is read back. The file
        // itself stays open and is closed by the test.
        sim::Runner r;
        sim::Trace trace(f, NS_PER_MS);
        r.add_observer(&trace);
        r.power_on();
        r.run_until(20 * NS_PER_MS);
        // The first tick (20 us), then the first tick at or after each
        // millisecond up to 20 ms.
        EXPECT_EQ(trace.rows(), 21u);
    }
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    // getline() drops the line end that header() includes, so it is put back for the comparison.
    EXPECT_EQ(line + "\n", sim::Trace::header());
    const auto columns = std::count(line.begin(), line.end(), ',');
    int rows = 0;
    // Also tells which row comes next: -1 before the first, 0 after it, then the time of the last
    // row. The first row is at 20 us and the second at 1 ms, only 0.98 ms apart, so the fixed
    // spacing can be checked only from the third row on.
    double previous = -1;
    while (std::getline(in, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), columns) << line;
        // stod() stops at the first comma and so reads the time column alone.
        const double t = std::stod(line);
        if (previous > 0) {
            EXPECT_NEAR(t - previous, 1e-3, 1e-9);
        } else if (previous == 0) {
            EXPECT_NEAR(t, 1e-3, 1e-9);
        } else {
            EXPECT_NEAR(t, 20e-6, 1e-9);
        }
        previous = previous < 0 ? 0 : t;
        ++rows;
    }
    EXPECT_EQ(rows, 21);
}

TEST(Signals, NamesResolveAndStatesRead) {
    for (const char* name : {"u2", "i1", "gate2", "period1", "status", "fault", "drive", "U2_real",
                             "LLC2_period_temp"}) {
        sim::Signal s{};
        EXPECT_TRUE(sim::find_signal(name, s)) << name;
    }
    sim::Signal s{};
    EXPECT_FALSE(sim::find_signal("nothing", s));
    int32_t bit = 0;
    ASSERT_TRUE(sim::find_bit("FAULT_I22OC", bit));
    EXPECT_EQ(bit, FAULT_I22OC);
    // The names come out without their FAULT_ prefix, separated by spaces, and an empty set of
    // bits reads "none".
    EXPECT_EQ(sim::bit_names(FAULT_I12OC | FAULT_AFW, sim::fault_bits()), "I12OC AFW");
    EXPECT_EQ(sim::bit_names(0, sim::fault_bits()), "none");
    EXPECT_STREQ(sim::operating_state(STAT_AFTST | STAT_STB, 0), "stand-by");
    // The state depends on both registers: the after-fault wait is recognised from the fault bit,
    // while with neither register set the firmware is still in its start-up delay.
    EXPECT_STREQ(sim::operating_state(STAT_AFTST, FAULT_AFW), "after-fault waiting");
    EXPECT_STREQ(sim::operating_state(0, 0), "start-up delay");
}

// ---- What a new user meets ------------------------------------------------------------------

// Before the first step the plant's outputs already describe the cold,
// discharged converter: the first status line and trace row show the heat
// sinks at 25 degC, not the zeros of an output never computed (which the
// thermistor table reads as 273 degC).
TEST_F(RunnerTest, FirstStatusLineAndTraceRowShowTheColdConverter) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        sim::Runner r;
        sim::Trace trace(f, NS_PER_MS);
        r.add_observer(&trace);
        r.power_on();
        // Checked before any run_until(), so these values cannot come from a plant step.
        EXPECT_DOUBLE_EQ(r.board().output().stage[0].temp_c, 25.0);
        EXPECT_DOUBLE_EQ(r.board().output().stage[1].temp_c, 25.0);
        EXPECT_NE(sim::status_line(r).find("T  25/ 25 C"), std::string::npos)
            << sim::status_line(r);
        // 30 us takes in the tick at 20 us but not the one at 40 us, so the file holds the header
        // and a single row.
        r.run_until(30 * NS_PER_US); // the first tick and its row
    }
    std::rewind(f);
    char buf[8192];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::istringstream in(std::string(buf, n));
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    // Walks the header and the row in step and returns the value under the given name. An unknown
    // name gives -1e9, which fails the comparisons below instead of looking like a reading.
    auto cell = [&](const std::string& name) {
        std::istringstream h(header), v(row);
        std::string a, b;
        while (std::getline(h, a, ',') && std::getline(v, b, ',')) {
            if (a == name) {
                return std::stod(b);
            }
        }
        return -1e9;
    };
    EXPECT_NEAR(cell("temp1_c"), 25.0, 1e-9) << row;
    // The plant's own temperature must match almost exactly, while the firmware's reading goes
    // through the converter and the thermistor table and is allowed one degree.
    EXPECT_NEAR(cell("T1_real"), 25.0, 1.0) << row;
    EXPECT_NEAR(cell("T2_real"), 25.0, 1.0) << row;
}

// A window that no tick falls into (shorter than a tick, between two) is
// checked once at the first tick after its start, like 'at': its report
// shows the value that check saw, never one no check wrote, and a 'during'
// window no longer holds for want of a tick.
TEST_F(RunnerTest, WindowsBetweenTwoTicksAreCheckedOnceAndReportWhatTheySaw) {
    sim::Scenario s;
    std::string error;
    // Ticks fall at 50.00 and 50.02 ms, so the window from 50.010 to 50.015 ms lies between them
    // and is checked at 50.02 ms, the 0.05002 s expected below. The first two expectations fail
    // there, and the third holds because the output is still far above 10 V.
    ASSERT_TRUE(sim::parse_scenario("duration 0.1\n"
                                    "initial u2 54\n"
                                    "within 0.05001..0.050015 expect u2 < 10\n"
                                    "during 0.05001..0.050015 expect u2 < 10\n"
                                    "within 0.06001..0.060015 expect u2 > 10\n",
                                    "w.txt", s, error))
        << error;
    sim::Runner r;
    sim::ScenarioRun run(s);
    r.add_observer(&run);
    r.power_on();
    r.run_until(*s.duration_ns);
    run.finish(r);
    ASSERT_EQ(run.failures().size(), 2u) << run.report();
    for (const auto& f : run.failures()) {
        // The bleeder lets 54 V sag only a little in 50 ms.
        EXPECT_NE(f.message.find("u2 = 5"), std::string::npos) << f.message;
    }
    EXPECT_NE(run.failures()[1].message.find("first failed at 0.05002 s"), std::string::npos)
        << run.failures()[1].message;
    // The count includes the failed expectations: each window was checked, and none was left over
    // as not reached.
    EXPECT_EQ(run.expectations_checked(), 3u);
}

TEST_F(RunnerTest, StopFlagEndsARunAfterTheEventInHand) {
    // This is the type that a signal handler may write, so the same flag can be set from a handler
    // or, as here, from within the run.
    volatile std::sig_atomic_t stop = 0;
    sim::Runner r;
    r.set_stop_flag(&stop);
    Watch watch([&](sim::Runner& rr) {
        if (rr.ticks() == 1234) {
            stop = 1;
        }
    });
    r.add_observer(&watch);
    r.power_on();
    // The 10 s are only an upper limit. The clock must stay at the tick that set the flag, 1234 x
    // 20 us = 24.68 ms, and not jump to the requested end.
    r.run_until(10 * NS_PER_S);
    EXPECT_EQ(r.ticks(), 1234u);
    EXPECT_EQ(r.now_ns(), 1234u * 20u * NS_PER_US);
    r.remove_observer(&watch);
}

TEST_F(RunnerTest, LiveCommandsActAtTheNextTickAndDipsReturn) {
    sim::Runner r;
    sim::Live live;
    r.add_observer(&live);
    r.power_on();
    r.run_until(10 * NS_PER_MS);
    // A command is checked and answered at once but only queued; the bench changes at the next
    // tick, as the checks around the following run_until() show.
    EXPECT_EQ(live.command("u1 300 for 5ms", r), "ok");
    EXPECT_EQ(live.command("load resistive 10", r), "ok");
    // The ramp is judged against the load queued just before it, which has not reached the bench
    // yet. A ramp to a current load is therefore refused on the next line, since its kind differs.
    EXPECT_EQ(live.command("load resistive 5 ramp 10ms", r), "ok") << "after a resistive load";
    EXPECT_EQ(live.command("load current 5 ramp 10ms", r).rfind("error: ", 0), 0u);
    EXPECT_EQ(live.command("fan 2 stuck", r), "ok");
    EXPECT_EQ(r.board().bench().u1_v, 400.0) << "not before the tick";
    r.run_until(r.now_ns() + 20 * NS_PER_US);
    EXPECT_EQ(r.board().bench().u1_v, 300.0);
    // All accepted commands act on the same tick, and the refused one has left nothing in the
    // queue.
    EXPECT_EQ(live.pending(), 0u);
    EXPECT_NE(live.bench_text(r).find("input dip (back to 400 V)"), std::string::npos)
        << live.bench_text(r);
    EXPECT_NE(live.bench_text(r).find("fan 2 stuck"), std::string::npos);
    EXPECT_NE(live.bench_text(r).find("ohm (ramp)"), std::string::npos) << live.bench_text(r);
    // The dip started at the tick and lasts 5 ms, so 6 ms later the input must be back at the
    // value it had before, without a further command.
    r.run_until(r.now_ns() + 6 * NS_PER_MS);
    EXPECT_EQ(r.board().bench().u1_v, 400.0);
    EXPECT_EQ(live.bench_text(r).find("dip"), std::string::npos);
    // A query is answered straight away with the present value and does not wait for a tick.
    EXPECT_EQ(live.command("get u1", r), "ok 400");
    EXPECT_EQ(live.command("load short", r), "ok");
    r.run_until(r.now_ns() + 20 * NS_PER_US);
    EXPECT_NE(live.bench_text(r).find("load short"), std::string::npos);
    // A short appears twice in the text, as the present load and in the list of injected faults,
    // next to the fan that has been stuck since the earlier command.
    EXPECT_NE(live.bench_text(r).find("injected: output short, fan 2 stuck"), std::string::npos)
        << live.bench_text(r);
    r.remove_observer(&live);
}

} // namespace
