// The plant a simulator steps, by the model its parameters choose: the
// averaged one (the default, fast) or the switching-cycle one (the
// reference). One object with the plant's interface, so that a runner and its
// scenarios do not care which model runs; the switching model is only built
// when chosen.
#pragma once

#include "Korvel_plant.h"
#include "Korvel_plant_switching.h"

#include <memory>

namespace plant {

class ModelPlant {
  public:
    explicit ModelPlant(const PlantParams& params = PlantParams{})
        : averaged_(params), switching_(params.model == PlantModel::Switching
                                            ? std::make_unique<SwitchingPlant>(params)
                                            : nullptr) {}

    void reset() { switching_ ? switching_->reset() : averaged_.reset(); }
    void set_output_voltage(double u2_v) {
        switching_ ? switching_->set_output_voltage(u2_v) : averaged_.set_output_voltage(u2_v);
    }
    void set_temperature(int stage_index, double temp_c) {
        switching_ ? switching_->set_temperature(stage_index, temp_c)
                   : averaged_.set_temperature(stage_index, temp_c);
    }
    const StepOutput& step(const StepInput& in) {
        return switching_ ? switching_->step(in) : averaged_.step(in);
    }
    const StepOutput& output() const {
        return switching_ ? switching_->output() : averaged_.output();
    }
    const PlantParams& params() const { return averaged_.params(); }
    double time() const { return switching_ ? switching_->time() : averaged_.time(); }
    double output_voltage() const {
        return switching_ ? switching_->output_voltage() : averaged_.output_voltage();
    }

    // The switching model, or null while the averaged one runs.
    SwitchingPlant* switching() { return switching_.get(); }
    const SwitchingPlant* switching() const { return switching_.get(); }

  private:
    Plant averaged_;
    std::unique_ptr<SwitchingPlant> switching_;
};

} // namespace plant
