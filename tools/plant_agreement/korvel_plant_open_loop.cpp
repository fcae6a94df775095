// The two plant models side by side without the firmware: stage 1 driven at
// a fixed period by the plant's own timer (dead time fixed, body diodes), so
// that what differs is only the model.
//
//   curve U1 U2 FROM TO STEP   the stage's mean output current into a held
//                              output voltage U2 for each period FROM..TO
//                              (the averaged model also with its light-load
//                              ring)
//   step U1 OHMS FROM TO       a period step FROM -> TO with a resistive load
//                              and the output capacitor: peak stage current
//                              and settling time of U2 (to 0.5 %) per model
//
// The firmware sets the periods by its regulator every tick and has no way
// to force one, so a period step is made here, below it; the plant-agreement
// table (tools/plant_agreement/plant_agreement.py) runs the `step` rows.
// Output: one line per period or one key=value line, for scripts.
#include "plant/Korvel_plant.h"
#include "plant/Korvel_plant_switching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using plant::GateMode;
using plant::LoadKind;
using plant::PlantParams;
using plant::StepInput;
using plant::StepOutput;

constexpr double STEP_S = 20e-6; // the control tick
constexpr uint32_t DEAD_TICKS = 48;

StepInput drive(double u1, uint32_t period) {
    StepInput in{};
    in.dt_s = STEP_S;
    in.u1_v = u1;
    in.load.kind = LoadKind::Open;
    in.stage[0].gate = GateMode::Pwm;
    in.stage[0].period_ticks = period;
    in.stage[0].dead_time_ticks = DEAD_TICKS;
    in.stage[0].dead_time_falling_ticks = DEAD_TICKS;
    return in;
}

// Mean output current of stage 1 into a held U2, after the tank has settled
// (30 ms: the resonant capacitor's charge and the winding ring die out well
// within it), over the last 5 ms.
template <class P>
double held_current(P& p, double u1, double u2, uint32_t period) {
    p.reset();
    const StepInput in = drive(u1, period);
    constexpr int STEPS = 1500;
    constexpr int FROM = 1250;
    double sum = 0.0;
    for (int i = 0; i < STEPS; ++i) {
        p.set_output_voltage(u2);
        const StepOutput& o = p.step(in);
        if (i >= FROM) {
            sum += o.stage[0].i_out_a;
        }
    }
    return sum / (STEPS - FROM);
}

struct StepResult {
    double peak_a = 0;
    double settle_s = 0;
    double u2_before = 0;
    double u2_after = 0;
};

// The main timer of stage 1 as the controller's is: a new period is
// committed and taken at the running period's end, never in the middle of
// one. The averaged model takes the period per step and needs none of it.
class MainTimer {
  public:
    explicit MainTimer(uint32_t period) : period_(period), next_(period) {}
    void commit(uint32_t period) { next_ = period; }
    void before(plant::SwitchingPlant& p) const {
        plant::sw::StageTimers tm{};
        tm.main_running = true;
        tm.count = count_;
        tm.period = period_;
        tm.compare = period_ / 2;
        tm.next_period = next_;
        tm.next_compare = next_ / 2;
        tm.dead_rising = tm.dead_falling = tm.next_dead_rising = tm.next_dead_falling = DEAD_TICKS;
        p.set_timers(0, tm);
    }
    void before(plant::Plant&) const {}
    void advance(uint32_t ticks) {
        count_ += ticks;
        while (count_ > period_) {
            count_ -= period_ + 1;
            period_ = next_;
        }
    }

  private:
    uint32_t count_ = 0;
    uint32_t period_;
    uint32_t next_;
};

