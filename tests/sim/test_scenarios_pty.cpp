// The simulated converter in real time on its pseudo-terminal, with a client
// that talks to it as the service tool does: a link that falls silent raises
// FAULT_COM after 1 s, and a set-point saved to the file-backed flash page is
// there again after the restart that follows the save.
#include "Korvel_protocol.h"
#include "Korvel_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A client that opens the port as a serial port: raw, 9600 baud, 8N1.
class Port {
  public:
    bool open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            return false;
        }
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(fd_, TCSANOW, &t);
        tcflush(fd_, TCIOFLUSH);
        return true;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Port() { close(); }

    // One transaction: the request, then 8 bytes within the time-out. The
    // converter's 8.3 ms frame time sets the pace; the time-out is wide so
    // that a slow (sanitized) build still keeps up.
    std::optional<ScFrame> transact(const ScFrame& request,
                                    std::chrono::milliseconds timeout = 1000ms) {
        if (::write(fd_, request.b, sizeof request.b) != sizeof request.b) {
            return std::nullopt;
        }
        ScFrame reply{};
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < sizeof reply.b && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd_, reply.b + got, sizeof reply.b - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            }
        }
        if (got != sizeof reply.b) {
            return std::nullopt;
        }
        return reply;
    }

  private:
    int fd_ = -1;
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> v;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ',')) {
        v.push_back(cell);
    }
    return v;
}

TEST(ScenarioPty, SilentClientRaisesComFaultAndSavedSetPointSurvivesRestart) {
    char dir_template[] = "/tmp/korvel_pty_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string flash = dir + "/flash.bin";
    const std::string trace = dir + "/trace.csv";
    const std::string link = dir + "/ttyKorvel";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{KORVEL_SIM_EXE, "--flash", flash,        "--trace", trace,
                                  "--link",       link,      "--duration", "30"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KORVEL_SIM_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);

    // The first line of the output is the port.
    std::string first_line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (first_line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char c[256];
            const ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) {
                break;
            }
            first_line.append(c, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(first_line.find('\n'), std::string::npos);
    const std::string port = first_line.substr(0, first_line.find('\n'));
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(port, target);

    Port client;
    ASSERT_TRUE(client.open(link));
    // A client that talks: the polling of the service tool, every 200 ms.
    for (int i = 0; i < 5; ++i) {
        const auto reply = client.transact(Sc_MakeCode(SC_GET_STATUS));
        ASSERT_TRUE(reply.has_value()) << "request " << i;
        EXPECT_TRUE(Sc_IsValidReply(*reply, SC_GET_STATUS));
        std::this_thread::sleep_for(200ms);
    }
    // ... and falls silent, its port closed, for more than the 1 s guard.
    client.close();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(client.open(link));
    const auto late = client.transact(Sc_MakeCode(SC_GET_STATUS));
    ASSERT_TRUE(late.has_value());
    EXPECT_NE(late->word(2) & FAULT_COM, 0) << "fault word " << late->word(2);
    EXPECT_NE(late->word(1) & STAT_COM, 0);

    // A new set-point, saved: the converter writes its page and restarts.
    const auto set = client.transact(Sc_Make(SC_SETPOINTS, 5000, 6200, 1));
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(Sc_IsAcceptance(*set));
    const auto save = client.transact(Sc_MakeCode(SC_SAVE));
    ASSERT_TRUE(save.has_value());
    EXPECT_TRUE(Sc_IsAcceptance(*save));
    // The restart comes about 1 s of converter time after the save, later in
    // real time when a loaded machine holds the simulator up: wait for its
    // sign, the link mark STAT_COM that only a restart clears, and then for
    // the loader's verdict, instead of for a fixed time.
    std::optional<ScFrame> status;
    bool restarted = false;
    for (int i = 0; i < 100 && !restarted; ++i) {
        std::this_thread::sleep_for(100ms);
        status = client.transact(Sc_MakeCode(SC_GET_STATUS), 300ms);
        restarted = status.has_value() && (status->word(1) & STAT_COM) == 0;
    }
    ASSERT_TRUE(restarted) << "no restart seen after the save";
    for (int i = 0; i < 100 && (!status || (status->word(1) & (STAT_LOADED | STAT_MEMFAULT)) == 0);
         ++i) {
        std::this_thread::sleep_for(100ms);
        status = client.transact(Sc_MakeCode(SC_GET_STATUS), 300ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->word(1) & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED);
    std::optional<ScFrame> setpoints;
    for (int i = 0; i < 10 && !setpoints; ++i) {
        setpoints = client.transact(Sc_MakeCode(SC_GET_SETPOINTS), 300ms);
    }
    ASSERT_TRUE(setpoints.has_value());
    EXPECT_TRUE(Sc_IsValidReply(*setpoints, SC_GET_SETPOINTS));
    EXPECT_EQ(setpoints->word(1), 5000);
    client.close();

    // A clean end on SIGTERM: status 0, the link gone, the trace complete.
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0);

    // The page in the file: the new set-point under a good sum.
    std::ifstream f(flash, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 256u);
    uint32_t w[64];
    std::memcpy(w, bytes.data(), sizeof w); // little-endian, as the host
    EXPECT_EQ(w[7], 5000u);
    uint32_t sum = 0;
    for (int i = 0; i < 30; ++i) {
        sum += w[i];
    }
    EXPECT_EQ(w[30], sum);
    EXPECT_EQ(w[31], ~sum);

    // In simulated time: FAULT_COM came 1 s (20 steps of 50 ms, and up to one
    // more step) after the last answer was queued, about one frame time
    // (8.3 ms) before its last byte left.
    std::ifstream t(trace);
    std::string line;
    std::getline(t, line);
    const std::vector<std::string> head = split(line);
    auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    const size_t c_t = column("t_s"), c_fault = column("fault"), c_tx = column("tx_bytes"),
                 c_restarts = column("restarts");
    ASSERT_LT(std::max({c_fault, c_tx, c_restarts}), head.size());
    double last_tx_change = -1, com_fault = -1;
    std::string last_tx;
    unsigned restarts = 0;
    while (std::getline(t, line)) {
        const std::vector<std::string> v = split(line);
        ASSERT_EQ(v.size(), head.size()) << line;
        const double time = std::stod(v[c_t]);
        if (com_fault < 0 && (std::stoi(v[c_fault]) & FAULT_COM) != 0) {
            com_fault = time;
        }
        if (com_fault < 0 && v[c_tx] != last_tx) {
            last_tx = v[c_tx];
            last_tx_change = time;
        }
        restarts = static_cast<unsigned>(std::stoul(v[c_restarts]));
    }
    ASSERT_GT(com_fault, 0);
    const double silence = com_fault - last_tx_change;
    EXPECT_GT(silence, 0.95);
    EXPECT_LT(silence, 1.10);
    RecordProperty("com_fault_after_s", std::to_string(silence));
    EXPECT_EQ(restarts, 1u);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
