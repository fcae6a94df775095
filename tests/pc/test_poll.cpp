// The polling cycle against a scripted link: the rotation and its first
// online reads, failure counting, forgiveness and the limit, writes and the
// request scheduling, and what an offline tick does.
#include "fake_link.h"

#include <gtest/gtest.h>

namespace {

class Cycle : public ::testing::Test {
  protected:
    TickResult tick() { return PollingCycle_Tick(s, link, view); }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            tick();
        }
    }
    // Offline once (as at start), then connected: the state a user's Connect gives.
    void connect() {
        tick();
        s.connected = 1;
    }

    TGuiState s;
    FakeLink link;
    RecordingView view;
};

TEST_F(Cycle, FirstOnlineTicksReadIdentityAndDeadTimeThenRotate) {
    link.answerAll();
    connect();
    ticks(21);
    // Identity and dead times once and the wrap, then six reads and two idle
    // ticks (step 7 and the wrap) per rotation.
    const std::vector<int> expected = {166, 175, 160, 161, 162, 163, 164, 165,
                                       160, 161, 162, 163, 164, 165, 160, 161};
    EXPECT_EQ(link.sequence(), expected);
    EXPECT_EQ(s.status_reg, 0x4672);
    EXPECT_EQ(s.meas_u1, 4001);
    EXPECT_EQ(s.meas_u2, 5398);
    EXPECT_EQ(s.meas_i11, 420);
    EXPECT_EQ(s.meas_t1, 41);
    EXPECT_EQ(s.meas_i12, 1500);
    EXPECT_EQ(s.meas_t2, -5); // signed
    EXPECT_EQ(s.u2_actual, 5400);
    EXPECT_EQ(s.u2max_actual, 6200);
    EXPECT_EQ(s.cap_actual, 1);
    EXPECT_EQ(s.i1fuse_actual, 900);
    EXPECT_EQ(s.i2fuse_actual, 5000);
    EXPECT_EQ(SerialText(s), "00000123");
    EXPECT_EQ(VersionText(s), "V 1.07");
    EXPECT_EQ(s.co_actual, 1200);
    EXPECT_EQ(s.lm_actual, 62);
    EXPECT_EQ(s.offset_actual, -20); // signed
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.fail_count, 0);
}

TEST_F(Cycle, OfflineTickResetsAndRendersWithoutTransaction) {
    s.status_reg = 0x0F;
    s.requests = REQ_START;
    s.write_pending = 1;
    s.poll_step = 3;
    const TickResult r = tick();
    EXPECT_TRUE(r.offline);
    EXPECT_FALSE(r.transaction);
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(view.log, "off req val ");
    EXPECT_EQ(s.poll_step, 6);
    EXPECT_EQ(s.status_reg, 0);
    EXPECT_EQ(s.requests, 0);
    EXPECT_EQ(s.write_pending, 0);
}

TEST_F(Cycle, SilentPeerGoesOfflineAfterSixFailedReads) {
    link.silent = true;
    connect();
    for (int i = 1; i <= 5; ++i) {
        const TickResult r = tick();
        EXPECT_FALSE(r.went_offline) << i;
        EXPECT_EQ(s.fail_count, i);
    }
    const TickResult r = tick();
    EXPECT_TRUE(r.went_offline);
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.fail_count, 0);
    // The identity read was repeated every time.
    EXPECT_EQ(link.sequence(), std::vector<int>(6, SC_GET_SERIAL));
    view.log.clear();
    tick();
    EXPECT_EQ(view.log, "off req val ");
}

TEST_F(Cycle, Stage2FailureMovesOnUncountedAndKeepsOldValues) {
    link.answerAll();
    link.answer = [](const FakeLink::Call& c) { return c.code_or_type != SC_GET_STAGE2; };
    connect();
    s.meas_i12 = 777;
    ticks(30);
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.fail_count, 0);
    EXPECT_EQ(s.meas_i12, 777);
    // Every failed stage-2 read is followed by the set-point read, not repeated.
    const std::vector<int> seq = link.sequence();
    int stage2_reads = 0;
    for (size_t i = 0; i + 1 < seq.size(); ++i) {
        if (seq[i] == SC_GET_STAGE2) {
            ++stage2_reads;
            EXPECT_EQ(seq[i + 1], SC_GET_SETPOINTS) << i;
        }
    }
    EXPECT_EQ(stage2_reads, 3);
}

