// The service tool's transactions over the simulated converter's serial line
// in simulated time: the same request frames and reply tests as on a port,
// with the port's timing played on the runner's clock. A request goes onto
// the line at once (the port's driver takes it whole), the read window is
// the tool's 45 ms from the write, and what arrives after it stays on the
// line, where the next transaction finds it and counts it as a late byte
// (the port clears it, as a real one does, before writing).
//
// With it the polling cycle polls the real firmware with no wall clock: an
// hour of polling takes minutes, and every byte is accounted for.
#pragma once

#include "Korvel_GUI_transactions.h"
#include "runner/Korvel_runner.h"

#include <cstdint>

namespace soak {

struct LinkCounts {
    uint64_t transactions = 0;
    uint64_t failed = 0;         // no valid reply or no acceptance
    uint64_t short_replies = 0;  // fewer than 8 bytes in the window
    uint64_t late_bytes = 0;     // bytes found on the line before a request
    uint64_t bytes_sent = 0;     // request bytes
    uint64_t bytes_received = 0; // reply bytes taken in the window
    uint64_t max_reply_ns = 0;   // longest time from the write to the 8th reply byte
};

class SimLink : public Transactions {
  public:
    explicit SimLink(sim::Runner& runner) : runner_(runner) {}

    bool ReadValues(uint8_t code, int values[3]) override;
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override;

    const LinkCounts& counts() const { return counts_; }
    // The reply bytes of the last transaction, zeros where nothing came.
    const uint8_t* last_reply() const { return reply_; }

  private:
    void transact(const uint8_t request[8]);

    sim::Runner& runner_;
    LinkCounts counts_;
    uint8_t reply_[8] = {};
};

// The tool's read window: 5 ms + 5 ms per byte.
inline constexpr uint64_t READ_WINDOW_NS = 45 * sim::NS_PER_MS;

} // namespace soak
