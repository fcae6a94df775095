// The simulator's control socket (--control PATH): a Unix stream socket on
// which scripts drive the simulated converter live. One command per line,
// one reply line per command. Non-blocking throughout, served from the
// real-time loop between two slices of simulation, so that a slow or silent
// script never holds the converter up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

class ControlSocket {
  public:
    ControlSocket() = default;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Listens on `path`. A socket left there by a run that ended without
    // removing it (nobody accepts on it) is replaced; a socket in use or any
    // other file is an error.
    bool open(const std::string& path, std::string& error);
    // Stops listening, closes the clients and removes the socket.
    void close();

    // Accepts new clients, reads their lines and answers each with
    // handle(line) + "\n".
    void serve(const std::function<std::string(const std::string&)>& handle);
    // The descriptors to wait on for input.
    void fds(std::vector<int>& out) const;

  private:
    struct Client {
        int fd;
        std::string in;
        std::string out; // reply bytes the client has not taken yet
    };
    void drop(size_t index);

    int listen_ = -1;
    std::string path_;
    std::vector<Client> clients_;
};

} // namespace sim
