// The plant's step instantiated in single precision for the emulated
// converter, compiled with the board plugin's options (IEEE single
// operations, no fused multiply-add), and its 32-bit noise generator.
#include "Korvel_plant_float.h"

#include "plant/Korvel_plant_step.h"

namespace plant {

uint32_t FloatNumbers::Rng::next() {
    state += 0x9E3779B9u;
    uint32_t z = state;
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    return z ^ (z >> 16);
}

float FloatNumbers::Rng::uniform() {
    return (static_cast<float>(next() >> 8) + 0.5f) * (1.0f / 16777216.0f);
}

float FloatNumbers::Rng::gaussian() {
    // Irwin-Hall of four uniform bytes: mean 510, variance 4 (256^2 - 1) / 12.
    const uint32_t z = next();
    const uint32_t sum = (z & 0xFFu) + ((z >> 8) & 0xFFu) + ((z >> 16) & 0xFFu) + (z >> 24);
    constexpr float INV_SIGMA = 0.0067658f; // 1 / sqrt(21845)
    return (static_cast<float>(sum) - 510.0f) * INV_SIGMA;
}

template class PlantOf<FloatNumbers>;

} // namespace plant
