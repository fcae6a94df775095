// The simulated converter's serial port: a pseudo-terminal whose far end a
// client opens as it would open a serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class Pty {
  public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens a pseudo-terminal in raw mode (8 data bits, no echo, no line
    // editing), and with `link` a symbolic link to its far end (an existing
    // link is replaced; any other file there is an error).
    bool open(const std::string& link, std::string& error);
    void close();

    const std::string& path() const { return path_; }
    int fd() const { return master_; }

    // Non-blocking: the bytes a client wrote, 0 when there are none or no
    // client has the port open.
    size_t read(uint8_t* out, size_t max);
    // Non-blocking: bytes to the client. While no client has the port open
    // they are dropped, as a serial line drops what nobody listens to.
    void write(const uint8_t* bytes, size_t n);
    // Waits up to timeout_ms for client bytes (or an interruption by a signal).
    void wait(int timeout_ms);

  private:
    int master_ = -1;
    std::string path_;
    std::string link_;
};

} // namespace sim
