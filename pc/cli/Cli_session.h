// One conversation of the client with a converter, on the service tool's own
// polling cycle.
//
// The client does not talk the protocol itself: it keeps a `TGuiState`,
// sets request bits in it as the windows do, and lets `PollingCycle_Tick`
// read and write, so that the client reads, counts failures and gives up the
// link exactly as the service tool does (more than five failed transactions
// not forgiven by a clean rotation). What the windows would only show as
// OFFLINE becomes a failure with the reason from the transaction's details:
// a port that cannot be used, a converter that does not answer, a refusal.
//
// One-shot commands run the cycle's ticks back to back instead of every
// 200 ms, with at least 40 ms between the end of one transaction and the
// start of the next: the port is free in that gap, so that another program
// on the same line (a live view, the windows) gets its turn; long waits (a
// save, a restart) keep talking at least every 200 ms, because a converter
// that has been talked to stops with a communication fault after one second
// of silence.
#pragma once

#include "Cli_exit.h"
#include "Korvel_GUI_poll.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_transactions.h"

#include <QElapsedTimer>
#include <QString>

class NullView : public DisplayView {
  public:
    void ShowOnline() override {}
    void ShowOffline() override {}
    void ShowRequired() override {}
    void ShowValues() override {}
};

class Session {
  public:
    explicit Session(const QString& port);

    TGuiState& state() { return state_; }
    const QString& port() const { return state_.com_port; }
    SerialTransactions& link() { return link_; }

    // Offline tick, then online: the next ticks read the identity and the
    // dead-time values as the service tool does after Connect.
    void connect();
    // One tick, paced; throws a link failure when the cycle took the link
    // down and a refusal when the converter refused a write.
    TickResult tick(DisplayView& view);
    // Ticks until one whole read rotation has run in this call (status to
    // fuses, and the identity and dead time if they are due).
    void readAll();
    // Asks for the identity and dead-time values again with the next
    // rotation (after a command that changes them).
    void rereadIdentity();
    // Sets a request bit and ticks until its write was accepted.
    void request(uint16_t bit);

    // Waits for the controller to restart: status reads every 200 ms until
    // one shows the signs of a fresh start, and then until the parameters
    // are loaded. A fresh start shows as STAT_COM clear (set from the first
    // exchange until the next restart), and also as the start-up delay
    // (STAT_AFTST clear for its first second) or parameters not yet loaded,
    // which another program talking to the converter meanwhile cannot hide.
    // `before` is the status word read before the command that restarts.
    // A port that stays busy is tried again on the next read. Throws a link
    // failure when that does not happen within `timeout_ms`. Afterwards the
    // session is connected afresh.
    void waitForRestart(int timeout_ms, int before);
    // Reads on until the start-up delay of an earlier restart is over (at
    // most a few seconds), so that the next restart shows as a new delay.
    void waitStartupOver();

    // Whether the converter has neither a run request nor runs: what the
    // commands that need an idle converter test before they are sent.
    bool idle() const;

    // The failure for a link that is down, worded from the last transaction.
    CliFailure linkFailure(const QString& doing) const;

  private:
    void pace();

    TGuiState state_;
    SerialTransactions link_;
    NullView null_view_;
    QElapsedTimer since_last_; // since the end of the last transaction
    bool any_transaction_ = false;
};
