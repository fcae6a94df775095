// The korvel_sim program as a user runs it: options, messages and exit
// status, batch runs with scenarios, traces and the flash file.
#include "runner/Korvel_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs korvel_sim with the arguments and collects its output.
Result run_sim(const std::vector<std::string>& args, int timeout_s = 120) {
    Result r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> all{KORVEL_SIM_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, KORVEL_SIM_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "spawn: " << std::strerror(rc);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                into[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (open_fds > 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "korvel_sim did not finish in " << timeout_s << " s";
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/korvel_cli_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

TEST_F(CliTest, HelpDescribesTheOptions) {
    const Result r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"Usage: korvel_sim", "--link", "--flash", "--monitor", "--scenario",
                               "--trace", "--duration", "--batch", "Exit status"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

TEST_F(CliTest, BadInvocationsEndWithAMessageAndStatusTwo) {
    const std::string bad = write("bad.txt", "duration 1\nat 1 load sideways\n");
    struct Case {
        std::vector<std::string> args;
        std::string fragment;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--duration"}, "needs a value"},
        {{"--duration", "soon"}, "bad duration 'soon'"},
        {{"--trace-interval", "0"}, "bad trace interval"},
        {{"--batch"}, "--batch needs --duration"},
        {{"--batch", "--duration", "1", "--link", dir_ + "/tty"}, "--link"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--batch", "--scenario", dir_ + "/missing.txt"}, "cannot read"},
        {{"--batch", "--scenario", bad}, bad + ":2:"},
        {{"--batch", "--duration", "0.1", "--flash", dir_ + "/no/such/dir/flash.bin"},
         "cannot write"},
        {{"--batch", "--duration", "0.1", "--trace", dir_ + "/no/such/dir/t.csv"}, "cannot write"},
    };
    for (const Case& c : cases) {
        const Result r = run_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.args[0] << "\n" << r.err;
    }
}

TEST_F(CliTest, FailedExpectationEndsWithStatusOne) {
    const std::string s = write("x.txt", "duration 0.2\n"
                                         "at 0.1 expect u2 > 50\n"
                                         "at 0.1 expect status lacks STAT_RUNNING\n");
    const Result r = run_sim({"--batch", "--scenario", s});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("x.txt:2:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("x.txt:3:"), std::string::npos) << r.err;
}

TEST_F(CliTest, BatchScenarioWritesTraceAndErasedFlashFile) {
    const std::string s = write("ok.txt", "duration 0.1\nat 0.05 expect status has STAT_LOADED\n");
    const std::string trace = dir_ + "/t.csv";
    const std::string flash = dir_ + "/flash.bin";
    const Result r = run_sim({"--batch", "--scenario", s, "--trace", trace, "--trace-interval",
                              "10ms", "--flash", flash, "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("all 1 expectations held"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("times real time"), std::string::npos) << r.err;
    std::ifstream t(trace);
    std::string line;
    std::getline(t, line);
    EXPECT_EQ(line + "\n", sim::Trace::header());
    int rows = 0;
    while (std::getline(t, line)) {
        ++rows;
    }
    EXPECT_EQ(rows, 11); // the first tick, then every 10 ms up to 100 ms
    std::ifstream f(flash, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes, std::string(256, '\xFF'));
}

} // namespace
