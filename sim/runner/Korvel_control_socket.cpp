/*
 * Serves a line-based text protocol on a Unix stream socket: each received line goes to a handler,
 * and its reply goes back with a newline. open() claims the path and starts listening; after that
 * the caller can wait on the descriptors from fds() and call serve(), which accepts, reads,
 * answers and sends without blocking on a socket. Unfinished input and unsent replies stay with
 * their client between calls. close() drops the clients and removes the socket file.
 */
#include "runner/Korvel_control_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

// A line longer than this is no command; the client is cut off.
constexpr size_t MAX_LINE = 4096;
// Replies a client does not read are kept up to this much, then it is cut off.
constexpr size_t MAX_PENDING_REPLY = 64 * 1024;
constexpr size_t MAX_CLIENTS = 16;

bool address_of(const std::string& path, sockaddr_un& a, std::string& error) {
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    // The terminating zero has to fit too: with the 108 bytes of sun_path on Linux, a path of 107
    // is the longest accepted.
    if (path.size() >= sizeof a.sun_path) {
        error = "control socket path too long (at most " + std::to_string(sizeof a.sun_path - 1) +
                " bytes): " + path;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

ControlSocket::~ControlSocket() {
    close();
}

bool ControlSocket::open(const std::string& path, std::string& error) {
    close();
    sockaddr_un a{};
    if (!address_of(path, a, error)) {
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as not a socket and is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; not replaced";
            return false;
        }
        // Someone answering there: another simulator's socket in use.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool in_use =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Saved at once, because closing the probe may change errno.
        const int connect_errno = errno;
        if (probe >= 0) {
            ::close(probe);
        }
        if (in_use) {
            error = path + " is a control socket in use by another program";
            return false;
        }
        // A refused connection means a socket file with no listener behind it, which may be
        // removed so that bind can succeed. Other failures, such as missing permission, prove
        // nothing, so the file stays.
        if (connect_errno != ECONNREFUSED) {
            error = "cannot check " + path + ": " + std::strerror(connect_errno);
            return false;
        }
        ::unlink(path.c_str());
    }
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    path_ = path;
    return true;
}

void ControlSocket::close() {
    while (!clients_.empty()) {
        drop(clients_.size() - 1);
    }
    // The file is removed only by an object that is listening, so a failed open() does not delete
    // a path that belongs to another program.
    if (listen_ >= 0) {
        ::close(listen_);
        listen_ = -1;
        ::unlink(path_.c_str());
        path_.clear();
    }
}

void ControlSocket::drop(size_t index) {
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

// The set changes as serve() accepts and drops clients, so collect it again before each wait.
void ControlSocket::fds(std::vector<int>& out) const {
    if (listen_ >= 0) {
        out.push_back(listen_);
    }
    for (const Client& c : clients_) {
        out.push_back(c.fd);
    }
}

void ControlSocket::serve(const std::function<std::string(const std::string&)>& handle) {
    if (listen_ < 0) {
        return;
    }
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        // Accepted and then closed instead of left waiting, which would keep the listening
        // descriptor readable and wake a polling caller over and over.
        if (clients_.size() >= MAX_CLIENTS) {
            static const char busy[] = "error: too many control clients\n";
            (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        clients_.push_back(Client{fd, {}, {}});
    }
    // Backwards, because drop(i) moves only the entries after i, which have been served already.
    for (size_t i = clients_.size(); i-- > 0;) {
        Client& c = clients_[i];
        bool gone = false;
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                // The limit is for one unfinished line: 5000 bytes of short commands pass, 5000
                // bytes without a newline do not.
                if (c.in.size() > MAX_LINE && c.in.find('\n') == std::string::npos) {
                    c.out += "error: line too long\n";
                    gone = true;
                    break;
                }
                continue;
            }
            // Having nothing more to read is no reason to drop the client. Even when it is gone,
            // the complete lines it sent are still handled below.
            gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
        }
        size_t nl = 0;
        // Text after the last newline stays in c.in until the rest of its line arrives.
        while ((nl = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            c.out += handle(line);
            c.out += '\n';
        }
        while (!c.out.empty()) {
            // May take only part of the reply; the rest waits for the next call. MSG_NOSIGNAL
            // turns a closed peer into an error instead of a SIGPIPE that would end the process.
            const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (w <= 0) {
                break;
            }
            c.out.erase(0, static_cast<size_t>(w));
        }
        if (gone || c.out.size() > MAX_PENDING_REPLY) {
            drop(i);
        }
    }
}

} // namespace sim
