// The physical model of the power part on its own: steady states against the
// first-harmonic equations, the rectifier, the stages' start and stop, the
// light-load lift, heat, and what the controller's inputs read.
#include "plant/Korvel_plant.h"
#include "plant/Korvel_plant_cycle.h"
#include "plant/Korvel_plant_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

// Counts every allocation of the program, to show that a step allocates nothing.
static std::atomic<uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace plant;

constexpr double TICK_S = 20e-6;

// The controller's readings, as its fixed rules compute them.
int32_t controller_scaled(uint16_t raw, uint32_t scale) {
    return static_cast<int32_t>((static_cast<uint32_t>(raw) * scale) >> 12);
}

int32_t controller_temperature(uint16_t raw) {
    const int n = (raw >> 4) & 0xFFF;
    if (n == 0) {
        return 273; // not used below; the table's shorted-sensor row
    }
    double q = 386.3636363636364 / n;
    q = q - 1.0;
    double l = std::log(q);
    l = 0.0 - l;
    l = l * 298.0;
    l = l + 3988.0;
    double v = 1188424.0 / l;
    v = v - 273.0;
    return static_cast<int32_t>(v);
}

// Capacitive margin in the controller's units of 10 ns from a margin capture.
double controller_margin(uint16_t capture, uint32_t period, uint32_t dead_time) {
    const double x = static_cast<double>(capture) - dead_time - static_cast<double>(period / 2);
    return x / 1.2 - 25.0;
}

// Without the default ADC noise, for checks of exact raw values.
PlantParams quiet_params() {
    PlantParams pp;
    pp.adc_noise_lsb = 0.0;
    pp.esr_ohm = 0.0;
    return pp;
}

StepInput stage1_input(uint32_t period, double load_ohm) {
    StepInput in;
    in.load = {LoadKind::Resistive, load_ohm, {}};
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].period_ticks = period;
    in.stage[0].sr_driven = true;
    return in;
}

template <class P>
const StepOutput& run(P& plant, StepInput in, double seconds, double dt = 1e-3) {
    in.dt_s = dt;
    const int steps = static_cast<int>(std::ceil(seconds / dt));
    for (int i = 0; i < steps; ++i) {
        plant.step(in);
    }
    return plant.output();
}

// ---- Independent prediction from the first-harmonic circuit ---------------------------

// The tank's voltage gain at the first harmonic, from the circuit itself:
// the series branch (the primary resistance, Lr, Cr) into Lm in parallel
// with the rectifier's equivalent resistance, all in units of Z0.
double circuit_gain(double fn, double ln, double r_prim_z0, double rac_z0) {
    using C = std::complex<double>;
    const C zs(r_prim_z0, fn - 1.0 / fn);
    const C zm(0.0, ln * fn);
    const C zp = zm * rac_z0 / (zm + rac_z0);
    return std::abs(zp / (zs + zp));
}

// Output current of one stage at output voltage u2 from that gain with the
// load it carries, found by bisection; plus the light-load lift.
double predicted_stage_current(const StageParams& p, double f, double u1, double u2, bool sr) {
    const double n = p.turns;
    const double vg = u1 / (2.0 * n);
    const double cr = 1.0 / (std::pow(2.0 * PI * p.fr_hz, 2) * p.lr_h);
    const double z0 = std::sqrt(p.lr_h / cr);
    const double ln = p.lm_h / p.lr_h;
    const double fn = f / p.fr_hz;
    const double vf = sr ? 0.0 : p.diode_vf_v;
    // A half-sine current's loss in a resistance is pi^2 / 8 times its mean's.
    const double rt = PI * PI / 8.0 * (p.r_out_ohm + (sr ? p.r_sr_ohm : p.r_diode_ohm));
    // Rectifier input voltage the tank gives minus the one the current needs.
    const auto excess = [&](double i) {
        const double u_sec = u2 + vf + rt * i;
        const double rac = 8.0 * n * n / (PI * PI) * u_sec / i;
        return circuit_gain(fn, ln, p.r_prim_ohm / z0, rac / z0) * vg - u_sec;
    };
    double i_tank = 0.0;
    if (circuit_gain(fn, ln, p.r_prim_ohm / z0, 1e300) * vg > u2 + vf) {
        double lo = 1e-12;
        double hi = 1e4;
        for (int k = 0; k < 200; ++k) {
            const double mid = 0.5 * (lo + hi);
            (excess(mid) > 0.0 ? lo : hi) = mid;
        }
        i_tank = lo;
    }
    // Light-load lift: the secondary capacitance's charge above U2 on each of
    // the two bridge edges per period, the ringing peak taken as U1 / n.
    const double ceiling = u1 / n;
    const double lift = u2 < ceiling ? 2.0 * f * p.c_sec_f * (ceiling - u2) : 0.0;
    return i_tank + lift;
}

double predicted_output_voltage(const PlantParams& pp, uint32_t period, double load_ohm, double u1,
                                bool sr) {
    const double f = TIMER_CLOCK_HZ / (period + 1.0);
    double lo = 0.0;
    double hi = 200.0;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double net = predicted_stage_current(pp.stage[0], f, u1, mid, sr) - mid / load_ohm -
                           mid / pp.r_bleed_ohm;
        (net > 0.0 ? lo : hi) = mid;
    }
    return lo;
}

// ---- Steady state and gain -----------------------------------------------------------

struct SteadyCase {
    uint32_t period;
    double load_ohm;
    double u1;
    bool sr;
};

// Stage 1 alone at the case's period, load, input and rectifier.
StepInput steady_input(const SteadyCase& c) {
    StepInput in = stage1_input(c.period, c.load_ohm);
    in.u1_v = c.u1;
    in.stage[0].sr_driven = c.sr;
    return in;
}

TEST(PlantSteadyState, SettlesToTheFirstHarmonicPrediction) {
    // Above the joint (fn 1.1, period 807 with the default tank), where the
    // first harmonic serves alone.
    const SteadyCase cases[] = {
        {780, 2.0, 400.0, true},  // just above the joint, heavy
        {700, 5.0, 400.0, false}, // above resonance, body diodes
        {780, 10.0, 370.0, true}, // low input
        {760, 2.7, 415.0, true},  // high input
        {600, 1.5, 400.0, true},  // far above resonance, heavy: tank near its current limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "period " << c.period << " load " << c.load_ohm
                                          << " ohm, U1 " << c.u1 << " V");
        Plant plant;
        const StepOutput& out = run(plant, steady_input(c), 0.3);
        const double expected =
            predicted_output_voltage(plant.params(), c.period, c.load_ohm, c.u1, c.sr);
        EXPECT_NEAR(out.u2_v, expected, 0.02);
        EXPECT_NEAR(out.stage[0].i_out_a, out.i_load_a, 1e-3);
        EXPECT_NEAR(out.stage[0].freq_hz, TIMER_CLOCK_HZ / (c.period + 1.0), 1e-6);
    }
}

