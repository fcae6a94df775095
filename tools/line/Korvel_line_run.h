// One run of the service tool's polling cycle against a simulated converter
// in real time, through the misbehaving line: the tool's core (its polling
// cycle and its serial transactions, unchanged) on the proxy's port, the
// proxy on korvel_sim's port.
//
// Every tick is checked against the polling rules, given what each
// transaction returned: which read or write ran, how the failure count moved,
// where the rotation went, when the link was given up. Every transaction is
// then classified by what the line did to it and what its receiver made of
// it. The same run serves the suite (a short, scripted version) and the long
// run behind the figures (random faults, several runs side by side).
#pragma once

#include "Korvel_GUI_poll.h"
#include "Korvel_line_proxy.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace line {

// Per fault kind and direction.
struct Cell {
    long injected = 0;   // frames the fault acted on
    long changed = 0;    // the frame the receiver takes differs from the one sent (or is short)
    long refused = 0;    // changed and not taken as valid (refusal, no answer, reply test false)
    long sum_passed = 0; // changed, and its sum is right
    long accepted = 0;   // changed and taken as valid
    double expected_sum_passed = 0; // sum over the frames of the sum's miss probability
    long tool_failed = 0;           // transactions the tool counted as failed
    // Changed frames with a wrong sum that the receiver took as valid,
    // decided frame by frame (the converter's taken frame, the tool's reply
    // buffer as it read it): the count that must stay 0.
    long wrong_sum_taken = 0;
};

struct PauseCell {
    long n = 0;
    long tool_ok = 0;            // the tool took the reply in its window
    long converter_answered = 0; // the converter answered (late or not)
};

struct Range {
    long lo = LONG_MAX;
    long hi = LONG_MIN;
    long n = 0;
    void add(long v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++n;
    }
};

// One transaction as the tool and the line saw it.
struct Transaction {
    int tick = 0;
    bool write = false;
    uint8_t code_or_type = 0;
    bool ok = false;
    Frame tool_reply{}; // the tool's reply buffer
    int tool_reply_bytes = 0;
    long long tool_us = 0;       // from the tool's write to its result
    int64_t tool_gave_up_ns = 0; // steady clock; 0 when the tool read a whole reply
    LineLog line;
    TGuiState after; // the record right after the tick
};

struct Stats {
    long ticks = 0;
    long transactions = 0;
    long requests_sent = 0; // frames the tool wrote
    long replies_sent = 0;  // frames the converter sent
    long clean = 0;         // transactions the line left alone
    long clean_failed = 0;
    std::vector<std::string> clean_failures; // what the line saw of the first ones
    // The converter answered later than it can on an idle host (the
    // simulator fell behind real time): such a transaction says nothing
    // about its fault, whose frame may be an older answer. Left out of the
    // fault tables and counted here.
    long converter_late = 0;
    long converter_late_faulted = 0;
    long stale_bytes = 0; // late answers that came before the next request
    // The proxy was held up by the machine: it split a request that its plan
    // did not split (more than the allowance between two bytes), or the
    // converter's answers to two requests ran together. Such a transaction
    // says nothing about its fault; left out of the fault tables.
    long line_held_up = 0;
    long line_held_up_faulted = 0;
    // The whole reply was written to the tool's port within 44 ms of the
    // proxy taking the request, yet the tool gave up: on the proxy's clock,
    // which starts when the proxy got round to reading the request. Shown;
    // whether the tool was at fault is the next figure.
    long reply_in_window_by_proxy_clock_missed = 0;
    // The tool gave up although the whole reply had been in its port for
    // TOOL_FAULT_MARGIN_MS by then, both times on the one steady clock, no
    // byte was lost in the proxy and the machine did not stall in between
    // (StallProbe in the run): the tool's fault. Must stay 0.
    long tool_missed_reply = 0;
    // The same, but the machine stalled its sleepers (5 ms or more) between
    // the proxy's write and the tool's give-up: the bytes may not have been
    // in the port yet. Shown, not the tool's fault.
    long tool_missed_reply_machine_late = 0;
    // The same without a stall, but the tool had read the first bytes of
    // the reply and the rest did not come to it: not counted as its fault.
    long tool_missed_reply_rest_late = 0;
    std::vector<std::string> tool_missed_examples;
    long reply_dropped_by_proxy = 0; // transactions with reply bytes the proxy's port dropped
    Cell cells[2][KIND_COUNT];       // [0] requests, [1] replies
    std::map<int, PauseCell> pauses[2];
    long rule_violations = 0;
    std::string first_violation;
    long cuts = 0;
    long offline_events = 0;
    long reconnects = 0;
    long back_online = 0;        // cuts after which the tool was online again
    int max_ticks_to_online = 0; // from the end of a cut to the next good read
    Range u2, u2max, cap, i1fuse, i2fuse, serial;
    long range_violations = 0;
    // The dead-time model has no clamp: any 16-bit value is a possible
    // read-back, so these are shown, not checked.
    Range co, lm, offset;
    std::vector<std::string> accepted_examples;  // corrupted frames taken as valid, a few
    std::vector<std::string> wrong_sum_examples; // the same with a wrong sum: must stay empty
    double wall_s = 0;

    void merge(const Stats& o);
};

struct RunOptions {
    std::string sim_exe;
    std::string work_dir; // a fresh folder for the ports and the flash file
    uint64_t seed = 1;
    int ticks = 300;
    // Random mode (no script): the share of transactions with a fault, and a
    // cut of the line every cut_every ticks for cut_ticks ticks.
    double fault_rate = 0.3;
    int cut_every = 500;
    int cut_ticks = 10;
    // Ticks offline before connecting again, as the command-line client does.
    int reconnect_after = 5;
    // When set, the script is the user and the line: it may set requests in
    // the record and chooses the plan of each tick; nothing is random then.
    // The run ends early when it returns false.
    std::function<bool(int tick, TGuiState& s, Plan& plan)> script;
    // Every transaction once classified.
    std::function<void(const Transaction&)> on_transaction;
};

// Runs korvel_sim, the proxy and the tool for options.ticks ticks of 200 ms.
// False with `error` when the simulator or the proxy cannot be started.
bool run(const RunOptions& options, Stats& stats, std::string& error);

// A reply that had been in the tool's port this long before the tool gave up
// was the tool's to take, unless the machine stalled meanwhile: the
// pseudo-terminal hands bytes on through a kernel work item, which waits for
// the processor like any sleeper.
inline constexpr double TOOL_FAULT_MARGIN_MS = 10.0;

// Frames with a wrong sum taken, over both directions and every kind.
long wrong_sum_taken(const Stats& stats);

// The figures as Markdown tables.
std::string report(const Stats& stats);

} // namespace line
