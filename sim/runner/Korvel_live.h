// The converter driven live: command lines typed on the simulator's terminal
// or sent to its control socket, in the words of a scenario's actions
// without their time ("load current 10", "u1 300 for 50ms", "thermistor 1
// open"), plus "get SIGNAL", "status" and "help". Each line gets a one-line
// reply: "ok", "ok VALUE" or "error: ...".
//
// Accepted actions act at the next control tick, like a scenario's actions
// (right after the firmware's tick, before the plant steps), so that a
// command never lands in the middle of a tick.
#pragma once

#include "runner/Korvel_bench.h"
#include "runner/Korvel_runner.h"

#include <string>
#include <vector>

namespace sim {

class Live : public TickObserver {
  public:
    // Interprets one command line; the reply has no line end.
    std::string command(const std::string& line, const Runner& runner);

    void on_tick(Runner& runner) override;
    void on_reset(Runner& runner) override;

    // The bench as this driver set it, for the status display.
    std::string bench_text(const Runner& runner) const { return bench_line(runner, &bench_); }
    size_t pending() const { return pending_.size(); }

  private:
    BenchDriver bench_;
    std::vector<Action> pending_;
};

// The commands, for "help" and the terminal's first line.
const char* live_help();

} // namespace sim
