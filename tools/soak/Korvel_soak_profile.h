// The soak's bench: a random but seeded profile of loads, input voltages and
// air temperatures over the whole run, applied tick by tick, and the checks
// that watch the converter on every tick: no fault bit ever set, the time
// base counting every tick (the firmware's count of 20 us ticks, rebasings
// included, keeps a constant distance to the simulator's), no restart.
//
// The profile stays inside what the converter is built for (input 345 to
// 415 V, load up to 30 A, air 20 to 35 degC), so any fault bit is
// unexpected.
#pragma once

#include "runner/Korvel_bench.h"
#include "runner/Korvel_runner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

std::vector<sim::Action> bench_profile(uint64_t seed, double start_s, double end_s);

struct WatchCounts {
    uint64_t fault_events = 0;       // a fault bit going from clear to set
    uint64_t per_bit[16] = {};       // of them, by bit
    std::vector<std::string> faults; // the first ones, with the bench at that moment
    uint64_t drift_events = 0;       // the time base's distance to the simulator's ticks changing
    std::string first_drift;
    int64_t tick_offset = 0; // simulator ticks minus the firmware's count
    uint64_t ticks_checked = 0;
    uint64_t load_changes = 0;
    uint64_t actions_refused = 0; // profile actions the bench could not take (none expected)
    double load_min_a = 1e9;
    double load_max_a = 0;
    double u2_min_v = 1e9; // the plant's output while running, after the first start
    double u2_max_v = 0;
    double temp_max_c = 0;
};

class Watch : public sim::TickObserver {
  public:
    explicit Watch(std::vector<sim::Action> profile) : profile_(std::move(profile)) {}
    void on_tick(sim::Runner& runner) override;

    const WatchCounts& counts() const { return counts_; }
    // From now on the converter runs: its output is watched too.
    void running_from_now(bool on) { running_ = on; }

  private:
    std::vector<sim::Action> profile_;
    size_t next_ = 0;
    sim::BenchDriver bench_;
    WatchCounts counts_;
    uint32_t faults_ = 0;
    bool offset_known_ = false;
    bool running_ = false;
};

} // namespace soak
