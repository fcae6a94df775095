// The measured values over the last minutes, for the trend window.
//
// The buffer takes its samples from the polling cycle's own reads: each
// successful read of the voltages or of a stage's values adds that read's
// values, stamped with the time of the tick. It never asks the converter for
// anything, so the trend costs no transaction and shows exactly what the
// main window showed. Samples older than the kept span are dropped as new
// ones arrive, so the buffer stays small however long the tool runs (at most
// one sample per channel every 1.6 s: about 400 for ten minutes).
#pragma once

#include "Korvel_GUI_poll.h"

#include <QtGlobal>

#include <array>
#include <deque>

enum TrendChannel { TR_U1, TR_U2, TR_I11, TR_I12, TR_I21, TR_I22, TR_T1, TR_T2, TR_COUNT };

struct TrendChannelInfo {
    const char* name; // "U1", as the main window's labels
    const char* unit; // "V", "A", "°C"
};
const std::array<TrendChannelInfo, TR_COUNT>& TrendChannels();

struct TrendPoint {
    qint64 ms;    // milliseconds since the epoch
    double value; // in the channel's unit
};

class TrendBuffer {
  public:
    static constexpr qint64 KEEP_MS = 10 * 60 * 1000;

    // Adds the values of a successful measurement read; true when it added any.
    bool Record(const TickResult& r, const TGuiState& s, qint64 now_ms);
    const std::deque<TrendPoint>& Points(int channel) const { return points_[channel]; }
    void Clear();

  private:
    void add(int channel, double value, qint64 now_ms);
    std::array<std::deque<TrendPoint>, TR_COUNT> points_;
};
