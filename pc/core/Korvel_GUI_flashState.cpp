// Unsaved values in the converter's RAM; see Korvel_GUI_flashState.h.
#include "Korvel_GUI_flashState.h"

#include "Korvel_protocol.h"

// Follows the result of each tick to decide whether the converter holds values its flash page
// lacks. An accepted Set write stores the values last read and raises a pending flag; the matching
// later read lowers the flag and compares. Serial, dead-time and calibration writes mark at once,
// while a save, restart or return to defaults counts only if the last status read showed the
// converter idle. A save also starts a tick counter, and a later status read gives the verdict.
// The record must be passed as the tick left it.
void TFlashState::AfterTick(const TickResult& r, const TGuiState& s) {
    if (s.com_port != port_) {
        port_ = s.com_port;
        unsaved_ = false;
        save_failed_ = false;
        check_ticks_ = -1;
        setpointsPending_ = fusesPending_ = enablesPending_ = false;
    }
    // Runs ahead of the early returns so that ticks without a transaction are counted too, and
    // ahead of the write handling so that the tick accepting a save is not: it sets the counter to
    // 0, and the next tick makes it 1.
    checkSave(r, s);
    if (!r.transaction) {
        return;
    }
    const bool idle = (s.status_reg & (STAT_REQUEST | STAT_RUNNING)) == 0;
    if (r.write && r.code_or_type == SC_CODE && (r.w1 & 0xFF) == SC_RESTART) {
        // Never answered: sending it while idle is the restart. The RAM goes,
        // and with it what Set was waiting to see.
        if (idle) {
            unsaved_ = false;
            setpointsPending_ = fusesPending_ = enablesPending_ = false;
        }
        return;
    }
    if (!r.ok) {
        return;
    }
    if (!r.write) {
        compareAfterRead(r, s);
        return;
    }
    if (r.code_or_type == SC_SETPOINTS) {
        // Only the first write before the read stores the old values. If 5000 is changed to 5400
        // and back to 5000 before that read, 5000 is compared with 5000 and nothing is marked.
        if (!setpointsPending_) {
            setpointsBefore_[0] = s.u2_actual;
            setpointsBefore_[1] = s.u2max_actual;
            setpointsBefore_[2] = s.cap_actual;
            setpointsPending_ = true;
        }
        return;
    }
    if (r.code_or_type == SC_LIMITS) {
        if (!fusesPending_) {
            fusesBefore_[0] = s.i1fuse_actual;
            fusesBefore_[1] = s.i2fuse_actual;
            fusesPending_ = true;
        }
        // One limits frame carries fuses and enables, but two different reads show them, so each
        // has its own flag.
        if (!enablesPending_) {
            enablesBefore_ = s.status_reg;
            enablesPending_ = true;
        }
        return;
    }
    if (r.code_or_type != SC_CODE) {
        // Serial number, dead-time model.
        unsaved_ = true;
        return;
    }
    switch (r.w1 & 0xFF) {
    case SC_SAVE:
        // The page then holds the RAM's values, also those Set is waiting
        // to see.
        if (idle) {
            unsaved_ = false;
            setpointsPending_ = fusesPending_ = enablesPending_ = false;
            save_failed_ = false;
            check_ticks_ = 0;
            memfault_at_save_ = (s.status_reg & STAT_MEMFAULT) != 0;
        }
        break;
    case SC_DEFAULTS:
        if (idle) {
            unsaved_ = true;
        }
        break;
    case SC_CAL_U1:
    case SC_CAL_U2:
    case SC_CAL_I11:
    case SC_CAL_I12:
    case SC_CAL_I21:
    case SC_CAL_I22:
        unsaved_ = true;
        break;
    default: // start, stop: nothing the page holds
        break;
    }
}

void TFlashState::compareAfterRead(const TickResult& r, const TGuiState& s) {
    switch (r.code_or_type) {
    case SC_GET_SETPOINTS:
        if (setpointsPending_) {
            setpointsPending_ = false;
            if (s.u2_actual != setpointsBefore_[0] || s.u2max_actual != setpointsBefore_[1] ||
                s.cap_actual != setpointsBefore_[2]) {
                unsaved_ = true;
            }
        }
        break;
    case SC_GET_FUSES:
        if (fusesPending_) {
            fusesPending_ = false;
            if (s.i1fuse_actual != fusesBefore_[0] || s.i2fuse_actual != fusesBefore_[1]) {
                unsaved_ = true;
            }
        }
        break;
    case SC_GET_STATUS:
        if (enablesPending_) {
            enablesPending_ = false;
            // While the converter switches its rectifiers itself, their bits
            // follow the load, not a setting.
            int32_t mask = STAT_USER_MASK;
            if ((s.status_reg & enablesBefore_ & STAT_AUTOSR) != 0) {
                mask &= ~(STAT_SR1EN | STAT_SR2EN);
            }
            if (((s.status_reg ^ enablesBefore_) & mask) != 0) {
                unsaved_ = true;
            }
        }
        break;
    default:
        break;
    }
}

void TFlashState::checkSave(const TickResult& r, const TGuiState& s) {
    if (check_ticks_ < 0) {
        return;
    }
    ++check_ticks_;
    if (r.transaction && !r.write && r.ok && r.code_or_type == SC_GET_STATUS) {
        const bool memfault = (s.status_reg & STAT_MEMFAULT) != 0;
        // A bit already set at the save proves nothing new, so it waits for the full count; one
        // that came up since decides at once.
        if (memfault && !memfault_at_save_) {
            check_ticks_ = SAVE_CHECK_TICKS; // it came up: decided now
        }
        if (check_ticks_ >= SAVE_CHECK_TICKS) {
            save_failed_ = memfault;
            // A good verdict leaves the mark alone, since values may have changed after the save.
            unsaved_ = unsaved_ || memfault;
            check_ticks_ = -1;
        }
    }
}