TEST(PlantSteadyState, DesignPointNearResonanceIsAbout54V) {
    Plant plant;
    // 118.7 kHz, about 10 A: the tank works below its 135 kHz resonance at
    // 400 V (docs/tank-design.md).
    const StepOutput& out = run(plant, stage1_input(1010, 5.4), 0.3);
    EXPECT_NEAR(out.u2_v, 54.0, 2.0);
}

// At and below resonance the steady state is the tank circuit's own periodic
// solution (square wave, Lr with R_prim, Cr, Lm, C_sec, the rectifier clamp
// through its resistance), solved here for each output voltage directly, not
// through the plant's table: what the table's interpolation and the joint
// cost.
TEST(PlantSteadyState, BelowResonanceSettlesToTheTankCircuitsSolution) {
    const SteadyCase cases[] = {
        {1199, 2.7, 400.0, true},  // far below resonance, 20 A
        {1000, 5.0, 400.0, true},  // on the regulating flank
        {1400, 1.0, 400.0, false}, // near the open-loop limit, heavy, body diodes
        {1010, 5.4, 370.0, true},  // low input
        {930, 5.4, 415.0, true},   // high input
    };
    const StageParams sp{};
    const CycleShape shape = cycle_shape(sp, 1.0);
    const double z0 = 2.0 * PI * sp.fr_hz * sp.lr_h;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "period " << c.period << " load " << c.load_ohm
                                          << " ohm, U1 " << c.u1 << " V");
        Plant plant;
        const StepInput in = steady_input(c);
        const StepOutput& out = run(plant, in, 0.3);
        const double fn = TIMER_CLOCK_HZ / (c.period + 1.0) / sp.fr_hz;
        const double dead_ticks =
            0.5 * (in.stage[0].dead_time_ticks + in.stage[0].dead_time_falling_ticks);
        const double vf = c.sr ? 0.0 : sp.diode_vf_v;
        const auto net = [&](double u2) {
            cycle_detail::State x{};
            const cycle_detail::Tank tank{fn,       2.0 * sp.turns * (u2 + vf) / c.u1,
                                          shape.ln, shape.rq,
                                          shape.rr, shape.cp,
                                          shape.cn, dead_ticks * shape.tu};
            const int steps = 120;
            const double i =
                cycle_detail::steady_current(tank, x, steps) * sp.turns * c.u1 / (2.0 * z0);
            return i - u2 / c.load_ohm - u2 / plant.params().r_bleed_ohm;
        };
        double lo = 0.0;
        double hi = 150.0;
        for (int k = 0; k < 30; ++k) {
            const double mid = 0.5 * (lo + hi);
            (net(mid) > 0.0 ? lo : hi) = mid;
        }
        RecordProperty("u2_" + std::to_string(c.period) + "_" + std::to_string(int(c.u1)),
                       std::to_string(out.u2_v) + " against " + std::to_string(lo));
        EXPECT_NEAR(out.u2_v, lo, 0.01 * lo);
        EXPECT_NEAR(out.stage[0].i_out_a, out.i_load_a, 1e-3);
    }
}

// The default tank's table is built in; it must be the table the plant would
// work out itself (in both number types), and another tank (a scaled
// resonance moves R / Z0, the capacitances' shares and the dead time's) must
// not be given it. Working out all 3200 rows would take seconds, so every
// eleventh row of each plane is, a different eleventh in each plane.
TEST(PlantCycleTable, BuiltInDefaultTankIsTheWorkedOutTable) {
    const CycleShape shape = cycle_shape(StageParams{}, 1.0);
    cycle_detail::Table& built_in = cycle_detail::table_for(shape);
    const float* built_in_f = cycle_detail::table_data<float>(built_in);
    cycle_detail::Table worked;
    worked.shape = shape;
    worked.own.assign(cycle_detail::TABLE_SIZE, -1.0);
    worked.d = worked.own.data();
    worked.f.assign(cycle_detail::TABLE_SIZE, -1.0f);
    int differing = 0;
    int rows = 0;
    for (int p = 0; p < llc_cycle::TD_COUNT; ++p) {
        for (int r = p % 11; r < llc_cycle::FN_COUNT; r += 11) {
            ASSERT_TRUE(built_in.ready[p * llc_cycle::FN_COUNT + r].load())
                << "plane " << p << " row " << r;
            cycle_detail::fill_row(worked, p, r);
            const size_t at = static_cast<size_t>(llc_cycle::row_start(r, p));
            for (size_t i = at; i < at + llc_cycle::M_COUNT; ++i) {
                differing += worked.d[i] != built_in.d[i] || worked.f[i] != built_in_f[i];
            }
            ++rows;
        }
    }
    EXPECT_EQ(differing, 0) << "of " << rows << " rows";

    const CycleShape scaled = cycle_shape(StageParams{}, 1.3);
    cycle_detail::Table& other = cycle_detail::table_for(scaled);
    ASSERT_NE(&other, &built_in);
    const int row = llc_cycle::FN_COUNT / 2;
    const int plane = 6;
    cycle_detail::ensure_rows(other, plane, row);
    const size_t at =
        static_cast<size_t>(llc_cycle::row_start(row, plane)) + llc_cycle::M_COUNT / 2;
    EXPECT_NE(other.d[at], built_in.d[at]);
    EXPECT_GT(other.d[at], 0.0);
    // A row worked out after the single-precision copy was made is in it too.
    const float* other_f = cycle_detail::table_data<float>(other);
    cycle_detail::ensure_rows(other, plane, row + 20);
    const size_t later =
        static_cast<size_t>(llc_cycle::row_start(row + 20, plane)) + llc_cycle::M_COUNT / 2;
    EXPECT_GT(other.d[later], 0.0);
    EXPECT_EQ(other_f[later], static_cast<float>(other.d[later]));
}

TEST(PlantSteadyState, LongerPeriodGivesMoreVoltageAboveTheGainPeak) {
    for (double amps : {2.0, 10.0, 20.0, 30.0}) {
        SCOPED_TRACE(::testing::Message() << amps << " A");
        double previous = 0.0;
        // Up to the open-loop limit (1410) while the output stays below 70 V,
        // above the window the controller regulates in: there, at 30 A, the
        // tank's time-domain gain peaks before the limit (86 V at 1320, 83 V
        // at 1380), as the switching model's does; the first harmonic put the
        // peak beyond it.
        for (uint32_t period = 480; period <= 1410 && previous < 70.0; period += 60) {
            Plant plant;
            const double u2 = run(plant, stage1_input(period, 54.0 / amps), 0.2).u2_v;
            EXPECT_GT(u2, previous) << "period " << period;
            previous = u2;
        }
    }
}

