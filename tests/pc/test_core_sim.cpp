// The whole core against the simulated converter on a pseudo-terminal, at
// the tool's own pace (one tick every 200 ms): connect, read the identity and
// the values, write set-points and see the converter's clamped values come
// back, start and stop, calibrate, write a serial number, clear, save and see
// the converter restart with what was saved, restart and go offline.
#include "Korvel_GUI_poll.h"
#include "Korvel_protocol.h"
#include "lateness.h"
#include "sim_converter.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <string>

namespace {

struct NullView : DisplayView {
    void ShowOnline() override {}
    void ShowOffline() override {}
    void ShowRequired() override {}
    void ShowValues() override {}
};

class CoreOnSim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.started()) << sim.errors().toStdString();
        s.com_port = sim.port();
        s.connected = 1;
    }

    // Ticks every 200 ms until `done` holds; false after max_ticks.
    bool until(const std::function<bool()>& done, int max_ticks = 100) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < max_ticks; ++i) {
            last = PollingCycle_Tick(s, link, view);
            if (done()) {
                return true;
            }
            const qint64 next = (i + 1) * 200LL;
            const qint64 wait = next - clock.elapsed();
            if (wait > 0) {
                QThread::msleep(static_cast<unsigned long>(wait));
            }
        }
        return false;
    }
    // Sets a request and ticks until the cycle has sent it and it was accepted.
    bool send(uint16_t request) {
        s.requests = static_cast<uint16_t>(s.requests | request);
        bool sent = false;
        return until([&] {
            if (last.write && last.ok) {
                sent = (s.requests & request) == 0;
            }
            return sent && s.write_pending == 0;
        });
    }
    // As a user does after the link dropped: the window shows offline for a
    // tick at least, then Connect.
    void reconnect() {
        if (s.connected == 0) {
            until([] { return true; }, 1);
        }
        s.connected = 1;
    }
    // A full rotation after a change, so that every value is fresh.
    bool fresh() {
        int reads = 0;
        return until([&] {
            return last.transaction && !last.write && last.code_or_type == SC_GET_FUSES &&
                   ++reads == 2;
        });
    }

    SimConverter sim;
    TGuiState s;
    SerialTransactions link{s};
    NullView view;
    TickResult last;
};

TEST_F(CoreOnSim, ConnectsReadsIdentityValuesAndClampedSetPoints) {
    ASSERT_TRUE(until([&] { return s.ident_read == 1 && s.dt_read == 1 && s.u2max_actual != 0; }));
    EXPECT_EQ(std::string(s.version_text, 6), "V 1.07");
    EXPECT_EQ(std::string(s.serial_text, 8), "00000000"); // erased page: factory defaults
    EXPECT_NE(s.status_reg & STAT_MEMFAULT, 0);
    EXPECT_NEAR(s.meas_u1, 4000, 40); // 400 V input
    EXPECT_EQ(s.u2_actual, 5400);
    EXPECT_EQ(s.u2max_actual, 6200);

    s.u2_required = 7000;    // above the converter's 58 V
    s.u2max_required = 4000; // below its 44 V
    s.cap_required = 2;
    s.enable_bits = STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR;
    s.i1fuse_required = 100; // below 2.25 A
    s.i2fuse_required = 4000;
    ASSERT_TRUE(send(REQ_SETPOINT | REQ_LIMITS));
    ASSERT_TRUE(fresh());
    EXPECT_EQ(s.u2_actual, 5800);
    EXPECT_EQ(s.u2max_actual, 4400);
    EXPECT_EQ(s.cap_actual, 2);
    EXPECT_EQ(s.i1fuse_actual, 225);
    // With automatic SR the converter switches the SR enables itself (off at no load).
    EXPECT_EQ(s.status_reg & (STAT_LLC1EN | STAT_LLC2EN | STAT_AUTOSR | STAT_FLATCHED),
              STAT_LLC1EN | STAT_AUTOSR);
    EXPECT_EQ(s.connected, 1);
}

TEST_F(CoreOnSim, StartsStopsAndCalibrates) {
    s.enable_bits = STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR;
    s.u2_required = 5000;
    ASSERT_TRUE(send(REQ_SETPOINT | REQ_LIMITS));
    ASSERT_TRUE(until([&] { return (s.status_reg & STAT_STB) != 0; }));
    ASSERT_TRUE(send(REQ_START));
    ASSERT_TRUE(until([&] { return (s.status_reg & STAT_RUNNING) != 0 && s.meas_u2 > 4900; }, 150))
        << "status " << s.status_reg << " fault " << s.fault_reg << " U2 " << s.meas_u2;
    ASSERT_TRUE(send(REQ_STOP));
    ASSERT_TRUE(until([&] { return (s.status_reg & (STAT_RUNNING | STAT_REQUEST)) == 0; }));

    // Tell the converter its input is 5 V higher than it measures.
    ASSERT_TRUE(fresh());
    const int before = s.meas_u1;
    s.calref_u1 = before + 50;
    ASSERT_TRUE(send(REQ_CAL_U1));
    ASSERT_TRUE(until([&] { return std::abs(s.meas_u1 - (before + 50)) <= 3; }, 40))
        << "U1 " << s.meas_u1 << " before " << before;
    EXPECT_EQ(s.fault_reg & ~FAULT_AFW, 0);
}

