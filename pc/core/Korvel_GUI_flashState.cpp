// Unsaved values in the converter's RAM; see Korvel_GUI_flashState.h.
#include "Korvel_GUI_flashState.h"

#include "Korvel_protocol.h"

void TFlashState::AfterTick(const TickResult& r, const TGuiState& s) {
    if (s.com_port != port_) {
        port_ = s.com_port;
        unsaved_ = false;
        save_failed_ = false;
        check_ticks_ = -1;
    }
    if (check_ticks_ >= 0) {
        ++check_ticks_;
        if (r.transaction && !r.write && r.ok && r.code_or_type == SC_GET_STATUS) {
            const bool memfault = (s.status_reg & STAT_MEMFAULT) != 0;
            if (memfault && !memfault_at_save_) {
                check_ticks_ = SAVE_CHECK_TICKS; // it came up: decided now
            }
            if (check_ticks_ >= SAVE_CHECK_TICKS) {
                save_failed_ = memfault;
                unsaved_ = unsaved_ || memfault;
                check_ticks_ = -1;
            }
        }
    }
    if (!r.transaction || !r.write) {
        return;
    }
    const bool idle = (s.status_reg & (STAT_REQUEST | STAT_RUNNING)) == 0;
    if (r.code_or_type != SC_CODE) {
        // Set-points, limits, serial number, dead-time model.
        if (r.ok) {
            unsaved_ = true;
        }
        return;
    }
    switch (r.w1 & 0xFF) {
    case SC_RESTART:
        // Never answered: sending it while idle is the restart.
        if (idle) {
            unsaved_ = false;
        }
        break;
    case SC_SAVE:
        if (r.ok && idle) {
            unsaved_ = false;
            save_failed_ = false;
            check_ticks_ = 0;
            memfault_at_save_ = (s.status_reg & STAT_MEMFAULT) != 0;
        }
        break;
    case SC_DEFAULTS:
        if (r.ok && idle) {
            unsaved_ = true;
        }
        break;
    case SC_CAL_U1:
    case SC_CAL_U2:
    case SC_CAL_I11:
    case SC_CAL_I12:
    case SC_CAL_I21:
    case SC_CAL_I22:
        if (r.ok) {
            unsaved_ = true;
        }
        break;
    default: // start, stop: nothing the page holds
        break;
    }
}