TEST(PlantSteadyState, TwoStagesAtOnePeriodShareEqually) {
    for (uint32_t period : {900u, 1199u, 1400u}) {
        SCOPED_TRACE(::testing::Message() << "period " << period);
        Plant plant;
        StepInput in = stage1_input(period, 1.2);
        in.stage[1] = in.stage[0];
        const StepOutput& out = run(plant, in, 0.2);
        EXPECT_GT(out.stage[0].i_out_a, 15.0);
        EXPECT_DOUBLE_EQ(out.stage[0].i_out_a, out.stage[1].i_out_a);
        EXPECT_NEAR(out.stage[0].i_out_a + out.stage[1].i_out_a, out.i_load_a, 1e-3);
    }
}

TEST(PlantSteadyState, LightLoadAtTheHighestFrequencyRisesAboveTheSetPoint) {
    struct Case {
        double amps;
        bool above;
    };
    // Below about 0.6 A the charge pumped through the parasitic capacitances
    // alone lifts the output above 54 V: the controller must pause.
    const Case cases[] = {{0.0, true}, {0.3, true}, {1.0, false}, {2.0, false}, {5.0, false}};
    PlantParams pp;
    pp.max_substep_s = 1e-4; // the pumped charge settles in seconds
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.amps << " A");
        Plant plant(pp);
        StepInput in = stage1_input(480, c.amps > 0.0 ? 54.0 / c.amps : 0.0);
        if (c.amps == 0.0) {
            in.load = {};
        }
        const double u2 = run(plant, in, 2.0).u2_v;
        EXPECT_EQ(u2 > 54.0, c.above) << "U2 " << u2;
    }
}

// ---- Rectifier, gates and start-up ---------------------------------------------------

TEST(PlantRectifier, NoReverseCurrentAboveTheOpenCircuitVoltage) {
    // Above the joint, where the first harmonic's open-circuit voltage is the
    // tank's. Below it the time-domain solution has no such voltage within
    // the window (the secondary capacitance's ring passes charge at any output
    // voltage below U1 / n) and the envelope may rise toward it.
    for (uint32_t period : {480u, 700u, 800u}) {
        SCOPED_TRACE(::testing::Message() << "period " << period);
        for (double above : {0.5, 5.0, 80.0}) {
            SCOPED_TRACE(::testing::Message() << above << " V above");
            Plant plant;
            // 10 ohm: at period 1400 the open-circuit voltage is about 180 V,
            // and a heavier load would take 5 V off it within 50 ticks.
            StepInput in = stage1_input(period, 10.0);
            // Settled at that period, then the output forced above what the
            // tank can reach: the tank's current dies away with its envelope
            // and never turns negative.
            const double u_open = run(plant, in, 0.1).stage[0].u_open_v;
            plant.set_output_voltage(u_open + above);
            const double before = plant.output_voltage();
            double previous = 1e9;
            int above_ticks = 0;
            for (int i = 0; i < 50; ++i) {
                in.dt_s = TICK_S;
                const StepOutput& out = plant.step(in);
                const double tank = out.stage[0].i_out_a - out.stage[0].i_pump_a;
                ASSERT_GE(tank, 0.0) << "tick " << i;
                if (out.u2_v <= u_open) {
                    break; // the load has taken the output back into the tank's range
                }
                ++above_ticks;
                EXPECT_LE(tank, previous + 1e-9) << "tick " << i;
                previous = tank;
            }
            if (above > 1.0) {
                ASSERT_EQ(above_ticks, 50);
                // Only the lift of the secondary capacitance, never anything from the tank.
                EXPECT_DOUBLE_EQ(plant.output().stage[0].i_out_a, plant.output().stage[0].i_pump_a);
            }
            EXPECT_LT(plant.output().u2_v, before); // the load discharges the output
        }
    }
}

TEST(PlantStages, NoTransferWhileTheGatesDoNotSwitch) {
    StageInput pwm;
    pwm.gate = GateMode::Pwm;
    StageInput off = pwm;
    off.gate = GateMode::Off;
    StageInput a_on = pwm;
    a_on.gate = GateMode::AOn;
    StageInput no_period = pwm;
    no_period.period_ticks = 0;
    StageInput no_pulse = pwm;
    no_pulse.time_base = TimeBase::Startup;
    no_pulse.startup_pulse_ticks = 0;
    for (const StageInput& s : {off, a_on, no_period, no_pulse}) {
        Plant plant(quiet_params());
        plant.set_output_voltage(50.0);
        StepInput in;
        in.dt_s = TICK_S;
        in.load = {LoadKind::Resistive, 5.0, {}};
        in.stage[0] = s;
        in.stage[1] = s;
        double previous = plant.output_voltage();
        for (int i = 0; i < 50; ++i) {
            const StepOutput& out = plant.step(in);
            for (int k = 0; k < 2; ++k) {
                EXPECT_FALSE(out.stage[k].switching);
                EXPECT_EQ(out.stage[k].i_out_a, 0.0);
                EXPECT_EQ(out.stage[k].p_loss_w, 0.0);
                EXPECT_FALSE(out.margin[k].fresh);
                EXPECT_FALSE(out.period[k].fresh);
            }
            EXPECT_EQ(out.adc_raw[ADC_CH_I11], 0);
            EXPECT_EQ(out.adc_raw[ADC_CH_I21], 0);
            EXPECT_LT(out.u2_v, previous);
            previous = out.u2_v;
        }
    }
}

TEST(PlantStages, CapturesComeOnlyWhileSwitchingAndKeepTheirLastValue) {
    Plant plant;
    // Above resonance (150 kHz): into the discharged output the tank is
    // inductive. (Below it, into a short, the current would lead.)
    StepInput in = stage1_input(800, 3.0);
    in.dt_s = TICK_S;
    in.stage[0].dead_time_ticks = 60;
    const StepOutput& on = plant.step(in);
    ASSERT_TRUE(on.margin[0].fresh);
    ASSERT_TRUE(on.period[0].fresh);
    EXPECT_EQ(on.period[0].value, 801);
    EXPECT_GT(on.margin[0].value, 800 / 2 + 60); // inductive: the edge after the switching
    EXPECT_FALSE(on.margin[1].fresh);
    const uint16_t margin = on.margin[0].value;

    in.stage[0].gate = GateMode::Off;
    const StepOutput& off = plant.step(in);
    EXPECT_FALSE(off.margin[0].fresh);
    EXPECT_FALSE(off.period[0].fresh);
    EXPECT_EQ(off.margin[0].value, margin);
    EXPECT_EQ(off.period[0].value, 801);
}