TEST_F(Cycle, OneFailureIsForgivenByACleanRotation) {
    link.answerAll();
    connect();
    ticks(3); // identity, dead times, wrap: now at step 0
    int failures_left = 1;
    link.answer = [&](const FakeLink::Call& c) {
        if (c.code_or_type == SC_GET_VOLTAGES && failures_left > 0) {
            --failures_left;
            return false;
        }
        return true;
    };
    ticks(9); // 160, 161 fails, 161, 162..165, idle, wrap: fail_count 1 remembered
    EXPECT_EQ(s.fail_count, 1);
    EXPECT_EQ(s.fail_count_at_wrap, 1);
    ticks(8); // a clean rotation
    EXPECT_EQ(s.fail_count, 0);
    EXPECT_EQ(s.fail_count_at_wrap, 0);
}

TEST_F(Cycle, OneFailurePerRotationAddsUpToTheLimit) {
    link.answerAll();
    connect();
    ticks(3);
    // The status read fails once in every rotation.
    bool failed_this_rotation = false;
    link.answer = [&](const FakeLink::Call& c) {
        if (c.code_or_type == SC_GET_STATUS && !failed_this_rotation) {
            failed_this_rotation = true;
            return false;
        }
        if (c.code_or_type == SC_GET_FUSES) {
            failed_this_rotation = false;
        }
        return true;
    };
    int rotations = 0;
    while (s.connected == 1 && rotations < 20) {
        ticks(9); // a rotation with one repeated read
        ++rotations;
    }
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(rotations, 6);
}

TEST_F(Cycle, TwoRequestsGoOutOnTheNextTwoTicksWithoutReads) {
    link.answerAll();
    connect();
    ticks(5); // 166, 175, wrap, 160, 161: now at step 2
    s.u2_required = 5410;
    s.requests = REQ_SETPOINT | REQ_LIMITS;
    const size_t before = link.calls.size();
    const TickResult r1 = tick(); // reads, prepares the set-points
    EXPECT_FALSE(r1.write);
    EXPECT_EQ(r1.code_or_type, SC_GET_STAGE1);
    EXPECT_EQ(s.write_pending, 1);
    EXPECT_EQ(s.requests, REQ_LIMITS);
    const TickResult r2 = tick();
    const TickResult r3 = tick();
    EXPECT_TRUE(r2.write);
    EXPECT_EQ(r2.code_or_type, SC_SETPOINTS);
    EXPECT_TRUE(r3.write);
    EXPECT_EQ(r3.code_or_type, SC_LIMITS);
    ASSERT_EQ(link.calls.size(), before + 3);
    EXPECT_EQ(link.calls[before + 1].w1, 5410);
    EXPECT_EQ(s.poll_step, 3); // writes do not move the rotation
    tick();
    EXPECT_EQ(link.calls.back().code_or_type, SC_GET_STAGE2);
}

TEST_F(Cycle, RefusedWriteIsRepeatedAndCountsTowardTheLimit) {
    link.answerAll();
    connect();
    ticks(2);
    s.requests = REQ_RESTART; // the converter restarts and never acknowledges
    link.answer = [](const FakeLink::Call& c) { return !c.write; };
    tick();
    int writes = 0;
    while (s.connected == 1 && writes < 20) {
        const TickResult r = tick();
        EXPECT_TRUE(r.write);
        EXPECT_EQ(link.calls.back().w1, SC_RESTART);
        ++writes;
    }
    EXPECT_EQ(writes, 6);
}

TEST_F(Cycle, RequestsLowestBitFirstAndBitSevenDropped) {
    link.answerAll();
    connect();
    ticks(2);
    s.requests = static_cast<uint16_t>(REQ_CAL_I22 | (1u << 7) | REQ_STOP);
    std::vector<int> written;
    for (int i = 0; i < 8; ++i) {
        const TickResult r = tick();
        if (r.write) {
            written.push_back(link.calls.back().w1);
        }
    }
    EXPECT_EQ(written, (std::vector<int>{SC_STOP, SC_CAL_I22}));
    EXPECT_EQ(s.requests, 0);
}

TEST_F(Cycle, AFailingPortCallEndsTheLinkOnTheNextTick) {
    // The transactions clear the flag themselves; the cycle renders offline next.
    link.answerAll();
    connect();
    link.answer = [&](const FakeLink::Call&) {
        s.connected = 0;
        return false;
    };
    tick();
    EXPECT_EQ(view.log, "off req val on val ");
    tick();
    EXPECT_EQ(view.log, "off req val on val off req val ");
}

} // namespace
