// Process helpers of the client's tests; see cli_fixture.h.
#include "cli_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& a : args) {
        v.push_back(a.data());
    }
    v.push_back(nullptr);
    return v;
}

// The program and its arguments, run under a limit on the size of the files
// it writes; a write beyond it fails with "File too large" instead of the
// signal that would end the program.
std::vector<std::string> limited(std::vector<std::string> args, int file_blocks) {
    if (file_blocks < 0) {
        return args;
    }
    std::vector<std::string> sh{"/bin/sh", "-c",
                                "trap '' XFSZ; ulimit -f " + std::to_string(file_blocks) +
                                    "; exec \"$0\" \"$@\""};
    sh.insert(sh.end(), args.begin(), args.end());
    return sh;
}

std::vector<std::string> testEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("KORVEL_PORT=", 0) == 0 || entry.rfind("LC_", 0) == 0 ||
            entry.rfind("LANG=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C.UTF-8");
    return env;
}

} // namespace

QJsonObject CliRun::json() const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

CliRun Korvelctl(const std::vector<std::string>& args_in, const std::string& input, int file_blocks,
                 realtime::Lateness* late) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::vector<std::string> args{KORVELCTL_EXE};
    args.insert(args.end(), args_in.begin(), args_in.end());
    args = limited(args, file_blocks);
    std::vector<char*> argv = argvOf(args);
    std::vector<std::string> env_strings = testEnvironment();
    std::vector<char*> envp = argvOf(env_strings);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    CliRun r;
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return r;
    }
    if (late != nullptr) {
        late->watch(pid, "korvelctl");
    }
    if (!input.empty()) {
        const ssize_t n = write(in[1], input.data(), input.size());
        EXPECT_EQ(n, static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    if (late != nullptr) {
        // Its account is read while it is an unreaped child; it goes with it.
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        late->finish(pid);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void SimConverter::start(const std::string& flash, bool monitor, int file_blocks) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::vector<std::string> args{KORVEL_SIM_EXE, "--flash", flash};
    if (monitor) {
        args.push_back("--monitor");
    }
    args = limited(args, file_blocks);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    pid_ = pid;
    out_fd_ = out[0];
    // The first line of its output is the port.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char c[256];
            const ssize_t n = read(out_fd_, c, sizeof c);
            if (n <= 0) {
                break;
            }
            text.append(c, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(text.find('\n'), std::string::npos) << "korvel_sim printed no port: " << text;
    port_ = text.substr(0, text.find('\n'));
}

void SimConverter::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void CliSimTest::SetUp() {
    char dir_template[] = "/tmp/korvel_cli_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    flash_ = path("flash.bin");
    sim_.start(flash_);
}

void CliSimTest::TearDown() {
    sim_.stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
}

CliRun CliSimTest::runOnce(std::vector<std::string> args, realtime::Lateness& late,
                           const std::string& input) {
    args.insert(args.begin(), {"--port", sim_.port()});
    return Korvelctl(args, input, -1, &late);
}

CliRun CliSimTest::run(std::vector<std::string> args, const std::string& input) {
    // "The converter does not answer" (exit status 3) from a converter that
    // is there is either the client's fault or a machine that held the
    // client or the simulator up past a reply window. The kernel's account
    // of both tells which: a run in which they waited less than a window's
    // slack within every reply window is judged as it stands; a run that
    // lateness can explain proves nothing and is run again, and a client
    // that never gets a run the machine let it judge fails with the lateness
    // of each.
    std::string lateness;
    CliRun r;
    for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS; ++attempt) {
        realtime::Lateness late;
        late.watch(sim_.pid(), "korvel_sim", true);
        r = runOnce(args, late, input);
        late.finish_all();
        if (r.code != 3) {
            return r;
        }
        if (!late.explains(realtime::REPLY_WINDOW_SLACK)) {
            r.err += "(a run the machine did not hold up: " + late.text() + ")\n";
            return r;
        }
        lateness += "\n  run " + std::to_string(attempt) + ": " + late.text();
    }
    ADD_FAILURE() << "korvelctl lost the converter in every run, each on a machine too late to "
                     "judge it:"
                  << lateness << "\nlast error output: " << r.err;
    return r;
}

QJsonObject CliSimTest::status() {
    const CliRun r = run({"status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const QJsonObject o = r.json();
    EXPECT_FALSE(o.isEmpty()) << r.out;
    return o;
}
