// The host's plant: the model's step (Korvel_plant_step.h) instantiated in
// double precision, and the output capacitance of the controller's code.
#include "Korvel_plant.h"

#include "Korvel_plant_step.h"

namespace plant {

template class PlantOf<DoubleNumbers>;

double output_capacitance(int code) {
    switch (code) {
    case 0:
        return 4e-3;
    case 2:
        return 8e-3;
    default:
        return 6e-3;
    }
}

} // namespace plant
