#include "runner/Korvel_pty.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

} // namespace

bool claim_link(const std::string& link, std::string& error) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = "cannot use " + link + " as the link: " + errno_text();
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symbolic link; not replaced";
        return false;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        error = "cannot read the link " + link + ": " + errno_text();
        return false;
    }
    target[n] = '\0';
    const std::string to = target;
    if (to.rfind("/dev/pts/", 0) != 0) {
        error = link + " is a link to " + to + ", not to a pseudo-terminal; not replaced";
        return false;
    }
    // A pseudo-terminal's node exists while its near end is open: then some
    // other program (perhaps another simulator) is behind the link.
    if (::stat(to.c_str(), &st) == 0) {
        error = link + " is a link to " + to + ", a pseudo-terminal still in use; not replaced";
        return false;
    }
    if (::unlink(link.c_str()) != 0) {
        error = "cannot replace the link " + link + ": " + errno_text();
        return false;
    }
    return true;
}

Pty::~Pty() {
    close();
}

bool Pty::open(const std::string& link, std::string& error) {
    close();
    if (!link.empty() && !claim_link(link, error)) {
        return false;
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
    far_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (far_ < 0) {
        error = "cannot open " + path_ + ": " + errno_text();
        close();
        return false;
    }
    // Raw 8-bit line at 9600 baud; the settings stay for every client, as
    // the far end is never closed. No hang-up on close: nothing to hang up.
    termios t{};
    if (::tcgetattr(far_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= static_cast<tcflag_t>(~HUPCL);
        ::tcsetattr(far_, TCSANOW, &t);
    }
    // Who listens: the kernel reports every open and close of the device
    // node. Our own open above came before the watch, so the count starts at
    // zero. Without the watch (no inotify) every byte is delivered and only
    // the flush on a new client's open is lost.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
    if (watch_ < 0) {
        clients_ = 1;
    }
    if (!link.empty()) {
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
    for (int* fd : {&watch_, &far_, &master_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    clients_ = 0;
    path_.clear();
}

void Pty::discard_unread() {
    // What the converter sent that no client read: it sits in the far end's
    // input queue, and the next client would read it as the start of its own
    // reply. Output flushed here is what a serial line would have lost.
    ::tcflush(far_, TCIFLUSH);
}

// The count of clients comes from the open and close events. Why this and not
// flushing on every open alone: a client that writes its request at once and
// reads right after could otherwise take stale bytes before the flush; with
// the count, nothing is queued while nobody listens in the first place, and
// what the last client left unread is flushed when it closes. Identical
// events that the kernel merges (two opens in a row, unread) can only come
// from clients that overlap, which a serial port does not have; a count that
// would go negative is held at zero.
void Pty::serve_opens() {
    if (watch_ < 0) {
        return;
    }
    alignas(inotify_event) char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(watch_, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if ((e->mask & IN_OPEN) != 0) {
                if (clients_ == 0) {
                    discard_unread();
                }
                ++clients_;
            }
            if ((e->mask & IN_CLOSE) != 0 && clients_ > 0 && --clients_ == 0) {
                discard_unread();
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

size_t Pty::read(uint8_t* out, size_t max) {
    if (master_ < 0 || max == 0) {
        return 0;
    }
    const ssize_t n = ::read(master_, out, max);
    return n > 0 ? static_cast<size_t>(n) : 0u;
}

void Pty::write(const uint8_t* bytes, size_t n) {
    if (master_ < 0 || n == 0 || clients_ == 0) {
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

} // namespace sim
