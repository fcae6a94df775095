#include "Korvel_plant_switching_stage.h"

#include <algorithm>
#include <cmath>

namespace plant::sw {

namespace {

// Longest span propagated without looking for an event: 256 units (267 ns),
// a small part of the fastest ring that can turn an event around (the
// winding's capacitance with Lr, about 1 us), and four times that while both
// the node and the rectifier are clamped (only the tank's own resonance moves).
constexpr int64_t MAX_CHUNK = 256;
constexpr int64_t MAX_CHUNK_CLAMPED = 1024;
// An event found inside a span is located by estimates of its crossing (each
// checked by propagating to the unit before it and walking on unit by unit),
// at most this many times; then by halving what is left. The event lands on
// the unit where the condition first shows, as with any other search, as long
// as it crosses once within the span.
constexpr int ESTIMATES = 3;
// Units walked one by one after the unit before an estimated crossing.
constexpr int WALK = 4;
// The estimate is moved this much earlier: an early probe costs one unit's
// product, a late one a longer one.
constexpr double EARLY_UNITS = 1.0;
// Newton steps on the cubic that estimates a crossing. One step from the
// straight line's crossing places the probe as well as more do (measured on
// both stages at 30 A: about one probe per event and one to two units
// walked), and each further step costs a division.
constexpr int CUBIC_STEPS = 1;
// A condition whose cubic over a span comes within this share of its swing
// over the span (the larger end slope) is probed at its lowest point.
constexpr double DIP_MARGIN = 0.05;
// A main-timer edge that is never cancelled.
constexpr uint32_t ALWAYS = 0xFFFFFFFFu;
// Below this the stage at rest is not propagated.
constexpr double REST_A = 1e-6;
// A gate that turns on against more than this is a hard edge.
constexpr double HARD_V = 1.0;

int64_t ticks_of(int64_t units) {
    return units / UNITS_PER_TICK;
}

int64_t ceil_to_tick(int64_t units) {
    return (units + UNITS_PER_TICK - 1) / UNITS_PER_TICK * UNITS_PER_TICK;
}

// Where the cubic through g0 (slope d0) at 0 and g1 (slope d1) at 1 first
// falls to zero, g0 > 0 >= g1, to within `tol`: Newton steps from the
// straight line's crossing, kept inside the bracket that the cubic's sign
// gives.
double cubic_root(double g0, double d0, double g1, double d1, double tol) {
    double lo = 0.0;
    double hi = 1.0;
    double s = g0 / (g0 - g1);
    const double dg = g0 - g1;
    for (int i = 0; i < CUBIC_STEPS; ++i) {
        const double s2 = s * s;
        const double s3 = s2 * s;
        const double p =
            g0 - (3.0 * s2 - 2.0 * s3) * dg + (s3 - 2.0 * s2 + s) * d0 + (s3 - s2) * d1;
        if (p > 0.0) {
            lo = s;
        } else {
            hi = s;
        }
        const double dp =
            6.0 * (s2 - s) * dg + (3.0 * s2 - 4.0 * s + 1.0) * d0 + (3.0 * s2 - 2.0 * s) * d1;
        const double next = s - p / dp;
        if (!(next > lo && next < hi)) {
            s = 0.5 * (lo + hi);
            continue;
        }
        const bool done = std::fabs(next - s) < tol;
        s = next;
        if (done) {
            break;
        }
    }
    return s;
}

// The cubic through g0 (slope d0) at 0 and g1 (slope d1) at 1, at s.
double cubic_at(double g0, double d0, double g1, double d1, double s) {
    const double s2 = s * s;
    const double s3 = s2 * s;
    return g0 - (3.0 * s2 - 2.0 * s3) * (g0 - g1) + (s3 - 2.0 * s2 + s) * d0 + (s3 - s2) * d1;
}

// Where that cubic is lowest inside the span, for d0 < 0 < d1: its slope, a
// quadratic, changes sign once between the ends, from - to +.
double cubic_lowest(double g0, double d0, double g1, double d1) {
    const double dg = g0 - g1;
    const double qa = 6.0 * dg + 3.0 * d0 + 3.0 * d1;
    const double qb = -6.0 * dg - 4.0 * d0 - 2.0 * d1;
    const double qc = d0;
    if (std::fabs(qa) < 1e-12 * (std::fabs(qb) + std::fabs(qc))) {
        return std::clamp(-qc / qb, 0.0, 1.0);
    }
    const double disc = std::max(qb * qb - 4.0 * qa * qc, 0.0);
    // The root where the slope rises through zero: the larger for qa > 0,
    // the smaller for qa < 0, both the + branch of the formula over 2 qa.
    return std::clamp((-qb + std::sqrt(disc)) / (2.0 * qa), 0.0, 1.0);
}

} // namespace

void SwitchingStage::configure(const CircuitParams& c, const SwitchingParams& sp,
                               double sense_delay_s, double prim_filter_s) {
    if (!(c == c_) || table_ == nullptr) {
        c_ = c;
        cache_.configure(c);
        for (int r = 0; r < RECT_COUNT; ++r) {
            winding_[r] = winding_of(c, static_cast<Rect>(r));
        }
        table_ = &cache_.table(node_, rect_);
    }
    sp_ = sp;
    sense_delay_units_ = static_cast<int64_t>(std::lround(sense_delay_s / UNIT_S));
    prim_tau_s_ = prim_filter_s;
    inv_tau_ = 1.0 / prim_filter_s;
}

void SwitchingStage::reset() {
    for (double& v : x_) {
        v = 0.0;
    }
    x_[ONE] = 1.0;
    t_ = 0;
    node_ = Node::Free;
    rect_ = Rect::Open;
    gate_a_ = gate_b_ = channel_ = false;
    channel_seq_ = fall_seq_ = 0;
    sr_on_[0] = sr_on_[1] = false;
    sr_seq_[0] = sr_seq_[1] = 0;
    sr_enabled_ = false;
    sense_pos_ = false;
    mode_ = GateMode::Off;
    base_ = TimeBase::Main;
    queue_len_ = 0;
    prim_filt_ = prim_read_ = 0.0;
    hard_e_ = hard_q_ = 0.0;
    hard_n_ = 0;
    pending_count_ = out_count_ = 0;
    last_period_start_ = last_active_ = -1;
    margin_ = period_ = 0;
    lag_ = 0.0;
}

double SwitchingStage::rectifier_current() const {
    const double ip = x_[IR] - x_[IM];
    if (rect_a(rect_)) {
        return c_.n * ip;
    }
    if (rect_b(rect_)) {
        return -c_.n * ip;
    }
    return 0.0;
}

void SwitchingStage::push(int64_t t, Ev ev, uint8_t arg, uint32_t seq) {
    // The queue is kept in time order, edges of the same time in the order
    // they were scheduled.
    if (queue_len_ < QUEUE) {
        int i = queue_len_++;
        for (; i > 0 && queue_[i - 1].t > t; --i) {
            queue_[i] = queue_[i - 1];
        }
        queue_[i] = Pending{t, ev, arg, seq};
    }
}

void SwitchingStage::purge_drive() {
    int n = 0;
    for (int i = 0; i < queue_len_; ++i) {
        const Ev ev = queue_[i].ev;
        if (ev == Ev::ChannelRise || ev == Ev::ChannelFall || ev == Ev::GateAOn ||
            ev == Ev::GateBOn || ev == Ev::Compare2 || ev == Ev::PeriodStart) {
            continue;
        }
        queue_[n++] = queue_[i];
    }
    queue_len_ = n;
}

void SwitchingStage::begin_interval(int64_t t0, int64_t t1, const StageInput& in,
                                    const StageTimers& tm) {
    // Main-timer edges are scheduled interval by interval from the count the
    // board read; whatever is left of the last interval's is replaced.
    purge_main();
    const GateMode mode = in.gate;
    const TimeBase base = in.time_base;
    const bool changed = mode != mode_ || (mode == GateMode::Pwm && base != base_);
    pulse_ticks_ = in.startup_pulse_ticks;
    dead_rising_ = tm.dead_rising;
    dead_falling_ = tm.dead_falling;
    next_dead_rising_ = tm.next_dead_rising;
    next_dead_falling_ = tm.next_dead_falling;
    compare_ = tm.compare;
    next_compare_ = tm.next_compare;
    if (changed) {
        purge_drive();
        mode_ = mode;
        base_ = base;
        ++channel_seq_;
        ++fall_seq_;
        switch (mode) {
        case GateMode::Off:
            channel_ = false;
            set_gate_a(false);
            set_gate_b(false);
            break;
        case GateMode::AOn:
            channel_ = false;
            set_gate_b(false);
            set_gate_a(true);
            break;
        case GateMode::Pwm:
            if (base == TimeBase::Startup) {
                // The pulse generator is started by software once: the first pulse.
                channel_ = false;
                set_gate_a(false);
                set_gate_b(false);
                channel_rise(t0);
            } else {
                channel_ = tm.main_running && tm.count >= tm.compare && tm.count <= tm.period;
                set_gate_a(channel_);
                set_gate_b(!channel_);
            }
            break;
        }
    }
    sr_enabled_ = in.sr_driven && mode == GateMode::Pwm && base == TimeBase::Main;
    for (int h = 0; h < 2; ++h) {
        sr_start_[h] = in.sr_start_ticks[h];
        sr_stop_[h] = in.sr_stop_ticks[h];
        if (!sr_enabled_ && sr_on_[h]) {
            ++sr_seq_[h];
            sr_edge(h, false);
        }
    }
    if (tm.main_running) {
        schedule_main(t0, t1, tm);
    }
}

void SwitchingStage::purge_main() {
    int n = 0;
    for (int i = 0; i < queue_len_; ++i) {
        const Pending& p = queue_[i];
        const bool main_edge =
            p.ev == Ev::Compare2 || p.ev == Ev::PeriodStart ||
            ((p.ev == Ev::ChannelRise || p.ev == Ev::ChannelFall) && p.seq == ALWAYS);
        if (!main_edge) {
            queue_[n++] = p;
        }
    }
    queue_len_ = n;
}

void SwitchingStage::schedule_main(int64_t t0, int64_t t1, const StageTimers& tm) {
    // The count c at t0; a match at count h comes when the count reaches it, a
    // period end when it passes the period. Edges at t1 itself belong to this
    // interval (the timers are advanced up to and including it).
    const int64_t ticks = (t1 - t0) / UNITS_PER_TICK;
    const bool drives = mode_ == GateMode::Pwm && base_ == TimeBase::Main;
    int64_t c = tm.count;
    int64_t p = tm.period;
    int64_t h = tm.compare;
    int64_t o = 0;
    bool first = true;
    for (int guard = 0; guard < 64; ++guard) {
        if (h > c && h <= p && o + (h - c) <= ticks) {
            const int64_t t = t0 + (o + h - c) * UNITS_PER_TICK;
            push(t, Ev::Compare2);
            if (drives) {
                push(t, Ev::ChannelRise, 0, ALWAYS);
            }
        }
        const int64_t wrap = o + (c <= p ? p - c + 1 : 1);
        if (wrap > ticks) {
            break;
        }
        const int64_t t = t0 + wrap * UNITS_PER_TICK;
        push(t, Ev::PeriodStart, first ? 1 : 0);
        if (drives) {
            push(t, Ev::ChannelFall, 0, ALWAYS);
        }
        if (first) {
            p = tm.next_period;
            h = tm.next_compare;
            first = false;
        }
        c = 0;
        o = wrap;
        if (h == 0 && o <= ticks) {
            // A compare of 0 matches at the period start itself.
            push(t, Ev::Compare2);
            if (drives) {
                push(t, Ev::ChannelRise, 0, ALWAYS);
            }
        }
        if (p == 0) {
            break;
        }
    }
}

void SwitchingStage::set_gate_a(bool on) {
    gate_a_ = on;
    if (on) {
        const double dv = x_[U1] - x_[VSW];
        if (node_ != Node::Top && dv > HARD_V) {
            // The gate charges the node from the input: the lower switch's
            // capacitance takes the charge, the upper one's energy and the
            // same again are lost in the channel.
            hard_e_ += 0.5 * c_.c_node_f * dv * dv;
            hard_q_ += 0.5 * c_.c_node_f * dv;
            ++hard_n_;
        }
        node_ = Node::Top;
    } else if (node_ == Node::Top) {
        node_ = x_[IR] > 0.0 ? Node::Free : Node::Top;
    }
    settle(x_);
}

void SwitchingStage::set_gate_b(bool on) {
    gate_b_ = on;
    if (on) {
        const double dv = x_[VSW];
        if (node_ != Node::Bottom && dv > HARD_V) {
            hard_e_ += 0.5 * c_.c_node_f * dv * dv;
            ++hard_n_;
        }
        node_ = Node::Bottom;
    } else if (node_ == Node::Bottom) {
        node_ = x_[IR] < 0.0 ? Node::Free : Node::Bottom;
    }
    settle(x_);
}

void SwitchingStage::channel_rise(int64_t t) {
    if (!channel_) {
        channel_ = true;
        ++channel_seq_;
        set_gate_b(false);
        push(t + static_cast<int64_t>(dead_rising_) * UNITS_PER_TICK, Ev::GateAOn, 0, channel_seq_);
    }
    if (base_ == TimeBase::Startup) {
        // A start-up pulse runs for its compare value from its last trigger.
        ++fall_seq_;
        push(t + static_cast<int64_t>(pulse_ticks_) * UNITS_PER_TICK, Ev::ChannelFall, 0,
             fall_seq_);
    }
}

void SwitchingStage::channel_fall(int64_t t) {
    if (!channel_) {
        return;
    }
    channel_ = false;
    ++channel_seq_;
    set_gate_a(false);
    push(t + static_cast<int64_t>(dead_falling_) * UNITS_PER_TICK, Ev::GateBOn, 0, channel_seq_);
}

void SwitchingStage::sr_edge(int half, bool on) {
    sr_on_[half] = on;
    const double ip = x_[IR] - x_[IM];
    if (on) {
        rect_ = half == 0 ? Rect::ASr : Rect::BSr;
    } else if (half == 0 && rect_ == Rect::ASr) {
        // The body diode takes a forward current; a reverse one commutes
        // into the winding's capacitance.
        rect_ = ip > 0.0 ? Rect::ADiode : Rect::Open;
    } else if (half == 1 && rect_ == Rect::BSr) {
        rect_ = ip < 0.0 ? Rect::BDiode : Rect::Open;
    }
    settle(x_);
}

void SwitchingStage::record_edge(int64_t tick, SignalEdge kind) {
    if (pending_count_ < EDGES) {
        pending_[pending_count_++] = StageEdge{tick, kind};
    }
}

void SwitchingStage::sense_detected(int64_t t, bool active) {
    // The comparator's edge reaches the timers after its delay, on a tick;
    // what it starts there is scheduled now.
    const int64_t at = ceil_to_tick(t + sense_delay_units_);
    record_edge(ticks_of(at), active ? SignalEdge::SenseActive : SignalEdge::SenseOther);
    if (mode_ != GateMode::Pwm) {
        return;
    }
    if (base_ == TimeBase::Startup) {
        // Both edges of the sense signal retrigger the pulse generator.
        push(at, Ev::ChannelRise);
    } else if (sr_enabled_) {
        // The one-shot SR timer of this half restarts on its trigger.
        const int h = active ? 0 : 1;
        const auto arg = static_cast<uint8_t>(h);
        ++sr_seq_[h];
        push(at, Ev::SrOff, arg, sr_seq_[h]);
        if (sr_stop_[h] > sr_start_[h]) {
            push(at + static_cast<int64_t>(sr_start_[h]) * UNITS_PER_TICK, Ev::SrOn, arg,
                 sr_seq_[h]);
            push(at + static_cast<int64_t>(sr_stop_[h]) * UNITS_PER_TICK, Ev::SrOff, arg,
                 sr_seq_[h]);
        }
    }
}

void SwitchingStage::take_edges(int64_t tick) {
    // Insertion sort by tick; a period start goes before a sense edge of the
    // same tick (the capture starts before it captures).
    const auto before = [](const StageEdge& a, const StageEdge& b) {
        return a.tick < b.tick || (a.tick == b.tick && a.kind == SignalEdge::PeriodStart &&
                                   b.kind != SignalEdge::PeriodStart);
    };
    for (int a = 1; a < pending_count_; ++a) {
        const StageEdge e = pending_[a];
        int b = a - 1;
        while (b >= 0 && before(e, pending_[b])) {
            pending_[b + 1] = pending_[b];
            --b;
        }
        pending_[b + 1] = e;
    }
    out_count_ = 0;
    int keep = 0;
    for (int i = 0; i < pending_count_; ++i) {
        const StageEdge& e = pending_[i];
        if (e.tick > tick) {
            pending_[keep++] = e;
            continue;
        }
        out_[out_count_++] = e;
        if (e.kind == SignalEdge::PeriodStart) {
            last_period_start_ = e.tick;
        } else if (e.kind == SignalEdge::SenseActive) {
            if (last_period_start_ >= 0) {
                margin_ = static_cast<uint32_t>(
                    std::clamp<int64_t>(e.tick - last_period_start_, 0, 65535));
                lag_ = static_cast<double>(e.tick - last_period_start_) -
                       static_cast<double>(compare_) - static_cast<double>(dead_rising_);
            }
            if (last_active_ >= 0) {
                period_ =
                    static_cast<uint32_t>(std::clamp<int64_t>(e.tick - last_active_, 0, 65535));
            }
            last_active_ = e.tick;
        }
    }
    pending_count_ = keep;
}

void SwitchingStage::process(const Pending& p) {
    switch (p.ev) {
    case Ev::ChannelRise:
        channel_rise(p.t);
        break;
    case Ev::ChannelFall:
        if (p.seq == ALWAYS || p.seq == fall_seq_) {
            channel_fall(p.t);
        }
        break;
    case Ev::GateAOn:
        if (channel_ && p.seq == channel_seq_) {
            set_gate_a(true);
        }
        break;
    case Ev::GateBOn:
        if (!channel_ && p.seq == channel_seq_) {
            set_gate_b(true);
        }
        break;
    case Ev::SrOn:
        if (p.seq == sr_seq_[p.arg] && sr_enabled_) {
            sr_edge(p.arg, true);
        }
        break;
    case Ev::SrOff:
        if (p.seq == sr_seq_[p.arg] && sr_on_[p.arg]) {
            sr_edge(p.arg, false);
        }
        break;
    case Ev::Compare2:
        prim_read_ = prim_filt_;
        break;
    case Ev::PeriodStart:
        if (p.arg != 0) {
            dead_rising_ = next_dead_rising_;
            dead_falling_ = next_dead_falling_;
            compare_ = next_compare_;
        }
        record_edge(ticks_of(p.t), SignalEdge::PeriodStart);
        break;
    }
}

bool SwitchingStage::event_at(const double* y) const {
    const double hys = sp_.sense_hysteresis_a;
    if (sense_pos_ ? y[IR] < -hys : y[IR] > hys) {
        return true;
    }
    switch (node_) {
    case Node::Free:
        if (y[VSW] >= y[U1] || y[VSW] <= 0.0) {
            return true;
        }
        break;
    case Node::Top:
        if (!gate_a_ && y[IR] > 0.0) {
            return true;
        }
        break;
    case Node::Bottom:
        if (!gate_b_ && y[IR] < 0.0) {
            return true;
        }
        break;
    }
    const double ip = y[IR] - y[IM];
    switch (rect_) {
    case Rect::ADiode:
        return ip < 0.0;
    case Rect::BDiode:
        return ip > 0.0;
    case Rect::Open: {
        const double clamp = c_.n * (y[UO] + c_.vf_v);
        return y[VP] >= clamp || y[VP] <= -clamp;
    }
    default:
        return false;
    }
}

void SwitchingStage::handle_circuit_events(int64_t t) {
    const double hys = sp_.sense_hysteresis_a;
    if (sense_pos_ ? x_[IR] < -hys : x_[IR] > hys) {
        sense_pos_ = !sense_pos_;
        sense_detected(t, sense_pos_);
    }
    switch (node_) {
    case Node::Free:
        if (x_[VSW] >= x_[U1]) {
            node_ = Node::Top;
        } else if (x_[VSW] <= 0.0) {
            node_ = Node::Bottom;
        }
        break;
    case Node::Top:
        if (!gate_a_ && x_[IR] > 0.0) {
            node_ = Node::Free;
        }
        break;
    case Node::Bottom:
        if (!gate_b_ && x_[IR] < 0.0) {
            node_ = Node::Free;
        }
        break;
    }
    const double ip = x_[IR] - x_[IM];
    switch (rect_) {
    case Rect::ADiode:
        if (ip < 0.0) {
            rect_ = Rect::Open;
        }
        break;
    case Rect::BDiode:
        if (ip > 0.0) {
            rect_ = Rect::Open;
        }
        break;
    case Rect::Open: {
        const double clamp = c_.n * (x_[UO] + c_.vf_v);
        if (x_[VP] >= clamp) {
            rect_ = Rect::ADiode;
        } else if (x_[VP] <= -clamp) {
            rect_ = Rect::BDiode;
        }
        break;
    }
    default:
        break;
    }
    settle(x_);
}

double SwitchingStage::rate_of(const double* s, int row) const {
    const double* r = table_->rate.m[row];
    double v = r[col(IR)] * s[IR] + r[col(VCR)] * s[VCR] + r[col(IM)] * s[IM] + r[col(U1)] * s[U1] +
               r[col(UO)] * s[UO] + r[col(ONE)] * s[ONE];
    if (node_ == Node::Free) {
        v += r[col(VSW)] * s[VSW];
    }
    if (rect_ == Rect::Open) {
        v += r[col(VP)] * s[VP];
    }
    return v;
}

int64_t SwitchingStage::estimate_before(const double* x, const double* y, int64_t len) const {
    // Each condition of event_at as a function g of the state that is
    // positive while the topology holds. Those that fail at the span's end
    // are each estimated by a cubic through their values and slopes at both
    // ends: the earliest crossing, as the last whole unit before it. The
    // slopes come from the system matrix over one unit, so the cubic is
    // exact to the fourth order of the span.
    const auto slope = [&](const double* s, int row) { return rate_of(s, row); };
    const double span = static_cast<double>(len);
    // A fortieth of a unit: the estimate is only rounded to whole units.
    const double tol = 0.025 / span;
    double first = 2.0;
    // g0 and g1 at the span's ends; rate(s) is g's change over one unit.
    const auto consider = [&](double g0, double g1, auto rate) {
        if (g1 > 0.0 || first == 0.0) {
            return;
        }
        if (g0 <= 0.0) {
            first = 0.0;
            return;
        }
        first = std::min(first, cubic_root(g0, rate(x) * span, g1, rate(y) * span, tol));
    };
    const auto up = [&](int row) { return [&, row](const double* s) { return slope(s, row); }; };
    const auto down = [&](int row) { return [&, row](const double* s) { return -slope(s, row); }; };
    const double hys = sp_.sense_hysteresis_a;
    if (sense_pos_) {
        consider(x[IR] + hys, y[IR] + hys, up(IR));
    } else {
        consider(hys - x[IR], hys - y[IR], down(IR));
    }
    switch (node_) {
    case Node::Free:
        consider(x[U1] - x[VSW], y[U1] - y[VSW], down(VSW));
        consider(x[VSW], y[VSW], up(VSW));
        break;
    case Node::Top:
        if (!gate_a_) {
            consider(-x[IR], -y[IR], down(IR));
        }
        break;
    case Node::Bottom:
        if (!gate_b_) {
            consider(x[IR], y[IR], up(IR));
        }
        break;
    }
    const auto primary = [&](const double* s) { return slope(s, IR) - slope(s, IM); };
    switch (rect_) {
    case Rect::ADiode:
        consider(x[IR] - x[IM], y[IR] - y[IM], primary);
        break;
    case Rect::BDiode:
        consider(x[IM] - x[IR], y[IM] - y[IR], [&](const double* s) { return -primary(s); });
        break;
    case Rect::Open: {
        const double clamp = c_.n * (x[UO] + c_.vf_v);
        consider(clamp - x[VP], clamp - y[VP], down(VP));
        consider(x[VP] + clamp, y[VP] + clamp, up(VP));
        break;
    }
    default:
        break;
    }
    if (first > 1.0) {
        return len / 2;
    }
    const auto before = static_cast<int64_t>(first * span - EARLY_UNITS);
    return std::clamp<int64_t>(before, 1, len - 1);
}

int64_t SwitchingStage::dip_inside(const double* x, const double* y, int64_t len) const {
    // A condition of event_at that falls and rises again within one span
    // shows at neither end: at light load the winding's ring (its
    // capacitance with Lr, about 1 MHz) touching the rectifier's clamp, the
    // tank current's ring touching the sense threshold. Each condition's
    // margin is a cubic through its values and slopes at both ends; where
    // the cubic falls at the start, rises at the end and comes within
    // DIP_MARGIN of its own swing (its error, fourth order in the span, is a
    // few per cent of that over the longest span), its lowest point is
    // probed.
    const double span = static_cast<double>(len);
    // The change over the span's length, at the rate of each end.
    const auto rate = [&](const double* s, int row) { return rate_of(s, row) * span; };
    const double ir0 = rate(x, IR);
    const double ir1 = rate(y, IR);
    double lowest = 0.0;
    double at = 0.0;
    // g0, g1 the margin at the ends, d0, d1 its change over the span at the
    // rate of each end.
    const auto consider = [&](double g0, double g1, double d0, double d1) {
        if (!(d0 < 0.0 && d1 > 0.0 && g0 > 0.0 && g1 > 0.0)) {
            return;
        }
        // The cubic is the chord plus s (1 - s) ((1 - s) a - s b), so it lies
        // above min(g0, g1) - max(|a|, |b|) / 4: most minima end here.
        const double chord = g1 - g0;
        const double reach = 0.25 * std::max(std::fabs(d0 - chord), std::fabs(d1 - chord));
        const double allowance = DIP_MARGIN * std::max(-d0, d1);
        if (std::min(g0, g1) - reach - allowance >= lowest) {
            return;
        }
        const double s = cubic_lowest(g0, d0, g1, d1);
        const double margin = cubic_at(g0, d0, g1, d1, s) - allowance;
        if (margin < lowest) {
            lowest = margin;
            at = s;
        }
    };
    const double hys = sp_.sense_hysteresis_a;
    if (sense_pos_) {
        consider(x[IR] + hys, y[IR] + hys, ir0, ir1);
    } else {
        consider(hys - x[IR], hys - y[IR], -ir0, -ir1);
    }
    switch (rect_) {
    case Rect::ADiode:
    case Rect::BDiode: {
        const double sign = rect_ == Rect::ADiode ? 1.0 : -1.0;
        const double im0 = rate(x, IM);
        const double im1 = rate(y, IM);
        consider(sign * (x[IR] - x[IM]), sign * (y[IR] - y[IM]), sign * (ir0 - im0),
                 sign * (ir1 - im1));
        break;
    }
    case Rect::Open: {
        const double clamp = c_.n * (x[UO] + c_.vf_v);
        const double vp0 = rate(x, VP);
        const double vp1 = rate(y, VP);
        consider(clamp - x[VP], clamp - y[VP], -vp0, -vp1);
        consider(x[VP] + clamp, y[VP] + clamp, vp0, vp1);
        break;
    }
    default:
        break;
    }
    if (!(lowest < 0.0)) {
        return 0;
    }
    return std::clamp<int64_t>(std::llround(at * span), 1, len - 1);
}

void SwitchingStage::accept(const double* y, int64_t units, StageSums& sums) {
    const double dt = static_cast<double>(units) * UNIT_S;
    double share = 0.0;
    if (node_ == Node::Top) {
        share = 1.0;
    } else if (node_ == Node::Free) {
        share = 0.5; // the upper switch's capacitance carries half the node current
    }
    // The tank current passes Cr: its charge over the span is Cr times the
    // change of Cr's voltage.
    const double dq_in = share * c_.cr_f * (y[VCR] - x_[VCR]);
    sums.q_in += dq_in;
    const double a = dt * inv_tau_;
    prim_filt_ = prim_filt_ * (1.0 - a + 0.5 * a * a) + dq_in * inv_tau_;
    const double dq_out = y[QOUT] - x_[QOUT];
    sums.q_out += dq_out;
    if (rect_ == Rect::ADiode || rect_ == Rect::BDiode) {
        sums.q_diode += dq_out;
    }
    sums.ir2_dt += 0.5 * (x_[IR] * x_[IR] + y[IR] * y[IR]) * dt;
    if (rect_ != Rect::Open) {
        const double p0 = x_[IR] - x_[IM];
        const double p1 = y[IR] - y[IM];
        sums.ip2_dt += 0.5 * (p0 * p0 + p1 * p1) * dt;
    }
    x_[IR] = y[IR];
    x_[VCR] = y[VCR];
    x_[IM] = y[IM];
    x_[VSW] = y[VSW];
    x_[VP] = y[VP];
    x_[QOUT] = 0.0;
    t_ += units;
}

template <bool Free, bool Open>
void SwitchingStage::propagate_to(int64_t t, StageSums& sums) {
    // Spans of at most max_chunk units; the first whose end shows an event
    // brackets it, and the bracket closes to one unit: the state one unit
    // before the event is accepted, then the unit that shows it.
    table_ = &cache_.table(node_, rect_);
    const bool clamped = node_ != Node::Free && rect_ != Rect::Open;
    const int64_t max_chunk = clamped ? MAX_CHUNK_CLAMPED : MAX_CHUNK;
    const auto step = [&](int64_t units, const double* from, double* to) {
        propagate_units<Free, Open>(*table_, units, from, to);
        settle(to);
    };
    double y[N];
    double y_end[N];
    // A span from the present state to `to` (len units) that shows no event
    // at its end: where a condition dips inside it, the dip is probed, and an
    // event there becomes the bracket's end (y_end, len) as an end's would.
    const auto event_in_dip = [&](const double* to, int64_t& len) {
        const int64_t dip = len > 1 ? dip_inside(x_, to, len) : 0;
        if (dip == 0) {
            return false;
        }
        double yd[N];
        step(dip, x_, yd);
        if (!event_at(yd)) {
            return false;
        }
        for (int i = 0; i < N; ++i) {
            y_end[i] = yd[i];
        }
        len = dip;
        return true;
    };
    while (t_ < t) {
        int64_t len = std::min(t - t_, max_chunk);
        step(len, x_, y_end);
        if (!event_at(y_end) && !event_in_dip(y_end, len)) {
            accept(y_end, len, sums);
            continue;
        }
        // Probes: the unit before the estimated crossing, then the units
        // after it one by one; after a late estimate the unit before the
        // new end; after ESTIMATES estimates, halving.
        int estimates = 0;
        bool late = false;
        for (;;) {
            if (len == 1) {
                accept(y_end, 1, sums);
                handle_circuit_events(t_);
                return;
            }
            int64_t m = len / 2;
            bool estimated = false;
            if (late) {
                m = len - 1;
            } else if (estimates < ESTIMATES) {
                m = estimate_before(x_, y_end, len);
                ++estimates;
                estimated = true;
            }
            step(m, x_, y);
            if (event_at(y)) {
                for (int i = 0; i < N; ++i) {
                    y_end[i] = y[i];
                }
                len = m;
                late = estimated;
                continue;
            }
            // A touch inside the probed part comes before the bracket's end.
            if (int64_t probed = m; event_in_dip(y, probed)) {
                len = probed;
                late = false;
                continue;
            }
            late = false;
            // The bracket's end keeps its output charge from the present
            // state on (it is counted from the state it was propagated from).
            y_end[QOUT] -= y[QOUT];
            accept(y, m, sums);
            len -= m;
            for (int k = 0; k < WALK && len > 1; ++k) {
                step(1, x_, y);
                if (event_at(y)) {
                    accept(y, 1, sums);
                    handle_circuit_events(t_);
                    return;
                }
                y_end[QOUT] -= y[QOUT];
                accept(y, 1, sums);
                --len;
            }
        }
    }
}

void SwitchingStage::take_hard(StageSums& sums) {
    sums.e_hard += hard_e_;
    sums.q_in += hard_q_;
    prim_filt_ += hard_q_ * inv_tau_;
    sums.hard_edges += hard_n_;
    hard_e_ = hard_q_ = 0.0;
    hard_n_ = 0;
}

void SwitchingStage::advance(int64_t t, double u1, double uo, StageSums& sums) {
    x_[U1] = u1;
    x_[UO] = uo;
    x_[ONE] = 1.0;
    settle(x_);
    take_hard(sums);
    for (;;) {
        // Edges that change nothing in the circuit, once it is past them; then
        // the earliest edge that does (ties in the order they were scheduled).
        for (;;) {
            int lazy_best = -1;
            for (int i = 0; i < queue_len_ && queue_[i].t <= t_; ++i) {
                if (lazy(queue_[i].ev)) {
                    lazy_best = i;
                    break;
                }
            }
            if (lazy_best < 0) {
                break;
            }
            const Pending p = queue_[lazy_best];
            for (int i = lazy_best + 1; i < queue_len_; ++i) {
                queue_[i - 1] = queue_[i];
            }
            --queue_len_;
            process(p);
        }
        int best = -1;
        for (int i = 0; i < queue_len_; ++i) {
            if (!lazy(queue_[i].ev)) {
                best = i;
                break;
            }
        }
        const int64_t target = best >= 0 && queue_[best].t < t ? queue_[best].t : t;
        if (t_ < target) {
            // Up to the edge, or to an event of the circuit, which may have
            // scheduled an earlier edge.
            advance_circuit(target, sums);
            continue;
        }
        if (best < 0 || queue_[best].t > t) {
            break;
        }
        const Pending p = queue_[best];
        for (int i = best + 1; i < queue_len_; ++i) {
            queue_[i - 1] = queue_[i];
        }
        --queue_len_;
        process(p);
        take_hard(sums);
    }
}

void SwitchingStage::advance_circuit(int64_t t, StageSums& sums) {
    const bool at_rest = mode_ == GateMode::Off && std::fabs(x_[IR]) < REST_A &&
                         std::fabs(x_[IM]) < REST_A && rect_ == Rect::Open;
    if (at_rest) {
        // Nothing moves: only the filter decays.
        const double dt = static_cast<double>(t - t_) * UNIT_S;
        prim_filt_ *= prim_tau_s_ > 0.0 ? std::exp(-dt / prim_tau_s_) : 0.0;
        // Zero once below any reading (not through the subnormal numbers).
        prim_filt_ = std::fabs(prim_filt_) < 1e-12 ? 0.0 : prim_filt_;
        t_ = t;
        return;
    }
    if (node_ == Node::Free) {
        rect_ == Rect::Open ? propagate_to<true, true>(t, sums)
                            : propagate_to<true, false>(t, sums);
    } else {
        rect_ == Rect::Open ? propagate_to<false, true>(t, sums)
                            : propagate_to<false, false>(t, sums);
    }
}

} // namespace plant::sw
