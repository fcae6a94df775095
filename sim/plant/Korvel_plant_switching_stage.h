// One stage of the switching-cycle model: the half-bridge driven edge by edge
// by the controller's timers, its tank and rectifier through the circuit of
// Korvel_plant_switching_circuit.h, and what the board's sense comparator,
// SR timers and primary-current filter make of the waveform.
//
// The stage keeps its own absolute time in units and a queue of scheduled
// edges: PWM-channel edges from the main timer (or from the start-up pulse
// generator, retriggered by the stage's own sense edges), gate edges a dead
// time after them, SR gate edges a window after each sense edge, sense edges
// a comparator delay after each zero crossing of the primary current, and the
// compare-2 instants at which the primary current is converted. Between
// scheduled edges the circuit is propagated exactly; the edges the circuit
// makes itself (the switch node reaching a rail, a body diode stopping, the
// rectifier commutating, the current crossing zero) are found where a span's
// end shows them: a cubic through the condition's values and slopes at both
// ends of the span estimates the crossing, and exact probes close on it to
// the unit (the time-critical part of the simulation: about 1.7 million
// events per simulated second with both stages running).
#pragma once

#include "Korvel_plant.h"
#include "Korvel_plant_switching_circuit.h"

#include <cstdint>

namespace plant::sw {

// What the switching model needs of the switches beyond StageParams.
struct SwitchingParams {
    double co_f = 1200e-12;          // output capacitance of one primary switch
    double sense_hysteresis_a = 0.1; // of the current comparator
};

// The controller's timers of one stage as the board reads them at the start
// of an interval: the main timer's count and its values in effect and
// committed (taken at its next period end).
struct StageTimers {
    bool main_running = false;
    uint32_t count = 0;
    uint32_t period = 480;
    uint32_t compare = 240;
    uint32_t dead_rising = 48;
    uint32_t dead_falling = 48;
    uint32_t next_period = 480;
    uint32_t next_compare = 240;
    uint32_t next_dead_rising = 48;
    uint32_t next_dead_falling = 48;
};

// An edge of the stage's board signals, for the board to play into the timers.
enum class SignalEdge : uint8_t {
    PeriodStart, // main timer at count 0: the margin capture starts
    SenseActive, // primary current from negative to positive, after the delay
    SenseOther,  // primary current from positive to negative, after the delay
};

struct StageEdge {
    int64_t tick; // absolute timer tick
    SignalEdge kind;
};

// Sums over a span, cleared by the caller.
struct StageSums {
    double q_in = 0;    // charge from the input
    double q_out = 0;   // charge into the output
    double q_diode = 0; // of it through body diodes
    double ir2_dt = 0;  // integral of i_r^2
    double ip2_dt = 0;  // integral of the primary-referred rectifier current squared
    double e_hard = 0;  // energy lost charging the switch node by a gate (hard switching)
    uint32_t hard_edges = 0;
    uint32_t periods = 0; // active sense edges
};

class SwitchingStage {
  public:
    static constexpr int QUEUE = 64;
    static constexpr int EDGES = 32;

    void configure(const CircuitParams& c, const SwitchingParams& sp, double sense_delay_s,
                   double prim_filter_s);
    void reset();

    // The controller's outputs for the interval [t0, t1) (units): gate mode,
    // time base, timers, SR windows. Schedules the main timer's edges.
    void begin_interval(int64_t t0, int64_t t1, const StageInput& in, const StageTimers& tm);
    // Advances to t (units) with the output clamp voltage uo.
    void advance(int64_t t, double u1, double uo, StageSums& sums);

    const double* state() const { return x_; }
    Node node() const { return node_; }
    Rect rect() const { return rect_; }
    bool switching() const { return mode_ != GateMode::Off; }
    // Instantaneous current into the output.
    double rectifier_current() const;
    // The primary-current channel: the input current behind the RC filter, at
    // the last compare-2 match (or now, without a running main timer).
    double i_prim_read() const { return prim_read_; }
    double i_prim_filtered() const { return prim_filt_; }
    void read_prim_now() { prim_read_ = prim_filt_; }

    // Sense edges and period starts up to and including `tick`, in time
    // order, into edge(); later ones wait for the next call. The capture
    // values and the lag follow them.
    void take_edges(int64_t tick);
    int edge_count() const { return out_count_; }
    const StageEdge& edge(int i) const { return out_[i]; }

    // Capture values as the timers would take them: period start to active
    // edge, and active edge to active edge, in ticks (0 before the first).
    uint32_t margin_ticks() const { return margin_; }
    uint32_t period_ticks() const { return period_; }
    // Switching instant to the last active sense edge, in ticks.
    double lag_ticks() const { return lag_; }

