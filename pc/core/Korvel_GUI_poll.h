// The polling cycle: the service tool's only link to the converter.
//
// `PollingCycle_Tick` is everything the main window's 200 ms timer does:
// render the link state, run at most one transaction (a pending write, or the
// next step of the read rotation), count failures and drop the link when they
// pile up, and turn one request bit into the next write. It knows no widget:
// it works on the record and calls the display through `DisplayView`, which
// the main window implements, the command-line client implements for its
// own output, and the tests implement to record the calls.
#pragma once

#include "Korvel_GUI_state.h"
#include "Korvel_GUI_transactions.h"

class DisplayView {
  public:
    virtual ~DisplayView() = default;
    // Called on an online tick before its transaction: status, faults,
    // latch markers, enables, mode.
    virtual void ShowOnline() = 0;
    // Called on an offline tick after the record was reset for the offline
    // state (ResetOfflineState): indicator, labels, disabled controls.
    virtual void ShowOffline() = 0;
    // Offline: the four required boxes get the required values.
    virtual void ShowRequired() = 0;
    // At the end of every tick: identity, actual set-points, measurements.
    virtual void ShowValues() = 0;
};

// What one tick did, for logging, tests and the client's watch view.
struct TickResult {
    bool offline = false;      // the tick found the link down
    bool transaction = false;  // a transaction ran
    bool write = false;        // it was a write
    uint8_t code_or_type = 0;  // read code, or the write's frame type
    int w1 = 0;                // a write's first word (for a code frame, the code)
    bool ok = false;           // the transaction succeeded
    bool went_offline = false; // the failure limit was hit on this tick
};

// The read rotation's last step; poll_step at or above it wraps.
inline constexpr int POLL_WRAP = 8;
// Failures above this take the link down.
inline constexpr int FAIL_LIMIT = 5;

TickResult PollingCycle_Tick(TGuiState& s, Transactions& link, DisplayView& view);
