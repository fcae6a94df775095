// What a test bench does around the converter, as one vocabulary for every
// driver of the simulation: a scenario's timed actions, and the commands a
// user types on the simulator's terminal or a script sends to its control
// socket. A load, an input voltage or dip, the air temperature, a forced heat
// sink temperature and injected faults (output short, thermistor shorted or
// open, stuck fan, moved resonance), each applied at one moment and, for
// ramps and dips, carried on tick by tick.
//
// It keeps what the bench's plant::Load refers to (the ramp's points), so one
// driver must outlive the load it set.
#pragma once

#include "runner/Korvel_runner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Action {
    enum class Kind : uint8_t {
        Load,
        U1,
        Ambient,
        Temperature,
        Thermistor,
        Fan,
        Resonance,
        Send,
        Poll,
        Reset,
    };
    Kind kind = Kind::Load;
    uint64_t t_ns = 0;
    int line = 0;
    int stage = 0; // index: 0 for stage 1
    double value = 0;
    double ramp_s = 0; // load and temperature: linear change over this time
    double hold_s = 0; // u1: a dip to `value` for this time, then back
    plant::LoadKind load_kind = plant::LoadKind::Open;
    plant::ThermistorState thermistor = plant::ThermistorState::Normal;
    bool flag = false;          // fan: stuck
    std::vector<uint8_t> bytes; // send
    uint64_t interval_ns = 0;   // poll; 0 stops it
};

// A bolted short with its wiring.
inline constexpr double SHORT_OHM = 1e-3;

class BenchDriver {
  public:
    BenchDriver() = default;
    BenchDriver(const BenchDriver&) = delete;
    BenchDriver& operator=(const BenchDriver&) = delete;

    // Whether the action can act on the bench as it is now: a load ramp
    // starts from the present load, so it needs a load of the same kind.
    bool can_apply(const Action& a, const Runner& runner, std::string& error) const;
    // Acts on the bench at the runner's present moment. Send and poll are
    // the scripted client's business and are ignored here.
    void apply(const Action& a, Runner& runner);
    // Once per tick, after the firmware's tick: temperature ramps, the end
    // of an input dip.
    void on_tick(Runner& runner);
    // Power-on: no ramp or dip under way.
    void clear();

  private:
    plant::LoadPoint ramp_points_[2]{};
    struct TempRamp {
        bool active = false;
        double t0_s = 0, t1_s = 0, from_c = 0, to_c = 0;
    } temp_ramp_[2];
    struct Dip {
        bool active = false;
        double end_s = 0;
        double restore_v = 0;
    } dip_;

    friend std::string bench_line(const Runner& runner, const BenchDriver* driver);
};

// The bench in one line for a terminal: load, U1, ambient and the injected
// faults ("load 10.0 A  U1 400.0 V  ambient 25 C  injected: none"). With a
// driver, a dip under way is named too.
std::string bench_line(const Runner& runner, const BenchDriver* driver = nullptr);

} // namespace sim
