// korvel_sim in real time as scripts and clients meet it: driven live over
// its control socket (the effect seen in its replies and on the service
// line), served by a client that opens and closes the port for every
// transaction as the service tool does, and flooded faster than its line's
// bit rate.
#include "Korvel_protocol.h"
#include "Korvel_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// korvel_sim in real time, with its port read from the first line it prints.
class Sim {
  public:
    explicit Sim(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), KORVEL_SIM_EXE);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KORVEL_SIM_EXE, &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string line;
        const auto deadline = Clock::now() + 10s;
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char c[256];
                const ssize_t n = read(out[0], c, sizeof c);
                if (n <= 0) {
                    break;
                }
                line.append(c, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        if (line.find('\n') != std::string::npos) {
            port_ = line.substr(0, line.find('\n'));
        }
    }
    ~Sim() { stop(); }
    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        int ws = 0;
        waitpid(pid_, &ws, 0);
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    const std::string& port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Resident memory, kB.
    long rss_kb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (f >> key) {
            if (key == "VmRSS:") {
                long kb = 0;
                f >> kb;
                return kb;
            }
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    std::string port_;
};

// A script on the control socket: one line out, one line back.
class Control {
  public:
    bool connect(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        for (int i = 0; i < 100; ++i) {
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    ~Control() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
            return "(send failed)";
        }
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            const size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return reply;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[512];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    return "(closed)";
                }
                in_.append(buf, static_cast<size_t>(n));
            }
        }
        return "(no reply)";
    }
    // The value of "get SIGNAL".
    double get(const std::string& signal) {
        const std::string r = ask("get " + signal);
        return r.rfind("ok ", 0) == 0 ? std::stod(r.substr(3)) : -1e9;
    }
    // Waits (wall clock) until pred holds for the signal's value.
    // Until the status line holds `text`: a ramp's bench value reaches its
    // end only when the ramp does, after the measured current may already be there.
    bool wait_for_status(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (ask("status").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool wait_for(const std::string& signal, const std::function<bool(double)>& pred,
                  std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (pred(get(signal))) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    int fd_ = -1;
    std::string in_;
};

// One transaction as the service tool makes it: open the port, set it up,
// write the request, read the reply, close. No flush of its own: whatever
// the port holds at the open is read as the reply.
std::optional<ScFrame> transact_once(const std::string& port, const ScFrame& request,
                                     bool read_reply = true) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    std::optional<ScFrame> result;
    if (write(fd, request.b, sizeof request.b) == sizeof request.b && read_reply) {
        ScFrame reply{};
        size_t got = 0;
        // Wide enough for a sanitized build; the tool's own 45 ms is not the point here.
        const auto deadline = Clock::now() + 1s;
        while (got < sizeof reply.b && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                const ssize_t n = read(fd, reply.b + got, sizeof reply.b - got);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                }
            }
        }
        if (got == sizeof reply.b) {
            result = reply;
        }
    }
    close(fd);
    return result;
}

class LiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/korvel_live_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(LiveTest, ControlSocketChangesThePlantWhileTheConverterRuns) {
    const std::string sock = dir_ + "/control";
    Sim sim({"--demo", "--control", sock, "--duration", "120"});
    ASSERT_FALSE(sim.port().empty());
    Control c;
    ASSERT_TRUE(c.connect(sock));

    // The demo's page and load: the converter starts by itself and carries 10 A.
    const std::string first = c.ask("status");
    EXPECT_EQ(first.rfind("ok ", 0), 0u) << first;
    EXPECT_NE(first.find("load 10.0 A"), std::string::npos) << first;
    EXPECT_NE(first.find("injected: none"), std::string::npos) << first;
    ASSERT_TRUE(c.wait_for("status", [](double v) {
        return (static_cast<int32_t>(v) & STAT_RUNNING) != 0;
    })) << c.ask("status");
    ASSERT_TRUE(c.wait_for(
        "u2", [](double v) { return v > 50.0; }, 20s))
        << c.ask("status");

    // Load: a step, then a ramp of the same kind.
    EXPECT_EQ(c.ask("load current 20"), "ok");
    EXPECT_TRUE(c.wait_for("iload", [](double v) { return v > 19.5 && v < 20.5; }));
    EXPECT_EQ(c.ask("load current 5 ramp 200ms"), "ok");
    EXPECT_TRUE(c.wait_for("iload", [](double v) { return v > 4.5 && v < 5.5; }));
    EXPECT_TRUE(c.wait_for_status("load 5.0 A")) << c.ask("status");
    // An input dip returns to the level before it.
    EXPECT_EQ(c.ask("u1 360 for 300ms"), "ok");
    EXPECT_TRUE(c.wait_for("u1", [](double v) { return v == 360.0; }));
    EXPECT_TRUE(c.wait_for("u1", [](double v) { return v == 400.0; }));
    EXPECT_EQ(c.ask("ambient 35"), "ok");
    EXPECT_NE(c.ask("status").find("ambient 35 C"), std::string::npos);

