// Each writing and acting command of korvelctl against the simulated
// converter: what it changes, what it leaves alone, what it refuses and how
// it reports a value the converter clamped.
#include "cli_fixture.h"

#include <QJsonArray>

#include <cmath>

namespace {

double setting(const QJsonObject& status, const char* key) {
    return status.value("settings").toObject().value(QLatin1String(key)).toDouble(NAN);
}

bool statusBit(const QJsonObject& status, const char* name) {
    return status.value("status")
        .toObject()
        .value("bits")
        .toObject()
        .value(QLatin1String(name))
        .toBool();
}

using CliCommands = CliSimTest;

TEST_F(CliCommands, StatusShowsRegistersBitByBitAndTheIdentity) {
    const CliRun text = run({"status"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("Software version  V 1.07"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Serial number     00000000"), std::string::npos) << text.out;
    // A fresh, erased page: the converter runs on its defaults and says so.
    EXPECT_NE(text.out.find("[x] Memory Fault"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("[x] Parameters Loaded"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("[ ] Running"), std::string::npos) << text.out;

    const QJsonObject s = status();
    EXPECT_EQ(s.value("software_version").toString(), QStringLiteral("1.07"));
    // The bits agree with the word.
    const int word = s.value("status").toObject().value("word").toInt();
    EXPECT_EQ(statusBit(s, "STAT_LOADED"), (word & 0x4000) != 0);
    EXPECT_EQ(statusBit(s, "STAT_MEMFAULT"), (word & 0x8000) != 0);
    EXPECT_EQ(statusBit(s, "STAT_COM"), (word & 0x0400) != 0);
    EXPECT_TRUE(statusBit(s, "STAT_COM")); // the identity was read before the status
    EXPECT_TRUE(statusBit(s, "STAT_MEMFAULT"));
    // The factory set-points, and the simulated input in its unit.
    EXPECT_EQ(setting(s, "u2_setpoint_V"), 54.0);
    EXPECT_EQ(setting(s, "u2_max_V"), 62.0);
    EXPECT_NEAR(s.value("measured").toObject().value("u1_V").toDouble(), 400.0, 5.0);
}

struct SetCase {
    std::vector<std::string> args;
    int code;
    const char* key; // the setting that changes
    double holds;    // what the converter holds afterwards
    const char* message;
};

class CliSet : public CliSimTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(CliSet, ChangesOnlyWhatIsGivenAndReportsTheClamp) {
    const SetCase& c = GetParam();
    const QJsonObject before = status().value("settings").toObject();
    std::vector<std::string> args{"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE((r.code == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    const QJsonObject after = status().value("settings").toObject();
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() == QLatin1String(c.key)) {
            EXPECT_EQ(after.value(it.key()).toDouble(), c.holds) << c.key;
        } else {
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString() << " changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliSet,
    ::testing::Values(
        SetCase{{"--u2", "50"}, 0, "u2_setpoint_V", 50.0, "U2 set-point: 50 V"},
        SetCase{{"--u2", "70"}, 5, "u2_setpoint_V", 58.0, "asked 70 V, the converter holds 58 V"},
        SetCase{{"--u2", "700"}, 5, "u2_setpoint_V", 58.0, "asked 700 V, the converter holds 58 V"},
        SetCase{{"--u2", "-3"}, 5, "u2_setpoint_V", 44.0, "the converter holds 44 V"},
        SetCase{{"--u2max", "63"}, 5, "u2_max_V", 62.0, "asked 63 V, the converter holds 62 V"},
        // Typed text is truncated as in the service tool's windows.
        SetCase{{"--i1fuse", "2.3"}, 0, "i1_fuse_A", 2.29, "I1 fuse: 2.29 A"},
        SetCase{{"--i1fuse", "1"}, 5, "i1_fuse_A", 2.25, "the converter holds 2.25 A"},
        SetCase{{"--i2fuse=20"}, 5, "i2_fuse_A", 25.0, "asked 20 A, the converter holds 25 A"},
        SetCase{{"--cap", "8"}, 0, "output_capacitance_mF", 8.0, "output capacitance: 8 mF"}));

TEST_F(CliCommands, EnablesAreSetAndClearedOneByOne) {
    ASSERT_EQ(run({"set", "--llc1", "on", "--latch", "on"}).code, 0);
    QJsonObject s = status();
    EXPECT_TRUE(statusBit(s, "STAT_LLC1EN"));
    EXPECT_TRUE(statusBit(s, "STAT_FLATCHED"));
    EXPECT_FALSE(statusBit(s, "STAT_LLC2EN"));
    ASSERT_EQ(run({"set", "--latch", "off", "--llc2", "on"}).code, 0);
    s = status();
    EXPECT_TRUE(statusBit(s, "STAT_LLC1EN"));
    EXPECT_TRUE(statusBit(s, "STAT_LLC2EN"));
    EXPECT_FALSE(statusBit(s, "STAT_FLATCHED"));
}

TEST_F(CliCommands, StageTwoWithoutStageOneIsReportedAsNotHeld) {
    const CliRun r = run({"set", "--llc2", "on"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("LLC2 enable (llc2_enable): asked on, the converter holds off"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stage 2 runs only with stage 1"), std::string::npos) << r.err;
}

TEST_F(CliCommands, SerialNumberIsWrittenAndClamped) {
    CliRun r = run({"serial", "12345678"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = run({"serial"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "12345678\n");
    r = run({"serial", "123456789"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("asked 123456789, the converter holds 99999999"), std::string::npos)
        << r.err;
    EXPECT_EQ(status().value("serial_number").toInt(), 99999999);
}

TEST_F(CliCommands, DeadTimeKeepsTheValuesNotGiven) {
    const CliRun before = run({"deadtime"});
    ASSERT_EQ(before.code, 0) << before.err;
    EXPECT_EQ(before.out, "Co 1200 pF   Lm 62 µH   offset 100 ns\n");
    EXPECT_EQ(run({"deadtime", "--co", "1000", "--offset", "-100"}).code, 0);
    EXPECT_EQ(run({"deadtime"}).out, "Co 1000 pF   Lm 62 µH   offset -100 ns\n");
}

TEST_F(CliCommands, StartStopAndWhatARunningConverterRefuses) {
    // No stage enabled: no stand-by, no start.
    CliRun r = run({"start"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("no stage is enabled"), std::string::npos) << r.err;

    // Started, the converter runs as long as a client keeps talking; the
    // status read after `start` sees it running only if the machine lets
    // korvelctl start again within the one-second link guard, so a converter
    // found stopped is judged on the machine's lateness (see below).
    std::string lateness;
    bool judged = false;
    for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS && !judged; ++attempt) {
        if (attempt > 1) {
            sim_.stop();
            sim_.start(flash_);
        }
        realtime::Lateness late;
        late.watch(sim_.pid(), "korvel_sim", true);
        const CliRun set = runOnce({"set", "--llc1", "on", "--llc2", "on"}, late);
        r = set.code == 0 ? runOnce({"start"}, late) : set;
        const CliRun read = r.code == 0 ? runOnce({"status", "--json"}, late) : r;
        late.finish_all();
        const bool running = read.code == 0 && statusBit(read.json(), "STAT_REQUEST");
        if ((read.code == 3 && late.explains(realtime::REPLY_WINDOW_SLACK)) ||
            (read.code == 0 && !running && late.explains(GUARD_SLACK, std::chrono::seconds(1)))) {
            lateness += "\n  run " + std::to_string(attempt) + ": " + late.text();
            continue;
        }
        judged = true;
        ASSERT_EQ(r.code, 0) << r.err << "\nlateness: " << late.text();
        EXPECT_NE(r.err.find("communication fault"), std::string::npos) << r.err; // the guard note
        EXPECT_TRUE(running) << read.err << "\nlateness: " << late.text();
    }
    r = run({"stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(statusBit(status(), "STAT_REQUEST"));
    if (!judged) {
        // Not a verdict on the tool: the machine never let korvelctl start
        // again within the link guard, so the running state after `start`
        // could not be seen. Reported as such, not as a pass.
        GTEST_SKIP() << "no run the machine let the test judge the running state:" << lateness;
    }
}

// What a running converter refuses. The command follows `start` within the
// converter's one-second link guard only if the machine lets korvelctl start
// again in time; if it does not, the converter stops for the guard and then
// rightly takes the command. So a command taken is a fault of the tool only
// when the machine's lateness cannot explain a second's silence; otherwise
// the case is tried again on a fresh converter.
TEST_F(CliCommands, ARunningConverterRefusesWhatNeedsItIdle) {
    const std::vector<std::vector<std::string>> busy{
        {"clear"}, {"save"}, {"restart"}, {"deadtime", "--co", "900"}, {"set", "--cap", "4"}};
    std::string unjudged;
    for (const std::vector<std::string>& command : busy) {
        SCOPED_TRACE(command[0]);
        std::string lateness;
        bool judged = false;
        for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS && !judged; ++attempt) {
            sim_.stop();
            sim_.start(flash_);
            realtime::Lateness late;
            late.watch(sim_.pid(), "korvel_sim", true);
            CliRun r = runOnce({"set", "--llc1", "on", "--llc2", "on"}, late);
            if (r.code == 0) {
                r = runOnce({"start"}, late);
            }
            if (r.code == 0) {
                r = runOnce(command, late);
            }
            late.finish_all();
            const bool taken = r.code == 0 || r.code == 5;
            if ((r.code == 3 && late.explains(realtime::REPLY_WINDOW_SLACK)) ||
                (taken && late.explains(GUARD_SLACK, std::chrono::seconds(1)))) {
                lateness += "\n  run " + std::to_string(attempt) + ": " + late.text();
                continue;
            }
            judged = true;
            EXPECT_EQ(r.code, 4) << r.err << "\nlateness: " << late.text();
            EXPECT_NE(r.err.find("only while the converter is idle"), std::string::npos) << r.err;
            const QJsonObject s = status();
            EXPECT_EQ(setting(s, "deadtime_co_pF"), 1200.0);
            EXPECT_EQ(setting(s, "output_capacitance_mF"), 6.0);
        }
        if (!judged) {
            unjudged += "\n" + command[0] + ":" + lateness;
        }
    }
    if (!unjudged.empty()) {
        // As above: what the machine's lateness left unjudged is reported,
        // not counted as passed or failed.
        GTEST_SKIP() << "commands the machine let the test judge on no run:" << unjudged;
    }
}

TEST_F(CliCommands, RestartComesBackWithTheLinkFresh) {
    const CliRun r = run({"restart"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("restarted"), std::string::npos) << r.out;
}

TEST_F(CliCommands, ClearLoadsTheDefaultsIntoWorkingMemory) {
    ASSERT_EQ(run({"set", "--u2", "50", "--llc1", "on"}).code, 0);
    const CliRun r = run({"clear"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("U2 set-point: 54 V"), std::string::npos) << r.out;
    const QJsonObject s = status();
    EXPECT_EQ(setting(s, "u2_setpoint_V"), 54.0);
    EXPECT_FALSE(statusBit(s, "STAT_LLC1EN"));
}

TEST_F(CliCommands, SaveSurvivesTheRestartAndANewSimulatorRun) {
    ASSERT_EQ(run({"set", "--u2", "50.5", "--llc1", "on", "--llc2", "on", "--i1fuse", "6"}).code,
              0);
    const CliRun r = run({"save"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("saved; after its restart"), std::string::npos) << r.out;
    QJsonObject s = status();
    EXPECT_FALSE(statusBit(s, "STAT_MEMFAULT")); // the page is good now
    EXPECT_EQ(setting(s, "u2_setpoint_V"), 50.5);

    // The page is in the file: a new converter on it starts with it.
    sim_.stop();
    sim_.start(flash_);
    s = status();
    EXPECT_FALSE(statusBit(s, "STAT_MEMFAULT"));
    EXPECT_EQ(setting(s, "u2_setpoint_V"), 50.5);
    EXPECT_EQ(setting(s, "i1_fuse_A"), 6.0);
    EXPECT_TRUE(statusBit(s, "STAT_LLC2EN"));
}

TEST_F(CliCommands, CalibrationMovesTheReadingWithinTheOffsetLimit) {
    CliRun r = run({"calibrate", "u1", "401.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    // "U1: read 400 V before, reference 401.5 V, reads 401.5 V now"; the
    // reading moves by a step or so.
    const size_t at = r.out.find("reference 401.5 V, reads ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NEAR(std::stod(r.out.substr(at + 25)), 401.5, 0.25) << r.out;
    EXPECT_NEAR(status().value("measured").toObject().value("u1_V").toDouble(), 401.5, 0.25);
    // 50 V is beyond the offset's ±15 V.
    r = run({"calibrate", "U1", "450"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("limited to ±15 V"), std::string::npos) << r.err;
    const double u1 = status().value("measured").toObject().value("u1_V").toDouble();
    EXPECT_GT(u1, 410.0);
    EXPECT_LT(u1, 420.0);
}

} // namespace
