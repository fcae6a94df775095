// The polling rules as a check on one tick: given the record before the tick
// and what the tick's transaction returned, what the record must look like
// after it. Written from the rules, apart from the cycle's own code, so that
// a run through a bad line can show that failures are counted exactly as
// the rules say and the link is given up exactly when they say.
#pragma once

#include "Korvel_GUI_state.h"

#include <cstdint>
#include <string>

namespace line {

struct TickBefore {
    int connected = 0;
    int fail_count = 0;
    int fail_count_at_wrap = 0;
    int poll_step = 0;
    int write_pending = 0;
    uint8_t write_type = 0;
    int ident_read = 0;
    int dt_read = 0;
};

TickBefore before_tick(const TGuiState& s);

struct TickSeen {
    bool transaction = false;
    bool write = false;
    uint8_t code_or_type = 0;
    bool ok = false;
    bool port_failed = false; // a port call failed: the transaction cleared `connected`
};

// What the next tick will send by the rules: the read code or the write's
// frame type (`write` tells which), or 0 for a tick without a transaction.
uint8_t next_transaction(const TGuiState& s, bool& write);

// Empty when the tick kept the rules; otherwise what went wrong.
std::string check_tick(const TickBefore& b, const TickSeen& seen, const TGuiState& after);

} // namespace line
