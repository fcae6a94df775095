// korvel_sim as a child process for the line runs: real time, its port
// behind a link in the run's folder, its parameter page in a file there, its
// output in a log file there. Stopped with SIGTERM, which it takes as the
// end of the run.
#pragma once

#include <string>
#include <sys/types.h>

namespace line {

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `exe` and waits (up to 10 s) for its port link `dir`/converter.
    bool start(const std::string& exe, const std::string& dir, std::string& error);
    void stop();
    const std::string& port() const { return port_; }
    // Whether it is still running (it never ends by itself in real-time mode).
    bool running();

  private:
    pid_t pid_ = -1;
    std::string port_;
};

} // namespace line
