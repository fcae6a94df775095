// Physical model of the converter's power part: two LLC stages in parallel
// from one input voltage onto one output capacitor, the load, the heat sinks
// and what the controller's ADC and capture inputs see of all that.
//
// The model knows nothing of the controller: a runner reads what the
// controller configured (gate modes, periods, dead times, fans), fills a
// StepInput, calls Plant::step once per control tick and writes the raw ADC
// values and captures of the StepOutput back. Stage arrays are indexed 0 for
// stage 1 and 1 for stage 2. Nothing allocates after construction.
//
// The model is one source for two number types: PlantOf<Numbers> is
// instantiated here in double precision (Plant, the host simulator's model
// and the reference) and in emu/plant in single precision (FloatPlant, the
// emulated converter's). Numbers names the number type and where single
// precision needs finer state: how sums that move by less than their
// resolution per step are kept, how time is counted, the noise generator.
// The step itself is in Korvel_plant_step.h, included only by the two units
// that instantiate it.
#pragma once

#include "Korvel_plant_llc.h"
#include "Korvel_plant_sense.h"

#include <cstdint>
#include <span>

namespace plant {

namespace cycle_detail {
struct Table; // the tank's time-domain table (Korvel_plant_cycle.h)
}

enum class GateMode : uint8_t {
    Off, // both gates low
    AOn, // gate A held on: the resonant capacitor charges once, nothing is transferred
    Pwm, // the stage switches on the selected time base
};

enum class TimeBase : uint8_t {
    Main,    // free-running main timer: period_ticks + 1 ticks per period
    Startup, // self-oscillation retriggered by the start-up pulse generator
};

enum class LoadKind : uint8_t {
    Open,            // nothing but the output's own bleeder
    Resistive,       // value in ohm
    ConstantCurrent, // value in A (an electronic load; it drops out near 0 V)
};

// One point of a load profile: at time t_s (plant time, s) the load's value is
// value (ohm or A as the kind says). Between points the value is interpolated
// linearly; before the first and after the last point it is held.
struct LoadPoint {
    double t_s;
    double value;
};

struct Load {
    LoadKind kind = LoadKind::Open;
    double value = 0.0;
    // When not empty, replaces value. The points must be in rising time; the
    // caller owns them and keeps them alive while they are in use.
    std::span<const LoadPoint> profile{};
};

struct StageInput {
    GateMode gate = GateMode::Off;
    TimeBase time_base = TimeBase::Main;
    uint32_t period_ticks = 480;       // main timer period value P; one period is P + 1 ticks
    uint32_t dead_time_ticks = 48;     // inserted before each gate's rising edge
    uint32_t startup_pulse_ticks = 60; // compare value of the start-up pulse generator
    bool sr_driven = false;            // synchronous rectifiers switched; else body diodes
    bool fan_on = false;               // the controller's fan output
    // Inserted before the low-side gate's rising edge; the dead-time unit has
    // one value per edge and the firmware writes both.
    uint32_t dead_time_falling_ticks = 48;
    // The one-shot SR timers of the stage (index 0: timer A, 1: timer B), as
    // in effect: each pulse starts `sr_start_ticks` after its trigger (the
    // current-sense edge) and ends at `sr_stop_ticks`. A stop at or before
    // the start gives no pulse. Meaningful only while `sr_driven`.
    // The default window covers every half period from the sense edge on
    // (the 250 ns before it, 0.6 % of the charge near resonance, stay on the
    // body diodes, as with any window that starts at the trigger).
    uint32_t sr_start_ticks[2] = {0, 0};
    uint32_t sr_stop_ticks[2] = {0xFFFF, 0xFFFF};

    // Faults and knobs for scenarios.
    bool fan_stuck = false; // the fan does not turn, whatever its output
    ThermistorState thermistor = ThermistorState::Normal;
    double resonance_scale = 1.0; // > 1 raises the tank's resonance: the stage runs nearer
                                  // its gain peak and capacitive operation (0.5 to 2)
};

struct StepInput {
    double dt_s = 20e-6;     // time to advance; the model sub-steps internally
    double u1_v = 400.0;     // input voltage, an ideal source
    double ambient_c = 25.0; // air around the heat sinks
    Load load{};
    StageInput stage[2]{};
};

// ADC channels in the order of the controller's slot numbers, so that a runner
// can copy adc_raw[] slot by slot.
enum AdcChannel : uint8_t {
    ADC_CH_U2 = 0,
    ADC_CH_I12 = 1,
    ADC_CH_I22 = 2,
    ADC_CH_U1 = 3,
    ADC_CH_T1 = 4,
    ADC_CH_T2 = 5,
    ADC_CH_I11 = 6,
    ADC_CH_I21 = 7,
    ADC_CH_COUNT = 8,
};

struct CaptureSample {
    uint16_t value = 0;
    bool fresh = false; // an event came during this step; value holds the last one otherwise
};

template <class T>
struct StageTraceOf {
    bool switching = false;
    T freq_hz = 0;      // switching frequency (0 when not switching)
    T fn = 0;           // over the tank's resonant frequency
    T gain = 0;         // rectifier input voltage over U1 / (2 n)
    T u_open_v = 0;     // output voltage above which the tank delivers nothing
    T i_out_a = 0;      // output current (tank and pumped charge)
    T i_pump_a = 0;     // of it: light-load lift by the secondary side's capacitance
    T i_steady_a = 0;   // tank current the envelope is heading for at this output voltage
    T i_prim_a = 0;     // primary current as measured: input current behind the RC filter
    T p_out_w = 0;      // U2 * i_out
    T p_loss_w = 0;     // heat into the heat sink, mean over the step
    T p_in_w = 0;       // from the input: output power plus losses
    T i_in_a = 0;       // the stage's DC input current, p_in_w / U1, unfiltered
    T phase_deg = 0;    // of the tank's input impedance; > 0 inductive
    T sense_lag_ns = 0; // switching instant (the bridge edge's middle) to sense edge
    T swing_ns = 0;     // the switch node's swing on the current at turn-off (0: none)
    bool zvs = false;   // the swing fits the dead time: zero-voltage switching
    T temp_c = 0;       // heat sink at the thermistor
    bool fan_turning = false;
};

template <class T>
struct StepOutputOf {
    uint16_t adc_raw[ADC_CH_COUNT]{};
    CaptureSample margin[2]{}; // period start to sense edge, timer ticks
    CaptureSample period[2]{}; // period of the sense signal, timer ticks