TEST(PlantStages, StartupSelfOscillationPeriodLiesInTheCapturedRange) {
    uint16_t previous = 0;
    // Start-up pulse compares for output voltages from 0 to 62 V (500 ns plus
    // a tenth of the voltage in 10 mV, at 120 ticks per microsecond).
    for (uint32_t pulse : {60u, 90u, 124u, 134u}) {
        SCOPED_TRACE(::testing::Message() << "pulse " << pulse);
        Plant plant;
        StepInput in = stage1_input(480, 3.0);
        in.dt_s = TICK_S;
        in.stage[0].time_base = TimeBase::Startup;
        in.stage[0].startup_pulse_ticks = pulse;
        const StepOutput& out = plant.step(in);
        ASSERT_TRUE(out.period[0].fresh);
        // Two pulses and the resonant transition: 342 ticks at the shortest
        // pulse with the 135 kHz tank; the firmware takes a start-up period
        // below 480 as 480, and one above 800 as 800.
        EXPECT_GE(out.period[0].value, 300);
        EXPECT_LE(out.period[0].value, 800);
        EXPECT_GT(out.period[0].value, previous);
        previous = out.period[0].value;
        EXPECT_NEAR(out.stage[0].freq_hz, TIMER_CLOCK_HZ / out.period[0].value, 1e3);
        EXPECT_GT(out.stage[0].i_out_a, 0.0);
        ASSERT_TRUE(out.margin[0].fresh);
    }
}

TEST(PlantStages, StartupPulsesDriveLessThanNormalSwitching) {
    Plant normal;
    Plant startup;
    StepInput in = stage1_input(480, 3.0);
    in.dt_s = TICK_S;
    const double i_normal = normal.step(in).stage[0].i_out_a;
    in.stage[0].time_base = TimeBase::Startup;
    in.stage[0].startup_pulse_ticks = 90; // self-oscillates at about 480 ticks
    const double i_startup = startup.step(in).stage[0].i_out_a;
    EXPECT_GT(i_startup, 0.0);
    EXPECT_LT(i_startup, i_normal);
}

// ---- Capacitive margin -----------------------------------------------------------------

TEST(PlantCaptureMargin, ShrinksAsTheStageNearsCapacitiveOperation) {
    // Heavy load at a fixed period; the knob raises the tank's resonance so that
    // the stage works ever further below it, toward its gain peak.
    constexpr uint32_t PERIOD = 1300;
    constexpr uint32_t DEAD_TIME = 48;
    double previous = 1e9;
    double last = 0.0;
    for (double scale : {0.9, 1.0, 1.1, 1.2, 1.3}) {
        SCOPED_TRACE(::testing::Message() << "resonance scale " << scale);
        Plant plant;
        StepInput in = stage1_input(PERIOD, 1.8);
        in.stage[0].resonance_scale = scale;
        in.stage[0].dead_time_ticks = DEAD_TIME;
        const StepOutput& out = run(plant, in, 0.2);
        ASSERT_TRUE(out.margin[0].fresh);
        const double margin = controller_margin(out.margin[0].value, PERIOD, DEAD_TIME);
        EXPECT_LT(margin, previous);
        previous = margin;
        last = margin;
    }
    // The knob reaches the margins the controller counts as violations (17 units).
    EXPECT_LE(last, 17.0);
}