    // Errors: one line each, nothing applied.
    for (const char* bad : {"load current -3", "load resistive 5 ramp 1s", "u1 -5", "bogus",
                            "get nothing", "send code SC_START", "poll 200ms", ""}) {
        const std::string r = c.ask(bad);
        EXPECT_EQ(r.rfind("error: ", 0), 0u) << bad << " -> " << r;
    }
    EXPECT_NE(c.ask("status").find("load 5.0 A  U1 400.0 V"), std::string::npos);

    // An injected fault: the firmware sees it, the service line reports it.
    EXPECT_EQ(c.ask("thermistor 1 shorted"), "ok");
    EXPECT_NE(c.ask("status").find("injected: thermistor 1 shorted"), std::string::npos);
    EXPECT_TRUE(c.wait_for("fault", [](double v) {
        return (static_cast<int32_t>(v) & FAULT_TEMP) != 0;
    })) << c.ask("status");
    const auto reply = transact_once(sim.port(), Sc_MakeCode(SC_GET_STATUS));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(Sc_IsValidReply(*reply, SC_GET_STATUS));
    EXPECT_NE(reply->word(2) & FAULT_TEMP, 0);
    // An output short.
    EXPECT_EQ(c.ask("thermistor 1 normal"), "ok");
    EXPECT_EQ(c.ask("load short"), "ok");
    EXPECT_NE(c.ask("status").find("injected: output short"), std::string::npos);

    // A second script at the same time, and a second simulator on the same
    // socket refused while this one runs.
    Control other;
    ASSERT_TRUE(other.connect(sock));
    EXPECT_EQ(other.ask("get u1").rfind("ok ", 0), 0u);
    Sim second({"--control", sock, "--duration", "1"});
    EXPECT_TRUE(second.port().empty());
    EXPECT_EQ(second.stop(), 2);

    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket is removed at the end";
}

TEST_F(LiveTest, ClientThatOpensThePortForEveryTransactionIsAnsweredEveryTime) {
    Sim sim({"--duration", "120"});
    ASSERT_FALSE(sim.port().empty());
    for (int i = 0; i < 50; ++i) {
        const auto reply = transact_once(sim.port(), Sc_MakeCode(SC_GET_STATUS));
        ASSERT_TRUE(reply.has_value()) << "transaction " << i;
        EXPECT_TRUE(Sc_IsValidReply(*reply, SC_GET_STATUS)) << "transaction " << i;
    }
    // Clients that leave before their reply: what nobody read must not be
    // taken by the next client as the start of its own reply.
    for (int i = 0; i < 5; ++i) {
        transact_once(sim.port(), Sc_MakeCode(SC_GET_STATUS), false);
        std::this_thread::sleep_for(30ms); // the reply goes out meanwhile
        const auto reply = transact_once(sim.port(), Sc_MakeCode(SC_GET_SETPOINTS));
        ASSERT_TRUE(reply.has_value()) << "round " << i;
        EXPECT_TRUE(Sc_IsValidReply(*reply, SC_GET_SETPOINTS))
            << "round " << i << ": reply type " << int(reply->b[0]);
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(LiveTest, FloodOfClientBytesIsTakenAtTheLinesRateWithFlatMemory) {
    Sim sim({"--duration", "120"});
    ASSERT_FALSE(sim.port().empty());
    const int fd = open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::this_thread::sleep_for(200ms);
    const long rss0 = sim.rss_kb();
    const std::vector<uint8_t> junk(65536, 0x55);
    size_t accepted = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 3s) {
        const ssize_t n = write(fd, junk.data(), junk.size());
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss1 = sim.rss_kb();
    close(fd);
    // The line carries about 961 bytes a second; the rest of what was
    // accepted sits in the kernel's buffers (tens of kB at most), not in the
    // simulator.
    EXPECT_LT(static_cast<double>(accepted), seconds * 961.0 * 1.2 + 256.0 * 1024.0) << accepted;
    EXPECT_LT(rss1 - rss0, 8 * 1024) << rss0 << " kB -> " << rss1 << " kB";
    RecordProperty("accepted_bytes", std::to_string(accepted));
    EXPECT_EQ(sim.stop(), 0);
}

} // namespace
