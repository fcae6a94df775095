// The power part's model in single precision, for the emulated converter's
// image, where the host model's double precision runs in software and makes
// the emulator several times slower than real time.
//
// Same physics, inputs and step as plant::Plant (sim/plant/Korvel_plant.h),
// which stays the reference and is what the host simulator uses; a host test
// (tests/emu/test_plant_float.cpp) holds the two together at steady states
// and through transients. It takes the host model's StepInput and PlantParams
// (doubles, read only when they change) and gives what the board needs.
//
// Where single precision is not enough, the state is kept finer:
//   - time counts whole nanoseconds in 64 bits (a float would stop moving
//     after a few minutes of 20 us steps);
//   - the heat sinks and the output voltage are sums of a float and its
//     rounding remainder, because their change per step (millikelvin, a few
//     microvolts while the bleeder alone discharges the output) is at or
//     below a float's resolution at their value;
//   - the thermistor's divider is worked out in double precision, as on the
//     host, and only when the heat sink has moved by a hundredth of a raw
//     step.
// Nothing allocates; construction and reset are the only double-precision
// work besides what changes with the bench.
#pragma once

#include "Korvel_plant_float_llc.h"
#include "plant/Korvel_plant.h"

#include <cstdint>

namespace plant {

struct FloatStageTrace {
    bool switching = false;
    bool fan_turning = false;
    float freq_hz = 0;
    float i_out_a = 0;  // tank and lift
    float i_prim_a = 0; // input current behind the measurement's RC filter
    float p_loss_w = 0;
    float phase_rad = 0;
    float temp_c = 0;
};

struct FloatStepOutput {
    uint16_t adc_raw[ADC_CH_COUNT]{};
    CaptureSample margin[2]{};
    CaptureSample period[2]{};
    float u1_v = 0;
    float u2_v = 0;
    float i_load_a = 0;
    float u2_ripple_v = 0;
    FloatStageTrace stage[2]{};
};

class FloatPlant {
  public:
    explicit FloatPlant(const PlantParams& params = PlantParams{});

    void reset();
    void set_output_voltage(double u2_v);
    void set_temperature(int stage_index, double temp_c);

    const FloatStepOutput& step(const StepInput& in);

    const FloatStepOutput& output() const { return out_; }
    const PlantParams& params() const { return params_; }
    double time() const { return static_cast<double>(time_ns_) * 1e-9; }
    double output_voltage() const {
        return static_cast<double>(u2_.hi) + static_cast<double>(u2_.lo);
    }

  private:
    // A value kept as a float and the remainder its additions rounded off.
    struct Fine {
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
    };

    // A double input narrowed to float once per change of its value.
    struct Narrow {
        uint64_t bits = ~0ull;
        float value = 0;
        bool update(double d);
    };

    struct StageDrive {
        bool switching = false;
        float f_hz = 0;
        float drive = 0;
        float period_ticks = 0;
        float half_ticks = 0;
    };

    struct StageState {
        float i_a = 0;
        float di_a_per_s = 0;
        float i_in_read_a = 0;
        float phase = 0;
    };

    // The stage's constants, again when its resonance scale changes; the
    // start-up drive, again when the pulse changes.
    struct StageCache {
        Narrow scale;
        f32::StageConsts consts{};
        uint32_t pulse = ~0u;
        float pulse_period = 0;
        float pulse_drive = 0;
    };

    // Everything that depends on the step length alone.
    struct StepCache {
        uint64_t bits = ~0ull;
        bool positive = false;
        uint64_t dt_ns = 0;
        int substeps = 1;
        float dt = 0;
        float h = 0;
        float prim_decay = 1;
        float heat_k[2]{}; // share of the way to the final temperature per step, fan off / on
    };

    // A 32-bit counter-based generator (a Weyl sequence through a 32-bit
    // mixer): four bytes of one draw summed give a bell-shaped value.
    struct Noise32 {
        uint32_t state = 0;
        uint32_t next();
        float uniform();
        float gaussian();
    };

    void step_length(double dt_s);
    StageDrive drive_of(int k, const StageInput& s);
    float load_value(const Load& load, double t_s);
    void load_current(const Load& load, float value, float u2, float& i, float& di);
    uint16_t thermistor_channel(int k, ThermistorState state, float noise);

    PlantParams params_;
    // Single-precision copies of the parameters.
    float c_out_ = 0;
    float esr_ = 0;
    float ripple_z2_ = 0; // esr^2
    float xc_per_hz_ = 0; // 1 / (4 pi C): the bank's reactance times the frequency
    float g_bleed_ = 0;
    float r_load_min_ = 0;
    float cc_knee_ = 0;
    float inv_cc_knee_ = 0;
    float adc_k_u2_ = 0; // raw steps per SI unit of each scaling
    float adc_k_i_out_ = 0;
    float adc_k_u1_ = 0;
    float adc_k_i_prim_ = 0;
    float adc_sigma_ = 0;
    float cap_sigma_ = 0;
    float r_fan_[2]{};

    Noise32 noise_{};
    uint64_t time_ns_ = 0;
    Fine u2_{};
    Fine temp_[2]{};
    StageState stage_[2]{};
    StageCache stage_cache_[2]{};
    StepCache step_{};
    Narrow u1_{};
    float inv_u1_ = 0;
    Narrow ambient_{};
    Narrow load_{};
    float load_g_ = 0; // 1 / r of a resistive load at load_.value
    float therm_temp_c_[2]{};
    float therm_counts_[2]{};
    bool therm_valid_[2]{};
    FloatStepOutput out_{};
};

} // namespace plant
