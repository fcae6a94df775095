// What the converter does in the example scenarios, run in batch: the
// scenario's own expectations must hold, and each test measures from the
// plant and the firmware's registers what the text of its scenario promises.
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::NS_PER_MS;
using sim::NS_PER_S;

constexpr double U2_SET = 54.0;
constexpr double BAND_LO = U2_SET * 0.99; // +-1 %
constexpr double BAND_HI = U2_SET * 1.01;

class ScenarioWatch : public sim::TickObserver {
  public:
    explicit ScenarioWatch(std::function<void(sim::Runner&)> f) : f_(std::move(f)) {}
    void on_tick(sim::Runner& r) override { f_(r); }

  private:
    std::function<void(sim::Runner&)> f_;
};

// One tick as the tests look at it: the moment after the firmware's tick.
struct Sample {
    double t;
    double u2;
    double i1;
    double i2;
    bool sw1;
    bool sw2;
    int32_t status;
    int32_t fault;
    int32_t drive;
    int32_t u2_req;
};

class ScenarioTest : public ::testing::Test {
  protected:
    void SetUp() override { Host_FlashDetachFile(); }

    // Runs a scenario of sim/scenarios to its end with an extra observer.
    void run(const std::string& name, std::function<void(sim::Runner&)> each_tick = nullptr) {
        std::string error;
        ASSERT_TRUE(sim::load_scenario(std::string(KORVEL_SCENARIO_DIR) + "/" + name + ".txt",
                                       scenario_, error))
            << error;
        run_loaded(std::move(each_tick));
    }

    // The same for a scenario written by the test.
    void run_text(const std::string& text, const std::string& name,
                  std::function<void(sim::Runner&)> each_tick = nullptr) {
        std::string error;
        ASSERT_TRUE(sim::parse_scenario(text, name, scenario_, error)) << error;
        run_loaded(std::move(each_tick));
    }

    void run_loaded(std::function<void(sim::Runner&)> each_tick) {
        std::string error;
        sim::RunnerOptions o;
        ASSERT_TRUE(sim::apply_plant_settings(scenario_, o.plant, error)) << error;
        runner_.reset(); // one simulated converter per process
        runner_ = std::make_unique<sim::Runner>(o);
        sim::ScenarioRun run(scenario_);
        ScenarioWatch record([&](sim::Runner& r) {
            const plant::StepOutput& out = r.board().output();
            samples_.push_back(Sample{r.now_s(), out.u2_v, out.stage[0].i_out_a,
                                      out.stage[1].i_out_a, out.stage[0].switching,
                                      out.stage[1].switching, Status_register, Fault_register,
                                      Drive_register, U2_req});
            if (each_tick) {
                each_tick(r);
            }
        });
        runner_->add_observer(&run);
        runner_->add_observer(&record);
        runner_->power_on(scenario_.has_page ? scenario_.page.data() : nullptr);
        runner_->run_until(*scenario_.duration_ns);
        run.finish(*runner_);
        EXPECT_TRUE(run.passed()) << run.report();
        runner_->remove_observer(&record);
        runner_->remove_observer(&run);
    }

    // First sample at or after t0 for which pred holds, or nullptr.
    const Sample* first(double t0, const std::function<bool(const Sample&)>& pred) const {
        for (const Sample& s : samples_) {
            if (s.t >= t0 && pred(s)) {
                return &s;
            }
        }
        return nullptr;
    }

    std::vector<const Sample*> between(double t0, double t1) const {
        std::vector<const Sample*> v;
        for (const Sample& s : samples_) {
            if (s.t >= t0 && s.t < t1) {
                v.push_back(&s);
            }
        }
        return v;
    }

    sim::Scenario scenario_;
    std::unique_ptr<sim::Runner> runner_;
    std::vector<Sample> samples_;
};

// ---- 1. Parameter table and start-up -----------------------------------------------------------

