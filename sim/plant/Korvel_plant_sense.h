// What the controller's inputs make of the physical quantities: 12-bit ADC
// raw values through the controller's fixed scalings, the thermistor divider,
// and a deterministic noise source. No allocation.
#pragma once

#include <cstdint>

namespace plant {

inline constexpr uint16_t ADC_RAW_MAX = 4095;

// The controller reads a channel as raw * scale >> 12 in its unit.
struct AdcScale {
    uint32_t scale;
    double unit; // SI value of one controller unit
};
inline constexpr AdcScale ADC_SCALE_U1{4890, 0.1};      // input voltage, 0.1 V
inline constexpr AdcScale ADC_SCALE_U2{6687, 0.01};     // output voltage, 10 mV
inline constexpr AdcScale ADC_SCALE_I_OUT{6200, 0.01};  // stage output current, 10 mA
inline constexpr AdcScale ADC_SCALE_I_PRIM{2700, 0.01}; // stage primary current, 10 mA

// A measurement channel's error on the board: what the ADC sees is
// value * gain + offset (offset in the channel's SI unit, V or A), before
// noise and rounding, as a divider's or shunt's tolerance and an amplifier's
// offset act on a real board.
struct SensorError {
    double gain = 1.0;
    double offset = 0.0;
};

// Raw value of a physical value: the nearest raw step, clipped to 0..4095.
// noise_lsb is added before rounding.
uint16_t adc_raw(double value, AdcScale s, double noise_lsb = 0.0);

// The value the controller reads from raw (without calibration offset), in SI.
double adc_read(uint16_t raw, AdcScale s);

// Thermistor in the lower leg of a divider whose upper leg equals the
// thermistor's resistance at the reference temperature, read against the
// ADC's full scale. The constants are those the controller's table assumes.
struct ThermistorParams {
    double b_k = 3988.0;    // B constant
    double t_ref_k = 298.0; // reference temperature of the B model
    double kelvin_offset = 273.0;
    double supply_v = 5.0;     // divider supply
    double full_scale_v = 3.3; // ADC reference
};

enum class ThermistorState : uint8_t {
    Normal,
    Shorted, // reads 0
    Open,    // divider at its supply, above full scale: reads 4095
};

uint16_t thermistor_raw(double temp_c, const ThermistorParams& p, ThermistorState state,
                        double noise_lsb = 0.0);

// The thermistor divider's value in raw steps before rounding and clipping, so
// that a caller can keep it while the temperature does not move.
double thermistor_counts(double temp_c, const ThermistorParams& p);

// The nearest raw step of a value in raw steps, clipped to 0..4095.
uint16_t raw_of_counts(double counts);

// Deterministic noise (splitmix64), so that a run with a given seed repeats
// exactly on every host. gaussian() is the sum of four uniform numbers scaled
// to unit deviation: bell-shaped within 3.5 deviations, and one generator
// call per value instead of a logarithm and two trigonometric functions.
class Noise {
  public:
    explicit Noise(uint64_t seed = 1) { reseed(seed); }
    void reseed(uint64_t seed);
    double uniform();  // in (0, 1)
    double gaussian(); // zero mean, unit deviation

  private:
    uint64_t next();
    uint64_t state_ = 0;
};

} // namespace plant
