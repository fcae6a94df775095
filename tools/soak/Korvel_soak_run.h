// The soak: the simulated converter in batch mode under the seeded bench
// profile for a stretch of simulated time, with the service tool's polling
// cycle (its real core) polling it every 200 ms of simulated time over the
// simulated line, and now and then writing a new set-point that it must read
// back. Figures for the reliability document, checks for the suite.
#pragma once

#include "Korvel_soak_link.h"
#include "Korvel_soak_profile.h"

#include <cstdint>
#include <functional>
#include <string>

namespace soak {

struct Memory {
    long rss_kb = 0;      // resident set of the process
    long heap_bytes = -1; // allocated and in use (-1: not known in this build)
};
Memory memory_now();

// The bench profile starts once the converter can have started.
inline constexpr double PROFILE_FROM_S = 5.0;

struct SoakOptions {
    uint64_t seed = 1;
    double sim_s = 3600;
    double setpoint_every_s = 300; // a new set-point from the tool
    double memory_every_s = 60;    // sample the memory
    // The plant the hour runs against (korvel_sim's --plant settings: the
    // switching-cycle model, tolerances), the simulator's defaults if empty.
    plant::PlantParams plant{};
    // The rectifiers' enables left to the firmware (automatic SR) instead of
    // set on by hand.
    bool auto_sr = false;
    // Called at every memory sample with the simulated time.
    std::function<void(double sim_s)> progress;
};

struct SoakStats {
    double sim_s = 0;
    double wall_s = 0;
    uint64_t ticks = 0;      // control ticks
    uint64_t passes = 0;     // main-loop passes
    uint64_t tool_ticks = 0; // polling-cycle ticks
    LinkCounts link;
    uint64_t converter_bytes_in = 0;  // bytes the converter received
    uint64_t converter_bytes_out = 0; // bytes it sent
    uint64_t offline_ticks = 0;
    int fail_count_max = 0;
    WatchCounts watch;
    uint32_t restarts = 0;
    bool started = false;
    double started_at_s = 0;
    uint64_t not_running_ticks = 0; // polling ticks after the start without STAT_RUNNING
    uint64_t user_starts = 0;       // Start pressed again after the converter stopped
    uint64_t setpoints_written = 0;
    uint64_t setpoints_read_back = 0; // read back equal to what was written
    uint64_t setpoint_mismatches = 0;
    int u2_read_min = 1 << 30; // U2 as the tool read it while running (10 mV)
    int u2_read_max = -(1 << 30);
    Memory mem_start, mem_first_sample, mem_end, mem_max;
};

// False only when the converter never started; the checks are in the stats.
bool run_soak(const SoakOptions& options, SoakStats& stats);

std::string soak_report(const SoakStats& stats);

} // namespace soak
