// The power part's model in single precision, for the emulated converter,
// whose core has a single-precision unit only (double precision runs there in
// software and made the emulator several times slower than real time).
//
// It is the host's model itself (sim/plant: PlantOf, the step in
// Korvel_plant_step.h, the tank in Korvel_plant_llc.h), instantiated on
// FloatNumbers, so that a change of the model lands in both; a host test
// (tests/emu/test_plant_float.cpp) holds the two together at steady states
// and through transients. What single precision alone would lose is kept
// finer here:
//   - time counts whole nanoseconds in 64 bits (a float would stop moving
//     after a few minutes of 20 us steps);
//   - the heat sinks and the output voltage are sums of a float and its
//     rounding remainder, because their change per step (millikelvin, a few
//     microvolts while the bleeder alone discharges the output) is at or
//     below a float's resolution at their value;
//   - the noise is a 32-bit generator;
//   - the thermistor's divider is worked out in double precision, as on the
//     host, and only when the heat sink has moved by a hundredth of a raw
//     step; everything else in double precision happens only when the step
//     length, the bench or a stage's resonance scale changes.
#pragma once

#include "plant/Korvel_plant.h"

#include <cstdint>

namespace plant {

struct FloatNumbers {
    using Real = float;

    // A value kept as a float and the remainder its additions rounded off.
    struct Sum {
        float hi = 0;
        float lo = 0;
        void add(float d) {
            const float y = d + lo;
            const float s = hi + y;
            lo = y - (s - hi);
            hi = s;
        }
        void set(float v) {
            hi = v;
            lo = 0;
        }
        float value() const { return hi; }
        double exact() const { return static_cast<double>(hi) + static_cast<double>(lo); }
    };

    struct Clock {
        uint64_t ns = 0;
        void advance(double, uint64_t dt_ns) { ns += dt_ns; }
        double seconds() const { return static_cast<double>(ns) * 1e-9; }
    };

    // A 32-bit counter-based generator (a Weyl sequence through a 32-bit
    // mixer): four bytes of one draw summed give a bell-shaped value.
    struct Rng {
        uint32_t state = 0;
        void reseed(uint64_t seed) { state = static_cast<uint32_t>(seed ^ (seed >> 32)); }
        uint32_t next();
        float uniform();
        float gaussian();
    };
};

extern template class PlantOf<FloatNumbers>;
using FloatPlant = PlantOf<FloatNumbers>;
using FloatStepOutput = StepOutputOf<float>;
using FloatStageTrace = StageTraceOf<float>;

} // namespace plant
