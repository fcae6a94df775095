// The simulated converter's serial port: a pseudo-terminal whose far end a
// client opens as it would open a serial port.
//
// The service tool opens and closes the port for every transaction, so the
// port must look the same to each new opener: the simulator keeps its own
// descriptor of the far end open for the whole run. The far end therefore
// never hangs up and keeps its line settings, and nothing sent to a client
// in the middle of a transaction is lost when the client closes and reopens.
// Whether anybody listens is then no longer visible on the near end; it is
// followed through the far end's open and close events instead (below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Pty {
  public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens a pseudo-terminal in raw mode (8 data bits, no echo, no line
    // editing), and with `link` a symbolic link to its far end. An existing
    // link is replaced only when it points at a pseudo-terminal that no
    // longer exists (left by a run that was killed); any other file or link
    // there is an error.
    bool open(const std::string& link, std::string& error);
    void close();

    const std::string& path() const { return path_; }
    int fd() const { return master_; }
    // The descriptor that reports the far end's opens and closes (-1: none).
    int watch_fd() const { return watch_; }

    // Follows clients opening and closing the far end; call before write().
    void serve_opens();
    // Clients that have the far end open now.
    int clients() const { return clients_; }

    // Non-blocking: at most `max` bytes a client wrote, 0 when there are none.
    size_t read(uint8_t* out, size_t max);
    // Non-blocking: bytes to the client. While no client has the port open
    // they are dropped, as a serial line drops what nobody listens to.
    void write(const uint8_t* bytes, size_t n);

  private:
    void discard_unread();

    int master_ = -1;
    int far_ = -1;   // our own descriptor of the far end, held open
    int watch_ = -1; // inotify on the far end's device node
    int clients_ = 0;
    std::string path_;
    std::string link_;
};

// Checks that `link` may be made a link to a new pseudo-terminal: missing,
// or a link to a pseudo-terminal that no longer exists. On true, a stale
// link has been removed.
bool claim_link(const std::string& link, std::string& error);

} // namespace sim