  private:
    enum class Ev : uint8_t {
        ChannelRise,
        ChannelFall,
        GateAOn,
        GateBOn,
        SrOn,
        SrOff,
        // Edges that change nothing in the circuit: taken when the circuit
        // has got past them, without splitting a span.
        Compare2,
        PeriodStart,
    };
    struct Pending {
        int64_t t;
        Ev ev;
        uint8_t arg;  // SR timer 0/1; a period start that takes the committed dead times
        uint32_t seq; // validity for cancellable edges
    };
    static bool lazy(Ev ev) { return ev == Ev::Compare2 || ev == Ev::PeriodStart; }

    void push(int64_t t, Ev ev, uint8_t arg = 0, uint32_t seq = 0);
    // Drop the scheduled gate and channel edges (the drive changed) or the
    // main timer's edges (they are scheduled again from the board's count).
    void purge_drive();
    void purge_main();
    void process(const Pending& p);
    void take_hard(StageSums& sums);
    void advance_circuit(int64_t t, StageSums& sums);
    template <bool Free, bool Open>
    void propagate_to(int64_t t, StageSums& sums);
    // Takes the state y, `units` after the present one, into the sums.
    void accept(const double* y, int64_t units, StageSums& sums);
    bool event_at(const double* y) const;
    // For a span of len units from x (no event) to y (an event): the units
    // to the last whole unit before the first condition's estimated
    // crossing, 1..len - 1.
    int64_t estimate_before(const double* x, const double* y, int64_t len) const;
    // The change of state variable `row` over one unit at state s, in the
    // present topology (from the system matrix).
    double rate_of(const double* s, int row) const;
    // For a span of len units from x to y that shows no event at its end:
    // where the sense threshold's or the rectifier's margin dips to (or
    // near) zero inside, the unit of its lowest point, to probe; 0 when none
    // does.
    int64_t dip_inside(const double* x, const double* y, int64_t len) const;

    void handle_circuit_events(int64_t t);
    void channel_rise(int64_t t);
    void channel_fall(int64_t t);
    void set_gate_a(bool on);
    void set_gate_b(bool on);
    void sr_edge(int half, bool on);
    void sense_detected(int64_t t, bool active);
    void record_edge(int64_t tick, SignalEdge kind);
    void schedule_main(int64_t t0, int64_t t1, const StageTimers& tm);

    void settle(double* x) const {
        if (node_ == Node::Top) {
            x[VSW] = x[U1];
        } else if (node_ == Node::Bottom) {
            x[VSW] = 0.0;
        }
        if (rect_ != Rect::Open) {
            const Winding& w = winding_[static_cast<int>(rect_)];
            x[VP] = w.uo * x[UO] + w.one * x[ONE] + w.r * (x[IR] - x[IM]);
        }
    }

    TransitionCache cache_{};
    Winding winding_[RECT_COUNT]{};
    const TransitionCache::Table* table_ = nullptr; // of the present topology
    CircuitParams c_{};
    SwitchingParams sp_{};
    int64_t sense_delay_units_ = 240;
    double prim_tau_s_ = 68e-6;
    double inv_tau_ = 1.0 / 68e-6;

    double x_[N]{};
    int64_t t_ = 0;
    Node node_ = Node::Free;
    Rect rect_ = Rect::Open;
    bool gate_a_ = false;
    bool gate_b_ = false;
    bool channel_ = false;
    uint32_t channel_seq_ = 0; // a gate edge is valid only for the channel edge that made it
    uint32_t fall_seq_ = 0;    // a start-up pulse's end is valid only for its last trigger
    bool sr_on_[2]{};
    uint32_t sr_seq_[2]{};
    uint32_t sr_start_[2]{};
    uint32_t sr_stop_[2]{};
    bool sr_enabled_ = false;
    bool sense_pos_ = false;
    GateMode mode_ = GateMode::Off;
    TimeBase base_ = TimeBase::Main;
    uint32_t pulse_ticks_ = 0;
    uint32_t compare_ = 240;
    uint32_t next_compare_ = 240;
    uint32_t dead_rising_ = 48;
    uint32_t dead_falling_ = 48;
    // The dead times of the main timer take their committed values at its period end.
    uint32_t next_dead_rising_ = 48;
    uint32_t next_dead_falling_ = 48;

    Pending queue_[QUEUE]{}; // in time order, ties in the order they were scheduled
    int queue_len_ = 0;
    StageEdge pending_[EDGES]{}; // found, not yet taken
    int pending_count_ = 0;
    StageEdge out_[EDGES]{};
    int out_count_ = 0;

    double prim_filt_ = 0;
    double prim_read_ = 0;
    // A hard edge's energy and input charge, until the next sums are taken.
    double hard_e_ = 0;
    double hard_q_ = 0;
    uint32_t hard_n_ = 0;
    int64_t last_period_start_ = -1; // ticks
    int64_t last_active_ = -1;       // ticks
    uint32_t margin_ = 0;
    uint32_t period_ = 0;
    double lag_ = 0;
};

} // namespace plant::sw