TEST_F(CoreOnSim, SerialNumberSurvivesSaveAndRestartClearForgetsIt) {
    ASSERT_TRUE(until([&] { return s.ident_read == 1 && (s.status_reg & STAT_AFTST) != 0; }));
    s.new_serial = 12345678;
    s.u2_required = 5100;
    ASSERT_TRUE(send(REQ_SERIAL | REQ_SETPOINT));
    s.ident_read = 0; // read the identity again
    ASSERT_TRUE(until([&] { return s.ident_read == 1; }));
    EXPECT_EQ(std::string(s.serial_text, 8), "12345678");

    // Save: the converter stores the page and restarts; reads fail meanwhile.
    // Its acknowledge may be lost to the restart on a loaded machine (the
    // save is then sent again, which stores the same page): what counts is
    // the restart and what comes back after it. A user connects again when
    // the failures of a slow machine and of the restart took the link down.
    s.requests = static_cast<uint16_t>(s.requests | REQ_SAVE);
    ASSERT_TRUE(until([&] { return last.write; }));
    bool saw_restart = false;
    ASSERT_TRUE(until(
        [&] {
            if (s.connected == 0) {
                s.connected = 1;
            }
            // The start-up delay again, or, when a slow machine lost every
            // read of that second, the link mark that only a restart clears.
            if (last.ok && last.code_or_type == SC_GET_STATUS &&
                ((s.status_reg & STAT_AFTST) == 0 || (s.status_reg & STAT_COM) == 0)) {
                saw_restart = true;
            }
            return saw_restart && (s.status_reg & STAT_LOADED) != 0 &&
                   (s.status_reg & STAT_AFTST) != 0;
        },
        100))
        << "connected " << s.connected;
    reconnect(); // in case the failure limit took the link down meanwhile
    s.ident_read = 0;
    ASSERT_TRUE(until([&] { return s.ident_read == 1 && s.u2_actual != 0; }));
    EXPECT_EQ(std::string(s.serial_text, 8), "12345678");
    EXPECT_EQ(s.status_reg & STAT_MEMFAULT, 0);
    ASSERT_TRUE(fresh());
    EXPECT_EQ(s.u2_actual, 5100);

    // Clear: the factory defaults in RAM, the serial number among them.
    ASSERT_TRUE(send(REQ_CLEAR));
    s.ident_read = 0;
    ASSERT_TRUE(until([&] { return s.ident_read == 1; }));
    EXPECT_EQ(std::string(s.serial_text, 8), "00000000");
}

TEST_F(CoreOnSim, RestartIsNeverAcknowledgedAndTheLinkDrops) {
    // Six unanswered restarts take the link down. A machine that holds the
    // tool or the simulator up past a reply window can make some other call
    // fail (a read before the request, a write not drained in time) and
    // change the count, so the kernel's account of both is read over the
    // stretch: a wrong count in a stretch they waited less than a window's
    // slack is the cycle's; one that lateness can explain is tried again.
    std::string lateness;
    bool judged = false;
    for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS && !judged; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // From a clean count: a read that failed before the request would
        // leave fewer than six failures to the writes.
        ASSERT_TRUE(until(
            [&] {
                return s.ident_read == 1 && (s.status_reg & STAT_AFTST) != 0 && s.fail_count == 0;
            },
            60));
        realtime::Lateness late;
        late.watch(static_cast<pid_t>(sim.pid()), "korvel_sim", true);
        late.watch_this_thread("the tool");
        s.requests = REQ_RESTART;
        int writes = 0;
        bool port_failed = false;
        const bool dropped = until(
            [&] {
                writes += last.write ? 1 : 0;
                port_failed = port_failed || link.last().port_failed;
                return s.connected == 0;
            },
            20);
        late.finish_all();
        if ((!dropped || port_failed || writes != 6) &&
            late.explains(realtime::REPLY_WINDOW_SLACK)) {
            lateness += "\n  run " + std::to_string(attempt) + ": " + std::to_string(writes) +
                        " writes; " + late.text();
            s.requests = 0;
            reconnect();
            continue;
        }
        judged = true;
        ASSERT_TRUE(dropped) << "lateness: " << late.text();
        EXPECT_FALSE(port_failed) << link.last().port_error.toStdString()
                                  << "\nlateness: " << late.text();
        EXPECT_EQ(writes, 6) << "lateness: " << late.text();
    }
    EXPECT_TRUE(judged) << "no run the machine let the test judge:" << lateness;
    // The converter comes back: connecting again finds it.
    reconnect();
    ASSERT_TRUE(until([&] { return s.ident_read == 1 && s.u2max_actual != 0; }, 30))
        << "fail count " << s.fail_count << " connected " << s.connected;
    EXPECT_EQ(s.u2max_actual, 6200);
}

} // namespace
