// One run's result as data: what a sweep compares across thousands of runs
// (faults seen and when, peak stage currents, the output voltage's band once
// settled, time in burst, how the stages shared) collected tick by tick, and
// the run's JSON document (`korvel_sim --result FILE.json`) with the scenario,
// every plant value the run used and its expectations' outcome.
//
// The recorder only watches: it reads the firmware's registers and the
// plant's outputs after each tick and never changes either, so a run with a
// result file behaves exactly as one without.
#pragma once

#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// After a change of the bench (load, input, air), a stage joining or
// leaving, or the converter starting to run, U2 counts as settled only after
// this long: the load-step scenarios allow the regulator 400 ms.
inline constexpr uint64_t RESULT_SETTLE_NS = 400 * NS_PER_MS;

class RunRecorder : public TickObserver {
  public:
    struct FaultSeen {
        const char* name;  // FAULT_I12OC
        uint64_t first_ns; // first tick it was set
        uint32_t times;    // how often it came (set after a tick without it)
    };
    struct Band {
        bool any = false;
        double lo = 0, hi = 0;
        void add(double v);
    };

    explicit RunRecorder(uint64_t settle_ns = RESULT_SETTLE_NS) : settle_ns_(settle_ns) {}

    void on_tick(Runner& runner) override;
    void on_reset(Runner& runner) override;

    const std::vector<FaultSeen>& faults() const { return faults_; }
    double peak_i_out(int stage) const { return peak_i_out_[stage]; }
    double peak_i_prim(int stage) const { return peak_i_prim_[stage]; }
    const Band& u2_settled() const { return u2_settled_; }
    const Band& u2_all() const { return u2_all_; }
    uint64_t settled_ns() const { return settled_ns_; }
    uint64_t running_ns() const { return running_ns_; }
    uint64_t burst_ns() const { return burst_ns_; }
    uint64_t shared_ns() const { return shared_ns_; }
    // Stage 1's part of the stages' output current, mean over the settled
    // time both stages ran, and the largest |i1 - i2| / (i1 + i2) then.
    double mean_share_1() const;
    double max_imbalance() const { return max_imbalance_; }
    uint32_t restarts() const { return restarts_; }

  private:
    uint64_t settle_ns_;
    bool first_tick_ = true;
    uint64_t last_ns_ = 0;
    int32_t last_fault_ = 0;
    std::vector<FaultSeen> faults_;
    double peak_i_out_[2]{};
    double peak_i_prim_[2]{};
    Band u2_settled_{};
    Band u2_all_{};
    uint64_t settled_ns_ = 0;
    uint64_t running_ns_ = 0;
    uint64_t burst_ns_ = 0;
    uint64_t shared_ns_ = 0;
    double share_sum_ = 0; // share of stage 1 times seconds
    double max_imbalance_ = 0;
    uint32_t restarts_ = 0;
    // What the settling watches, as last seen.
    struct Watched {
        bool running = false;
        int32_t stages = 0;
        double u1 = 0, ambient = 0, load_value = 0;
        int load_kind = 0;
        const void* profile = nullptr;
        size_t profile_size = 0;
        bool operator==(const Watched&) const = default;
    } watched_{};
    uint64_t quiet_from_ns_ = UINT64_MAX;
};

// How the run was asked for and how it went, beside what the recorder saw.
struct RunDescription {
    std::string scenario;                // the file, or empty
    size_t expectations = 0;             // the scenario's
    std::vector<PlantSetting> from_line; // --plant, in the order given
    uint64_t duration_ns = 0;            // asked for
    uint64_t simulated_ns = 0;           // reached (less when interrupted)
    bool interrupted = false;
    double cpu_s = 0;
    double wall_s = 0;
    int exit_status = 0;
};

// The run's JSON document: one object, keys in a fixed order.
std::string result_json(const RunDescription& run, const plant::PlantParams& plant,
                        const ScenarioRun* scenario_run, const RunRecorder& recorder);

// Writes `text` to `path` so that a reader finds the old file or the whole
// new one, never a part: into a temporary file beside it, synced, then
// renamed over it. On an error nothing is left behind and `error` says why.
bool write_file_replacing(const std::string& path, const std::string& text, std::string& error);

} // namespace sim
