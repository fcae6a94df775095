// One complete service transaction on a serial port that is opened for it and
// closed again before the call returns.
//
// The polling cycle depends only on the `Transactions` interface, so that it
// is tested against a scripted double and the windows and the command-line
// client share the one serial implementation below it.
//
// `SerialTransactions` opens the port named by the record's `com_port` for
// every call, clears the input that a pseudo-terminal keeps while nobody has
// it open (a COM port's driver drops it; a late reply to an earlier request
// must not pass for the start of this one), writes the request, and reads up
// to 8 bytes into a zeroed buffer for at most `read_total_ms` after the read
// starts or until a gap of more than `read_gap_ms` between bytes; before it
// gives up it takes what the port already holds, so that a caller held up
// past the window (a loaded machine) still gets a reply that came in it. A failing
// port call clears `connected`; nothing here ever sets it.
//
// Two programs may share one serial line (a live view in one terminal, a
// command in another): each holds the port only for its own transaction,
// and the port's lock makes the other wait. A port that is locked by
// another program is therefore tried again for up to `busy_wait_ms` (one
// polling tick: room for a transaction of the other program) before the
// transaction fails as
// "port busy (another program has it)"; a port that cannot be opened for
// any other reason fails at once with the system's words.
#pragma once

#include "Korvel_GUI_state.h"

#include <cstdint>

// The reply tests, apart from the port so that they can be fuzzed and reused.
// A reply buffer holds zeros where no byte came.
//
// True when `reply` is a valid answer to the read `code`; then values gets
// its three words as unsigned 16-bit values.
bool ReplyValues(uint8_t code, const uint8_t reply[8], int values[3]);
// True when `reply` is an acknowledge that accepts the command.
bool ReplyAccepted(const uint8_t reply[8]);
// The request frame of SendCommand: for type 1 the low byte of w1 stands in
// bytes 1 and 2; otherwise three little-endian words.
void CommandRequest(uint8_t type, int w1, int w2, int w3, uint8_t out[8]);

class Transactions {
  public:
    virtual ~Transactions() = default;
    // One read code (160..166, 175): true and the reply's three words as
    // unsigned 16-bit values when a valid reply of the matching type came;
    // values untouched otherwise.
    virtual bool ReadValues(uint8_t code, int values[3]) = 0;
    // One command frame of type 1..5 (for type 1, w1 is the code and only its
    // low byte is sent): true when the converter accepted it.
    virtual bool SendCommand(uint8_t type, int w1, int w2, int w3) = 0;
};

struct SerialSettings {
    int baud = 9600;
    int read_total_ms = 45; // 5 + 5 × 8: the whole reply
    int read_gap_ms = 50;   // longest silence between two reply bytes
    int busy_wait_ms = 200; // how long a port locked by another program is tried again
};

// The words of a transaction that found the port locked by another program
// for longer than `busy_wait_ms`.
inline constexpr const char* PORT_BUSY_TEXT = "port busy (another program has it)";

// What one transaction saw, for the command-line client's messages and the
// measurements; the cycle needs only the boolean results.
struct TransactionInfo {
    bool port_failed = false; // a port call failed (connected was cleared)
    QString port_error;       // the system's words for it
    bool port_busy = false;   // the port stayed locked by another program
    int reply_bytes = 0;      // bytes read
    uint8_t reply[8] = {};    // as read, zeros where nothing came
    qint64 write_to_result_us = 0;
    // When the read ended short of 8 bytes, on the steady clock (ns since
    // its epoch; 0 when the whole reply came): what a reply that was already
    // in the port by then is measured against.
    int64_t gave_up_ns = 0;
};

class SerialTransactions : public Transactions {
  public:
    SerialTransactions(TGuiState& state, SerialSettings settings = {});
    bool ReadValues(uint8_t code, int values[3]) override;
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override;

    // The last call's details.
    const TransactionInfo& last() const { return last_; }

  private:
    // Opens, configures, writes, reads and closes; fills last_.
    void transact(const uint8_t request[8]);

    TGuiState& state_;
    SerialSettings settings_;
    TransactionInfo last_;
};
