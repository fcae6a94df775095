// Running korvelctl as a process, and the simulated converter it talks to.
//
// Every test starts its own `korvel_sim` with a fresh file-backed parameter
// page (so tests do not share a converter) and reads the pseudo-terminal's
// path from the simulator's first line of output, as a user would.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "lateness.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// A port that does not exist, for the commands that must fail before they
// touch one.
inline const std::string NO_PORT = "/nonexistent/korvel-tty";

// The waiting within a second that can make the link guard's second of
// silence: the guard's 1 s less what the clients need of a processor between
// two requests when nothing holds them up (one korvelctl ending and the next
// starting: tens of milliseconds, under the sanitizers too), with a wide
// margin.
constexpr std::chrono::milliseconds GUARD_SLACK{500};

// Lines of a command's output.
inline int line_count(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
    QJsonObject json() const; // `out` as a JSON object (empty when it is none)
};

// Runs korvelctl with `args`, feeding `input` to its standard input. The
// environment is the test's own without KORVEL_PORT and with the C locale.
// With `file_blocks` of 0 or more korvelctl runs under that limit on the
// size of the files it writes (the shell's `ulimit -f`, in its 512-byte
// blocks): a full disk without a disk to fill. With `late`, korvelctl's
// main thread is watched there from its start to its end.
CliRun Korvelctl(const std::vector<std::string>& args, const std::string& input = "",
                 int file_blocks = -1, realtime::Lateness* late = nullptr);

// A korvel_sim on a pseudo-terminal for one test.
class SimConverter {
  public:
    // Starts it on `flash` (a file in `dir`); `monitor` for the monitor mode;
    // `file_blocks` as for Korvelctl (its flash file on a full disk).
    void start(const std::string& flash, bool monitor = false, int file_blocks = -1);
    void stop();
    ~SimConverter() { stop(); }
    const std::string& port() const { return port_; }
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    std::string port_;
};

class CliSimTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // korvelctl --port <the simulator> args..., judged on the machine's
    // lateness when it says the converter does not answer (see the source).
    CliRun run(std::vector<std::string> args, const std::string& input = "");
    // korvelctl --port <the simulator> args..., once, with korvelctl's main
    // thread watched in `late` (the simulator is the caller's to watch).
    CliRun runOnce(std::vector<std::string> args, realtime::Lateness& late,
                   const std::string& input = "");
    // `status --json`, asserted to succeed.
    QJsonObject status();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string flash_;
    SimConverter sim_;
};