// Settles at FROM with the resistive load (0.25 s, over ten output time
// constants at the loads used), steps to TO and follows 0.2 s.
template <class P>
StepResult period_step(P& p, double u1, double ohms, uint32_t from, uint32_t to) {
    p.reset();
    StepInput in = drive(u1, from);
    in.load.kind = LoadKind::Resistive;
    in.load.value = ohms;
    constexpr int SETTLE = 12500;
    constexpr int AFTER = 10000;
    const auto ticks = static_cast<uint32_t>(std::lround(STEP_S * plant::TIMER_CLOCK_HZ));
    MainTimer timer(from);
    StepResult r;
    for (int i = 0; i < SETTLE; ++i) {
        timer.before(p);
        r.u2_before = p.step(in).u2_v;
        timer.advance(ticks);
    }
    in.stage[0].period_ticks = to;
    timer.commit(to);
    std::vector<double> u2(AFTER);
    for (int i = 0; i < AFTER; ++i) {
        timer.before(p);
        const StepOutput& o = p.step(in);
        timer.advance(ticks);
        r.peak_a = std::max(r.peak_a, o.stage[0].i_out_a);
        u2[i] = o.u2_v;
    }
    // As the table's transients: the final value is the mean of the last
    // fifth, the band 0.5 % of it (at least 0.1 V).
    double final = 0.0;
    for (int i = AFTER - AFTER / 5; i < AFTER; ++i) {
        final += u2[i];
    }
    final /= AFTER / 5;
    r.u2_after = final;
    const double band = std::max(0.005 * final, 0.1);
    for (int i = 0; i < AFTER; ++i) {
        if (std::fabs(u2[i] - final) > band) {
            r.settle_s = (i + 1) * STEP_S;
        }
    }
    return r;
}

int usage() {
    std::fprintf(stderr, "usage: korvel_plant_open_loop curve U1 U2 FROM TO STEP\n"
                         "       korvel_plant_open_loop step U1 OHMS FROM TO\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    PlantParams pp{};
    pp.adc_noise_lsb = 0.0;
    pp.capture_noise_ticks = 0.0;
    plant::Plant averaged(pp);
    plant::SwitchingPlant switching(pp);
    PlantParams ring_pp = pp;
    ring_pp.light_load_ring = true;
    plant::Plant ring(ring_pp);
    if (argc == 7 && std::strcmp(argv[1], "curve") == 0) {
        const double u1 = std::atof(argv[2]);
        const double u2 = std::atof(argv[3]);
        const long from = std::atol(argv[4]);
        const long to = std::atol(argv[5]);
        const long step = std::atol(argv[6]);
        if (from < 1 || to < from || step < 1) {
            return usage();
        }
        std::printf("period_ticks,f_khz,i_switching_a,i_averaged_a,i_averaged_ring_a\n");
        for (long per = from; per <= to; per += step) {
            const auto p = static_cast<uint32_t>(per);
            std::printf("%u,%.2f,%.3f,%.3f,%.3f\n", p, 120e3 / (p + 1.0),
                        held_current(switching, u1, u2, p), held_current(averaged, u1, u2, p),
                        held_current(ring, u1, u2, p));
        }
        return 0;
    }
    if (argc == 6 && std::strcmp(argv[1], "step") == 0) {
        const double u1 = std::atof(argv[2]);
        const double ohms = std::atof(argv[3]);
        const long from = std::atol(argv[4]);
        const long to = std::atol(argv[5]);
        if (from < 1 || to < 1 || !(ohms > 0.0)) {
            return usage();
        }
        const auto f = static_cast<uint32_t>(from);
        const auto t = static_cast<uint32_t>(to);
        const StepResult s = period_step(switching, u1, ohms, f, t);
        const StepResult a = period_step(averaged, u1, ohms, f, t);
        std::printf("peak_sw=%.3f peak_avg=%.3f settle_sw=%.6f settle_avg=%.6f "
                    "u2_before_sw=%.3f u2_before_avg=%.3f u2_after_sw=%.3f u2_after_avg=%.3f\n",
                    s.peak_a, a.peak_a, s.settle_s, a.settle_s, s.u2_before, a.u2_before,
                    s.u2_after, a.u2_after);
        return 0;
    }
    return usage();
}
