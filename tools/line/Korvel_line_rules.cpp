// The polling rules, one tick at a time.
#include "Korvel_line_rules.h"

#include "Korvel_protocol.h"

#include <sstream>

namespace line {

namespace {

// The read of each rotation step (0 for a step that reads nothing).
uint8_t read_of(const TickBefore& b) {
    switch (b.poll_step) {
    case 0:
        return SC_GET_STATUS;
    case 1:
        return SC_GET_VOLTAGES;
    case 2:
        return SC_GET_STAGE1;
    case 3:
        return SC_GET_STAGE2;
    case 4:
        return SC_GET_SETPOINTS;
    case 5:
        return SC_GET_FUSES;
    case 6:
        // A tick while offline must leave poll_step at 6, so a reconnected tool can start here
        // with the serial number already read. The step then reads nothing and next_step moves on.
        return b.ident_read == 1 ? 0 : SC_GET_SERIAL;
    case 7:
        return b.dt_read == 1 ? 0 : SC_GET_DEADTIME;
    default:
        return 0;
    }
}

// The step after a successful read, or after a step without a read.
int next_step(const TickBefore& b) {
    switch (b.poll_step) {
    case 5:
        // Only step 6 is jumped over from here. With both ident_read and dt_read at 1 the rotation
        // goes 5, 7, 8, 0, and step 7 passes as a tick without a transaction.
        return b.ident_read == 1 ? 7 : 6;
    case 6:
        return b.dt_read == 1 ? 8 : 7;
    case 7:
        return 8;
    default:
        return b.poll_step >= 8 ? 0 : b.poll_step + 1;
    }
}

} // namespace

// Take this copy before the tick runs: the tick changes the record in place, and check_tick needs
// the old counters and step to work out the new ones.
TickBefore before_tick(const TGuiState& s) {
    TickBefore b;
    b.connected = s.connected;
    b.fail_count = s.fail_count;
    b.fail_count_at_wrap = s.fail_count_at_wrap;
    b.poll_step = s.poll_step;
    b.write_pending = s.write_pending;
    b.write_type = s.write_type;
    b.ident_read = s.ident_read;
    b.dt_read = s.dt_read;
    return b;
}

uint8_t next_transaction(const TGuiState& s, bool& write) {
    const TickBefore b = before_tick(s);
    // A pending write goes ahead of the rotation's read. Offline, `write` is set to false as well,
    // so the caller never sees an old value.
    write = b.connected == 1 && b.write_pending == 1;
    if (b.connected == 0) {
        return 0;
    }
    return write ? b.write_type : read_of(b);
}

std::string check_tick(const TickBefore& b, const TickSeen& seen, const TGuiState& after) {
    std::ostringstream why;
    if (b.connected == 0) {
        if (seen.transaction) {
            why << "a transaction while offline; ";
        }
        if (after.poll_step != 6) {
            why << "offline tick left poll_step " << after.poll_step << "; ";
        }
        return why.str();
    }

    // The rules are replayed on these copies and compared with the record at the end. A write
    // leaves `step` alone, so the displaced read comes next.
    int fails = b.fail_count;
    int at_wrap = b.fail_count_at_wrap;
    int step = b.poll_step;
    if (b.write_pending == 1) {
        if (!seen.transaction || !seen.write || seen.code_or_type != b.write_type) {
            why << "pending write of type " << int(b.write_type) << " not sent; ";
        }
        fails += seen.ok ? 0 : 1;
        // A failed write stays pending; after a good one the next request
        // may already be pending again.
        if (!seen.ok && after.write_pending != 1) {
            why << "a failed write is no longer pending; ";
        }
    } else {
        const uint8_t code = read_of(b);
        if (code == 0) {
            if (seen.transaction) {
                why << "a transaction at step " << b.poll_step << "; ";
            }
            if (b.poll_step >= 8) {
                // The wrap: a rotation without a new failure forgives the count.
                if (fails == at_wrap) {
                    fails = 0;
                }
                // Example: 2 failures against a mark of 0 move the mark to 2; if the next wrap
                // still finds 2, both return to 0.
                at_wrap = fails;
            }
            step = next_step(b);
        } else {
            if (!seen.transaction || seen.write || seen.code_or_type != code) {
                why << "step " << b.poll_step << " did not read " << int(code) << "; ";
            }
            // Step 3 moves on even when its read fails, and that failure is not counted. Any other
            // failed read counts and is repeated at the same step.
            if (seen.ok || b.poll_step == 3) {
                step = next_step(b);
            }
            if (!seen.ok && b.poll_step != 3) {
                ++fails;
            }
        }
    }

    // Five failures are tolerated; the sixth gives up the link and clears the count.
    const bool drop = fails > 5;
    const int expect_fails = drop ? 0 : fails;
    // A failed port call also ends the connection, whatever the count, but does not clear it.
    const int expect_connected = drop || seen.port_failed ? 0 : 1;
    if (after.fail_count != expect_fails) {
        why << "fail_count " << after.fail_count << ", rules say " << expect_fails << "; ";
    }
    if (after.connected != expect_connected) {
        why << "connected " << after.connected << ", rules say " << expect_connected << "; ";
    }
    if (b.poll_step >= 8 && b.write_pending == 0 && after.fail_count_at_wrap != at_wrap) {
        why << "fail_count_at_wrap " << after.fail_count_at_wrap << ", rules say " << at_wrap
            << "; ";
    }
    // This holds on the tick that drops the link too; step 6 is demanded only from the next,
    // offline tick.
    if (after.poll_step != step) {
        why << "poll_step " << after.poll_step << " after step " << b.poll_step << ", rules say "
            << step << "; ";
    }
    return why.str();
}

} // namespace line
