// Starting and stopping the simulated converter for a line run.
#include "Korvel_line_sim.h"

#include "Korvel_state.h"
#include "runner/Korvel_scenario.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the simulator as a child process tied to one folder. start() writes the parameter page,
// spawns the program with its output going to a log, then polls until the port path exists or the
// child ends. pid_ carries the state between the methods: -1 means no child, and both running()
// and stop() put it back to -1 once the child has been reaped. port_ is set before the spawn, so
// it names the path even when the start fails.
extern char** environ;

namespace line {

namespace {

// The converter's parameter page for a run: a good page with every word
// non-zero (a sum or a save that leaves a word out then shows), no stage
// enabled, so that it never starts by itself, and faults latched.
bool write_page(const std::string& path, std::string& error) {
    const uint32_t words[16] = {20261218, 1,    1,    1,    1,
                                1,        1,    5400, 6200, 900,
                                4500,     1200, 62,   100,  static_cast<uint32_t>(STAT_FLATCHED),
                                1};
    const std::array<uint32_t, 64> page = sim::full_page(words);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    for (const uint32_t w : page) {
        // Low byte first by shifts, so the file does not depend on the host's byte order: 5400
        // (0x1518) becomes 18 15 00 00. The 64 words make 256 bytes.
        const unsigned char b[4] = {
            static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
            static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
        std::fwrite(b, 1, 4, f);
    }
    return std::fclose(f) == 0;
}

} // namespace

bool SimProcess::start(const std::string& exe, const std::string& dir, std::string& error) {
    // An earlier child has to go first: the spawn overwrites pid_, and without it that child could
    // be neither stopped nor reaped.
    stop();
    port_ = dir + "/converter";
    const std::string flash = dir + "/flash.bin";
    const std::string log = dir + "/sim.log";
    if (!write_page(flash, error)) {
        return false;
    }
    std::vector<std::string> args{exe, "--link", port_, "--flash", flash};
    std::vector<char*> argv;
    // By reference, because argv keeps pointers into these strings; args must stay unchanged until
    // the spawn.
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order added, so stderr joins stdout after that has become the log.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        pid_ = -1;
        error = "cannot start " + exe + ": " + std::strerror(rc);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (std::chrono::steady_clock::now() < until) {
        if (::stat(port_.c_str(), &st) == 0) {
            return true;
        }
        if (!running()) {
            error = exe + " ended at start; see " + log;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = exe + " made no port within 10 s; see " + log;
    stop();
    return false;
}

bool SimProcess::running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    // Zero means still alive. Once reaped, the number may be given to another process, so it is
    // forgotten at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void SimProcess::stop() {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

} // namespace line
