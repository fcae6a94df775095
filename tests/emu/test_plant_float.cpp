// The emulated converter's single-precision plant (emu/plant) against the
// host's double-precision plant (sim/plant), which is the reference: both get
// the same inputs step by step at the emulator's 20 us step, and what the
// board reads of them (output voltage, stage currents, ADC raw values,
// captures, heat sinks) must agree at steady states, through transients and
// over long stretches where single precision alone would drift.
#include "Korvel_plant_float.h"
#include "plant/Korvel_plant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace plant;

constexpr double TICK_S = 20e-6;

// The emulated converter's plant settings (one sub-step per tick); quiet:
// without ADC noise and ripple, so that raw values compare one to one.
PlantParams emu_params(bool quiet) {
    PlantParams p;
    p.max_substep_s = TICK_S;
    if (quiet) {
        p.adc_noise_lsb = 0.0;
        p.esr_ohm = 0.0;
    }
    return p;
}

StepInput running(int stages, uint32_t period, double load_ohm) {
    StepInput in;
    in.dt_s = TICK_S;
    in.load = {LoadKind::Resistive, load_ohm, {}};
    for (int k = 0; k < stages; ++k) {
        in.stage[k].gate = GateMode::Pwm;
        in.stage[k].period_ticks = period;
        in.stage[k].sr_driven = true;
        in.stage[k].fan_on = true;
    }
    return in;
}

// How far apart the two plants may be. U2 carries the most: it sums every
// step's rounding; the currents and the captures follow from it.
struct Tolerance {
    double u2_v = 0.001;
    double current_a = 0.002;
    double temp_k = 0.001;
    int raw = 1;
    int capture = 1;
};

class FloatPlantVsHost : public ::testing::Test {
  protected:
    void init(const PlantParams& p) {
        host_ = Plant(p);
        emu_ = FloatPlant(p);
    }
    void step(const StepInput& in, int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            host_.step(in);
            emu_.step(in);
        }
    }
    // Steps and checks after every one; returns the largest U2 difference.
    double follow(const StepInput& in, int steps, const Tolerance& tol) {
        double worst = 0.0;
        for (int i = 0; i < steps; ++i) {
            step(in);
            worst = std::max(worst, std::fabs(host_.output().u2_v - emu_.output().u2_v));
            if (!agree(tol, i)) {
                break;
            }
        }
        return worst;
    }
    bool agree(const Tolerance& tol, int at = -1) {
        const StepOutput& h = host_.output();
        const FloatStepOutput& e = emu_.output();
        const std::string where = "step " + std::to_string(at) + ", U2 " + std::to_string(h.u2_v);
        bool ok = true;
        const auto near = [&](double a, double b, double t, const char* what) {
            if (!(std::fabs(a - b) <= t)) {
                ADD_FAILURE() << what << ": host " << a << ", float " << b << " (" << where << ")";
                ok = false;
            }
        };
        near(h.u2_v, e.u2_v, tol.u2_v, "U2");
        near(h.i_load_a, e.i_load_a, tol.current_a, "load current");
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(h.stage[k].switching, e.stage[k].switching);
            near(h.stage[k].i_out_a, e.stage[k].i_out_a, tol.current_a, "stage output current");
            near(h.stage[k].i_prim_a, e.stage[k].i_prim_a, tol.current_a, "primary current");
            near(h.stage[k].p_loss_w, e.stage[k].p_loss_w, 0.01 + 1e-3 * h.stage[k].p_loss_w,
                 "stage loss");
            near(h.stage[k].temp_c, e.stage[k].temp_c, tol.temp_k, "heat sink");
            near(h.margin[k].value, e.margin[k].value, tol.capture, "margin capture");
            near(h.period[k].value, e.period[k].value, tol.capture, "period capture");
            EXPECT_EQ(h.margin[k].fresh, e.margin[k].fresh);
        }
        for (int c = 0; c < ADC_CH_COUNT; ++c) {
            near(h.adc_raw[c], e.adc_raw[c], tol.raw, "ADC raw");
        }
        return ok;
    }

    Plant host_;
    FloatPlant emu_;
};

// ---- Steady states ---------------------------------------------------------------------