    double time_s = 0;
    T u1_v = 0;
    T u2_v = 0;
    T i_load_a = 0; // into the load, the bleeder included
    T p_load_w = 0;
    T u2_ripple_v = 0; // ripple on the output at the ADC's sampling instant
    StageTraceOf<T> stage[2]{};
};

using StageTrace = StageTraceOf<double>;
using StepOutput = StepOutputOf<double>;

struct ThermalParams {
    double capacity_j_per_k = 300.0; // heat sink, transformer and switches of one stage
    double r_fan_off_k_per_w = 1.5;  // natural convection
    double r_fan_on_k_per_w = 0.5;   // forced air
};

// What the primary-current channels (I11, I21) measure: the stage's DC input
// current, the rectified mean of the primary current (2 / pi of its
// amplitude) or the amplitude itself (a sample at the current's peak).
enum class PrimarySense : uint8_t { InputMean, RectifiedMean, Peak };

// Which model of the power stage the simulator steps: the averaged one
// (first harmonic with envelope dynamics, fast, the default) or the
// switching-cycle one (edge by edge, the reference for transients).
enum class PlantModel : uint8_t { Averaged, Switching };

struct PlantParams {
    PlantModel model = PlantModel::Averaged;
    StageParams stage[2]{};
    ThermalParams thermal{};
    ThermistorParams thermistor{};
    double c_out_f = 6e-3;        // 4, 6 or 8 mF as fitted; see output_capacitance()
    double esr_ohm = 0.004;       // of the output capacitor bank; 0: no ripple on U2
    double r_bleed_ohm = 5000.0;  // output voltage divider and discharge resistor
    double r_load_min_ohm = 1e-4; // a resistive load is never taken below this
    double cc_knee_v = 1.0;       // a constant-current load is linear below this voltage
    double max_substep_s = 5e-6;  // internal integration step
    double initial_temp_c = 25.0;
    // The board's sensing front-ends, each a named assumption; the defaults
    // and their reasons are in docs/plant-model.md ("Sensing as named choices").
    // I11 / I21: what the primary-current channel measures, behind an RC
    // filter of prim_filter_s (0: none).
    PrimarySense prim_sense = PrimarySense::InputMean;
    double prim_filter_s = 68e-6;
    // I12 / I22: a first-order lag of the stage output-current reading
    // (0: the reading follows the averaged current at once), and whether a
    // sample carries the rectified current's ripple at twice the switching
    // frequency (through that lag).
    double i_out_filter_s = 0.0;
    bool i_out_ripple = false;
    // U2: whether the reading carries the ESR's drop of the capacitor bank's
    // net current (stages in, load out) besides its ripple.
    bool u2_esr_drop = false;
    // Light load above resonance in the averaged model: the secondary
    // capacitance's ring restarted at every bridge edge (false: the light-load
    // lift) or carried from edge to edge as in the switching model's circuit,
    // whose resistance alone damps it (true: the tank's time-domain table up
    // to the highest frequency). docs/plant-model.md, "Light-load ring".
    bool light_load_ring = false;
    // Noise: standard deviation in raw LSB and in capture ticks. About 1 LSB
    // on every ADC channel as on a real board; the captures are clean.
    uint64_t noise_seed = 1;
    double adc_noise_lsb = 1.0;
    double capture_noise_ticks = 0.0;
    // Gain and offset errors of the electrical channels (U2, I12, I22, U1,
    // I11, I21), indexed by AdcChannel; the thermistor channels ignore theirs.
    SensorError sensor[ADC_CH_COUNT]{};
};

// The output capacitance of the controller's capacitance code (0, 1, 2); other
// codes give the middle value.
double output_capacitance(int code);

// The host's numbers: plain double sums, time in seconds, the 64-bit noise.
struct DoubleNumbers {
    using Real = double;
    struct Sum {
        double v = 0;
        void add(double d) { v += d; }
        void set(double x) { v = x; }
        double value() const { return v; }
        double exact() const { return v; }
    };
    struct Clock {
        double t = 0;
        void advance(double dt_s, uint64_t) { t += dt_s; }
        double seconds() const { return t; }
    };
    using Rng = Noise;
};

template <class Numbers>
class PlantOf {
  public:
    using Real = typename Numbers::Real;
    using Output = StepOutputOf<Real>;

