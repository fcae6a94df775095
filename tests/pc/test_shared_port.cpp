// Two programs on one serial line: a port that another program holds is
// tried again for the transaction's busy wait and then reported as busy, in
// the system's terms neither a missing port nor a silent converter. The
// other program is a QSerialPort of this test holding the port (the lock
// is per port, not per process), released from another thread.
#include "Korvel_GUI_transactions.h"
#include "scripted_peer.h"

#include <QSerialPort>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const std::vector<uint8_t> kStatusReply{82, 0x1A, 0x02, 0, 0, 0, 0, 0x6E};

class SharedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        s.com_port = QString::fromStdString(peer.path());
        s.connected = 1;
    }
    TGuiState s;
    ScriptedPeer peer;
};

TEST_F(SharedPort, APortHeldLongerThanTheBusyWaitIsReportedBusy) {
    QSerialPort holder(s.com_port); // the other program
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite)) << holder.errorString().toStdString();
    SerialTransactions link(s, SerialSettings{9600, 2000, 2000, 50});
    int v[3] = {-1, -1, -1};
    EXPECT_FALSE(link.ReadValues(160, v));
    EXPECT_TRUE(link.last().port_failed);
    EXPECT_TRUE(link.last().port_busy);
    EXPECT_EQ(link.last().port_error, QString::fromLatin1(PORT_BUSY_TEXT));
    EXPECT_EQ(s.connected, 0) << "a failed transaction, as any other";
    EXPECT_TRUE(peer.requests().empty()) << "nothing went out on a port it could not have";
    EXPECT_EQ(v[0], -1);
}

TEST_F(SharedPort, APortFreedWithinTheBusyWaitIsTakenAndTheTransactionRuns) {
    peer.script({{0, kStatusReply}});
    // The wait is far longer than the release can be late on a loaded
    // machine: the verdict depends only on the retry, never on speed.
    SerialTransactions link(s, SerialSettings{9600, 2000, 2000, 20000});
    std::atomic<int> held{0}; // 1 while the other program has it, -1 when it could not
    std::thread other([&] {
        QSerialPort holder(s.com_port);
        held = holder.open(QIODevice::ReadWrite) ? 1 : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    while (held == 0) {
        std::this_thread::yield();
    }
    if (held != 1) {
        other.join();
        FAIL() << "the other program could not take the port";
    }
    int v[3] = {-1, -1, -1};
    const bool ok = link.ReadValues(160, v);
    other.join();
    EXPECT_TRUE(ok) << link.last().port_error.toStdString();
    EXPECT_FALSE(link.last().port_failed);
    EXPECT_EQ(v[0], 538);
    EXPECT_EQ(s.connected, 1);
}

TEST_F(SharedPort, APortThatDoesNotExistIsNotBusyAndFailsAtOnce) {
    s.com_port = QStringLiteral("/nonexistent/korvel-tty");
    SerialTransactions link(s, SerialSettings{9600, 2000, 2000, 20000});
    int v[3] = {};
    EXPECT_FALSE(link.ReadValues(160, v));
    EXPECT_TRUE(link.last().port_failed);
    EXPECT_FALSE(link.last().port_busy);
    EXPECT_NE(link.last().port_error, QString::fromLatin1(PORT_BUSY_TEXT));
}

} // namespace
