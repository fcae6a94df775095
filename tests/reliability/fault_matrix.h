// The fault-injection matrix: one row per protection, run on the simulated
// converter in batch mode. A row is a scenario (good parameter page, a load,
// the fault injected at one moment and taken away at another, optionally a
// reset) plus what the row promises; running it measures, tick by tick, how
// long the converter took to raise the fault bit and to take the gates off,
// when the bit was released and when the converter ran again, and counts
// every tick on which a stage was left switching with a fault bit set.
//
// The rows are data so that one test runs them all and the same code prints
// the table of docs/reliability.md; the measuring is kept apart from the
// test's assertions so that the table shows what was measured, not what was
// asserted.
#pragma once

#include "runner/Korvel_runner.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace reliability {

struct FaultRow {
    const char* name;     // the protection, as the table names it
    const char* injected; // what the bench does, in words
    int32_t bits;         // the fault bits the row must raise (0: none expected)
    int32_t others;       // bits that may come with them (a short on both stages)
    // Parameter page words 0 to 15; the matrix runs each row with these and,
    // for the latched column, with STAT_FLATCHED added to word 14.
    uint32_t page[16];
    // Scenario lines before the fault: load, polling, ... (times in s).
    std::string setup;
    double t_fault;     // when the fault is injected
    std::string inject; // scenario actions at t_fault ("load short")
    // Something a scenario cannot say (a forced output voltage), run at the
    // first tick at or after t_fault, after the actions.
    std::function<void(sim::Runner&)> inject_hook;
    double t_remove; // when the fault is taken away (equal to t_fault: it goes by itself)
    std::string remove;
    double t_reset;    // a reset (the button) at this time; 0: none
    double duration;   // of the unlatched run
    bool auto_restart; // the converter must run again by itself after the release
    // Ticks a stage may go on switching after the bit, per trip: 0 but for a
    // bit the main loop raises after the operating state machine's turn in
    // its pass (the link guard), which stops the stages one pass later.
    int64_t lag_ticks = 0;
};

// What one run of a row measured. Tick counts are control ticks of 20 us,
// counted from the tick at which the injection acted; -1: did not happen.
struct RowResult {
    bool ran = false;
    bool running_at_fault = false;   // STAT_RUNNING when the fault came
    int64_t ticks_to_bit = -1;       // first tick with one of the row's bits set
    int64_t ticks_to_gates_off = -1; // first tick after the injection with both gates off
    int32_t bits_seen = 0;           // every fault bit seen after the injection
    int64_t ticks_to_release = -1;   // from the removal to the row's bits all clear
    double restart_s = -1;           // from the removal to STAT_RUNNING again
    double restart_after_reset_s = -1;
    bool bits_at_end = false;     // the row's bits still set at the end of the run
    bool ran_after_fault = false; // STAT_RUNNING seen after the fault bit (before any reset)
    int32_t retrip_bits = 0;      // fault bits seen after the automatic restart
    // Ticks on which a gate or SR output was on while Fault_register was not
    // 0. The capacitive trip alone is let run out its tick (it does not change
    // the tick's branch); that tick is counted apart.
    int64_t switching_with_fault = 0;
    int64_t cap_trip_ticks = 0;
    int64_t ticks_checked = 0;
    bool settings_unchanged = true;
    std::string settings_diff; // the first difference, for a message
    bool flash_untouched = true;
    std::string report; // failed scenario expectations, if any
};

// Runs a row once; `latched` adds STAT_FLATCHED to the stored user bits and
// lengthens the run so that a release would have had time to come.
RowResult run_row(const FaultRow& row, bool latched);

// The matrix's rows.
const std::vector<FaultRow>& fault_rows();

// "3.06 s", "47 ticks", "-" for the table.
std::string ticks_text(int64_t ticks);
std::string seconds_text(double s);

} // namespace reliability
