// Trend samples from the cycle's reads; see Korvel_GUI_trend.h.
#include "Korvel_GUI_trend.h"

#include "Korvel_GUI_units.h"
#include "Korvel_protocol.h"

// Keeps one queue of timed samples per channel, filled from the record after a successful
// measurement read. Record chooses the channels by read code and converts stored integers to
// units; add appends each value and trims that channel's queue. The rows here must follow the
// order of TrendChannel, whose values index them.
const std::array<TrendChannelInfo, TR_COUNT>& TrendChannels() {
    static const std::array<TrendChannelInfo, TR_COUNT> channels{{
        {"U1", "V"},
        {"U2", "V"},
        {"I11", "A"},
        {"I12", "A"},
        {"I21", "A"},
        {"I22", "A"},
        {"temp1", "°C"},
        {"temp2", "°C"},
    }};
    return channels;
}

void TrendBuffer::add(int channel, double value, qint64 now_ms) {
    auto& p = points_[channel];
    p.push_back({now_ms, value});
    // A sample exactly ten minutes old stays. Only the front is tested, which relies on times that
    // do not run backwards.
    while (!p.empty() && p.front().ms < now_ms - KEEP_MS) {
        p.pop_front();
    }
}

bool TrendBuffer::Record(const TickResult& r, const TGuiState& s, qint64 now_ms) {
    if (!r.transaction || r.write || !r.ok) {
        return false;
    }
    // The cast keeps the fraction: 5432 at scale 100 gives 54.32, not 54.
    const auto scaled = [](int v, int scale) { return static_cast<double>(v) / scale; };
    switch (r.code_or_type) {
    case SC_GET_VOLTAGES:
        add(TR_U1, scaled(s.meas_u1, SCALE_U1), now_ms);
        add(TR_U2, scaled(s.meas_u2, SCALE_U2), now_ms);
        return true;
    case SC_GET_STAGE1:
        add(TR_I11, scaled(s.meas_i11, SCALE_I), now_ms);
        add(TR_I21, scaled(s.meas_i21, SCALE_I), now_ms);
        add(TR_T1, s.meas_t1, now_ms);
        return true;
    case SC_GET_STAGE2:
        add(TR_I12, scaled(s.meas_i12, SCALE_I), now_ms);
        add(TR_I22, scaled(s.meas_i22, SCALE_I), now_ms);
        add(TR_T2, s.meas_t2, now_ms);
        return true;
    default:
        return false;
    }
}

void TrendBuffer::Clear() {
    for (auto& p : points_) {
        p.clear();
    }
}
