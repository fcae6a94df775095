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
#pragma once

#include "Korvel_GUI_poll.h"

#include <QString>

class TFlashState {
  public:
    void AfterTick(const TickResult& r, const TGuiState& s);
    bool unsaved() const { return unsaved_; }

  private:
    void compareAfterRead(const TickResult& r, const TGuiState& s);

    bool unsaved_ = false;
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
