#include "glue/Korvel_board.h"

#include "hw/Korvel_hw.h"
#include "hw/Korvel_mcu_regs.h"
#include "hw/model/Korvel_mcu_internal.h"
#include "hw/model/Korvel_mcu_model.h"

namespace glue {

namespace {

constexpr uint64_t NS_PER_S = 1000000000u;

// ADC pins of the board: (group, channel) of each plant channel.
struct AdcPin {
    plant::AdcChannel channel;
    int group;
    int pin;
};
constexpr AdcPin ADC_PINS[] = {
    {plant::ADC_CH_U2, 0, 0}, {plant::ADC_CH_I12, 0, 3}, {plant::ADC_CH_I22, 0, 4},
    {plant::ADC_CH_U1, 0, 5}, {plant::ADC_CH_I21, 0, 7}, {plant::ADC_CH_T1, 1, 0},
    {plant::ADC_CH_T2, 1, 1}, {plant::ADC_CH_I11, 1, 6},
};

// Timer slices and channels of stage index i (0 for stage 1).
inline int main_slice(int i) {
    return i == 0 ? MCU_PWMA_STAGE1_MAIN : MCU_PWMA_STAGE2_MAIN;
}
inline int shared_slice(int i) {
    return i == 0 ? MCU_PWMA_STAGE1_SHARED : MCU_PWMA_STAGE2_SHARED;
}
inline int32_t margin_slot(int i) {
    return i == 0 ? CAP_MARGIN1 : CAP_MARGIN2;
}
inline int32_t period_slot(int i) {
    return i == 0 ? CAP_PERIOD1 : CAP_PERIOD2;
}
// The margin capture of stage 1 takes the rising sense edge, that of stage 2
// the falling one: the two comparators are wired with opposite polarity.
inline uint32_t active_edge(int i) {
    return i == 0 ? EV_RISING : EV_FALLING;
}
inline uint32_t other_edge(int i) {
    return i == 0 ? EV_FALLING : EV_RISING;
}

enum class EdgeKind : uint8_t {
    PeriodStart, // the margin capture starts counting
    SenseActive, // margin capture, first period-capture edge, sync and SR trigger edges
    SenseOther,  // the opposite sense edge: sync and SR trigger edges
    PeriodEnd,   // the second period-capture edge: the period is captured
};

struct Edge {
    uint32_t at; // timer ticks after the start of the interval
    uint8_t stage_index;
    EdgeKind kind;
    bool period_capture; // SenseActive: the period-capture input sees this edge
};

constexpr int MAX_EDGES = 8;

plant::GateMode gate_mode(int i) {
    const int32_t stage = i + 1;
    const int32_t mode = Mcu_GateMode(stage);
    if (mode == GATE_A_ON) {
        return plant::GateMode::AOn;
    }
    if (mode != GATE_PWM || Mcu_PwmChannelReady(stage) == 0) {
        // Pins handed to a channel that is not set up stay at its passive
        // level: the stage does not switch.
        return plant::GateMode::Off;
    }
    const McuDeadTimeChannel& ch = Mcu.dead_time[i];
    if (ch.time_base == static_cast<uint32_t>(TB_STARTUP)) {
        // The pulse generator needs its slice out of idle; its pulses come
        // from the stage's own sense edges once the first one has run.
        const uint32_t bit = 1u << static_cast<uint32_t>(shared_slice(i));
        return (Mcu.pwm_a_unit.awake & bit) != 0u ? plant::GateMode::Pwm : plant::GateMode::Off;
    }
    // A main timer that has not started gives the channel no edges.
    return Mcu.pwm_a[main_slice(i)].running != 0u ? plant::GateMode::Pwm : plant::GateMode::Off;
}

void apply(const Edge& e, EdgeCounts& counts) {
    const int i = e.stage_index;
    const int32_t stage = i + 1;
    const bool main_time_base = Mcu.dead_time[i].time_base == static_cast<uint32_t>(TB_MAIN);
    switch (e.kind) {
    case EdgeKind::PeriodStart:
        Mcu_CaptureInputEdge(margin_slot(i), EVIN_CAP_START, EV_RISING);
        break;
    case EdgeKind::SenseActive:
        Mcu_CaptureInputEdge(margin_slot(i), EVIN_CAP_INPUT, active_edge(i));
        ++counts.margin_captures[i];
        if (e.period_capture) {
            Mcu_CaptureInputEdge(period_slot(i), EVIN_CAP_INPUT, EV_RISING);
        }
        Mcu_SyncEdge(stage, active_edge(i));
        ++counts.sync[i];
        if (main_time_base) {
            Mcu_RoutedEdge(stage, active_edge(i));
            Mcu_SrTriggerEdge(i == 0 ? SR1A : SR2A, EV_RISING);
            ++counts.sr_triggers[i];
        }
        break;
    case EdgeKind::SenseOther:
        Mcu_SyncEdge(stage, other_edge(i));
        ++counts.sync[i];
        if (main_time_base) {
            Mcu_RoutedEdge(stage, other_edge(i));
            Mcu_SrTriggerEdge(i == 0 ? SR1B : SR2B, EV_RISING);
            ++counts.sr_triggers[i];
        }
        break;
    case EdgeKind::PeriodEnd:
        Mcu_CaptureInputEdge(period_slot(i), EVIN_CAP_INPUT, EV_RISING);
        ++counts.period_captures[i];
        break;
    }
}

} // namespace

Board::Board(const plant::PlantParams& params) : plant_(params) {}

Board::TickTiming Board::tick_timing() const {
    const uint32_t core_hz = Mcu_CoreClockHz();
    const uint64_t timer_hz = Mcu_TimerClockHz();
    // The clocks and the reload change only when the firmware sets them up;
    // the 64-bit divisions are worked out again only then.
    if (Mcu.tick_reload == timing_key_.reload && core_hz == timing_key_.core_hz &&
        timer_hz == timing_key_.timer_hz) {
        return timing_key_.timing;
    }
    timing_key_.reload = Mcu.tick_reload;
    timing_key_.core_hz = core_hz;
    timing_key_.timer_hz = timer_hz;
    if (Mcu.tick_reload == 0u || core_hz == 0u) {
        timing_key_.timing = TickTiming{
            NOMINAL_TICK_NS, static_cast<uint32_t>(timer_hz * NOMINAL_TICK_NS / NS_PER_S)};
    } else {
        const uint64_t cycles = static_cast<uint64_t>(Mcu.tick_reload) + 1u;
        timing_key_.timing =
            TickTiming{(cycles * NS_PER_S + core_hz / 2u) / core_hz,
                       static_cast<uint32_t>((timer_hz * cycles + core_hz / 2u) / core_hz)};
    }
    return timing_key_.timing;
}

void Board::read_outputs(uint32_t ticks) {
    in_.u1_v = bench_.u1_v;
    in_.ambient_c = bench_.ambient_c;
    in_.load = bench_.load;
    for (int i = 0; i < 2; ++i) {
        plant::StageInput& s = in_.stage[i];
        const McuDeadTimeChannel& ch = Mcu.dead_time[i];
        s.gate = gate_mode(i);
        s.time_base = ch.time_base == static_cast<uint32_t>(TB_STARTUP) ? plant::TimeBase::Startup
                                                                        : plant::TimeBase::Main;
        // What the tick committed takes effect at the main timer's next
        // period end, early in the interval at the converter's periods. The
        // plant steps over the interval with one set of values: those in
        // effect for the larger part of it.
        const McuTimerSlice& m = Mcu.pwm_a[main_slice(i)];
        const bool early = m.running != 0u && m.transfer_requested != 0u && m.count <= m.period &&
                           m.period + 1u - m.count <= ticks / 2u;
        s.period_ticks = early ? m.shadow_period : m.period;
        s.dead_time_ticks = early ? ch.shadow_rising : ch.rising;
        s.startup_pulse_ticks = Mcu.pwm_a[shared_slice(i)].compare1;
        s.dead_time_falling_ticks = early ? ch.shadow_falling : ch.falling;
        s.sr_driven = Mcu_SrDriven(i + 1) != 0;
        // The SR timers take their shadow values at their own next pulse,
        // which comes within the interval once the stage switches.
        for (int half = 0; half < 2; ++half) {
            const McuTimerSlice& sr = Mcu.sr[2 * i + half];
            const bool pending = sr.transfer_requested != 0u;
            s.sr_start_ticks[half] = pending ? sr.shadow_compare1 : sr.compare1;
            s.sr_stop_ticks[half] = pending ? sr.shadow_period : sr.period;
        }
        // Fan 1 cools stage 1.
        s.fan_on = Mcu_FanOn(i + 1) != 0;
        s.fan_stuck = bench_.fan_stuck[i];
        s.thermistor = bench_.thermistor[i];
        s.resonance_scale = bench_.resonance_scale[i];
    }
}

void Board::drive_adc(const PlantOutput& out) {
    for (const AdcPin& p : ADC_PINS) {
        Mcu.adc_pin[p.group][p.pin] = out.adc_raw[p.channel];
    }
    Mcu.adc_pins_driven = 1;
    // The converter rescans its background sweep by itself: what the firmware
    // reads at the next tick was converted moments before it, from the levels
    // at the end of this interval.
    if ((Mcu.adc.sweep_flags & ADC_SWEEP_AUTOSCAN) != 0u) {
        McuModel_AdcSweep();
    }
}

void Board::drive_edges(const PlantOutput& out, uint32_t ticks) {
    // One switching period of each switching stage is played edge by edge
    // from the start of the interval: enough for every capture the firmware
    // reads (a capture keeps only its last value), for the sync edges that
    // start and, in start-up, restart the main timer and retrigger the
    // start-up pulse generator, and for the SR triggers.
    Edge edges[MAX_EDGES];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
        if (!out.margin[i].fresh || out.margin[i].value >= ticks) {
            continue;
        }
        const uint32_t m = out.margin[i].value;
        const uint32_t t = out.period[i].value;
        const auto si = static_cast<uint8_t>(i);
        // A period capture needs both of its edges inside the interval: a lone
        // first edge would capture the time since the previous one.
        const bool period = out.period[i].fresh && t > 0u && m + t < ticks;
        edges[n++] = Edge{0, si, EdgeKind::PeriodStart, false};
        edges[n++] = Edge{m, si, EdgeKind::SenseActive, period};
        if (m + t / 2u < ticks) {
            edges[n++] = Edge{m + t / 2u, si, EdgeKind::SenseOther, false};
        }
        if (period) {
            edges[n++] = Edge{m + t, si, EdgeKind::PeriodEnd, false};
        }
    }
    // Insertion sort by time; ties keep stage 1 first and the order above.
    for (int a = 1; a < n; ++a) {
        const Edge e = edges[a];
        int b = a - 1;
        while (b >= 0 && edges[b].at > e.at) {
            edges[b + 1] = edges[b];
            --b;
        }
        edges[b + 1] = e;
    }
    // An edge reaches only its own stage's slices, so only those are brought
    // up to it; each stage and the remaining slices catch up with the end of
    // the interval once.
    uint32_t pos[2] = {0, 0};
    for (int k = 0; k < n; ++k) {
        const int i = edges[k].stage_index;
        if (edges[k].at > pos[i]) {
            Mcu_AdvanceStageTimers(i + 1, edges[k].at - pos[i]);
            pos[i] = edges[k].at;
        }
        apply(edges[k], edges_);
    }
    for (int i = 0; i < 2; ++i) {
        if (ticks > pos[i]) {
            Mcu_AdvanceStageTimers(i + 1, ticks - pos[i]);
        }
    }
    Mcu_AdvanceOtherTimers(ticks);
}

