// backup, diff and restore against the simulated converter: round trips,
// what diff reports, that restore saves (the settings survive a new run of
// the converter) and how it reports a value the converter clamps.
#include "cli_fixture.h"

#include <QFile>

#include <algorithm>

namespace {

using CliBackup = CliSimTest;

TEST_F(CliBackup, BackupDiffRestoreRoundTrip) {
    ASSERT_EQ(run({"set", "--u2", "49.5", "--llc1", "on", "--llc2", "on", "--cap", "4"}).code, 0);
    ASSERT_EQ(run({"deadtime", "--co", "900", "--lm", "55", "--offset", "-20"}).code, 0);
    ASSERT_EQ(run({"serial", "4242"}).code, 0);
    const std::string file = path("settings.json");
    CliRun r = run({"backup", file});
    ASSERT_EQ(r.code, 0) << r.err;

    // The document: the values in their units.
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject settings =
        QJsonDocument::fromJson(f.readAll()).object().value("settings").toObject();
    EXPECT_EQ(settings.value("u2_setpoint_V").toDouble(), 49.5);
    EXPECT_EQ(settings.value("output_capacitance_mF").toInt(), 4);
    EXPECT_EQ(settings.value("deadtime_offset_ns").toInt(), -20);
    EXPECT_EQ(settings.value("serial_number").toInt(), 4242);
    EXPECT_TRUE(settings.value("llc2_enable").toBool());
    EXPECT_EQ(settings.size(), 15);

    r = run({"diff", file});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no differences"), std::string::npos);

    // Three settings move away; diff names exactly those.
    ASSERT_EQ(run({"set", "--u2", "52", "--llc2", "off"}).code, 0);
    ASSERT_EQ(run({"deadtime", "--lm", "70"}).code, 0);
    r = run({"diff", file});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(line_count(r.out), 3) << r.out;
    EXPECT_NE(r.out.find("U2 set-point (u2_setpoint_V): converter 52 V, file 49.5 V"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("LLC2 enable (llc2_enable): converter off, file on"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(deadtime_lm_uH): converter 70 µH, file 55 µH"), std::string::npos)
        << r.out;

    r = run({"restore", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("found them again after the restart"), std::string::npos) << r.out;
    EXPECT_EQ(run({"diff", file}).code, 0);

    // Saved: a new run of the converter on the same page holds them.
    sim_.stop();
    sim_.start(flash_);
    r = run({"diff", file});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    // The same document through standard output and input.
    r = run({"backup", "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json().value("settings").toObject(), settings);
    EXPECT_EQ(run({"diff", "-"}, r.out).code, 0);
}

TEST_F(CliBackup, RestoreCanKeepTheSerialNumber) {
    ASSERT_EQ(run({"serial", "777"}).code, 0);
    const std::string doc =
        R"({"format": "korvel-settings", "format_version": 1, "settings": {"serial_number": 5, "u2_setpoint_V": 51}})";
    const CliRun r = run({"restore", "-", "--keep-serial"}, doc);
    ASSERT_EQ(r.code, 0) << r.err;
    const QJsonObject s = status();
    EXPECT_EQ(s.value("serial_number").toInt(), 777);
    EXPECT_EQ(s.value("settings").toObject().value("u2_setpoint_V").toDouble(), 51.0);
}

TEST_F(CliBackup, RestoreOfAValueOutOfRangeReportsWhatTheConverterHolds) {
    const std::string doc =
        R"({"format": "korvel-settings", "format_version": 1, "settings": {"u2_setpoint_V": 60, "i1_fuse_A": 5}})";
    const CliRun r = run({"restore", "-"}, doc);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("file 60 V, the converter holds 58 V"), std::string::npos) << r.err;
    // The rest was written and saved all the same.
    EXPECT_EQ(status().value("settings").toObject().value("i1_fuse_A").toDouble(), 5.0);
}

} // namespace
