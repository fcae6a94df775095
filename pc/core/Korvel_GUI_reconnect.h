// Going online again by itself after the converter restarts.
//
// A restart (the Restart command, or the one that follows Save parameters)
// silences the converter for a moment; the polling cycle counts the missing
// replies and drops the link, as it must. This watcher sees the command go
// out while the converter was idle (only then does it restart), waits for
// the link to drop, and then asks the converter for its status on every
// second offline tick. The first answer sets `connected`, and the next tick
// is an ordinary first online tick. The probe runs only on offline ticks,
// which have no transaction of their own, so there is never more than one
// transaction per tick.
//
// It gives up when the link does not drop within ARM_TICKS (the converter
// came back before the failure limit, or ignored the command), after
// WAIT_TICKS without an answer, and at once when the user connects or
// disconnects by hand: a link the user took down stays down.
#pragma once

#include "Korvel_GUI_poll.h"

class TReconnect {
  public:
    enum Phase { IDLE, ARMED, WAITING };

    static constexpr int ARM_TICKS = 75;   // 15 s for the link to drop
    static constexpr int WAIT_TICKS = 150; // 30 s for the converter to answer
    static constexpr int PROBE_EVERY = 2;  // one status read per 400 ms

    // After every tick of the cycle. `enabled` is the user's setting; off,
    // the watcher stays idle. True when this call set `connected`.
    bool AfterTick(const TickResult& r, TGuiState& s, Transactions& link, bool enabled);

    Phase phase() const { return phase_; }
    // The last wait ended without an answer.
    bool gaveUp() const { return gave_up_; }

  private:
    Phase phase_ = IDLE;
    int ticks_ = 0;
    bool gave_up_ = false;
};