TEST_F(ScenarioTest, BadTableGivesDefaultsAndNoAutomaticStart) {
    run("startup_bad_table");
    EXPECT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED | STAT_MEMFAULT);
    // The factory defaults.
    EXPECT_EQ(U2_reqCom, 5400);
    EXPECT_EQ(U2_maximal, 6200);
    EXPECT_EQ(I1_fuse, 900);
    EXPECT_EQ(I2_fuseFast, 5000);
    EXPECT_EQ(Output_cap, 1);
    EXPECT_EQ(AutoDeadTime_Co, 1200);
    EXPECT_EQ(AutoDeadTime_Lm, 62);
    EXPECT_EQ(AutoDeadTime_offset, 100);
    for (const Sample& s : samples_) {
        ASSERT_EQ(s.status & (STAT_REQUEST | STAT_RUNNING), 0) << s.t;
        ASSERT_FALSE(s.sw1 || s.sw2) << s.t;
    }
}

TEST_F(ScenarioTest, GoodTableStartsByItselfAndRampsToTheSetPoint) {
    run("startup");
    const Sample* start = first(0, [](const Sample& s) { return (s.status & STAT_RUNNING) != 0; });
    ASSERT_NE(start, nullptr);
    // The automatic start waits for 40 steps of 50 ms after power-on.
    EXPECT_GE(start->t, 2.0);
    EXPECT_LE(start->t, 2.1);
    RecordProperty("auto_start_s", std::to_string(start->t));

    // The soft start: the working set-point climbs at about 20 V/s.
    const Sample* a = first(start->t, [](const Sample& s) { return s.u2_req >= 1000; });
    const Sample* b = first(start->t, [](const Sample& s) { return s.u2_req >= 5000; });
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const double ramp = (b->u2_req - a->u2_req) * 0.01 / (b->t - a->t);
    EXPECT_GT(ramp, 17.0);
    EXPECT_LT(ramp, 21.0);
    RecordProperty("set_point_ramp_v_per_s", std::to_string(ramp));
    // The output follows it once the ramp is above what the stage gives at
    // its highest frequency (about 46 V at this load).
    const Sample* c = first(start->t, [](const Sample& s) { return s.u2 >= 48.0; });
    const Sample* d = first(start->t, [](const Sample& s) { return s.u2 >= 53.0; });
    ASSERT_TRUE(c != nullptr && d != nullptr);
    const double slope = 5.0 / (d->t - c->t);
    EXPECT_GT(slope, 16.0);
    EXPECT_LT(slope, 22.0);
    RecordProperty("u2_ramp_v_per_s", std::to_string(slope));

    // Once in the band it stays there at constant load; while the working
    // set-point still climbs through the band's lower edge, the output
    // follows it within the band's half-width. (One tick of period moves
    // this tank's current by about 1 A at 5 A, a dither of +-20 mV.)
    const Sample* in = first(start->t, [](const Sample& s) { return s.u2 >= BAND_LO; });
    ASSERT_NE(in, nullptr);
    for (const Sample* s : between(in->t, 1e9)) {
        const double working = std::min(s->u2_req * 0.01, U2_SET);
        ASSERT_GE(s->u2, std::min(BAND_LO, working - (U2_SET - BAND_LO))) << s->t;
        ASSERT_LE(s->u2, BAND_HI) << s->t;
    }
    EXPECT_NEAR(samples_.back().u2, U2_SET, 0.05);
}

// ---- 2. Load step: stage 2 joins, recovers, shares, leaves
// ---------------------------------------

TEST_F(ScenarioTest, InputStepsAtNineteenAmpsPerStageTripNothing) {
    run("input_step_19a");
    // Neither stage's current reaches the fast fuse (50 A) after a step, as
    // it did within a tick when the averaged stage was twice too stiff. (The
    // highest, about 49 A, comes 80 us after the step back from 392 V, when
    // the regulator's balance lengthens stage 2's period.)
    double i_max = 0;
    for (const Sample* s : between(3.0, 4.0)) {
        i_max = std::max({i_max, s->i1, s->i2});
    }
    EXPECT_LT(i_max, 50.0);
    RecordProperty("stage_current_max_a", std::to_string(i_max));
}

TEST_F(ScenarioTest, AutomaticSrAtTwentySixAmpsComesOnOncePerStage) {
    run("auto_sr_26a");
    // Each stage's SR drive comes on once and stays on: the rectifier's
    // conduction follows the widening SR window instead of jumping.
    int toggles[2] = {0, 0};
    const Sample* last = nullptr;
    for (const Sample& s : samples_) {
        if (last != nullptr) {
            toggles[0] += ((s.drive ^ last->drive) & DRV_SR1) != 0 ? 1 : 0;
            toggles[1] += ((s.drive ^ last->drive) & DRV_SR2) != 0 ? 1 : 0;
        }
        last = &s;
    }
    EXPECT_EQ(toggles[0], 1);
    EXPECT_EQ(toggles[1], 1);
}

