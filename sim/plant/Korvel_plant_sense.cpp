#include "Korvel_plant_sense.h"

#include <algorithm>
#include <cmath>

namespace plant {

namespace {

uint16_t to_raw(double counts) {
    if (!(counts > 0.0)) { // also NaN
        return 0;
    }
    const double r = std::floor(counts + 0.5);
    return r >= ADC_RAW_MAX ? ADC_RAW_MAX : static_cast<uint16_t>(r);
}

constexpr double TWO_PI = 6.28318530717958647692;

} // namespace

uint16_t adc_raw(double value, AdcScale s, double noise_lsb) {
    // One raw step is scale / 4096 controller units.
    return to_raw(value / s.unit * 4096.0 / s.scale + noise_lsb);
}

double adc_read(uint16_t raw, AdcScale s) {
    return static_cast<double>((static_cast<uint32_t>(raw) * s.scale) >> 12) * s.unit;
}

uint16_t thermistor_raw(double temp_c, const ThermistorParams& p, ThermistorState state,
                        double noise_lsb) {
    if (state == ThermistorState::Shorted) {
        return 0;
    }
    if (state == ThermistorState::Open) {
        return ADC_RAW_MAX;
    }
    const double t_k = std::max(temp_c + p.kelvin_offset, 1.0);
    const double r = std::exp(p.b_k * (1.0 / t_k - 1.0 / p.t_ref_k)); // R / R25
    const double v = p.supply_v * r / (1.0 + r);
    return to_raw(v / p.full_scale_v * 4096.0 + noise_lsb);
}

void Noise::reseed(uint64_t seed) {
    state_ = seed;
    has_spare_ = false;
    spare_ = 0.0;
}

double Noise::uniform() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // 53 random bits, shifted by half a step so that 0 never comes.
    return (static_cast<double>(z >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

double Noise::gaussian() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double phi = TWO_PI * uniform();
    spare_ = r * std::sin(phi);
    has_spare_ = true;
    return r * std::cos(phi);
}

} // namespace plant