#if !defined(KORVEL_PLANT_FLOAT)
void Board::read_timers(plant::SwitchingPlant& sw) {
    for (int i = 0; i < 2; ++i) {
        const McuTimerSlice& m = Mcu.pwm_a[main_slice(i)];
        const McuDeadTimeChannel& ch = Mcu.dead_time[i];
        const bool pending = m.transfer_requested != 0u;
        plant::sw::StageTimers tm{};
        tm.main_running = m.running != 0u;
        tm.count = m.count;
        tm.period = m.period;
        tm.compare = m.compare1;
        tm.dead_rising = ch.rising;
        tm.dead_falling = ch.falling;
        // What the tick committed is taken at the main timer's next period end.
        tm.next_period = pending ? m.shadow_period : m.period;
        tm.next_compare = pending ? m.shadow_compare1 : m.compare1;
        const bool dt_pending = pending && ch.transfer_with_slice != 0u && ch.shadow_enable != 0u;
        tm.next_dead_rising = dt_pending ? ch.shadow_rising : ch.rising;
        tm.next_dead_falling = dt_pending ? ch.shadow_falling : ch.falling;
        sw.set_timers(i, tm);
    }
}

void Board::drive_switching_edges(const plant::SwitchingPlant& sw, uint32_t ticks) {
    // Each stage's edges are in time order already; the two stages' slices
    // are apart, so each stage is brought up to its own edges.
    for (int i = 0; i < 2; ++i) {
        uint32_t pos = 0;
        for (int k = 0; k < sw.edge_count(i); ++k) {
            const uint32_t at = sw.edge_at(i, k) < ticks ? sw.edge_at(i, k) : ticks;
            if (at > pos) {
                Mcu_AdvanceStageTimers(i + 1, at - pos);
                pos = at;
            }
            Edge e{at, static_cast<uint8_t>(i), EdgeKind::PeriodStart, false};
            switch (sw.edge_kind(i, k)) {
            case plant::sw::SignalEdge::PeriodStart:
                break;
            case plant::sw::SignalEdge::SenseActive:
                // The period capture starts and captures on every active edge.
                e.kind = EdgeKind::SenseActive;
                e.period_capture = true;
                break;
            case plant::sw::SignalEdge::SenseOther:
                e.kind = EdgeKind::SenseOther;
                break;
            }
            apply(e, edges_);
            if (e.kind == EdgeKind::SenseActive) {
                ++edges_.period_captures[i];
            }
        }
        if (ticks > pos) {
            Mcu_AdvanceStageTimers(i + 1, ticks - pos);
        }
    }
    Mcu_AdvanceOtherTimers(ticks);
}
#endif

void Board::after_reset() {
    drive_adc(plant_.output());
}

void Board::refresh() {
    read_outputs(tick_timing().timer_ticks);
    in_.dt_s = 0.0;
    drive_adc(plant_.step(in_));
}

void Board::step() {
    timing_ = tick_timing();
    read_outputs(timing_.timer_ticks);
    if (timing_.interval_ns != dt_ns_) {
        dt_ns_ = timing_.interval_ns;
        dt_s_ = static_cast<double>(dt_ns_) * 1e-9;
    }
    in_.dt_s = dt_s_;
#if !defined(KORVEL_PLANT_FLOAT)
    if (plant::SwitchingPlant* sw = plant_.switching()) {
        read_timers(*sw);
        const PlantOutput& out = sw->step(in_);
        drive_adc(out);
        edges_ = EdgeCounts{};
        drive_switching_edges(*sw, timing_.timer_ticks);
        ++steps_;
        return;
    }
#endif
    const PlantOutput& out = plant_.step(in_);
    drive_adc(out);
    edges_ = EdgeCounts{};
    drive_edges(out, timing_.timer_ticks);
    ++steps_;
}

} // namespace glue