TEST_F(ScenarioTest, LoadStepBringsStageTwoInAndBothShare) {
    run("load_step");
    constexpr double STEP = 3.0;
    constexpr double BACK = 4.0;
    const Sample* join = first(STEP, [](const Sample& s) { return (s.drive & DRV_LLC2) != 0; });
    ASSERT_NE(join, nullptr);
    // The tick adds stage 2 as soon as stage 1's current passes the jump
    // threshold, and the stage switches after its start-up sequence.
    EXPECT_LT(join->t - STEP, 0.001);
    const Sample* switching = first(STEP, [](const Sample& s) { return s.sw2; });
    ASSERT_NE(switching, nullptr);
    EXPECT_LT(switching->t - join->t, 0.001);

    // Recovery into +-1 % and the depth of the dip.
    double last_out = STEP;
    double u2_min = 1e9;
    for (const Sample* s : between(STEP, BACK)) {
        u2_min = std::min(u2_min, s->u2);
        if (s->u2 < BAND_LO || s->u2 > BAND_HI) {
            last_out = s->t;
        }
    }
    const double recovery = last_out - STEP;
    EXPECT_LT(recovery, 0.060);
    EXPECT_GT(u2_min, 50.0);
    RecordProperty("recovery_s", std::to_string(recovery));
    RecordProperty("u2_min_v", std::to_string(u2_min));

    // Sharing in the second half of the 40 A stretch. (With the primary
    // channel reading the stage's input current, stage 1 reads about 5.7 A
    // at 40 A, far below the 9 A primary fuse: the step passes with the
    // default 50 A output fuse, whose current limit begins at 30 A.)
    double sum1 = 0, sum2 = 0, diff_max = 0;
    const auto settled = between(3.5, BACK);
    for (const Sample* s : settled) {
        sum1 += s->i1;
        sum2 += s->i2;
        diff_max = std::max(diff_max, std::fabs(s->i1 - s->i2));
    }
    const double share1 = sum1 / (sum1 + sum2);
    EXPECT_GT(share1, 0.4);
    EXPECT_LT(share1, 0.6);
    // 8.5 A at the most with the tank's time-domain solution below
    // resonance, whose steeper current per period moves the two stages'
    // currents apart more between the balance's corrections.
    EXPECT_LT(diff_max, 9.0);
    EXPECT_NEAR((sum1 + sum2) / static_cast<double>(settled.size()), 40.0, 0.2);
    RecordProperty("share_stage1", std::to_string(share1));
    RecordProperty("current_difference_max_a", std::to_string(diff_max));

    // Back at 5 A stage 2 leaves, once the filtered current is below the
    // off-threshold.
    const Sample* leave = first(BACK, [](const Sample& s) { return (s.drive & DRV_LLC2) == 0; });
    ASSERT_NE(leave, nullptr);
    EXPECT_LT(leave->t - BACK, 0.05);
    RecordProperty("stage2_leaves_after_s", std::to_string(leave->t - BACK));

    // The 2 ms pulse at 4.3 s: stage 2 comes in and stays at least its hold
    // time of 250 ticks, although the load is gone long before.
    const Sample* pulse_in = first(4.3, [](const Sample& s) { return (s.drive & DRV_LLC2) != 0; });
    ASSERT_NE(pulse_in, nullptr);
    const Sample* pulse_out =
        first(pulse_in->t, [](const Sample& s) { return (s.drive & DRV_LLC2) == 0; });
    ASSERT_NE(pulse_out, nullptr);
    EXPECT_GE(pulse_out->t - pulse_in->t, 250 * 20e-6);
    EXPECT_LT(pulse_out->t - pulse_in->t, 0.02);
}

