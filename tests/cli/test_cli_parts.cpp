// Parts of the client that need no converter: the monitor's value lines and
// the settings document's round trip.
#include "Cli_monitor_lines.h"
#include "Cli_settings.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
    QByteArray bytes;
    bool ok;
    int value;
};

class MonitorLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MonitorLine, Decodes) {
    const LineCase& c = GetParam();
    int v = 12345678;
    EXPECT_EQ(MonitorDecoder::decode(c.bytes, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345678);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MonitorLine,
    ::testing::Values(
        LineCase{QByteArray(" 00042\r"), true, 42}, LineCase{QByteArray("-00005\r"), true, -5},
        LineCase{QByteArray(" 16400\r"), true, 16400},
        LineCase{QByteArray(" 99999\r"), true, 99999},
        // A magnitude above 99999 puts a character above '9' first.
        LineCase{QByteArray(" :0000\r"), true, 100000}, LineCase{QByteArray("+00042\r"), false, 0},
        LineCase{QByteArray(" 0004x\r"), false, 0}, LineCase{QByteArray(" 00042\n"), false, 0},
        LineCase{QByteArray(" 0042\r"), false, 0}));

TEST(MonitorDecoderNames, LinesTakeTheNamesOfTheKeysInOrderAcrossPieces) {
    MonitorDecoder d;
    d.sent('o');
    d.sent('u');
    EXPECT_EQ(d.pending(), 4);
    std::vector<QString> lines = d.feed(QByteArray(" 16400\r 000"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Status_register 16400 (0x4010")))
        << lines[0].toStdString();
    lines = d.feed(QByteArray("00\r 04000\r-00012\r"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], QStringLiteral("Fault_register 0 (0x0000: none)"));
    EXPECT_EQ(lines[1], QStringLiteral("U1 4000 (400 V)"));
    EXPECT_EQ(lines[2], QStringLiteral("U2 -12 (-0.12 V)"));
    EXPECT_EQ(d.pending(), 0);
    // An unexpected line still shows its number.
    lines = d.feed(QByteArray(" 00007\r"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], QStringLiteral("value 7"));
}

TEST(SettingsDocument, RoundTripIsExactAtEveryStep) {
    // 2.30 A and 48.30 V are the values whose typed text truncates one step
    // low; the document must bring them back exactly.
    for (int v : {0, 1, 229, 230, 4829, 4830, 5410, 65535}) {
        Settings s;
        s[S_I1FUSE] = v;
        s[S_U2] = v;
        s[S_OFFSET] = -v / 2;
        s[S_CAP] = v % 3;
        s[S_LLC2] = v % 2;
        const Settings back = ParseSettingsDocument(
            WriteSettingsDocument(s, QStringLiteral("1.07")), QStringLiteral("x"));
        EXPECT_EQ(back, s) << v;
    }
}

TEST(SettingsDocument, HandWrittenDecimalsTakeTheNearestStep) {
    const Settings s = ParseSettingsDocument(
        R"({"format": "korvel-settings", "format_version": 1, "settings": {"i1_fuse_A": 2.3, "u2_setpoint_V": 48.3}})",
        QStringLiteral("x"));
    EXPECT_EQ(s[S_I1FUSE], 230);
    EXPECT_EQ(s[S_U2], 4830);
    EXPECT_FALSE(s[S_U2MAX].has_value());
}

} // namespace
