// Plant settings for component tolerances: the resonant tank's Lr, Cr, Lm
// and turns ratio of either stage or both, and the gain and offset errors of
// the measured channels. A sweep sets them one run at a time from the
// command line (`--plant lr1=13.1e-6`) or a scenario (`plant gain_u2 1.01`).
//
// Kept apart from the other plant settings because these are the ones a
// tolerance study moves, and because the tank is described by Lr and its
// resonant frequency: setting Lr or Cr has to keep the other one.
#pragma once

#include "plant/Korvel_plant.h"

#include <string>

namespace sim {

struct PlantSetting;

// Applies a tolerance setting. Returns false when the name is none of these
// (the caller goes on with its own names); otherwise `ok` says whether the
// value was in range, and `range` describes the range for the message.
bool apply_tolerance_setting(const PlantSetting& setting, plant::PlantParams& params, bool& ok,
                             std::string& range);

// The names, for a message listing every setting: "lr, lr1, lr2, cr, ...".
const char* tolerance_setting_names();

// The series resonance capacitor of a stage, as the tank's Lr and fr give it.
double resonant_capacitance(const plant::StageParams& stage);

} // namespace sim