// Load ramps from 5 A to 40 A and back, from a step-like 0.1 ms to 20 ms,
// with the default fuses (I1 9 A, I2 50 A): no fault, and U2 back in +-1 %.
TEST_F(ScenarioTest, LoadRampsWithTheDefaultFusesPass) {
    for (const char* ramp : {"100us", "1ms", "5ms", "20ms"}) {
        SCOPED_TRACE(ramp);
        samples_.clear();
        const std::string text =
            std::string("flash table 0 0 0 0 0 0 0 5400 6200 900 5000 1200 62 100 0x0030 1\n"
                        "duration 3.9\n"
                        "initial u2 54\n"
                        "at 2.3 load current 5\n"
                        "at 3.0 load current 40 ramp ") +
            ramp +
            "\n"
            "at 3.5 load current 5 ramp " +
            ramp +
            "\n"
            "during 2.3..3.9 expect fault = 0\n"
            "during 3.2..3.5 expect u2 53.46..54.54\n"
            "during 3.2..3.5 expect drive has DRV_LLC1|DRV_LLC2\n";
        run_text(text, std::string("ramp_") + ramp);
        double i_max = 0;
        for (const Sample* s : between(3.0, 3.5)) {
            i_max = std::max({i_max, s->i1, s->i2});
        }
        EXPECT_LT(i_max, 50.0);
        RecordProperty(std::string("stage_current_max_a_") + ramp, std::to_string(i_max));
    }
}

// From burst pauses at 0.3 A to 30 A in one step, under ten noise seeds: the
// stage that starts from the pause takes the load without reaching the fast
// fuse (50 A), and U2 is back in +-1 % within 0.3 s.
TEST_F(ScenarioTest, StepFromBurstToThirtyAmpsHoldsUnderEveryNoiseSeed) {
    int in_burst = 0;
    for (int seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(::testing::Message() << "noise seed " << seed);
        samples_.clear();
        const std::string text =
            "flash table 0 0 0 0 0 0 0 5400 6200 900 5000 1200 62 100 0x0030 1\n"
            "plant noise_seed " +
            std::to_string(seed) +
            "\n"
            "duration 3.3\n"
            "initial u2 54\n"
            "at 2.2 load current 0.3\n"
            "at 3.0 load current 30\n"
            "during 2.2..3.3 expect fault = 0\n"
            "during 3.25..3.3 expect u2 53.46..54.54\n";
        run_text(text, "burst_to_30a");
        const auto before = between(2.95, 3.0);
        ASSERT_FALSE(before.empty());
        in_burst += std::any_of(before.begin(), before.end(),
                                [](const Sample* s) { return (s->drive & DRV_BURST) != 0; })
                        ? 1
                        : 0;
        double i_max = 0;
        for (const Sample* s : between(3.0, 3.3)) {
            i_max = std::max({i_max, s->i1, s->i2});
        }
        EXPECT_LT(i_max, 50.0);
        RecordProperty("stage_current_max_a_seed_" + std::to_string(seed), std::to_string(i_max));
    }
    // The light load really is in burst before the step in most runs.
    EXPECT_GE(in_burst, 5);
}

// ---- 3. Burst at light load ---------------------------------------------------------------------

TEST_F(ScenarioTest, BurstPausesKeepTheOutputInABand) {
    run("burst");
    int pauses = 0;
    bool in_burst = false;
    double lo = 1e9, hi = 0, switching = 0;
    const auto window = between(2.6, 3.5);
    for (const Sample* s : window) {
        const bool b = (s->drive & DRV_BURST) != 0;
        pauses += b && !in_burst ? 1 : 0;
        in_burst = b;
        lo = std::min(lo, s->u2);
        hi = std::max(hi, s->u2);
        switching += s->sw1 ? 1.0 : 0.0;
    }
    // Pauses come and go (every ~20 ms at 0.5 A); the output stays between
    // the set-point, below which a pause ends, and a little above the
    // 0.75 V at which the next one begins.
    EXPECT_GE(pauses, 10);
    EXPECT_GT(lo, U2_SET - 0.1);
    EXPECT_LT(hi, U2_SET + 1.0);
    RecordProperty("burst_pauses", std::to_string(pauses));
    RecordProperty("u2_band_v", std::to_string(lo) + ".." + std::to_string(hi));
    RecordProperty("switching_share",
                   std::to_string(switching / static_cast<double>(window.size())));
}

// ---- 4. Output short ---------------------------------------------------------------------------

