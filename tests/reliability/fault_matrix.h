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

// The protection a row provokes, as far as its promises are concerned: which
// condition renews the row's hold-off, and whether a tick or a main-loop pass
// decides it (Parts of the firmware's design: the tick trips the fast output
// over-current in the tick that measures it; every slow check trips in the
// pass that sees its condition, the slow over-current and the open loop after
// their tick timers; every released bit goes 40 steps of 50 ms after its
// condition was last seen, the capacitive one 40 steps after it appeared).
enum class Guard {
    None,  // no fault expected
    I12,   // output over-current of stage 1: fast in the tick, slow after 2000 ticks
    I22,   // the same for stage 2
    I11,   // primary over-current of stage 1
    I21,   // primary over-current of stage 2
    U1,    // input voltage outside 345 to 415 V
    U2,    // output above its maximum
    Temp,  // over-temperature: never released but by a restart
    Cap,   // capacitive operation: released 40 steps after it appeared
    Power, // over-power, or the current limit acting for more than 40 steps
    Open,  // a stage below 85.1 kHz for more than 50 ticks
    Com,   // the link guard: raised and released by the service handler
};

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
    Guard guard = Guard::None;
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
    // The promises, checked on every tick and pass against what the firmware
    // saw (see fault_matrix.cpp): trips that came late, early or without
    // their condition, releases before or after their hold-off, after-fault
    // waits that ended off their 40 steps, restarts that did not follow.
    int64_t promise_checks = 0;      // ticks and passes at which a promise was decided
    int64_t promise_breaks = 0;      // of them broken
    std::string first_break;         // the first, in words
    int64_t releases_checked = 0;    // releases of the row's bit checked against the hold-off
    int64_t timer_trips_checked = 0; // trips of a tick timer checked to the pass
};

// Runs a row once; `latched` adds STAT_FLATCHED to the stored user bits and
// lengthens the run so that a release would have had time to come.
// `pass_interval_ns` 0 takes the converter's (190 us); one tick (20000)
// makes every promise in ticks exact to the tick.
RowResult run_row(const FaultRow& row, bool latched, uint64_t pass_interval_ns = 0);

// The matrix's rows.
const std::vector<FaultRow>& fault_rows();

// "3.06 s", "47 ticks", "-" for the table.
std::string ticks_text(int64_t ticks);
std::string seconds_text(double s);

} // namespace reliability