TEST(PlantCaptureMargin, DeadTimeMovesTheEdgeOnlyWhereTheSwingDoesNotFitIt) {
    // The current at turn-off swings the switch node (2 Co by U1). Where the
    // swing fits the dead time the bridge's edge is over before the other
    // switch turns on, and a longer dead time does not move it: the sense
    // edge stays, and the margin the controller works out (capture less dead
    // time) falls by every tick of dead time added. A dead time shorter than
    // the swing cuts the swing off: the rest of the edge comes at the turn-on.
    const auto capture = [](uint32_t dead, StageTrace* trace = nullptr) {
        Plant plant(quiet_params());
        StepInput in = stage1_input(1000, 3.0);
        in.stage[0].dead_time_ticks = dead;
        run(plant, in, 0.1);
        in.dt_s = TICK_S;
        const StepOutput& out = plant.step(in);
        if (trace != nullptr) {
            *trace = out.stage[0];
        }
        return static_cast<double>(out.margin[0].value);
    };
    StageTrace tr{};
    const double at48 = capture(48, &tr);
    const double swing = tr.swing_ns * 1e-9 * TIMER_CLOCK_HZ; // ticks
    ASSERT_TRUE(tr.zvs);
    ASSERT_GT(swing, 10.0);
    ASSERT_LT(swing, 48.0);
    struct Case {
        uint32_t dead;
        bool zvs;
        double shift; // of the capture against 48 ticks of dead time
    };
    const double s = swing;
    const Case cases[] = {
        {100, true, 0.0},
        {200, true, 0.0},
        {static_cast<uint32_t>(std::ceil(s)), true, 0.0},
        {8, false, 8.0 * (1.0 - 0.5 * 8.0 / s) - s / 2.0},
        {0, false, -s / 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dead time " << c.dead << " ticks, swing " << s);
        StageTrace t{};
        EXPECT_NEAR(capture(c.dead, &t) - at48, c.shift, 1.0);
        EXPECT_EQ(t.zvs, c.zvs);
    }
}

// ---- Heat ------------------------------------------------------------------------------

PlantParams thermal_params() {
    PlantParams pp;
    // Heat is slow. The envelope is stable at any step, but a 10 ms sub-step
    // let the output cycle across the open-circuit voltage (16 A read 40 V
    // before the primary resistance was in the gain, 57 V after); 1 ms keeps
    // every case settled at the 5 us step's operating point.
    pp.max_substep_s = 1e-3;
    return pp;
}

TEST(PlantThermal, TemperatureRisesWithCurrentAndFallsWithTheFan) {
    struct Case {
        double amps;
        bool fan;
    };
    const Case order[] = {{0.0, false}, {8.0, false}, {16.0, false}, {25.0, false}};
    double previous = -1e9;
    for (const auto& c : order) {
        SCOPED_TRACE(::testing::Message() << c.amps << " A");
        Plant plant(thermal_params());
        StepInput in = stage1_input(1150, c.amps > 0.0 ? 54.0 / c.amps : 1e9);
        const double t = run(plant, in, 600.0, 0.1).stage[0].temp_c;
        EXPECT_GT(t, previous);
        EXPECT_GT(t, 25.0);
        previous = t;
    }

    for (double amps : {8.0, 25.0}) {
        SCOPED_TRACE(::testing::Message() << amps << " A");
        StepInput in = stage1_input(1150, 54.0 / amps);
        Plant still(thermal_params());
        const double t_still = run(still, in, 600.0, 0.1).stage[0].temp_c;
        in.stage[0].fan_on = true;
        Plant cooled(thermal_params());
        const double t_fan = run(cooled, in, 600.0, 0.1).stage[0].temp_c;
        EXPECT_LT(t_fan, t_still);
        in.stage[0].fan_stuck = true;
        Plant stuck(thermal_params());
        EXPECT_DOUBLE_EQ(run(stuck, in, 600.0, 0.1).stage[0].temp_c, t_still);
    }
}

// A 1.5 kW stage's heat sink holds hundreds of joules per kelvin: it warms
// over minutes, with the time constant that its capacity and resistance give.
TEST(PlantThermal, HeatSinkWarmsWithTheTimeConstantOfItsCapacityAndResistance) {
    for (bool fan : {false, true}) {
        SCOPED_TRACE(fan ? "fan on" : "fan off");
        Plant plant(thermal_params());
        const ThermalParams& th = plant.params().thermal;
        const double tau = th.capacity_j_per_k * (fan ? th.r_fan_on_k_per_w : th.r_fan_off_k_per_w);
        StepInput in = stage1_input(1150, 54.0 / 20.0);
        in.stage[0].fan_on = fan;
        in.dt_s = 0.1;
        const double final_rise = run(plant, in, 12.0 * tau, 0.1).stage[0].temp_c - 25.0;
        EXPECT_GT(final_rise, 5.0);
        // From a cold heat sink with the output already at its working voltage.
        plant.set_temperature(0, 25.0);
        double t63 = 0.0;
        for (int i = 1; i <= 100000; ++i) {
            if (plant.step(in).stage[0].temp_c - 25.0 >= 0.632 * final_rise) {
                t63 = i * 0.1;
                break;
            }
        }
        EXPECT_NEAR(t63, tau, 0.02 * tau);
        EXPECT_GE(t63, 60.0);
    }
}

TEST(PlantThermal, CoolsTowardAmbientWhenStopped) {
    Plant plant(thermal_params());
    plant.set_temperature(1, 70.0);
    StepInput in;
    in.ambient_c = 30.0;
    in.stage[1].fan_on = true;
    double previous = 70.0;
    for (int i = 0; i < 50; ++i) {
        in.dt_s = 1.0;
        const double t = plant.step(in).stage[1].temp_c;
        EXPECT_LT(t, previous);
        EXPECT_GT(t, 30.0);
        previous = t;
    }
}

// ---- What the controller reads -------------------------------------------------------

TEST(PlantSensors, ThermistorReadsBackThroughTheControllersTable) {
    const ThermistorParams tp{};
    for (int t = 10; t <= 130; t += 5) {
        SCOPED_TRACE(::testing::Message() << t << " °C");
        const uint16_t raw = thermistor_raw(t, tp, ThermistorState::Normal);
        EXPECT_NEAR(controller_temperature(raw), t, 2);
    }
    // Below 10 °C the divider is above the ADC's full scale: the coldest row.
    EXPECT_EQ(thermistor_raw(0.0, tp, ThermistorState::Normal), 4095);
    EXPECT_EQ(controller_temperature(4095), 10);
    EXPECT_EQ(thermistor_raw(60.0, tp, ThermistorState::Shorted), 0);
    EXPECT_EQ(thermistor_raw(60.0, tp, ThermistorState::Open), 4095);

    Plant plant;
    plant.set_temperature(0, 62.0);
    plant.set_temperature(1, 41.0);
    StepInput in;
    in.dt_s = 0.0; // read without moving
    const StepOutput& out = plant.step(in);
    EXPECT_NEAR(controller_temperature(out.adc_raw[ADC_CH_T1]), 62, 2);
    EXPECT_NEAR(controller_temperature(out.adc_raw[ADC_CH_T2]), 41, 2);
    in.stage[0].thermistor = ThermistorState::Shorted;
    in.stage[1].thermistor = ThermistorState::Open;
    EXPECT_EQ(plant.step(in).adc_raw[ADC_CH_T1], 0);
    EXPECT_EQ(plant.output().adc_raw[ADC_CH_T2], 4095);
}

TEST(PlantSensors, AdcRawReadsBackWithinOneStep) {
    struct Channel {
        AdcScale scale;
        double full_scale; // SI
    };
    const Channel channels[] = {
        {ADC_SCALE_U1, 489.0},
        {ADC_SCALE_U2, 66.87},
        {ADC_SCALE_I_OUT, 62.0},
        {ADC_SCALE_I_PRIM, 27.0},
    };
    for (const auto& ch : channels) {
        SCOPED_TRACE(::testing::Message() << "scale " << ch.scale.scale);
        // One raw step in controller units, plus the unit lost by the shift.
        const double tolerance = ch.scale.scale / 4096.0 + 1.0;
        for (int i = 0; i <= 997; ++i) {
            const double value = ch.full_scale * 0.999 * i / 997.0;
            const uint16_t raw = adc_raw(value, ch.scale);
            const double units = value / ch.scale.unit;
            EXPECT_NEAR(controller_scaled(raw, ch.scale.scale), units, tolerance) << value;
            EXPECT_DOUBLE_EQ(adc_read(raw, ch.scale),
                             controller_scaled(raw, ch.scale.scale) * ch.scale.unit);
        }
        EXPECT_EQ(adc_raw(-1.0, ch.scale), 0);
        EXPECT_EQ(adc_raw(ch.full_scale * 1.5, ch.scale), 4095);
    }

    Plant plant(quiet_params());
    plant.set_output_voltage(54.0);
    StepInput in;
    in.dt_s = 0.0;
    in.u1_v = 400.0;
    const StepOutput& out = plant.step(in);
    EXPECT_NEAR(controller_scaled(out.adc_raw[ADC_CH_U1], 4890), 4000, 2);
    EXPECT_NEAR(controller_scaled(out.adc_raw[ADC_CH_U2], 6687), 5400, 2);
}

TEST(PlantSensors, OutputAndPrimaryCurrentsAreMeasuredPerStage) {
    struct Case {
        uint32_t period;
        double load_ohm;
        double u1;
    };
    // Light to heavy, at and above resonance, at two input voltages.
    const Case cases[] = {{1199, 54.0, 400.0},
                          {1150, 5.4, 400.0},
                          {1150, 1.8, 400.0},
                          {1199, 1.8, 370.0},
                          {900, 2.7, 415.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "period " << c.period << " load " << c.load_ohm
                                          << " ohm, U1 " << c.u1 << " V");
        Plant plant(quiet_params());
        StepInput in = stage1_input(c.period, c.load_ohm);
        in.u1_v = c.u1;
        const StepOutput& one = run(plant, in, 0.2);
        const StageTrace& st = one.stage[0];
        EXPECT_NEAR(controller_scaled(one.adc_raw[ADC_CH_I12], 6200), st.i_out_a * 100, 2);
        EXPECT_EQ(one.adc_raw[ADC_CH_I22], 0);
        EXPECT_EQ(one.adc_raw[ADC_CH_I21], 0);
        // The primary channel reads the stage's DC input current: its output
        // power and its losses drawn from U1.
        const double p_in = st.i_out_a * one.u2_v + st.p_loss_w;
        EXPECT_NEAR(st.i_prim_a, p_in / c.u1, 1e-6);
        // Half a raw step (0.33 units) of rounding and one unit of truncation.
        EXPECT_NEAR(controller_scaled(one.adc_raw[ADC_CH_I11], 2700), st.i_prim_a * 100, 1.34);
        // Efficiency of a real stage: the input current lies a little above
        // the output power's share and far below the reflected load current.
        EXPECT_GT(st.i_prim_a, one.u2_v * st.i_out_a / c.u1);
        EXPECT_LT(st.i_prim_a, 1.1 * one.u2_v * st.i_out_a / c.u1 + 0.05);
    }
}

TEST(PlantSensors, PrimaryCurrentReadingFollowsThroughItsRcFilter) {
    Plant plant(quiet_params());
    StepInput in = stage1_input(1150, 1.8); // about 30 A
    const double held = run(plant, in, 0.1).stage[0].i_prim_a;
    ASSERT_GT(held, 3.5);
    // The stage stops: the input current is gone at once, the reading decays
    // with the filter's time constant, tick by tick.
    in.stage[0].gate = GateMode::Off;
    in.dt_s = TICK_S;
    const double tau = plant.params().prim_filter_s;
    EXPECT_GE(tau, 50e-6);
    EXPECT_LE(tau, 100e-6);
    for (int i = 1; i <= 20; ++i) {
        const double reading = plant.step(in).stage[0].i_prim_a;
        EXPECT_NEAR(reading, held * std::exp(-i * TICK_S / tau), 1e-9 * held) << "tick " << i;
    }
}

TEST(PlantSensors, OutputRippleAtTwiceTheSwitchingFrequencyFromTheEsr) {
    struct Case {
        uint32_t period;
        double load_ohm;
        double esr;
    };
    const Case cases[] = {{1150, 1.8, 0.004}, {1150, 5.4, 0.004}, {1100, 1.8, 0.010}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "period " << c.period << " load " << c.load_ohm << " ohm, ESR " << c.esr);
        PlantParams pp = quiet_params();
        pp.esr_ohm = c.esr;
        Plant plant(pp);
        StepInput in = stage1_input(c.period, c.load_ohm);
        run(plant, in, 0.2);
        double lo = 1e9;
        double hi = -1e9;
        int changes = 0;
        double previous = 0.0;
        for (int i = 0; i < 2000; ++i) {
            in.dt_s = TICK_S;
            const double r = plant.step(in).u2_ripple_v;
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            changes += (r > 0.0) != (previous > 0.0) ? 1 : 0;
            previous = r;
        }
        // 2/3 of the mean output current through the ESR, at the sampling
        // instants that the switching phase sweeps.
        const double amplitude = 2.0 / 3.0 * plant.output().stage[0].i_out_a * c.esr;
        EXPECT_NEAR(hi, amplitude, 0.05 * amplitude);
        EXPECT_NEAR(lo, -amplitude, 0.05 * amplitude);
        EXPECT_GT(changes, 10);
    }
    // Zero ESR: no ripple.
    Plant still(quiet_params());
    StepInput in = stage1_input(1150, 1.8);
    EXPECT_EQ(run(still, in, 0.01, TICK_S).u2_ripple_v, 0.0);
}

