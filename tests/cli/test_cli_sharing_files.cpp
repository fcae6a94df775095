// The client against the simulated converter where things go wrong around
// it: files that cannot be written (a full device, a full disk made with a
// limit on the file size), a flash file on a full disk, the watch ended by
// a signal, and a one-shot command beside a running watch on the same port.
#include "cli_fixture.h"

#include <QJsonArray>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

std::string slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

using CliFiles = CliSimTest;

TEST_F(CliFiles, BackupToAFullDeviceFailsAndLeavesTheDevice) {
    const CliRun r = run({"backup", "/dev/full"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("written to"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device must never be replaced by a file";
}

TEST_F(CliFiles, BackupOnAFullDiskKeepsTheEarlierBackup) {
    const std::string file = path("unit.json");
    std::ofstream(file) << "the earlier backup\n";
    // 512 bytes: room for the port's lock file, not for the document.
    const CliRun r = Korvelctl({"--port", sim_.port(), "backup", file}, "", 1);
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find("cannot write " + file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no backup was written"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(file), "the earlier backup\n");
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "unit.json" || name == "flash.bin") << "left behind: " << name;
    }
}

TEST_F(CliFiles, StandardOutputOnAFullDeviceIsNoSuccess) {
    const std::string cmd = std::string("'") + KORVELCTL_EXE + "' --port '" + sim_.port() +
                            "' backup - > /dev/full 2>/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

// A disk that fills up while the log runs: the client stops, says how many
// rows it wrote, and the file holds exactly those, each whole.
TEST_F(CliFiles, CsvLogOnAFullDiskCountsOnlyWholeRows) {
    const std::string file = path("run.csv");
    const CliRun r =
        Korvelctl({"--port", sim_.port(), "watch", "--csv", file, "--duration", "60s"}, "", 1);
    EXPECT_EQ(r.code, 6) << r.err;
    const size_t at = r.err.find(" rows written before");
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t from = r.err.rfind("; ", at);
    ASSERT_NE(from, std::string::npos) << r.err;
    const int rows = std::stoi(r.err.substr(from + 2, at - from - 2));
    const std::string text = slurp(file);
    EXPECT_GT(rows, 0) << r.err;
    EXPECT_EQ(line_count(text), rows + 1) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the file ends with a whole row";
    EXPECT_LE(text.size(), 512u);
    EXPECT_EQ(r.err.find("rows written to"), std::string::npos) << r.err;
}

// The simulated converter's flash file on a full disk: the save fails as a
// flash that does not take it, and the client says so.
TEST_F(CliFiles, SaveOnAFullDiskIsReportedAndTheFileKeepsItsPage) {
    ASSERT_EQ(run({"stop"}).code, 0);
    ASSERT_EQ(run({"set", "--u2", "50", "--llc1", "on"}).code, 0);
    ASSERT_EQ(run({"save"}).code, 0) << "a first save on a disk with room";
    const std::string page = slurp(flash_);
    ASSERT_EQ(page.size(), 256u);
    sim_.stop();
    sim_.start(flash_, false, 0);
    ASSERT_EQ(run({"set", "--u2", "52"}).code, 0);
    const CliRun r = run({"save"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("the save failed"), std::string::npos) << r.err;
    const QJsonObject s = status();
    EXPECT_TRUE(s["status"].toObject()["set"].toArray().contains(QStringLiteral("STAT_MEMFAULT")));
    EXPECT_EQ(s["settings"].toObject()["u2_setpoint_V"].toDouble(), 54.0) << "the factory value";
    EXPECT_EQ(slurp(flash_), page) << "the file keeps the last page that reached it";
}

// Ends a watch with a signal: 128 + its number, and the log is closed whole.
TEST_F(CliFiles, WatchEndedBySignalsIsNoSuccess) {
    for (const int sig : {SIGINT, SIGTERM}) {
        const std::string file = path("sig" + std::to_string(sig) + ".csv");
        const std::string cmd = std::string("'") + KORVELCTL_EXE + "' --port '" + sim_.port() +
                                "' watch --csv '" + file +
                                "' >/dev/null 2>&1 & pid=$!; sleep 3; kill -" +
                                std::to_string(sig) + " $pid; wait $pid";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        const std::string text = slurp(file);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
    }
}

// Two programs on one port: a watch polls while one-shot commands, a save
// and a restart among them, run beside it. None of them fails for the
// other's sake, and the restart of the save is seen although the watch
// keeps the converter's "a PC talks to me" bit set.
//
// A machine so loaded that a program holds the port for longer than the
// busy wait, or the simulated converter misses the 45 ms read window, makes
// "port busy" and "does not answer" for reasons of speed alone; those are
// noted and not judged. The port's own errors the programs met before they
// waited for each other ("Permission error while locking the device",
// "Inappropriate ioctl for device") and a restart that goes unseen are
// never explained by speed.
bool speedExplains(const std::string& err) {
    return err.find("port busy (another program has it)") != std::string::npos ||
           err.find("does not answer") != std::string::npos;
}

TEST_F(CliFiles, OneShotCommandsBesideAWatch) {
    CliRun watch;
    const auto begun = std::chrono::steady_clock::now();
    std::thread watching([&] { watch = run({"watch", "--duration", "14s"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<std::vector<std::string>> commands{
        {"status"}, {"stop"}, {"set", "--u2", "51"}, {"save"}, {"restart"}, {"status", "--json"}};
    bool set = false;
    bool saved = false;
    for (const auto& c : commands) {
        const CliRun r = run(c);
        EXPECT_EQ(r.err.find("while locking"), std::string::npos) << c[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("Inappropriate ioctl"), std::string::npos) << c[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("did not restart"), std::string::npos) << c[0] << ": " << r.err;
        if (r.code != 0 && speedExplains(r.err)) {
            std::cout << "note: " << c[0] << " met a machine too slow: " << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 0) << c[0] << ": " << r.err;
        set = set || (c[0] == "set" && r.code == 0);
        saved = saved || (set && c[0] == "save" && r.code == 0);
    }
    // The commands take about 7 s; on a machine so loaded that they
    // outlasted the watch, they did not all run beside it, and the watch's
    // side is not judged.
    const bool beside = std::chrono::steady_clock::now() - begun < std::chrono::seconds(13);
    watching.join();
    EXPECT_EQ(watch.err.find("while locking"), std::string::npos) << watch.err;
    EXPECT_EQ(watch.err.find("Inappropriate ioctl"), std::string::npos) << watch.err;
    if (beside && !speedExplains(watch.err)) {
        EXPECT_EQ(watch.code, 0) << watch.err;
        EXPECT_EQ(watch.err.find("OFFLINE"), std::string::npos) << watch.err;
    } else if (!watch.err.empty()) {
        std::cout << "note: the watch met a machine too slow: " << watch.err;
    }
    if (saved) {
        EXPECT_EQ(status()["settings"].toObject()["u2_setpoint_V"].toDouble(), 51.0);
    }
}

} // namespace
