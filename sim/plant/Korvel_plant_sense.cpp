#include "Korvel_plant_sense.h"

#include <algorithm>
#include <cmath>

namespace plant {

namespace {

constexpr double SQRT3 = 1.7320508075688772;

uint16_t to_raw(double counts) {
    if (!(counts > 0.0)) { // also NaN
        return 0;
    }
    const double r = std::floor(counts + 0.5);
    return r >= ADC_RAW_MAX ? ADC_RAW_MAX : static_cast<uint16_t>(r);
}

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
    return to_raw(thermistor_counts(temp_c, p) + noise_lsb);
}

double thermistor_counts(double temp_c, const ThermistorParams& p) {
    const double t_k = std::max(temp_c + p.kelvin_offset, 1.0);
    const double r = std::exp(p.b_k * (1.0 / t_k - 1.0 / p.t_ref_k)); // R / R25
    const double v = p.supply_v * r / (1.0 + r);
    return v / p.full_scale_v * 4096.0;
}

uint16_t raw_of_counts(double counts) {
    return to_raw(counts);
}

void Noise::reseed(uint64_t seed) {
    state_ = seed;
}

uint64_t Noise::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Noise::uniform() {
    // 53 random bits, shifted by half a step so that 0 never comes.
    return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

double Noise::gaussian() {
    // Four 16-bit uniform numbers from one call: their sum has the mean 2 and
    // the variance 1/3 (Irwin-Hall).
    const uint64_t z = next();
    const double sum = static_cast<double>((z & 0xFFFFu) + ((z >> 16) & 0xFFFFu) +
                                           ((z >> 32) & 0xFFFFu) + (z >> 48)) +
                       2.0;
    return (sum * (1.0 / 65536.0) - 2.0) * SQRT3;
}

} // namespace plant