TEST(PlantSensors, NoiseIsOnByDefaultAndRepeatsWithItsSeed) {
    const auto trace = [](const PlantParams& pp) {
        Plant plant(pp);
        StepInput in = stage1_input(1100, 3.0);
        in.dt_s = TICK_S;
        std::vector<uint16_t> raws;
        for (int i = 0; i < 200; ++i) {
            const StepOutput& out = plant.step(in);
            for (uint16_t r : out.adc_raw) {
                raws.push_back(r);
            }
            raws.push_back(out.margin[0].value);
        }
        return raws;
    };
    PlantParams quiet = quiet_params();
    PlantParams quiet_other_seed = quiet;
    quiet_other_seed.noise_seed = 99;
    EXPECT_EQ(trace(quiet), trace(quiet_other_seed));

    const PlantParams standard{};
    EXPECT_DOUBLE_EQ(standard.adc_noise_lsb, 1.0);
    EXPECT_EQ(trace(standard), trace(standard));
    EXPECT_NE(trace(standard), trace(quiet));
    PlantParams standard_other = standard;
    standard_other.noise_seed = 7;
    EXPECT_NE(trace(standard), trace(standard_other));

    PlantParams noisy = quiet;
    noisy.adc_noise_lsb = 2.0;
    noisy.capture_noise_ticks = 3.0;
    EXPECT_EQ(trace(noisy), trace(noisy));
    EXPECT_NE(trace(noisy), trace(quiet));
}

TEST(PlantSensors, NoiseHasTheSetDeviationOnEveryChannel) {
    // A still converter with nothing switching: every channel sits on one value
    // plus its noise.
    PlantParams pp;
    pp.adc_noise_lsb = 1.0;
    Plant plant(pp);
    plant.set_output_voltage(30.0);
    plant.set_temperature(0, 60.0);
    plant.set_temperature(1, 60.0);
    StepInput in;
    in.dt_s = 0.0; // nothing moves
    PlantParams qp = quiet_params();
    Plant quiet(qp);
    quiet.set_output_voltage(30.0);
    quiet.set_temperature(0, 60.0);
    quiet.set_temperature(1, 60.0);
    const StepOutput clean = quiet.step(in);
    constexpr int N = 20000;
    for (int ch : {ADC_CH_U2, ADC_CH_U1, ADC_CH_T1, ADC_CH_T2}) {
        SCOPED_TRACE(::testing::Message() << "channel " << ch);
        double sum = 0.0;
        double sum_sq = 0.0;
        Plant p(pp);
        p.set_output_voltage(30.0);
        p.set_temperature(0, 60.0);
        p.set_temperature(1, 60.0);
        for (int i = 0; i < N; ++i) {
            const double d = static_cast<double>(p.step(in).adc_raw[ch]) - clean.adc_raw[ch];
            sum += d;
            sum_sq += d * d;
        }
        const double mean = sum / N;
        // Rounding to whole steps adds 1/12 to the variance.
        const double sd = std::sqrt(sum_sq / N - mean * mean);
        EXPECT_NEAR(mean, 0.0, 0.6); // the clean value is itself rounded
        EXPECT_NEAR(sd, std::sqrt(1.0 + 1.0 / 12.0), 0.1);
    }
}

// ---- Loads and faults --------------------------------------------------------------------

