// Whether a save reached the converter's flash, as the windows learn it from
// the cycle's ticks: the memory-fault bit after the restart that follows an
// accepted save.
#include "Korvel_GUI_flashState.h"
#include "Korvel_protocol.h"
#include "Korvel_registers.h"

#include <gtest/gtest.h>

namespace {

TickResult saveAccepted() {
    TickResult r;
    r.transaction = r.write = r.ok = true;
    r.code_or_type = SC_CODE;
    r.w1 = SC_SAVE;
    return r;
}

// Carries no register value: each test sets s.status_reg before passing this tick.
TickResult statusRead() {
    TickResult r;
    r.transaction = r.ok = true;
    r.code_or_type = SC_GET_STATUS;
    return r;
}

// Lets a tick pass without a new status for the tracker to judge.
TickResult otherRead() {
    TickResult r;
    r.transaction = r.ok = true;
    r.code_or_type = SC_GET_VOLTAGES;
    return r;
}

// The expected result follows memfault_after alone; memfault_before varies to show that an old
// fault does not count against a new save.
struct SaveCase {
    const char* name;
    bool memfault_before;
    bool memfault_after; // in the status reads after the restart
    bool failed;
};

class FlashSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(FlashSave, TheStatusAfterTheRestartDecides) {
    const SaveCase& c = GetParam();
    TFlashState f;
    TGuiState s;
    s.com_port = QStringLiteral("/dev/ttyX");
    s.status_reg = STAT_AFTST | STAT_LOADED | (c.memfault_before ? STAT_MEMFAULT : 0);
    f.AfterTick(saveAccepted(), s);
    EXPECT_FALSE(f.unsaved());
    EXPECT_FALSE(f.saveFailed());
    // Before the restart the status still shows the old state.
    f.AfterTick(statusRead(), s);
    EXPECT_FALSE(f.saveFailed());
    s.status_reg = STAT_AFTST | STAT_LOADED | (c.memfault_after ? STAT_MEMFAULT : 0);
    // Uses up the check ticks with reads of other values, so the verdict falls to the status read
    // after them. With the fault bit already set before the save, an early status could not tell
    // the old fault from a new one.
    for (int i = 0; i < TFlashState::SAVE_CHECK_TICKS; ++i) {
        f.AfterTick(otherRead(), s);
    }
    f.AfterTick(statusRead(), s);
    EXPECT_EQ(f.saveFailed(), c.failed);
    // The accepted save had cleared unsaved(); a failed one sets it again.
    EXPECT_EQ(f.unsaved(), c.failed);
    // The next save starts afresh.
    f.AfterTick(saveAccepted(), s);
    EXPECT_FALSE(f.saveFailed());
}

INSTANTIATE_TEST_SUITE_P(Table, FlashSave,
                         ::testing::Values(SaveCase{"Saved", false, false, false},
                                           SaveCase{"NotTakenByTheFlash", false, true, true},
                                           SaveCase{"SavedOverABadPage", true, false, false},
                                           SaveCase{"NotTakenOverABadPage", true, true, true}),
                         [](const ::testing::TestParamInfo<SaveCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(FlashSaveEarly, AMemoryFaultThatComesUpDecidesAtOnce) {
    TFlashState f;
    TGuiState s;
    s.status_reg = STAT_AFTST | STAT_LOADED;
    f.AfterTick(saveAccepted(), s);
    // The bit was clear when the save was accepted, so its appearance is news in itself and the
    // verdict comes without waiting out SAVE_CHECK_TICKS.
    s.status_reg = STAT_LOADED | STAT_MEMFAULT;
    f.AfterTick(statusRead(), s);
    EXPECT_TRUE(f.saveFailed());
}

TEST(FlashSaveEarly, ASaveIgnoredWhileRunningIsNotChecked) {
    TFlashState f;
    TGuiState s;
    // What counts is the running state at the moment the save is accepted, so these bits must be
    // set before that tick.
    s.status_reg = STAT_AFTST | STAT_LOADED | STAT_RUNNING | STAT_REQUEST;
    f.AfterTick(saveAccepted(), s);
    s.status_reg |= STAT_MEMFAULT;
    // The <= gives one tick more than SAVE_CHECK_TICKS, as in the table test, so a check that had
    // been started would have come due and reported the fault.
    for (int i = 0; i <= TFlashState::SAVE_CHECK_TICKS; ++i) {
        f.AfterTick(statusRead(), s);
    }
    EXPECT_FALSE(f.saveFailed());
}

} // namespace
