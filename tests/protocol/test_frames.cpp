/*
 * Checks the 8-byte frames exchanged with the converter, both as they are built and as they are
 * judged on arrival. Byte 0 is the type, bytes 1 to 6 hold three words with the low byte first,
 * and byte 7 is the checksum. Frames from the Sc_Make functions are compared byte for byte, while
 * hand-written ones, including wrong ones, go through the validity checks. The tests share no
 * state and need no port.
 */
#include "Korvel_protocol.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Bytes = std::array<uint8_t, 8>;

// Copies into a std::array because that type has the == that lets EXPECT_EQ compare a whole frame
// at once.
Bytes bytes(const ScFrame& f) {
    Bytes b{};
    for (int i = 0; i < 8; ++i) {
        b[i] = f.b[i];
    }
    return b;
}

// Takes all eight bytes as given, checksum included, so a test can form frames that the builders
// would not produce.
ScFrame frame(const Bytes& b) {
    ScFrame f{};
    for (int i = 0; i < 8; ++i) {
        f.b[i] = b[i];
    }
    return f;
}

TEST(ProtocolFrames, RequestsAndAcknowledgesAreBuiltByteForByte) {
    struct Case {
        const char* what;
        ScFrame built;
        Bytes expected;
    };
    // For the set-points, 5400 is 0x1518 and travels as 0x18, 0x15; the bytes add up to 128. The
    // reference -5 becomes 0xFFFB, and its sum of 861 leaves 93 in the checksum.
    const Case cases[] = {
        {"status request", Sc_MakeCode(SC_GET_STATUS), {1, 160, 160, 0, 0, 0, 0, 65}},
        {"start", Sc_MakeCode(SC_START), {1, 167, 167, 0, 0, 0, 0, 79}},
        // The high byte of the caller's code is dropped.
        {"code 0x1A7", Sc_MakeCode(0x1A7), {1, 0xA7, 0xA7, 0, 0, 0, 0, 79}},
        {"set-points", Sc_Make(SC_SETPOINTS, 5400, 6200, 1), {2, 0x18, 0x15, 0x38, 0x18, 1, 0, 128}},
        {"calibration ref -5",
         Sc_MakeCode(SC_CAL_U2, static_cast<uint16_t>(-5)),
         {1, 177, 177, 0xFB, 0xFF, 0, 0, static_cast<uint8_t>((1 + 177 + 177 + 0xFB + 0xFF) & 0xFF)}},
        {"accepted", Sc_MakeAck(true), {81, 173, 173, 0, 0, 0, 0, 171}},
        {"refused", Sc_MakeAck(false), {81, 174, 174, 0, 0, 0, 0, 173}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(c.built), c.expected) << c.what;
    }
}

TEST(ProtocolFrames, ChecksumIsTheLowByteOfTheSum) {
    // 321 modulo 256 and 427 modulo 256.
    EXPECT_EQ(Sc_Checksum(frame({1, 160, 160, 0, 0, 0, 0, 0}).b), 65);
    EXPECT_EQ(Sc_Checksum(frame({81, 173, 173, 0, 0, 0, 0, 0}).b), 171);
    // The largest possible sum, 1785, leaves 249 after the carries are dropped.
    EXPECT_EQ(Sc_Checksum(frame({255, 255, 255, 255, 255, 255, 255, 0}).b), (7 * 255) % 256);
    EXPECT_FALSE(Sc_SumOk(frame({1, 160, 160, 0, 0, 0, 0, 66})));
}

TEST(ProtocolFrames, DataReplyWordsAndValidity) {
    const ScFrame reply = frame({82, 0x1A, 0x02, 0, 0, 0, 0, 0x6E});
    EXPECT_TRUE(Sc_IsValidReply(reply, SC_GET_STATUS));
    EXPECT_EQ(reply.word(1), 538);
    EXPECT_EQ(reply.word(2), 0);
    // Right sum, wrong type for the code.
    const ScFrame voltages = Sc_Make(SC_R_VOLTAGES, 1, 2, 3);
    // Sc_Make has filled in a correct checksum, so only the reply type can cause this refusal.
    EXPECT_FALSE(Sc_IsValidReply(voltages, SC_GET_STATUS));
    EXPECT_TRUE(Sc_IsValidReply(voltages, SC_GET_VOLTAGES));
    // A temperature of -5 degC travels as 65531.
    const ScFrame stage = Sc_Make(SC_R_STAGE1, 0, 0, static_cast<uint16_t>(-5));
    EXPECT_EQ(stage.word(3), 65531);
    EXPECT_EQ(stage.sword(3), -5);
    ScFrame bad = reply;
    // Flips one bit of the checksum, 0x6E to 0x6F, and leaves the type right, so the sum alone
    // decides.
    bad.b[7] ^= 1;
    EXPECT_FALSE(Sc_IsValidReply(bad, SC_GET_STATUS));
}

TEST(ProtocolFrames, ReplyTypeOfEachReadCode) {
    // Zero means that no data reply belongs to the code, as for commands, the acknowledge code and
    // 159, just below the first read code.
    const struct {
        uint8_t code, type;
    } cases[] = {{SC_GET_STATUS, SC_R_STATUS},       {SC_GET_VOLTAGES, SC_R_VOLTAGES},
                 {SC_GET_STAGE1, SC_R_STAGE1},       {SC_GET_STAGE2, SC_R_STAGE2},
                 {SC_GET_SETPOINTS, SC_R_SETPOINTS}, {SC_GET_FUSES, SC_R_FUSES},
                 {SC_GET_SERIAL, SC_R_SERIAL},       {SC_GET_DEADTIME, SC_R_DEADTIME},
                 {SC_START, 0},                      {SC_CAL_U1, 0},
                 {159, 0},                           {SC_ACCEPTED, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Sc_ReplyTypeFor(c.code), c.type) << int(c.code);
    }
}

TEST(ProtocolFrames, AcceptanceNeedsEveryAcknowledgeRule) {
    // Apart from the wrong-sum row, the refused rows carry a correct checksum, so each tests one
    // rule by itself: 81 + 173 + 174 is 428, which leaves 172.
    const struct {
        Bytes b;
        bool accepted;
    } cases[] = {
        {{81, 173, 173, 0, 0, 0, 0, 171}, true},
        {{81, 173, 173, 0, 0, 5, 9, 185}, true}, // bytes 5 and 6 are not looked at
        {{81, 173, 173, 0, 1, 0, 0, 172}, false},
        {{81, 174, 174, 0, 0, 0, 0, 173}, false}, // refusal
        {{81, 173, 174, 0, 0, 0, 0, 172}, false}, // bytes 1 and 2 differ
        {{81, 173, 173, 0, 0, 0, 0, 170}, false}, // wrong sum
        {{82, 173, 173, 0, 0, 0, 0, 172}, false}, // wrong type
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sc_IsAcceptance(frame(c.b)), c.accepted) << int(c.b[4]) << " " << int(c.b[7]);
    }
}

TEST(ProtocolFrames, SerialNumberTravelsAsTwoWords) {
    // 100000000 is 0x05F5E100, so both words are non-zero and a swap would show.
    EXPECT_EQ(Sc_SerialHigh(100000000u), 0x05F5);
    EXPECT_EQ(Sc_SerialLow(100000000u), 0xE100);
    EXPECT_EQ(Sc_SerialJoin(0x05F5, 0xE100), 100000000);
    EXPECT_LT(Sc_SerialJoin(0x8000, 0), 0); // read as signed 32-bit
}

} // namespace
