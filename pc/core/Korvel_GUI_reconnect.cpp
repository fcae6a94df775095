// Reconnecting after a restart; see Korvel_GUI_reconnect.h.
#include "Korvel_GUI_reconnect.h"

#include "Korvel_protocol.h"

namespace {

// A write of the restart, or an accepted save, while the converter was idle.
bool RestartsConverter(const TickResult& r, const TGuiState& s) {
    if (!r.transaction || !r.write || r.code_or_type != SC_CODE) {
        return false;
    }
    if ((s.status_reg & (STAT_REQUEST | STAT_RUNNING)) != 0) {
        return false;
    }
    const int code = r.w1 & 0xFF;
    return code == SC_RESTART || (code == SC_SAVE && r.ok);
}

} // namespace

bool TReconnect::AfterTick(const TickResult& r, TGuiState& s, Transactions& link, bool enabled) {
    if (!enabled) {
        phase_ = IDLE;
        return false;
    }
    if (!r.offline && RestartsConverter(r, s)) {
        phase_ = ARMED;
        ticks_ = 0;
        gave_up_ = false;
    }
    switch (phase_) {
    case IDLE:
        return false;
    case ARMED:
        if (r.offline) {
            // Offline at the start of a tick without the cycle having dropped
            // the link: the user disconnected.
            phase_ = IDLE;
        } else if (s.connected == 0) {
            // This tick dropped the link (failure limit or the port).
            phase_ = WAITING;
            ticks_ = 0;
        } else if (++ticks_ > ARM_TICKS) {
            phase_ = IDLE;
        }
        return false;
    case WAITING:
        if (!r.offline) {
            phase_ = IDLE; // connected by hand
            return false;
        }
        if (++ticks_ > WAIT_TICKS) {
            phase_ = IDLE;
            gave_up_ = true;
            return false;
        }
        if (ticks_ % PROBE_EVERY == 0) {
            int v[3] = {0, 0, 0};
            if (link.ReadValues(SC_GET_STATUS, v)) {
                s.connected = 1;
                phase_ = IDLE;
                return true;
            }
        }
        return false;
    }
    return false;
}