struct ShortTrip {
    double t = -1;        // the first tick that measured more than the fast fuse
    bool faulted = false; // FAULT_I12OC or FAULT_I22OC in that tick
    bool gates_off = false;
    bool earlier_fault = false;
};

std::function<void(sim::Runner&)> watch_trip(ShortTrip& trip) {
    return [&trip](sim::Runner& r) {
        // The fuse counts only once the protections are armed (STAT_AFTST);
        // before the parameters are loaded it is 0 and any noise is above it.
        const bool armed = (Status_register & STAT_AFTST) != 0;
        if (trip.t >= 0 || !armed || (I12_real <= I2_fuseFast && I22_real <= I2_fuseFast)) {
            trip.earlier_fault =
                trip.earlier_fault ||
                (trip.t < 0 && (Fault_register & (FAULT_I12OC | FAULT_I22OC)) != 0);
            return;
        }
        trip.t = r.now_s();
        trip.faulted = (Fault_register & (FAULT_I12OC | FAULT_I22OC)) != 0 &&
                       (Status_register & STAT_RUNNING) == 0;
        // What the tick left on the gate pins for the interval that follows.
        trip.gates_off = Mcu_GateMode(1) == GATE_OFF && Mcu_GateMode(2) == GATE_OFF;
    };
}

TEST_F(ScenarioTest, OutputShortTripsInTheTickThatMeasuresItAndRestartsLater) {
    ShortTrip trip;
    run("short", watch_trip(trip));
    ASSERT_GE(trip.t, 3.0);
    EXPECT_LT(trip.t, 3.0 + 0.0001);
    EXPECT_FALSE(trip.earlier_fault);
    EXPECT_TRUE(trip.faulted);
    EXPECT_TRUE(trip.gates_off);
    for (const Sample* s : between(trip.t + 20e-6, trip.t + 1.0)) {
        ASSERT_FALSE(s->sw1 || s->sw2) << s->t;
    }
    // Released 40 steps (2 s) after the trip, after-fault waiting 40 more,
    // then stand-by and the automatic start.
    const Sample* restart =
        first(trip.t, [](const Sample& s) { return (s.status & STAT_RUNNING) != 0; });
    ASSERT_NE(restart, nullptr);
    EXPECT_GE(restart->t - trip.t, 3.99);
    EXPECT_LT(restart->t - trip.t, 4.2);
    RecordProperty("restart_after_s", std::to_string(restart->t - trip.t));
    EXPECT_EQ(Fault_register, 0);
    EXPECT_TRUE(samples_.back().sw1);
}

TEST_F(ScenarioTest, OutputShortWithLatchedFaultsDoesNotRestart) {
    ShortTrip trip;
    run("short_latched", watch_trip(trip));
    EXPECT_TRUE(trip.faulted);
    EXPECT_TRUE(trip.gates_off);
    for (const Sample* s : between(trip.t, 1e9)) {
        ASSERT_EQ(s->status & STAT_RUNNING, 0) << s->t;
    }
    EXPECT_NE(Fault_register & (FAULT_I12OC | FAULT_I22OC), 0);
    EXPECT_NE(Status_register & STAT_FLATCHED, 0);
}

// ---- 5. Input voltage, thermistor, fans --------------------------------------------------------

TEST_F(ScenarioTest, InputUndervoltageStopsTheConverter) {
    run("input_undervoltage");
    const Sample* fault = first(2.5, [](const Sample& s) { return (s.fault & FAULT_U1) != 0; });
    ASSERT_NE(fault, nullptr);
    // The filtered input voltage (1/8 per update every 11 ticks) falls below
    // 345 V within a few milliseconds.
    EXPECT_LT(fault->t - 2.5, 0.01);
    for (const Sample* s : between(fault->t + 0.001, 4.5)) {
        ASSERT_FALSE(s->sw1) << s->t;
    }
}

TEST_F(ScenarioTest, ShortedThermistorLatchesUntilRestart) {
    run("thermistor_short");
    const Sample* fault = first(2.5, [](const Sample& s) { return (s.fault & FAULT_TEMP) != 0; });
    ASSERT_NE(fault, nullptr);
    EXPECT_LT(fault->t - 2.5, 0.001);
    // Still set with the sensor back to normal, until the restart.
    for (const Sample* s : between(fault->t, 4.0)) {
        ASSERT_NE(s->fault & FAULT_TEMP, 0) << s->t;
    }
    EXPECT_EQ(runner_->restarts(), 1u);
    EXPECT_EQ(Fault_register & FAULT_TEMP, 0);
}

