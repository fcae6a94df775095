// Transactions on the simulated line.
#include "Korvel_soak_link.h"

#include "Korvel_protocol.h"

#include <algorithm>

namespace soak {

namespace {

// How finely the read watches the line: a quarter of a byte time at 9600 baud.
constexpr uint64_t READ_STEP_NS = 260 * sim::NS_PER_US;

} // namespace

void SimLink::transact(const uint8_t request[8]) {
    ++counts_.transactions;
    uint8_t sink[64];
    size_t n = 0;
    // Emptied before the write: a byte left over from an earlier reply would otherwise take the
    // first place in this one and shift the rest.
    while ((n = runner_.line_read(sink, sizeof sink)) > 0) {
        counts_.late_bytes += n;
    }
    // Cleared so that a short reply cannot be completed by bytes of the previous one.
    std::fill(reply_, reply_ + 8, 0);
    const uint64_t t0 = runner_.now_ns();
    runner_.line_write(request, 8);
    counts_.bytes_sent += 8;
    size_t got = 0;
    while (got < 8) {
        const uint64_t end = t0 + READ_WINDOW_NS;
        if (runner_.now_ns() >= end) {
            break;
        }
        // The last step is cut at the window's end: 173 steps of 0.26 ms make 44.98 ms, and the
        // remaining 0.02 ms is all that is still waited.
        runner_.run_until(std::min(end, runner_.now_ns() + READ_STEP_NS));
        got += runner_.line_read(reply_ + got, 8 - got);
    }
    counts_.bytes_received += got;
    if (got < 8) {
        ++counts_.short_replies;
    } else {
        counts_.max_reply_ns = std::max(counts_.max_reply_ns, runner_.now_ns() - t0);
    }
}

bool SimLink::ReadValues(uint8_t code, int values[3]) {
    const ScFrame req = Sc_MakeCode(code);
    transact(req.b);
    // A short reply takes the same path, with zeros in the missing places.
    const bool ok = ReplyValues(code, reply_, values);
    counts_.failed += ok ? 0 : 1;
    return ok;
}

bool SimLink::SendCommand(uint8_t type, int w1, int w2, int w3) {
    uint8_t req[8];
    CommandRequest(type, w1, w2, w3, req);
    transact(req);
    const bool ok = ReplyAccepted(reply_);
    counts_.failed += ok ? 0 : 1;
    return ok;
}

} // namespace soak