TEST(PlantLoad, ProfileIsInterpolatedAndHeldAtItsEnds) {
    const LoadPoint points[] = {{0.010, 2.0}, {0.030, 22.0}, {0.050, 22.0}, {0.060, 0.0}};
    struct Case {
        double t;
        double amps;
    };
    const Case cases[] = {{0.005, 2.0}, {0.020, 12.0}, {0.040, 22.0}, {0.055, 11.0}, {0.1, 0.0}};
    Plant plant; // a stage keeps the output up, whatever the load draws
    StepInput in = stage1_input(1199, 0.0);
    in.load = {LoadKind::ConstantCurrent, 0.0, points};
    in.dt_s = 0.001;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "t " << c.t);
        while (plant.time() < c.t - 1e-9) {
            plant.step(in);
        }
        const StepOutput& out = plant.output();
        EXPECT_NEAR(out.i_load_a - out.u2_v / plant.params().r_bleed_ohm, c.amps, 1e-9);
    }
}

TEST(PlantLoad, ConstantCurrentLoadDropsOutAtZeroVolts) {
    Plant plant;
    plant.set_output_voltage(5.0);
    StepInput in;
    in.load = {LoadKind::ConstantCurrent, 20.0, {}};
    const StepOutput& out = run(plant, in, 0.1);
    EXPECT_GE(out.u2_v, 0.0);
    EXPECT_LT(out.u2_v, 0.01);
}

TEST(PlantLoad, OutputShortCollapsesTheOutputAndClipsTheCurrentReading) {
    Plant plant;
    StepInput in = stage1_input(1100, 2.7);
    run(plant, in, 0.1, TICK_S);
    ASSERT_GT(plant.output_voltage(), 50.0);
    in.load = {LoadKind::Resistive, 0.001, {}};
    const StepOutput& out = run(plant, in, 0.005, TICK_S);
    EXPECT_LT(out.u2_v, 1.0);
    EXPECT_EQ(out.adc_raw[ADC_CH_I12], 4095);
    EXPECT_TRUE(std::isfinite(out.stage[0].i_out_a));

    // At the highest frequency the tank itself limits the short-circuit current.
    in.stage[0].period_ticks = 480;
    const StepOutput& limited = run(plant, in, 0.005, TICK_S);
    EXPECT_LT(limited.stage[0].i_out_a, 50.0);
    EXPECT_GT(limited.stage[0].i_out_a, 20.0);
}

TEST(PlantLoad, InputVoltageStepMovesTheOutput) {
    Plant plant(quiet_params());
    StepInput in = stage1_input(1199, 2.7);
    const double nominal = run(plant, in, 0.2).u2_v;
    in.u1_v = 360.0;
    const double low = run(plant, in, 0.2).u2_v;
    EXPECT_LT(low, nominal - 3.0);
    EXPECT_EQ(plant.output().adc_raw[ADC_CH_U1], adc_raw(360.0, ADC_SCALE_U1));
}

// ---- Rectifier conduction and the SR window ------------------------------------------------

TEST(PlantRectifier, DiodeShareIsTheChargeTheSrPulseLeavesUncovered) {
    struct Case {
        double start, stop; // ticks after the trigger
        double expected;
    };
    // Conduction of 600 ticks from the current's zero, trigger 30 ticks after it.
    const Case cases[] = {
        {0, 0, 1.0},                                  // no pulse
        {100, 50, 1.0},                               // stop before start: no pulse
        {-30, 1000, 0.0},                             // the whole conduction
        {0, 1000, (1.0 - std::cos(PI * 0.05)) / 2.0}, // from the trigger: 30 ticks on the diode
        {-30, 270, 0.5},                              // the first half of the half sine
        {270, 1000, 0.5},                             // the second half
        {120, 420, 1.0 - (std::cos(PI * 0.25) - std::cos(PI * 0.75)) / 2.0},
        {570, 1000, 1.0}, // after the conduction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pulse " << c.start << ".." << c.stop);
        EXPECT_NEAR(diode_share(c.start, c.stop, 30.0, 600.0), c.expected, 1e-6);
    }
}

TEST(PlantRectifier, WideningTheSrWindowTickByTickMovesTheCurrentSmoothly) {
    // At a held output the stage carries more with its SRs driven than on
    // the body diodes; the firmware widens the SR pulse by one tick per
    // pass, and each tick may move the current only a little of that.
    const auto current = [](uint32_t stop) {
        PlantParams pp = quiet_params();
        pp.c_out_f = 100.0;
        Plant plant(pp);
        // At the tank's resonance (period 888 at 135 kHz), where it is
        // stiffest: 45 V, about what it gives there from 400 V.
        plant.set_output_voltage(45.0);
        StepInput in = stage1_input(888, 1e9);
        in.stage[0].sr_start_ticks[0] = in.stage[0].sr_start_ticks[1] = 10;
        in.stage[0].sr_stop_ticks[0] = in.stage[0].sr_stop_ticks[1] = stop;
        return run(plant, in, 0.01, TICK_S).stage[0].i_out_a;
    };
    const double diodes = current(0);
    const double full = current(2000);
    ASSERT_GT(full - diodes, 8.0);
    double previous = diodes;
    double largest = 0.0;
    for (uint32_t stop = 11; stop <= 600; ++stop) {
        const double i = current(stop);
        EXPECT_GE(i, previous - 1e-9);
        largest = std::max(largest, i - previous);
        previous = i;
    }
    EXPECT_LT(largest, 0.01 * (full - diodes) * PI);
    EXPECT_NEAR(previous, full, 0.01 * (full - diodes));
}

// ---- Sensing choices ---------------------------------------------------------------------

TEST(PlantSensing, PrimaryChannelMeasuresWhatItsFrontEndIsAssumedToSee) {
    // One stage at about 20 A: the input current is a few amperes, the
    // primary current's amplitude several times more, its rectified mean
    // 2 / pi of that.
    const auto reading = [](PrimarySense sense) {
        PlantParams pp = quiet_params();
        pp.prim_sense = sense;
        Plant plant(pp);
        return run(plant, stage1_input(1199, 2.7), 0.3).stage[0].i_prim_a;
    };
    const double input = reading(PrimarySense::InputMean);
    const double mean = reading(PrimarySense::RectifiedMean);
    const double peak = reading(PrimarySense::Peak);
    Plant plant(quiet_params());
    const StepOutput& out = run(plant, stage1_input(1199, 2.7), 0.3);
    EXPECT_NEAR(input, out.stage[0].p_in_w / 400.0, 1e-6);
    EXPECT_GT(peak, 2.0 * input);
    EXPECT_NEAR(mean / peak, 2.0 / PI, 1e-9);
}