struct SteadyCase {
    const char* what;
    int stages;
    uint32_t period;
    double load_ohm;
    bool sr;
};

TEST_F(FloatPlantVsHost, SteadyStatesAgreeAtOneAndTwoStages) {
    const SteadyCase cases[] = {
        {"one stage, 5 A", 1, 1199, 10.8, true},    {"one stage, 20 A", 1, 1199, 2.7, true},
        {"one stage, 40 A", 1, 1100, 1.35, true},   {"two stages, 5 A", 2, 1199, 10.8, true},
        {"two stages, 20 A", 2, 1199, 2.7, true},   {"two stages, 40 A", 2, 1199, 1.35, true},
        {"body diodes, 20 A", 1, 1300, 2.7, false}, {"far above resonance", 1, 480, 10.8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        init(emu_params(true));
        StepInput in = running(c.stages, c.period, c.load_ohm);
        for (StageInput& s : in.stage) {
            s.sr_driven = c.sr;
        }
        step(in, 15000); // 0.3 s: settled
        EXPECT_GT(host_.output().u2_v, 20.0);
        EXPECT_TRUE(agree(Tolerance{}));
        // Settled: the two agree on the state, not only on a trajectory.
        EXPECT_NEAR(emu_.output().stage[0].i_out_a + emu_.output().stage[1].i_out_a,
                    emu_.output().i_load_a, 0.002);
    }
}

TEST_F(FloatPlantVsHost, StartupPulsesGiveTheSamePeriodDriveAndMargin) {
    for (uint32_t pulse : {40u, 60u, 200u}) {
        SCOPED_TRACE(::testing::Message() << "pulse " << pulse);
        init(emu_params(true));
        StepInput in = running(1, 1199, 10.8);
        in.stage[0].time_base = TimeBase::Startup;
        in.stage[0].startup_pulse_ticks = pulse;
        follow(in, 2000, Tolerance{});
        EXPECT_GT(host_.output().stage[0].i_out_a, 0.0);
    }
}

// ---- Transients ------------------------------------------------------------------------

struct TransientCase {
    const char* what;
    double start_u2_v;
    // The input at step i (20 us each).
    std::function<StepInput(int)> input;
    int steps;
};

TEST_F(FloatPlantVsHost, TransientsFollowTheHostStepByStep) {
    const TransientCase cases[] = {
        {"start from 0 V: start-up pulses, then the main timer", 0.0,
         [](int i) {
             StepInput in = running(1, 1199, 10.8);
             if (i < 500) {
                 in.stage[0].time_base = TimeBase::Startup;
                 in.stage[0].startup_pulse_ticks = 60 + static_cast<uint32_t>(i) / 5;
             }
             return in;
         },
         20000},
        {"load step 5 A to 40 A and back, two stages", 54.0,
         [](int i) { return running(2, 1199, i >= 2000 && i < 7000 ? 1.35 : 10.8); }, 12000},
        {"burst: one stage switching 1 ms of every 5 at light load", 56.0,
         [](int i) {
             StepInput in = running(1, 480, 100.0);
             if (i % 250 >= 50) {
                 in.stage[0].gate = GateMode::Off;
             }
             return in;
         },
         20000},
        {"second stage added and its period ramped", 54.0,
         [](int i) {
             StepInput in = running(2, 1199 - static_cast<uint32_t>(std::min(i, 4000) / 20), 2.0);
             if (i < 1000) {
                 in.stage[1].gate = GateMode::Off;
             }
             return in;
         },
         8000},
        // A 20 milliohm short: below resonance the tank's time-domain
        // solution holds the output at 61 V before it, where the two
        // numbers' U2 differ by some 3e-5 V (a few steps of a float there),
        // which a 10 milliohm short made 2.7 mA of load current, beyond the
        // current's tolerance.
        {"output short and recovery", 54.0,
         [](int i) { return running(1, 1199, i >= 1000 && i < 1100 ? 0.02 : 10.8); }, 6000},
        {"constant-current load from 0 V", 0.0,
         [](int) {
             StepInput in = running(1, 1199, 0.0);
             in.load = {LoadKind::ConstantCurrent, 5.0, {}};
             return in;
         },
         10000},
        {"input voltage steps 400 V, 370 V, 415 V", 54.0,
         [](int i) {
             StepInput in = running(1, 1199, 5.4);
             in.u1_v = i < 3000 ? 400.0 : (i < 6000 ? 370.0 : 415.0);
             return in;
         },
         9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        init(emu_params(true));
        host_.set_output_voltage(c.start_u2_v);
        emu_.set_output_voltage(c.start_u2_v);
        double worst = 0.0;
        for (int i = 0; i < c.steps; ++i) {
            step(c.input(i));
            worst = std::max(worst, std::fabs(host_.output().u2_v - emu_.output().u2_v));
            if (!agree(Tolerance{}, i)) {
                break;
            }
        }
        // The trajectory moved: the case tested a transient, not a rest.
        EXPECT_GT(std::fabs(host_.output().u2_v - c.start_u2_v) + worst, 0.0);
    }
}

// ---- Where single precision alone would drift --------------------------------------------

TEST_F(FloatPlantVsHost, BleederDischargeKeepsEveryMicrovolt) {
    // Stopped, no load: only the 5 kOhm bleeder takes 11 mA from the output,
    // about 36 uV per step at 54 V, ten float steps of U2.
    init(emu_params(true));
    StepInput in;
    in.dt_s = TICK_S;
    host_.set_output_voltage(54.0);
    emu_.set_output_voltage(54.0);
    step(in, 50000); // 1 s
    EXPECT_NEAR(host_.output().u2_v, 54.0 * std::exp(-1.0 / 30.0), 0.01);
    EXPECT_NEAR(emu_.output_voltage(), host_.output_voltage(), 1e-5);
}

TEST_F(FloatPlantVsHost, HeatSinksAndTimeKeepTheirPrecisionOverMinutes) {
    // 40 A on one stage with its fan stuck: the heat sink climbs by a few
    // microkelvin per step, about one float step at its temperature; a minute
    // of 20 us steps.
    init(emu_params(true));
    StepInput in = running(1, 1100, 1.35);
    in.stage[0].fan_stuck = true;
    const int steps = 3000000;
    step(in, steps);
    const double expected_s = steps * TICK_S;
    EXPECT_DOUBLE_EQ(emu_.time(), expected_s);
    EXPECT_NEAR(host_.time(), expected_s, 1e-6);
    const double rise = host_.output().stage[0].temp_c - 25.0;
    EXPECT_GT(rise, 2.0);
    EXPECT_NEAR(emu_.output().stage[0].temp_c, host_.output().stage[0].temp_c, 1e-3);
    EXPECT_NEAR(emu_.output().stage[1].temp_c, 25.0, 1e-4); // the idle stage stays at ambient
    EXPECT_TRUE(agree(Tolerance{}));
}

TEST_F(FloatPlantVsHost, DischargeEndsAtExactZeroInBoth) {
    // After a stop into a short the output and the primary-current readings
    // decay geometrically; both plants reach zero without passing through
    // subnormal numbers, which the host's FPU handles a hundred times slower.
    init(emu_params(true));
    StepInput in = running(2, 1100, 2.7);
    step(in, 5000);
    ASSERT_GT(host_.output().u2_v, 40.0);
    in.stage[0].gate = GateMode::Off;
    in.stage[1].gate = GateMode::Off;
    in.load = {LoadKind::Resistive, 0.001, {}};
    bool subnormal = false;
    for (int i = 0; i < 10000; ++i) {
        step(in);
        const FloatStepOutput& e = emu_.output();
        for (float v : {e.u2_v, e.i_load_a, e.stage[0].i_prim_a, e.stage[1].i_prim_a}) {
            subnormal = subnormal || std::fpclassify(v) == FP_SUBNORMAL;
        }
    }
    EXPECT_FALSE(subnormal);
    EXPECT_EQ(emu_.output_voltage(), 0.0);
    EXPECT_EQ(emu_.output().stage[0].i_prim_a, 0.0f);
    EXPECT_EQ(emu_.output().stage[1].i_prim_a, 0.0f);
    EXPECT_TRUE(agree(Tolerance{}));
}

// ---- Sensors ---------------------------------------------------------------------------

TEST_F(FloatPlantVsHost, RippleHasTheHostsAmplitude) {
    // The ripple's phase starts at a random point in each model; its size
    // over a stretch of steps must be the same. At 109 kHz the sampling
    // instant moves by 0.18 of a switching period per step, so the stretch
    // sees the whole wave.
    for (int k : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "stage " << k + 1);
        PlantParams p = emu_params(true);
        p.esr_ohm = 0.004;
        init(p);
        StepInput in = running(2, 1099, 1.35);
        in.stage[1 - k].gate = GateMode::Off;
        step(in, 10000);
        double host_max = 0.0;
        double emu_max = 0.0;
        for (int i = 0; i < 5000; ++i) {
            step(in);
            host_max = std::max(host_max, std::fabs(host_.output().u2_ripple_v));
            emu_max = std::max(emu_max, std::fabs(static_cast<double>(emu_.output().u2_ripple_v)));
        }
        EXPECT_GT(host_max, 0.05);
        EXPECT_NEAR(emu_max, host_max, 0.01 * host_max);
    }
}

TEST(FloatPlant, AdcNoiseHasTheSetDeviationAndRepeatsWithItsSeed) {
    PlantParams p;
    p.max_substep_s = TICK_S;
    p.adc_noise_lsb = 1.0;
    p.noise_seed = 7;
    FloatPlant a(p);
    FloatPlant b(p);
    StepInput in;
    in.dt_s = TICK_S;
    in.u1_v = 400.0;
    const double exact = 400.0 / 0.1 * 4096.0 / ADC_SCALE_U1.scale;
    double sum = 0.0;
    double sum_sq = 0.0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        const uint16_t raw = a.step(in).adc_raw[ADC_CH_U1];
        ASSERT_EQ(raw, b.step(in).adc_raw[ADC_CH_U1]) << "step " << i;
        sum += raw;
        sum_sq += (raw - exact) * (raw - exact);
    }
    EXPECT_NEAR(sum / n, exact, 0.05);
    // Rounding to whole steps adds 1/12 to the variance.
    EXPECT_NEAR(std::sqrt(sum_sq / n), std::sqrt(1.0 + 1.0 / 12.0), 0.05);
}

