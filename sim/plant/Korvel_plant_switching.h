// The switching-cycle model of the converter's power part: both stages edge
// by edge (Korvel_plant_switching_stage.h) onto the output capacitor with its
// ESR, the load, the heat sinks and the controller's inputs, behind the same
// StepInput / StepOutput as the averaged model.
//
// Beyond the averaged model's inputs it needs the main timers' counts and
// committed values (set_timers before each step; without them it runs a
// free main timer of its own from the step input), and it gives the board
// the sense edges and period starts of the step at their ticks, so that every
// capture and SR trigger comes from the waveform. The output capacitor is
// advanced between the stages' spans (at most max_substep_s apart): against
// 6 mF a stage's half period moves it by millivolts, which the stages see
// through the clamp voltage of the next span.
#pragma once

#include "Korvel_plant.h"
#include "Korvel_plant_switching_stage.h"

namespace plant {

class SwitchingPlant {
  public:
    explicit SwitchingPlant(const PlantParams& params = PlantParams{},
                            const sw::SwitchingParams& sp = sw::SwitchingParams{});

    void reset();
    void set_output_voltage(double u2_v);
    void set_temperature(int stage_index, double temp_c);
    // The stage's main timer as the board reads it at the start of the next step.
    void set_timers(int stage_index, const sw::StageTimers& tm);

    const StepOutput& step(const StepInput& in);

    const StepOutput& output() const { return out_; }
    const PlantParams& params() const { return params_; }
    double time() const { return static_cast<double>(now_) * sw::UNIT_S; }
    double output_voltage() const { return u_c_; }

    // The board edges of the last step, in ticks from its start (at most its
    // length in ticks).
    int edge_count(int stage_index) const { return stage_[stage_index].edge_count(); }
    uint32_t edge_at(int stage_index, int i) const;
    sw::SignalEdge edge_kind(int stage_index, int i) const {
        return stage_[stage_index].edge(i).kind;
    }
    // Hard-switched gate edges of a stage in the last step (zero-voltage
    // switching failed within the dead time).
    uint32_t hard_edges(int stage_index) const { return hard_[stage_index]; }
    const sw::SwitchingStage& stage(int stage_index) const { return stage_[stage_index]; }

  private:
    sw::CircuitParams circuit_of(int k, double resonance_scale) const;
    double load_value(const Load& load, double t_s) const;
    void load_current(const Load& load, double value, double u2, double& i, double& di) const;

    PlantParams params_;
    sw::SwitchingParams sp_;
    Noise noise_;
    int64_t now_ = 0; // units
    double u_c_ = 0;  // output capacitor
    double temp_c_[2]{};
    double i_mean_[2]{}; // stage currents into the output over the last span
    double i_load_ = 0;
    sw::SwitchingStage stage_[2];
    sw::StageTimers timers_[2]{};
    bool timers_set_[2]{};
    uint32_t own_count_[2]{}; // the free main timer without set_timers
    uint32_t hard_[2]{};
    // The input current of the losses the circuit does not carry (gate
    // drivers, auxiliary supply, core and switching loss per kHz) behind the
    // primary-current channel's RC filter.
    double loss_read_a_[2]{};
    int64_t step_tick0_ = 0;
    StepOutput out_{};
};

} // namespace plant
