/*
 * Plays the far end of a serial line on a pseudo-terminal. A background thread cuts the incoming
 * bytes into eight-byte requests, records each one and writes back the next scripted answer. Tests
 * set the answers and fetch the records from their own thread, so both are shared under one mutex.
 */
#include "scripted_peer.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

ScriptedPeer::ScriptedPeer() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // The thread is not started on this path, which is why the destructor asks joinable().
        return;
    }
    char name[PATH_MAX];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        return;
    }
    path_ = name;
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        // Raw mode keeps the terminal from echoing or translating binary bytes.
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::close(slave);
    }
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    // The thread uses master_, so it is joined before the descriptor is closed.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

void ScriptedPeer::script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    // Answers start from the first again; recorded requests are kept.
    next_ = 0;
}

std::vector<std::vector<uint8_t>> ScriptedPeer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedPeer::run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) {
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            // Nobody has the far end open: the master reports a hang-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        uint8_t buf[64];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        // With 20 bytes pending, two requests are handled and four bytes wait for more.
        while (pending.size() >= 8) {
            Answer a;
            {
                // Released before the delay, so requests() need not wait it out.
                std::lock_guard lock(mutex_);
                requests_.emplace_back(pending.begin(), pending.begin() + 8);
                if (next_ < answers_.size()) {
                    a = answers_[next_++];
                }
            }
            pending.erase(pending.begin(), pending.begin() + 8);
            if (a.delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            }
            if (!a.bytes.empty()) {
                // Whatever the client does meanwhile, the bytes go into the line.
                (void)!::write(master_, a.bytes.data(), a.bytes.size());
            }
        }
    }
}
