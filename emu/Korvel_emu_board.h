// The emulated converter's board around the firmware image: the plant model
// of the power stage, the bench that feeds it, a second serial line through
// which a host program drives that bench, and the board's own account of the
// firmware's timing (an observer that the firmware knows nothing of).
#pragma once

#include <cstdint>

namespace emu {

// What the board has seen since power-on. Kept in memory that a reset of the
// microcontroller does not touch: a system reset restarts the firmware, not
// the bench.
struct Stats {
    uint32_t boots;               // starts of the firmware: power-on and every system reset
    uint32_t ticks;               // tick interrupts since power-on
    uint64_t clock_cycles;        // converter time since this boot's first tick, board timer
                                  // cycles (25 MHz; the hooks' own time left out)
    uint32_t clock_lost_ticks;    // ticks entered a whole period late (lost on the converter)
    uint32_t time_mismatches;     // ticks at which the firmware's time base had lost a tick
    uint32_t first_mismatch_tick; // tick number of the first mismatch (0: none)
    uint32_t max_entry_delay;     // board timer cycles from a tick's due time to its entry
    uint32_t fault_trips;         // fast fault bits the tick set (0 to 1)
    uint32_t fault_releases;      // of those, released by the main loop after their hold-off
    uint32_t fault_lost;          // cleared before their hold-off had passed: lost
    uint32_t glitches;            // current readings forced over range by the bench
    uint32_t bench_commands;      // lines taken from the bench line
};

// The board's statistics (read by the bench line's "stats" command).
const Stats& stats();

// One line from the bench: carries out the command and writes the answer
// (without the newline, zero-terminated) into reply. Exposed for the host
// test of the command set; on the board the bench line calls it.
void bench_command(const char* line, char* reply, uint32_t reply_size);

} // namespace emu
