// The two transactions on a real pseudo-terminal against a scripted peer:
// the request bytes, which replies are taken, a silent peer, a peer that
// stops mid-reply, a late reply that must not pass for the next one, and a
// port that does not exist.
#include "Korvel_GUI_transactions.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The peer is a thread of this busy test program: where a test is about what
// the reply holds, not about when it comes, the read window is wide so that a
// loaded machine cannot make the peer late. The tests of silence and late
// replies keep the tool's own 45 ms.
constexpr SerialSettings kPatient{9600, 2000, 2000};

class Transaction : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        s.com_port = QString::fromStdString(peer.path());
        s.connected = 1;
    }
    TGuiState s;
    ScriptedPeer peer;
    SerialTransactions link{s, kPatient};
    SerialTransactions strict{s};
};

TEST_F(Transaction, ReadStatusSendsItsFrameAndTakesTheWords) {
    peer.script({{0, {82, 0x1A, 0x02, 0, 0, 0, 0, 0x6E}}});
    int v[3] = {-1, -1, -1};
    EXPECT_TRUE(link.ReadValues(160, v));
    EXPECT_EQ(peer.requests(), (std::vector<Bytes>{{1, 160, 160, 0, 0, 0, 0, 65}}));
    EXPECT_EQ(v[0], 538);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(s.connected, 1);
}

TEST_F(Transaction, ReplyWordsAreUnsigned) {
    // A temperature of -5 degC comes back as 65531; the caller decides the sign.
    peer.script({{0,
                  {84, 0x10, 0x00, 0x20, 0x00, 0xFB, 0xFF,
                   static_cast<uint8_t>(84 + 0x10 + 0x20 + 0xFB + 0xFF)}}});
    int v[3] = {};
    EXPECT_TRUE(link.ReadValues(162, v));
    EXPECT_EQ(v[0], 16);
    EXPECT_EQ(v[1], 32);
    EXPECT_EQ(v[2], 65531);
}

TEST_F(Transaction, CommandFrames) {
    struct Case {
        uint8_t type;
        int w1, w2, w3;
        Bytes request;
    };
    const Case cases[] = {
        {1, 167, 0, 0, {1, 167, 167, 0, 0, 0, 0, 79}},
        {2, 5400, 6200, 1, {2, 0x18, 0x15, 0x38, 0x18, 1, 0, 128}},
        {1, 0x1A7, 0, 0, {1, 0xA7, 0xA7, 0, 0, 0, 0, 79}}, // high byte of the code dropped
        {5,
         1200,
         62,
         -20,
         {5, 0xB0, 0x04, 62, 0, 0xEC, 0xFF, static_cast<uint8_t>(5 + 0xB0 + 4 + 62 + 0xEC + 0xFF)}},
    };
    std::vector<ScriptedPeer::Answer> acks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        acks.push_back({0, {81, 173, 173, 0, 0, 0, 0, 171}});
    }
    peer.script(acks);
    for (const Case& c : cases) {
        EXPECT_TRUE(link.SendCommand(c.type, c.w1, c.w2, c.w3)) << int(c.type);
    }
    std::vector<Bytes> expected;
    for (const Case& c : cases) {
        expected.push_back(c.request);
    }
    EXPECT_EQ(peer.requests(), expected);
}

TEST_F(Transaction, WhichAcknowledgesAreAcceptances) {
    struct Case {
        Bytes reply;
        bool accepted;
    };
    const Case cases[] = {
        {{81, 173, 173, 0, 0, 5, 9, 185}, true},  // bytes 5 and 6 are not looked at
        {{81, 173, 173, 0, 1, 0, 0, 172}, false}, // byte 4 set
        {{81, 174, 174, 0, 0, 0, 0, 173}, false}, // refusal
        {{81, 173, 173, 0, 0, 0, 0, 170}, false}, // wrong sum
        {{81, 173, 172, 0, 0, 0, 0, 170}, false}, // bytes 1 and 2 differ
        {{82, 173, 173, 0, 0, 0, 0, 172}, false}, // not an acknowledge
        {{81, 173, 173, 0}, false},               // cut short
    };
    std::vector<ScriptedPeer::Answer> answers;
    for (const Case& c : cases) {
        answers.push_back({0, c.reply});
    }
    peer.script(answers);
    for (const Case& c : cases) {
        EXPECT_EQ(link.SendCommand(1, 167, 0, 0), c.accepted)
            << int(c.reply[4]) << " " << int(c.reply[7]);
    }
}

TEST_F(Transaction, BadRepliesLeaveTheValuesUntouched) {
    const std::vector<ScriptedPeer::Answer> answers = {
        {0, {83, 0x1A, 0x02, 0, 0, 0, 0, 0x6F}}, // right sum, wrong type for 160
        {0, {82, 0x1A, 0x02, 0, 0, 0, 0, 0x6F}}, // wrong sum
        {0, {82, 0x1A, 0x02, 0}},                // the peer stops mid-reply
        {},                                      // silent
    };
    peer.script(answers);
    for (size_t i = 0; i < answers.size(); ++i) {
        int v[3] = {7, 8, 9};
        EXPECT_FALSE(strict.ReadValues(160, v)) << i;
        EXPECT_EQ(v[0], 7) << i;
        EXPECT_EQ(v[2], 9) << i;
        EXPECT_EQ(s.connected, 1) << i; // no reply is no port failure
        EXPECT_FALSE(strict.last().port_failed) << i;
    }
    EXPECT_EQ(strict.last().reply_bytes, 0);
}

TEST_F(Transaction, ALateReplyIsNotTakenForTheNextOne) {
    // The first reply comes after the client gave up and closed the port; a
    // pseudo-terminal keeps it for the next open.
    peer.script({{120, {82, 0x11, 0, 0, 0, 0, 0, 0x63}}, {0, {82, 0x22, 0, 0, 0, 0, 0, 0x74}}});
    int v[3] = {};
    EXPECT_FALSE(strict.ReadValues(160, v));
    // Long enough for the late reply to have arrived before the next open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(link.ReadValues(160, v));
    EXPECT_EQ(v[0], 0x22);
}

TEST(TransactionPort, AMissingPortClearsConnected) {
    TGuiState s;
    s.com_port = "/dev/korvel-no-such-port";
    s.connected = 1;
    SerialTransactions link{s};
    int v[3] = {1, 2, 3};
    EXPECT_FALSE(link.ReadValues(160, v));
    EXPECT_EQ(s.connected, 0);
    EXPECT_TRUE(link.last().port_failed);
    EXPECT_FALSE(link.last().port_error.isEmpty());
    EXPECT_EQ(v[0], 1);
    s.connected = 1;
    EXPECT_FALSE(link.SendCommand(1, 167, 0, 0));
    EXPECT_EQ(s.connected, 0);
}

} // namespace
