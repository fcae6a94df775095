#include "runner/Korvel_pty.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// True while no client has the far end open. A pseudo-terminal reports a
// hang-up on its near end then (once its far end has been opened and closed).
bool nobody_listens(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

} // namespace

Pty::~Pty() {
    close();
}

bool Pty::open(const std::string& link, std::string& error) {
    close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0) {
        error = "cannot open a pseudo-terminal: " + errno_text();
        return false;
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = "cannot unlock the pseudo-terminal: " + errno_text();
        close();
        return false;
    }
    char name[PATH_MAX];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal: " + errno_text();
        close();
        return false;
    }
    path_ = name;
    // Raw 8-bit line at 9600 baud, set once on the far end; the settings stay
    // for every client that opens it. Opening and closing it once also puts
    // the pseudo-terminal into the "nobody listens" state that a client's
    // open ends.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = "cannot open " + path_ + ": " + errno_text();
        close();
        return false;
    }
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    if (!link.empty()) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = link + " exists and is not a symbolic link";
                close();
                return false;
            }
            ::unlink(link.c_str());
        }
        if (::symlink(path_.c_str(), link.c_str()) != 0) {
            error = "cannot link " + link + " to " + path_ + ": " + errno_text();
            close();
            return false;
        }
        link_ = link;
    }
    return true;
}

void Pty::close() {
    if (!link_.empty()) {
        // Remove the link only while it is still ours.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (path_ == target) {
                ::unlink(link_.c_str());
            }
        }
        link_.clear();
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    path_.clear();
}

size_t Pty::read(uint8_t* out, size_t max) {
    if (master_ < 0) {
        return 0;
    }
    const ssize_t n = ::read(master_, out, max);
    // EAGAIN: nothing there; EIO: no client has the port open.
    return n > 0 ? static_cast<size_t>(n) : 0u;
}

void Pty::write(const uint8_t* bytes, size_t n) {
    if (master_ < 0 || n == 0 || nobody_listens(master_)) {
        return;
    }
    while (n > 0) {
        const ssize_t w = ::write(master_, bytes, n);
        if (w <= 0) {
            // A client that does not read fills the buffer; what does not fit is lost.
            return;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
}

void Pty::wait(int timeout_ms) {
    if (master_ < 0 || nobody_listens(master_)) {
        // Nothing can arrive; just let the time pass.
        ::poll(nullptr, 0, timeout_ms);
        return;
    }
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
}

} // namespace sim