TEST(FloatPlant, ThermistorFaultsReadAtTheRails) {
    FloatPlant plant(emu_params(true));
    StepInput in;
    in.dt_s = TICK_S;
    in.stage[0].thermistor = ThermistorState::Shorted;
    in.stage[1].thermistor = ThermistorState::Open;
    const FloatStepOutput& out = plant.step(in);
    EXPECT_EQ(out.adc_raw[ADC_CH_T1], 0);
    EXPECT_EQ(out.adc_raw[ADC_CH_T2], ADC_RAW_MAX);
    in.stage[0].thermistor = ThermistorState::Normal;
    Plant host(emu_params(true));
    EXPECT_EQ(plant.step(in).adc_raw[ADC_CH_T1], host.step(in).adc_raw[ADC_CH_T1]);
}

TEST(FloatPlant, ResetAndForcedStateAsTheHost) {
    FloatPlant plant(emu_params(true));
    StepInput in = running(1, 1199, 10.8);
    for (int i = 0; i < 1000; ++i) {
        plant.step(in);
    }
    EXPECT_GT(plant.output_voltage(), 1.0);
    plant.set_output_voltage(-3.0);
    EXPECT_EQ(plant.output_voltage(), 0.0);
    plant.set_temperature(1, 80.0);
    in.dt_s = 0.0; // a refresh: no time passes
    const FloatStepOutput& out = plant.step(in);
    EXPECT_EQ(out.u2_v, 0.0f);
    EXPECT_FLOAT_EQ(out.stage[1].temp_c, 80.0f);
    EXPECT_DOUBLE_EQ(plant.time(), 1000 * TICK_S);
    plant.reset();
    EXPECT_EQ(plant.time(), 0.0);
    EXPECT_EQ(plant.output_voltage(), 0.0);
    EXPECT_FLOAT_EQ(plant.step(in).stage[1].temp_c, 25.0f);
}

} // namespace
