// Whether the converter holds values that are not yet in its flash page.
//
// Settings sent by the tool live in the converter's RAM until Save
// parameters programs the page, and a restart loads the page again. The
// converter reports neither, so the tool follows its own commands: an
// accepted write that changes a RAM value marks the converter as holding
// unsaved values. For the set-points, limits and enables (Set) the change is
// judged by what the converter reports afterwards against what it reported
// before, so that sending its own values again, or a value it clamps back to
// the one it holds, marks nothing; a save or a restart that the converter carries out clears
// the mark. The converter carries out a save, a restart and a return to the
// factory values only while it neither runs nor is asked to run, which the
// last status read tells; when it ignores them, the mark stays as it was.
//
// The mark belongs to one converter: it survives the link going down and
// coming up on the same port, and is forgotten when the port changes.
//
// A save can also fail in the converter's flash (on the simulated converter:
// its flash file on a full disk). The converter does not answer that
// either; it restarts about a second after the save and finds a bad page,
// which its memory-fault bit then shows. So the first status read at least
// SAVE_CHECK_TICKS after an accepted save (or any earlier one on which the
// bit came up) decides: the bit set means the save failed, the values are
// not in the flash and the converter runs on its factory values.
#pragma once

#include "Korvel_GUI_poll.h"

#include <QString>

class TFlashState {
  public:
    // The converter's restart after a save, with room for a loaded machine.
    static constexpr int SAVE_CHECK_TICKS = 10; // 2 s of the 200 ms cycle

    void AfterTick(const TickResult& r, const TGuiState& s);
    bool unsaved() const { return unsaved_; }
    // The last save came back with the memory-fault bit: it did not reach
    // the flash. Cleared by the next save and when the port changes.
    bool saveFailed() const { return save_failed_; }

  private:
    void compareAfterRead(const TickResult& r, const TGuiState& s);

    void checkSave(const TickResult& r, const TGuiState& s);

    bool unsaved_ = false;
    bool save_failed_ = false;
    int check_ticks_ = -1; // ticks since an accepted save still to be checked
    bool memfault_at_save_ = false;
    QString port_;
    // Set's writes waiting for the read that shows their effect, with what
    // the converter reported before them.
    bool setpointsPending_ = false;
    bool fusesPending_ = false;
    bool enablesPending_ = false;
    int setpointsBefore_[3] = {};
    int fusesBefore_[2] = {};
    int enablesBefore_ = 0;
};