    explicit PlantOf(const PlantParams& params = PlantParams{});

    // Back to the start: output discharged, tanks at rest, heat sinks at
    // initial_temp_c, time 0, captures empty, noise reseeded.
    void reset();
    // Scenario set-up: force the output voltage or a heat sink temperature.
    void set_output_voltage(double u2_v);
    void set_temperature(int stage_index, double temp_c);

    // Advances the model by in.dt_s and returns the state at its end.
    const Output& step(const StepInput& in);

    const Output& output() const { return out_; }
    const PlantParams& params() const { return params_; }
    double time() const { return clock_.seconds(); }
    double output_voltage() const { return u2_.exact(); }

  private:
    using Sum = typename Numbers::Sum;

    struct StageDrive {
        bool switching = false;
        Real f_hz = 0;
        Real drive = 0;        // fundamental relative to normal switching
        Real period_ticks = 0; // of the sense signal
        Real half_ticks = 0;   // period start to switching instant, dead time excluded
    };

    // What each stage's tank holds between steps.
    struct StageState {
        Real i_a = 0;          // envelope of the rectified tank current
        Real di_a_per_s = 0;   // its rate of change less sigma times the steady current
        Real i_in_read_a = 0;  // input current behind the measurement's RC filter
        Real i_out_read_a = 0; // output current behind the I12 / I22 reading's lag
        Real phase = 0;        // switching phase in periods, 0..1, for the ripple
    };

    // A double input in the plant's number type, narrowed once per change.
    struct Narrow {
        uint64_t bits = ~0ull;
        Real value = 0;
        bool update(double d);
    };

    // The stage's constants, again when its resonance scale changes; the
    // start-up drive, again when the pulse changes.
    struct StageCache {
        Narrow scale;
        StageConstsOf<Real> consts{};
        cycle_detail::Table* table = nullptr; // whose rows the step asks for
        int rows_asked = -1; // the plane and row last asked for (rows stay worked out)
        uint32_t pulse = ~0u;
        Real pulse_period = 0;
        Real pulse_drive = 0;
    };

    // Everything that depends on the step length alone.
    struct StepCache {
        uint64_t bits = ~0ull;
        bool positive = false;
        double dt_s = 0;
        uint64_t dt_ns = 0;
        int substeps = 1;
        Real dt = 0;
        Real h = 0;
        Real prim_decay = 1;
        Real i_out_decay = 0;
        Real heat_k[2]{}; // share of the way to the final temperature per step, fan off / on
    };

    void step_length(double dt_s);
    StageDrive drive_of(int k, const StageInput& s);
    Real diode_share_of(int k, const StageInput& s, const StageDrive& d) const;
    Real load_value(const Load& load, double t_s) const;
    void load_current(const Load& load, Real value, Real u2, Real& i, Real& di) const;
    uint16_t thermistor_channel(int k, ThermistorState state, Real noise);

    PlantParams params_;
    // The parameters in the plant's number type.
    Real c_out_ = 0;
    Real esr_ = 0;
    Real ripple_z2_ = 0; // esr^2
    Real xc_per_hz_ = 0; // 1 / (4 pi C): the bank's reactance times the frequency
    Real i_out_wtau_ =
        0; // 4 pi tau of the I12 / I22 lag: its attenuation at 2f is 1 / |1 + j f this|
    Real g_bleed_ = 0;
    Real r_load_min_ = 0;
    Real cc_knee_ = 0;
    Real inv_cc_knee_ = 0;
    // Raw steps per SI unit of each electrical channel, with the channel's
    // gain error in it, and its offset error in raw steps.
    Real adc_k_[ADC_CH_COUNT]{};
    Real adc_offset_[ADC_CH_COUNT]{};
    Real adc_sigma_ = 0;
    Real cap_sigma_ = 0;
    Real r_fan_[2]{};

    typename Numbers::Rng noise_{};
    typename Numbers::Clock clock_{};
    Sum u2_{};
    Sum temp_[2]{};
    StageState stage_[2]{};
    StageCache stage_cache_[2]{};
    StepCache step_{};
    Narrow u1_{};
    Real inv_u1_ = 0;
    Narrow ambient_{};
    Narrow load_{};
    Real load_g_ = 0; // 1 / r of a resistive load at load_.value
    // The thermistor's divider value for the temperature last converted.
    Real therm_temp_c_[2]{};
    Real therm_counts_[2]{};
    bool therm_valid_[2]{};
    Output out_{};
};

extern template class PlantOf<DoubleNumbers>;
using Plant = PlantOf<DoubleNumbers>;

} // namespace plant