TEST_F(ScenarioTest, FansRunAboveFortyFiveDegrees) {
    double temp_at_switch = 0;
    bool on = false;
    run("fans", [&](sim::Runner& r) {
        if (!on && (Status_register & STAT_FANON) != 0) {
            on = true;
            temp_at_switch = r.board().output().stage[0].temp_c;
        }
    });
    ASSERT_TRUE(on);
    // The thermistor table reads within 2 degC; the firmware switches above 45.
    EXPECT_GT(temp_at_switch, 44.0);
    EXPECT_LT(temp_at_switch, 48.0);
    RecordProperty("heat_sink_at_fan_on_c", std::to_string(temp_at_switch));
    EXPECT_EQ(Mcu_FanOn(1), 1);
    EXPECT_EQ(Mcu_FanOn(2), 0);
    EXPECT_TRUE(runner_->board().output().stage[0].fan_turning);
}

// ---- 6. Trips of the firmware as it is ---------------------------------------------------------

// After the load dump stage 1 runs alone at the balance limit while the period
// demand still covers two stages; the limit climbs in steps of 25 until the
// stage's period passes 1410 ticks and the open-loop check trips.
TEST_F(ScenarioTest, BalanceLimitCreepsAfterALoadDumpIntoTheOpenLoopTrip) {
    constexpr double DUMP = 2.5;
    int32_t limit_before = 0;
    int steps = 0;           // rises of the limit by 20 or more within one tick
    int32_t last_limit = -1; // after the dump, before the trip
    double trip = -1;
    bool burst = false;
    double u2_over = 0;         // highest U2 above the set-point, V
    int32_t period_at_trip = 0; // stage 1's period in the last tick before the trip
    run("balance_creep", [&](sim::Runner& r) {
        if (r.now_s() < DUMP) {
            limit_before = Mept_BalanceLimit;
            return;
        }
        if (trip >= 0) {
            return;
        }
        if ((Fault_register & FAULT_OPEN) != 0) {
            trip = r.now_s();
            return;
        }
        period_at_trip = LLC1_period_temp; // the stopped path resets it in the trip's tick
        if (last_limit >= 0 && Mept_BalanceLimit - last_limit >= 20) {
            ++steps;
        }
        last_limit = Mept_BalanceLimit;
        burst = burst || (Drive_register & DRV_BURST) != 0;
        u2_over = std::max(u2_over, r.board().output().u2_v - U2_reqCom * 0.01);
    });
    ASSERT_GT(trip, DUMP);
    // The stage's period is the limit: at least one step of 25 took it from
    // below the open-loop threshold to above it.
    EXPECT_LE(limit_before, 1410);
    EXPECT_GE(steps, 1);
    EXPECT_GT(period_at_trip, 1410);
    // Nothing reset the regulator on the way: no burst pause, U2 below the
    // 2.5 V above the set-point at which a pause would begin.
    EXPECT_FALSE(burst);
    EXPECT_LT(u2_over, 2.5);
    RecordProperty("limit_before_dump", std::to_string(limit_before));
    RecordProperty("limit_steps", std::to_string(steps));
    RecordProperty("trip_after_s", std::to_string(trip - DUMP));
    RecordProperty("u2_above_set_point_v", std::to_string(u2_over));
}