TEST(PlantSensing, OutputCurrentReadingLagsAndRipplesAsChosen) {
    struct Case {
        double filter_s;
        bool ripple;
        double lag_share;    // of a stop's drop still read one tick later
        double ripple_share; // peak-to-peak over the mean, as the ADC samples it
    };
    // Twice the switching frequency is 2 x 104 kHz at a period of 1150.
    const double f2 = 2.0 * TIMER_CLOCK_HZ / 1151.0;
    const auto atten = [&](double tau) {
        return 1.0 / std::sqrt(1.0 + std::pow(2.0 * PI * f2 * tau, 2));
    };
    const Case cases[] = {
        {0.0, false, 0.0, 0.0},
        {100e-6, false, std::exp(-TICK_S / 100e-6), 0.0},
        {0.0, true, 0.0, 4.0 / 3.0},
        {5e-6, true, std::exp(-TICK_S / 5e-6), 4.0 / 3.0 * atten(5e-6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter " << c.filter_s << " s, ripple " << c.ripple);
        PlantParams pp = quiet_params();
        pp.i_out_filter_s = c.filter_s;
        pp.i_out_ripple = c.ripple;
        Plant plant(pp);
        StepInput in = stage1_input(1150, 2.7);
        in.dt_s = TICK_S;
        run(plant, in, 0.2, TICK_S);
        const double mean = plant.output().stage[0].i_out_a;
        ASSERT_GT(mean, 15.0);
        double lo = 1e9;
        double hi = -1e9;
        for (int i = 0; i < 2000; ++i) {
            const double a = adc_read(plant.step(in).adc_raw[ADC_CH_I12], ADC_SCALE_I_OUT);
            lo = std::min(lo, a);
            hi = std::max(hi, a);
        }
        // Two raw steps of rounding either way.
        EXPECT_NEAR((hi - lo) / mean, c.ripple_share, 0.03 + 0.05 * c.ripple_share);
        in.stage[0].gate = GateMode::Off;
        const double read = adc_read(plant.step(in).adc_raw[ADC_CH_I12], ADC_SCALE_I_OUT);
        EXPECT_EQ(plant.output().stage[0].i_out_a, 0.0); // the current itself is gone
        EXPECT_NEAR(read / mean, c.lag_share, 0.01);
    }
}

TEST(PlantSensing, OutputVoltageReadingCarriesTheEsrDropWhenChosen) {
    // Stages at rest, a 5 ohm load takes 10 A out of the bank at 50 V: with
    // a 0.1 ohm ESR the terminals read 1 V below the capacitance.
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "ESR drop" : "no ESR drop");
        PlantParams pp = quiet_params();
        pp.esr_ohm = 0.1;
        pp.u2_esr_drop = drop;
        Plant plant(pp);
        plant.set_output_voltage(50.0);
        StepInput in;
        in.dt_s = TICK_S;
        in.load = {LoadKind::Resistive, 5.0, {}};
        const StepOutput& out = plant.step(in);
        const double expected = out.u2_v - (drop ? 0.1 * out.i_load_a : 0.0);
        EXPECT_EQ(out.adc_raw[ADC_CH_U2], adc_raw(expected, ADC_SCALE_U2));
        EXPECT_GT(out.i_load_a, 9.9);
    }
}

// ---- Decay to zero ------------------------------------------------------------------------

bool subnormal(double x) {
    return std::fpclassify(x) == FP_SUBNORMAL;
}

// Every value of a step's result that decays toward zero once the stages stop.
bool any_subnormal(const StepOutput& o, double state_u2) {
    bool any = subnormal(o.u2_v) || subnormal(o.i_load_a) || subnormal(o.p_load_w) ||
               subnormal(o.u2_ripple_v) || subnormal(state_u2);
    for (const StageTrace& s : o.stage) {
        any = any || subnormal(s.i_prim_a) || subnormal(s.i_out_a) || subnormal(s.i_in_a) ||
              subnormal(s.p_in_w) || subnormal(s.p_out_w) || subnormal(s.i_steady_a);
    }
    return any;
}

struct DischargeCase {
    const char* name;
    double load_ohm;
    double seconds; // long enough for a geometric decay to pass 1e-308
};

// In both models: the switching one's output once decayed through them.
TEST(PlantDischarge, ValuesReachExactZeroWithoutSubnormals) {
    // The load's time constant with 6 mF: 16 ms, 0.6 us (a short); the
    // primary reading's filter (68 us) passes the normal numbers within 50 ms.
    const DischargeCase cases[] = {
        {"resistive 2.7 ohm", 2.7, 13.0},
        {"short 1 mohm", 0.001, 0.2},
    };
    for (const auto& [c, model] :
         {std::pair{cases[0], PlantModel::Averaged}, std::pair{cases[1], PlantModel::Averaged},
          std::pair{cases[0], PlantModel::Switching}, std::pair{cases[1], PlantModel::Switching}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << (model == PlantModel::Switching ? ", switching" : ", averaged"));
        PlantParams pp = quiet_params();
        pp.model = model;
        ModelPlant plant(pp);
        StepInput in = stage1_input(1100, 2.7);
        // Body diodes: below resonance the SRs' default window (the whole
        // half period) conducts backwards in the switching model.
        in.stage[0].sr_driven = false;
        in.stage[1] = in.stage[0];
        run(plant, in, 0.1, TICK_S);
        ASSERT_GT(plant.output_voltage(), 40.0);
        in.stage[0].gate = GateMode::Off;
        in.stage[1].gate = GateMode::Off;
        in.load = {LoadKind::Resistive, c.load_ohm, {}};
        in.dt_s = TICK_S;
        const int steps = static_cast<int>(c.seconds / TICK_S);
        int first_subnormal = -1;
        for (int i = 0; i < steps && first_subnormal < 0; ++i) {
            if (any_subnormal(plant.step(in), plant.output_voltage())) {
                first_subnormal = i;
            }
        }
        EXPECT_EQ(first_subnormal, -1);
        EXPECT_EQ(plant.output_voltage(), 0.0);
        EXPECT_EQ(plant.output().stage[0].i_prim_a, 0.0);
        EXPECT_EQ(plant.output().stage[1].i_prim_a, 0.0);
        EXPECT_EQ(plant.output().adc_raw[ADC_CH_U2], 0);
    }
}

TEST(PlantModel, AStepAllocatesNothing) {
    const LoadPoint points[] = {{0.0, 5.0}, {1.0, 2.0}};
    PlantParams pp;
    pp.adc_noise_lsb = 1.0;
    pp.capture_noise_ticks = 1.0;
    Plant plant(pp);
    StepInput in = stage1_input(1100, 0.0);
    in.load = {LoadKind::Resistive, 0.0, points};
    in.stage[1] = in.stage[0];
    in.stage[1].time_base = TimeBase::Startup;
    in.dt_s = TICK_S;
    const uint64_t before = g_allocations.load();
    for (int i = 0; i < 1000; ++i) {
        plant.step(in);
    }
    EXPECT_EQ(g_allocations.load(), before);
}

} // namespace
