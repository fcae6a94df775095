// The polling cycle, one call per 200 ms timer tick.
#include "Korvel_GUI_poll.h"

#include "Korvel_protocol.h"

namespace {

// Runs one timer tick of the link: a pending write if there is one, otherwise one step of the read
// rotation, whose position is kept in the record's `poll_step`. Both paths share one failure
// count, which drops the link above its limit. After the transaction, at most one request bit
// becomes the write that the next tick sends. Measurements and the dead-time offset arrive as
// 16-bit words and are sign-extended here, so 0xFFFF becomes -1.
int Signed16(int w) {
    return static_cast<int16_t>(static_cast<uint16_t>(w));
}

// One read of the rotation. Returns false for a step that runs no
// transaction; `r` tells what ran.
void ReadStep(TGuiState& s, Transactions& link, TickResult& r) {
    int v[3] = {0, 0, 0};
    const auto read = [&](uint8_t code) {
        r.transaction = true;
        r.code_or_type = code;
        r.ok = link.ReadValues(code, v);
        return r.ok;
    };
    switch (s.poll_step) {
    case 0:
        if (read(SC_GET_STATUS)) {
            s.status_reg = v[0];
            s.fault_reg = v[1];
            s.poll_step = 1;
        } else {
            // The step stays where it is, so the next tick without a pending write repeats the
            // same read.
            ++s.fail_count;
        }
        break;
    case 1:
        if (read(SC_GET_VOLTAGES)) {
            s.meas_u1 = Signed16(v[0]);
            s.meas_u2 = Signed16(v[1]);
            s.poll_step = 2;
        } else {
            ++s.fail_count;
        }
        break;
    case 2:
        if (read(SC_GET_STAGE1)) {
            s.meas_i11 = Signed16(v[0]);
            s.meas_i21 = Signed16(v[1]);
            s.meas_t1 = Signed16(v[2]);
            s.poll_step = 3;
        } else {
            ++s.fail_count;
        }
        break;
    case 3:
        // A converter without a second stage may not answer: move on uncounted.
        if (read(SC_GET_STAGE2)) {
            s.meas_i12 = Signed16(v[0]);
            s.meas_i22 = Signed16(v[1]);
            s.meas_t2 = Signed16(v[2]);
        }
        s.poll_step = 4;
        break;
    case 4:
        if (read(SC_GET_SETPOINTS)) {
            s.u2_actual = v[0];
            s.u2max_actual = v[1];
            s.cap_actual = v[2];
            s.poll_step = 5;
        } else {
            ++s.fail_count;
        }
        break;
    case 5:
        if (read(SC_GET_FUSES)) {
            s.i1fuse_actual = v[1];
            s.i2fuse_actual = v[2];
            // Once the identity is known the rotation skips its step; step 7 likewise passes on
            // without a read when the dead-time values are held.
            s.poll_step = s.ident_read == 1 ? 7 : 6;
        } else {
            ++s.fail_count;
        }
        break;
    case 6:
        if (s.ident_read == 1) {
            s.poll_step = s.dt_read == 1 ? 8 : 7;
        } else if (read(SC_GET_SERIAL)) {
            s.serial_number =
                Sc_SerialJoin(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]));
            s.sw_version = v[2];
            BuildIdentityTexts(s);
            s.ident_read = 1;
            s.poll_step = s.dt_read == 1 ? 8 : 7;
        } else {
            ++s.fail_count;
        }
        break;
    case 7:
        if (s.dt_read == 1) {
            s.poll_step = 8;
        } else if (read(SC_GET_DEADTIME)) {
            s.co_actual = v[0];
            s.lm_actual = v[1];
            s.offset_actual = Signed16(v[2]);
            s.dt_read = 1;
            s.poll_step = 8;
        } else {
            ++s.fail_count;
        }
        break;
    default:
        // The wrap: a whole rotation without a new failure forgives the count.
        if (s.fail_count == s.fail_count_at_wrap) {
            s.fail_count = 0;
        }
        // Taken after the reset above. With 3 failures in one rotation the mark goes from 0 to 3;
        // if the next rotation adds none, 3 equals 3 and both return to 0. If it adds one, the
        // count stays at 4.
        s.fail_count_at_wrap = s.fail_count;
        s.poll_step = 0;
        break;
    }
}

} // namespace

TickResult PollingCycle_Tick(TGuiState& s, Transactions& link, DisplayView& view) {
    TickResult r;
    if (s.connected == 0) {
        r.offline = true;
        ResetOfflineState(s);
        view.ShowOffline();
        s.poll_step = 6; // the first online tick reads the identity
        view.ShowRequired();
        view.ShowValues();
        return r;
    }
    view.ShowOnline();

    if (s.write_pending == 1) {
        r.transaction = true;
        r.write = true;
        r.code_or_type = s.write_type;
        r.w1 = s.write_value1;
        r.ok = link.SendCommand(s.write_type, s.write_value1, s.write_value2, s.write_value3);
        if (r.ok) {
            // Cleared only on success: a failed write keeps its type and words and holds back both
            // the rotation and further requests until it gets through.
            s.write_pending = 0;
        } else {
            ++s.fail_count; // sent again on the next tick
        }
    } else {
        ReadStep(s, link, r);
    }

    // With a limit of 5, the sixth counted failure drops the link. `offline` stays false on this
    // tick, which lets TReconnect tell a dropped link from a user's disconnect; the record is
    // reset on the next tick.
    if (s.fail_count > FAIL_LIMIT) {
        s.connected = 0;
        s.fail_count = 0;
        r.went_offline = true;
    }

    // The lowest set bit goes first: with requests 0x0006, bit 1 is turned into a write now and
    // bit 2 waits until that write has succeeded.
    if (s.write_pending == 0) {
        for (int bit = 0; bit < 16; ++bit) {
            if ((s.requests & (1u << bit)) == 0) {
                continue;
            }
            WriteCommand c;
            if (CommandForRequest(s, bit, c)) {
                s.write_type = c.type;
                s.write_value1 = c.w1;
                s.write_value2 = c.w2;
                s.write_value3 = c.w3;
                s.write_pending = 1;
            }
            // Bit 7 asks for nothing; it is dropped like a served one.
            s.requests = static_cast<uint16_t>(s.requests & ~(1u << bit));
            break;
        }
    }

    view.ShowValues();
    return r;
}