// The first tick after the burst hold-off uses ten times the error, which at
// several volts low throws the period demand onto stage 2 and trips its fast
// fuse.
TEST_F(ScenarioTest, BoostAfterTheBurstHoldOffTripsStageTwo) {
    constexpr double STEP = 2.4;
    uint64_t last_burst = 0;
    uint64_t boosted = 0; // the first tick whose error is multiplied
    int32_t error_v = 0;  // its voltage error, 10 mV
    int32_t error_used = 0;
    int32_t i22_at_boost = 0;    // the reading that let the tenfold in
    int32_t period2_before = 0;  // stage 2's period in the tick before it
    int32_t period2_boosted = 0; // and in the boosted tick
    int32_t period2_last = 0;
    uint64_t trip = 0;
    int32_t i22_at_trip = 0;
    run("boost_after_burst", [&](sim::Runner& r) {
        if (r.now_s() < STEP - 0.1 || trip != 0) {
            return;
        }
        if ((Drive_register & DRV_BURST) != 0) {
            last_burst = r.ticks();
        }
        const int32_t e = U2_req - U2_real;
        if (boosted == 0 && r.now_s() > STEP && e > 100 && Isr_error == 10 * e) {
            boosted = r.ticks();
            error_v = e;
            error_used = Isr_error;
            i22_at_boost = I22_real;
            period2_before = period2_last;
            period2_boosted = LLC2_period_temp;
        }
        period2_last = LLC2_period_temp;
        if ((Fault_register & FAULT_I22OC) != 0) {
            trip = r.ticks();
            i22_at_trip = I22_real;
        }
    });
    ASSERT_NE(last_burst, 0u);
    ASSERT_NE(boosted, 0u);
    ASSERT_NE(trip, 0u);
    // The hold-off runs out 1000 ticks after its last renewal in burst; the
    // main loop clears the burst bit a pass (about 10 ticks) after that
    // renewal, so the last tick with the bit set comes a little later.
    EXPECT_GE(boosted - last_burst, 980u);
    EXPECT_LE(boosted - last_burst, 1001u);
    EXPECT_GE(error_v, 150);
    // Stage 2 was below the current limit (the tenfold, not the fivefold),
    // and the boosted tick moved its period by hundreds of ticks at once.
    EXPECT_LT(i22_at_boost, I2_limitL);
    EXPECT_GE(period2_boosted - period2_before, 200);
    // The trip comes from the boosted demand, within half a millisecond of
    // it: the averaged model's stage current follows its envelope over some
    // ticks (15 here), the switching-cycle model trips two ticks after it.
    EXPECT_LE(trip - boosted, 25u);
    EXPECT_GT(i22_at_trip, I2_fuseFast);
    RecordProperty("holdoff_ticks", std::to_string(boosted - last_burst));
    RecordProperty("error_10mv", std::to_string(error_v));
    RecordProperty("error_used", std::to_string(error_used));
    RecordProperty("period2_jump", std::to_string(period2_boosted - period2_before));
    RecordProperty("ticks_to_trip", std::to_string(trip - boosted));
    RecordProperty("i22_at_trip_10ma", std::to_string(i22_at_trip));
}

// The same load step early in the hold-off: the regulator meets it with the
// error as it is, the error is below 1 V when the hold-off ends, and stage 2
// stays below its fast fuse. What trips in the scenario above is the
// unmultiplied error waiting for the hold-off's end, not the step.
TEST_F(ScenarioTest, TheSameStepEarlyInTheHoldOffDoesNotTrip) {
    constexpr double STEP = 2.41;
    constexpr double HOLDOFF_END = 2.4195; // as in the scenario above
    int32_t error_at_end = 0;              // largest error used around the hold-off's end
    int32_t largest_jump = 0;              // stage 2's largest period rise in one tick after it
    int32_t period2_last = -1;
    int32_t i22_max = 0;
    run("boost_early_step", [&](sim::Runner& r) {
        if (r.now_s() < STEP) {
            return;
        }
        i22_max = std::max(i22_max, I22_real);
        if (r.now_s() < HOLDOFF_END) {
            return;
        }
        if (r.now_s() < HOLDOFF_END + 0.002) {
            error_at_end = std::max(error_at_end, Isr_error);
        }
        if (period2_last >= 0 && (Drive_register & DRV_STUP2) == 0) {
            largest_jump = std::max(largest_jump, LLC2_period_temp - period2_last);
        }
        period2_last = LLC2_period_temp;
    });
    EXPECT_LT(error_at_end, 1000);
    EXPECT_LT(largest_jump, 200);
    EXPECT_LT(i22_max, I2_fuseFast);
    EXPECT_EQ(Fault_register & FAULT_I22OC, 0);
    RecordProperty("error_at_holdoff_end", std::to_string(error_at_end));
    RecordProperty("largest_period2_jump", std::to_string(largest_jump));
    RecordProperty("i22_max_10ma", std::to_string(i22_max));
}

} // namespace
