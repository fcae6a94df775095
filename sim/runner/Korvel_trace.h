// A CSV trace of the simulated converter: one row every `interval` of
// simulated time with the plant's voltages, currents and temperatures, what
// the timers put out (periods, dead times, gate modes), the firmware's
// register words and its set-points and measurements. Columns are described
// in docs/simulator.md.
//
// A row samples one tick, so with rows far apart a quantity that moves from
// tick to tick (the currents under the regulator's limit cycle, burst
// pauses) would alias into bands on a plot. Each row therefore also carries
// the minimum and maximum of the fast quantities over the ticks since the
// previous row, and the OR of the drive and fault words over them.
#pragma once

#include "runner/Korvel_runner.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline constexpr uint64_t TRACE_INTERVAL_NS = NS_PER_MS;

class Trace : public TickObserver {
  public:
    // Writes to an open file; the trace does not close it.
    Trace(std::FILE* out, uint64_t interval_ns = TRACE_INTERVAL_NS);

    void on_tick(Runner& runner) override;
    void on_reset(Runner& runner) override;

    uint64_t rows() const { return rows_; }
    static std::string header();

  private:
    // Extremes since the last row: u2, iload, i1, i2, f1, f2.
    static constexpr int SPANNED = 6;
    void reset_span();

    double lo_[SPANNED]{};
    double hi_[SPANNED]{};
    int32_t drive_or_ = 0;
    int32_t fault_or_ = 0;
    std::FILE* out_;
    uint64_t interval_ns_;
    uint64_t next_ns_ = 0;
    uint64_t rows_ = 0;
};

} // namespace sim
