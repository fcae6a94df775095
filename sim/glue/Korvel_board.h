// The converter board around the microcontroller: what joins the firmware's
// peripheral model (hw/model) to the plant model of the power stage.
//
// Once per control tick the board reads what the firmware left in the
// peripherals (gate modes, time bases, periods, dead times, start-up pulse,
// SR drive, fans), steps the plant over the tick interval, puts the plant's
// measurements on the ADC pins and its switching events on the timer inputs
// (sync, current sense, capture and SR trigger edges), and advances every
// timer by the interval.
//
// Portable: no operating-system calls, no allocation, no exceptions, no
// streams. The same code runs in the host simulator and inside the emulator
// image, where nothing but the firmware, the peripheral model, this board and
// the plant exist.
//
// Board signals of stage k (k = 1, 2), as this board wires them:
//   - current sense: the primary current's polarity comparator. Its "active"
//     edge is the one the stage's margin capture takes (stage 1 rising, stage
//     2 falling, as the capture set-up expects); the other edge comes half a
//     switching period later.
//   - sync input: the current-sense signal itself. Its falling edges start
//     and, in start-up, restart the main timer; its edges retrigger the
//     start-up pulse generator.
//   - margin capture: start input at the switching-period start, capture
//     input on the sense signal's active edge.
//   - period-capture input: a rising edge at every active sense edge.
//   - SR trigger signal (event routing channel k, SR timers kA and kB): the
//     sense signal once the stage runs on its main timer. During start-up it
//     carries no edges: the plant lets every start-up pulse run for its whole
//     compare value, which is what a pulse generator without a stop event does.
//   - ADC: U2 on group 0 channel 0, I12 on 0/3, I22 on 0/4, U1 on 0/5, I21 on
//     0/7; T1 on group 1 channel 0, T2 on 1/1, I11 on 1/6.
#pragma once

#include "plant/Korvel_plant.h"
#if defined(KORVEL_PLANT_FLOAT)
#include "Korvel_plant_float.h"
#else
#include "plant/Korvel_plant_models.h"
#endif

#include <cstdint>

namespace glue {

// The plant the board steps: the emulated converter's image builds the
// single-precision variant (emu/plant, KORVEL_PLANT_FLOAT), because its core
// has no double-precision unit; the host simulator keeps the reference model
// in double precision, averaged or switching cycle by cycle as its
// parameters choose.
#if defined(KORVEL_PLANT_FLOAT)
using Plant = plant::FloatPlant;
using PlantOutput = plant::FloatStepOutput;
#else
using Plant = plant::ModelPlant;
using PlantOutput = plant::StepOutput;
#endif

// Nominal control tick, used while the firmware has not configured its tick.
inline constexpr uint64_t NOMINAL_TICK_NS = 20000;

// What the bench around the converter sets: supply, air, load, and the faults
// a test injects into the power stage. Stage arrays are indexed 0 for stage 1.
struct Bench {
    double u1_v = 400.0;
    double ambient_c = 25.0;
    plant::Load load{};
    bool fan_stuck[2] = {false, false};
    plant::ThermistorState thermistor[2] = {plant::ThermistorState::Normal,
                                            plant::ThermistorState::Normal};
    double resonance_scale[2] = {1.0, 1.0};
};

// Edges the board gave the timers in the last step, for tests and traces.
struct EdgeCounts {
    uint32_t sync[2];
    uint32_t margin_captures[2];
    uint32_t period_captures[2];
    uint32_t sr_triggers[2];
};

class Board {
  public:
    explicit Board(const plant::PlantParams& params = plant::PlantParams{});

    Bench& bench() { return bench_; }
    const Bench& bench() const { return bench_; }
    Plant& plant() { return plant_; }
    const Plant& plant() const { return plant_; }

    // After every reset of the microcontroller (power-on or system reset): the
    // peripheral model is back in its reset state, so the board's analog
    // levels go back on the ADC pins and the converter's free-running sweep
    // converts them before the firmware's first tick.
    void after_reset();

    // After the bench or the plant's state was changed from outside (a forced
    // output voltage or temperature): the plant's outputs and the ADC pins
    // show the new state at once, without time passing.
    void refresh();

    // One control-tick interval, to be called right after the tick interrupt
    // has run: reads the firmware's outputs, steps the plant over the
    // interval, drives the inputs and advances the timers.
    void step();

    // The control tick as the firmware configured it: the system timer's
    // reload at the core clock (20 us at 120 MHz), and the timer-clock ticks
    // in it (2400). A failed clock set-up makes the tick longer, as on the chip.
    struct TickTiming {
        uint64_t interval_ns;
        uint32_t timer_ticks;
    };
    TickTiming tick_timing() const;
    // The timing of the last step.
    const TickTiming& last_timing() const { return timing_; }

    // What the plant got and gave in the last step.
    const plant::StepInput& input() const { return in_; }
    const PlantOutput& output() const { return plant_.output(); }
    const EdgeCounts& edges() const { return edges_; }
    uint64_t steps() const { return steps_; }

  private:
    // The firmware's outputs for an interval of `ticks` timer ticks.
    void read_outputs(uint32_t ticks);
    void drive_adc(const PlantOutput& out);
    void drive_edges(const PlantOutput& out, uint32_t ticks);
#if !defined(KORVEL_PLANT_FLOAT)
    // The switching-cycle model: the timers it needs beyond the step input,
    // and its edges played at the ticks the waveform made them.
    void read_timers(plant::SwitchingPlant& sw);
    void drive_switching_edges(const plant::SwitchingPlant& sw, uint32_t ticks);
#endif

    Plant plant_;
    Bench bench_{};
    plant::StepInput in_{};
    EdgeCounts edges_{};
    TickTiming timing_{NOMINAL_TICK_NS, 0};
    // The last tick timing worked out, and what it was worked out from.
    struct TimingKey {
        uint32_t reload = ~0u;
        uint32_t core_hz = 0;
        uint64_t timer_hz = 0;
        TickTiming timing{NOMINAL_TICK_NS, 0};
    };
    mutable TimingKey timing_key_{};
    // The step length of the last interval, in seconds for the plant.
    uint64_t dt_ns_ = 0;
    double dt_s_ = 0.0;
    uint64_t steps_ = 0;
};

} // namespace glue
