// The live view on a terminal driven by its keys: korvelctl runs on a
// pseudo-terminal as a user's terminal, the test types the keys and reads
// the screen. Every wait is for what the screen shows, with a bound far
// above what a loaded machine needs, so that the verdict never depends on
// speed.
#include "cli_fixture.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class WatchOnATerminal : public CliSimTest {
  protected:
    void startWatch() {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << std::strerror(errno);
        if (pid_ == 0) {
            setenv("LC_ALL", "C.UTF-8", 1);
            unsetenv("KORVEL_PORT");
            execl(KORVELCTL_EXE, KORVELCTL_EXE, "--port", sim_.port().c_str(), "watch",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void endWatch() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
        screen_.clear();
    }
    void TearDown() override {
        endWatch();
        CliSimTest::TearDown();
    }
    // Reads the terminal until the screen drawn last contains `text`.
    bool waitFor(const std::string& text, int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) {
                    return false;
                }
                screen_.append(buf, static_cast<size_t>(n));
                // Each redraw starts with "home, clear": keep the last one.
                const size_t home = screen_.rfind("\x1b[H\x1b[J");
                if (home != std::string::npos && home > 0) {
                    screen_.erase(0, home);
                }
            }
            if (screen_.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void type(const std::string& keys) {
        if (!keys.empty()) {
            ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        }
    }
    int exitCode() {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                return -1;
            }
            char buf[4096];
            (void)!read(master_, buf, sizeof buf); // keep the terminal drained
            usleep(20000);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

// One step of a session at the terminal: the keys typed, then what the
// screen must come to show.
struct KeyStep {
    const char* keys;
    const char* shows;
};

TEST_F(WatchOnATerminal, KeysStartSetAndStopTheConverterAndQQuits) {
    static const KeyStep STEPS[] = {
        {"", "keys: s start  x stop"},
        {"", "State      stand-by"},
        {"s", "start: accepted"},
        {"", "State      running"},
        // The fuses are the rotation's last read: every value is known then.
        {"", "I2 fuse 50 A"},
        {"u", "U2 set-point in V: _"},
        {"50.5\r", "U2 set-point 50.5 V: accepted"},
        {"", "Settings   U2 50.5 V"},
        {"x", "stop: accepted"},
        {"", "State      stand-by"},
    };
    // A machine that holds korvelctl or the simulator up can make replies
    // miss their window or leave the converter silent for its link guard's
    // second, which stops it (a start accepted and then no run). A session
    // that fails where the machine's lateness can explain it is started
    // again on a fresh simulator; one that fails without is judged.
    std::string lateness;
    for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        if (attempt > 1) {
            endWatch();
            sim_.stop();
            sim_.start(flash_);
        }
        // Watched from the first request on: the converter counts its
        // second of silence from the last request of `set`.
        realtime::Lateness late;
        late.watch(sim_.pid(), "korvel_sim", true);
        const CliRun set = runOnce({"set", "--llc1", "on"}, late);
        if (set.code != 0) {
            late.finish_all();
            if (set.code == 3 && late.explains(realtime::REPLY_WINDOW_SLACK)) {
                lateness += "\n  run " + std::to_string(attempt) + ": set: " + late.text();
                continue;
            }
        }
        ASSERT_EQ(set.code, 0) << set.err << "lateness: " << late.text();
        startWatch();
        late.watch(pid_, "korvelctl");
        const KeyStep* failed = nullptr;
        for (const KeyStep& step : STEPS) {
            type(step.keys);
            if (!waitFor(step.shows)) {
                failed = &step;
                break;
            }
        }
        late.finish_all();
        if (failed != nullptr && late.explains(realtime::REPLY_WINDOW_SLACK)) {
            lateness += "\n  run " + std::to_string(attempt) + ": no \"" + failed->shows + "\"; " +
                        late.text();
            continue;
        }
        ASSERT_EQ(failed, nullptr) << "the screen never showed \"" << failed->shows << "\":\n"
                                   << screen_ << "\nlateness: " << late.text();
        type("q");
        EXPECT_EQ(exitCode(), 0);
        return;
    }
    ADD_FAILURE() << "no session the machine let the test judge:" << lateness;
}

TEST_F(WatchOnATerminal, CtrlCEndsWithTheInterruptStatus) {
    startWatch();
    ASSERT_TRUE(waitFor("ONLINE")) << screen_;
    type("\x03"); // the terminal turns it into SIGINT
    EXPECT_EQ(exitCode(), 130);
}

TEST_F(WatchOnATerminal, AStartOutsideStandByIsExplainedAndNotSent) {
    // A new page has no stage enabled: never in stand-by.
    startWatch();
    ASSERT_TRUE(waitFor("Faults")) << screen_;
    ASSERT_TRUE(waitFor("ONLINE")) << screen_;
    type("s");
    ASSERT_TRUE(waitFor("start: the converter starts only from stand-by")) << screen_;
    type("q");
    EXPECT_EQ(exitCode(), 0);
}

} // namespace
