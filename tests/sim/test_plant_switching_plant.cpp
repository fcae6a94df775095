// The switching-cycle plant as the simulator runs it (both stages, output,
// board channels), on what its stage-level tests do not see: the power it
// reports is the power it draws. The stage alone draws from the input only
// what its circuit carries; the losses outside the circuit (gate drivers,
// auxiliary supply, core and switching loss per kHz) must come from the input
// too, as the averaged model has them, or the input current, the
// primary-current channel and the loss figure disagree with one another.
#include "plant/Korvel_plant.h"
#include "plant/Korvel_plant_switching.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace plant;

struct PlantCase {
    const char* name;
    double u1;
    double u2; // held
    uint32_t period;
};

// Stage 1 at a fixed period into a held output voltage, its own main timer.
struct Means {
    double p_in = 0, p_out = 0, p_loss = 0, i_loss_read = 0, f_hz = 0;
};

Means run(const PlantCase& k) {
    PlantParams pp{};
    pp.adc_noise_lsb = 0.0;
    // The capacitor's ESR heats the capacitor, not the stage: without it the
    // stage's loss figure is all the power that does not reach the output.
    pp.esr_ohm = 0.0;
    SwitchingPlant plant(pp);
    StepInput in{};
    in.dt_s = 20e-6;
    in.u1_v = k.u1;
    in.load.kind = LoadKind::Open;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].period_ticks = k.period;
    // 20 ms to settle (the resonant capacitor's charge, the filter), 5 ms measured.
    constexpr int STEPS = 1250;
    constexpr int FROM = 1000;
    Means m;
    for (int i = 0; i < STEPS; ++i) {
        plant.set_output_voltage(k.u2);
        const StageTrace& t = plant.step(in).stage[0];
        if (i >= FROM) {
            m.p_in += t.p_in_w;
            m.p_out += t.p_out_w;
            m.p_loss += t.p_loss_w;
            // What the channel reads beyond the circuit's own filtered current.
            m.i_loss_read += t.i_prim_a - plant.stage(0).i_prim_read();
            m.f_hz += t.freq_hz;
        }
    }
    const double n = STEPS - FROM;
    m.p_in /= n;
    m.p_out /= n;
    m.p_loss /= n;
    m.i_loss_read /= n;
    m.f_hz /= n;
    return m;
}

class SwitchingPlantPower : public ::testing::TestWithParam<PlantCase> {};

TEST_P(SwitchingPlantPower, InputPowerIsOutputAndLosses) {
    const PlantCase& k = GetParam();
    const Means m = run(k);
    const StageParams p{};
    const double other = p.loss_fixed_w + p.loss_per_khz_w * m.f_hz / 1e3;
    std::printf("%-28s f %.1f kHz  in %.2f W  out %.2f W  loss %.2f W (outside the "
                "circuit %.2f W)  I11 beyond the circuit %.4f A\n",
                k.name, m.f_hz / 1e3, m.p_in, m.p_out, m.p_loss, other, m.i_loss_read);
    ASSERT_GT(m.f_hz, 0.0);
    // Energy: what the input gives is what the output takes and the stage
    // heats, to a tenth of the losses outside the circuit (the tank's stored
    // energy moves by less over 5 ms).
    EXPECT_NEAR(m.p_in, m.p_out + m.p_loss, 0.1 * other);
    // The primary-current channel carries the input current of those losses
    // (its filter settled: 68 us against 20 ms).
    EXPECT_NEAR(m.i_loss_read, other / k.u1, 0.02 * other / k.u1);
}

const PlantCase PLANT_CASES[] = {
    // Above what the tank reaches: no output, the input feeds only losses.
    {"blocked, 400 V into 100 V", 400.0, 100.0, 480},
    // Light load far above resonance, the secondary capacitance's lift.
    {"light, 400 V into 54 V", 400.0, 54.0, 600},
    // Below resonance, some 16 A.
    {"loaded, 400 V into 54 V", 400.0, 54.0, 1010},
};

INSTANTIATE_TEST_SUITE_P(Cases, SwitchingPlantPower, ::testing::ValuesIn(PLANT_CASES),
                         [](const ::testing::TestParamInfo<PlantCase>& i) {
                             return std::string(i.param.name[0] == 'b' ? "Blocked"
                                                : i.param.name[0] == 'l' && i.param.name[1] == 'i'
                                                    ? "Light"
                                                    : "Loaded");
                         });

// ---- The averaged model's light-load ring against this model --------------------------

// Mean output current of stage 1 into a held U2 at a fixed period, dead time
// 48 ticks, body diodes (as korvel_plant_open_loop's curve): 25 ms to settle,
// the last 5 ms measured.
template <class P>
double held_current(P& plant, double u1, double u2, uint32_t period) {
    StepInput in{};
    in.dt_s = 20e-6;
    in.u1_v = u1;
    in.load.kind = LoadKind::Open;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].period_ticks = period;
    double sum = 0;
    for (int i = 0; i < 1500; ++i) {
        plant.set_output_voltage(u2);
        const double i_out = plant.step(in).stage[0].i_out_a;
        sum += i >= 1250 ? i_out : 0.0;
    }
    return sum / 250;
}

// Far above resonance at light load the secondary capacitance's ring carries
// from one bridge edge to the next, so the current rises and falls with the
// period (at 400 V into 54 V: 1.57 A at period 650, 0.53 A at 700). With
// light_load_ring the averaged model takes it from the tank's time-domain
// table and must follow this model; the light-load lift (the default) does
// not, which the last check shows the cases can tell.
TEST(AveragedLightLoadRing, FollowsTheSwitchingModelsCurrent) {
    struct Case {
        double u1, u2;
        uint32_t period;
    };
    const Case cases[] = {{400, 54, 500}, {400, 54, 650}, {400, 54, 700}, {400, 54, 900},
                          {345, 58, 600}, {345, 58, 700}, {415, 44, 600}};
    PlantParams ring;
    ring.light_load_ring = true;
    int lift_off = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.u1 << " V into " << c.u2 << " V, period " << c.period);
        SwitchingPlant sw;
        Plant averaged(ring);
        Plant lift;
        const double i_sw = held_current(sw, c.u1, c.u2, c.period);
        const double i_ring = held_current(averaged, c.u1, c.u2, c.period);
        const double i_lift = held_current(lift, c.u1, c.u2, c.period);
        EXPECT_NEAR(i_ring, i_sw, 0.05 + 0.05 * i_sw) << "lift " << i_lift;
        lift_off += std::fabs(i_lift - i_sw) > 0.05 + 0.05 * i_sw;
    }
    EXPECT_GE(lift_off, 4);
}

} // namespace
