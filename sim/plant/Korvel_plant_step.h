// The plant's step, one source for both number types: included only by the
// unit that instantiates PlantOf for its numbers (sim/plant/Korvel_plant.cpp
// in double precision, emu/plant/Korvel_plant_float.cpp in single), so that
// each is compiled with its own unit's options.
//
// Per step: the drive of each stage, the output node and the two tank
// envelopes by linearly implicit Euler sub-steps, then what the controller's
// inputs see. Everything that depends only on the step length, the bench
// (load, input voltage) or a stage's resonance scale is kept from the last
// change, in double precision and narrowed, so that a step divides only by
// values that move with it.
#pragma once

#include "Korvel_plant.h"
#include "Korvel_plant_cos.h"
#include "Korvel_plant_cycle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plant {

namespace step_detail {

inline constexpr double RESONANCE_SCALE_MIN = 0.5;
inline constexpr double RESONANCE_SCALE_MAX = 2.0;
inline constexpr double CAPTURE_MAX = 65535.0; // the capture timer stops there
// A hundredth of a raw step of the thermistor channel is at least this much
// heat-sink temperature over the table's range.
inline constexpr double THERMISTOR_REUSE_K = 1e-3;
// What decays geometrically toward zero (the output voltage through its load,
// the primary-current reading through its filter, the tank's envelope) is
// taken as zero below this, in its SI unit: ten decades under the finest ADC
// step (U2's 16 mV, a current's 15 mA). Without it such a value passes through
// the subnormal numbers, which read as nonsense ("1.6e-320 V") and cost a
// hundred times the arithmetic of a normal number on the host.
inline constexpr double ZERO_FLOOR = 1e-12;
// Of the rectified current's mean, its component at twice the switching
// frequency.
inline constexpr double RIPPLE_SHARE = 2.0 / 3.0;

// cos(2 pi x) for x >= 0 from the table, linearly interpolated (within
// 8e-5): the ripple needs it every step, and its amplitude is a few raw steps.
template <class T>
T cos_of_phase(T x) {
    const auto& table = COS_TABLE_OF<T>;
    const T pos = (x - static_cast<T>(static_cast<uint32_t>(x))) * T(256);
    const auto i = static_cast<uint32_t>(pos);
    const T f = pos - static_cast<T>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

// Nearest raw step, clipped to 0..4095; the conversion truncates, which is
// the floor for the positive values that reach it.
template <class T>
uint16_t to_raw(T counts) {
    if (!(counts > T(0))) { // also NaN
        return 0;
    }
    if (counts >= static_cast<T>(ADC_RAW_MAX) - T(0.5)) {
        return ADC_RAW_MAX;
    }
    return static_cast<uint16_t>(counts + T(0.5));
}

template <class T>
uint16_t capture_count(T ticks) {
    if (!(ticks > T(0))) {
        return 0;
    }
    if (ticks >= T(CAPTURE_MAX - 0.5)) {
        return static_cast<uint16_t>(CAPTURE_MAX);
    }
    return static_cast<uint16_t>(ticks + T(0.5));
}

template <class T>
T raw_per_unit(AdcScale s) {
    return static_cast<T>(4096.0 / (s.unit * static_cast<double>(s.scale)));
}

template <class T>
T flushed(T x) {
    return std::fabs(x) < T(ZERO_FLOOR) ? T(0) : x;
}

} // namespace step_detail

template <class N>
bool PlantOf<N>::Narrow::update(double d) {
    uint64_t b = 0;
    std::memcpy(&b, &d, sizeof(b));
    if (b == bits) {
        return false;
    }
    bits = b;
    value = static_cast<Real>(d);
    return true;
}

template <class N>
PlantOf<N>::PlantOf(const PlantParams& params) : params_(params) {
    using namespace step_detail;
    const PlantParams& p = params_;
    const auto r = [](double v) { return static_cast<Real>(v); };
    c_out_ = r(p.c_out_f);
    esr_ = r(p.esr_ohm);
    ripple_z2_ = esr_ * esr_;
    xc_per_hz_ = r(1.0 / (4.0 * PI * p.c_out_f));
    i_out_wtau_ = r(4.0 * PI * std::max(p.i_out_filter_s, 0.0));
    g_bleed_ = r(1.0 / p.r_bleed_ohm);
    r_load_min_ = r(p.r_load_min_ohm);
    cc_knee_ = r(p.cc_knee_v);
    inv_cc_knee_ = r(1.0 / p.cc_knee_v);
    // A board's divider or shunt tolerance and an amplifier's offset act
    // before the noise and the rounding: value * gain + offset.
    const auto channel = [&](AdcChannel ch, AdcScale scale) {
        const double k = raw_per_unit<double>(scale);
        adc_k_[ch] = r(k * p.sensor[ch].gain);
        adc_offset_[ch] = r(k * p.sensor[ch].offset);
    };
    channel(ADC_CH_U2, ADC_SCALE_U2);
    channel(ADC_CH_I12, ADC_SCALE_I_OUT);
    channel(ADC_CH_I22, ADC_SCALE_I_OUT);
    channel(ADC_CH_U1, ADC_SCALE_U1);
    channel(ADC_CH_I11, ADC_SCALE_I_PRIM);
    channel(ADC_CH_I21, ADC_SCALE_I_PRIM);
    adc_sigma_ = r(p.adc_noise_lsb);
    cap_sigma_ = r(p.capture_noise_ticks);
    r_fan_[0] = r(p.thermal.r_fan_off_k_per_w);
    r_fan_[1] = r(p.thermal.r_fan_on_k_per_w);
    // The tanks' time-domain tables at their own resonance, so that a step
    // at the usual scale finds their storage made; another scale makes its
    // table on the step that first sets it, once per shape in the process.
    for (const StageParams& stage : p.stage) {
        const CycleShape shape = cycle_shape(stage, 1.0);
        cycle_detail::table_for(shape);
    }
    reset();
}

template <class N>
void PlantOf<N>::reset() {
    noise_.reseed(params_.noise_seed);
    clock_ = typename N::Clock{};
    u2_.set(Real(0));
    temp_[0].set(static_cast<Real>(params_.initial_temp_c));
    temp_[1].set(static_cast<Real>(params_.initial_temp_c));
    for (StageState& st : stage_) {
        st = StageState{};
        // Switching and sampling are not in step: the ripple starts at some phase.
        st.phase = static_cast<Real>(noise_.uniform());
    }
    therm_valid_[0] = therm_valid_[1] = false;
    out_ = Output{};
}

template <class N>
void PlantOf<N>::set_output_voltage(double u2_v) {
    u2_.set(static_cast<Real>(std::max(u2_v, 0.0)));
}

template <class N>
void PlantOf<N>::set_temperature(int stage_index, double temp_c) {
    if (stage_index == 0 || stage_index == 1) {
        temp_[stage_index].set(static_cast<Real>(temp_c));
    }
}

template <class N>
void PlantOf<N>::step_length(double dt_s) {
    uint64_t b = 0;
    std::memcpy(&b, &dt_s, sizeof(b));
    if (b == step_.bits) {
        return;
    }
    StepCache& c = step_;
    c.bits = b;
    c.positive = dt_s > 0.0;
    const double dt = c.positive ? dt_s : 0.0;
    c.dt_s = dt;
    c.dt = static_cast<Real>(dt);
    c.dt_ns = static_cast<uint64_t>(std::llround(dt * 1e9));
    c.substeps =
        c.positive ? std::max(1, static_cast<int>(std::ceil(dt / params_.max_substep_s))) : 1;
    c.h = static_cast<Real>(dt / c.substeps);
    const double prim = params_.prim_filter_s;
    c.prim_decay = static_cast<Real>(prim > 0.0 ? std::exp(-dt / prim) : 0.0);
    const double out_tau = params_.i_out_filter_s;
    c.i_out_decay = static_cast<Real>(out_tau > 0.0 ? std::exp(-dt / out_tau) : 0.0);
    const double r_th[2] = {params_.thermal.r_fan_off_k_per_w, params_.thermal.r_fan_on_k_per_w};
    for (int f = 0; f < 2; ++f) {
        const double tau = r_th[f] * params_.thermal.capacity_j_per_k;
        c.heat_k[f] = static_cast<Real>(tau > 0.0 ? -std::expm1(-dt / tau) : 1.0);
    }
}

template <class N>
typename PlantOf<N>::StageDrive PlantOf<N>::drive_of(int k, const StageInput& s) {
    StageDrive d{};
    if (s.gate != GateMode::Pwm) {
        return d;
    }
    StageCache& sc = stage_cache_[k];
    if (s.time_base == TimeBase::Main) {
        if (s.period_ticks == 0) {
            return d;
        }
        d.period_ticks = static_cast<Real>(s.period_ticks) + Real(1);
        // The PWM channel's edges come from the compare at P / 2.
        d.half_ticks = static_cast<Real>(s.period_ticks / 2);
        d.drive = Real(1);
    } else {
        // Without a pulse length the pulse generator gives no pulses.
        if (s.startup_pulse_ticks == 0) {
            return d;
        }
        if (s.startup_pulse_ticks != sc.pulse) {
            sc.pulse = s.startup_pulse_ticks;
            const Real pulse = static_cast<Real>(s.startup_pulse_ticks);
            sc.pulse_period = Real(2) * pulse + sc.consts.ring_ticks;
            sc.pulse_drive = sin_pi(std::clamp(pulse / sc.pulse_period, Real(0), Real(0.5)));
        }
        d.period_ticks = sc.pulse_period;
        d.half_ticks = d.period_ticks * Real(0.5);
        d.drive = sc.pulse_drive;
    }
    d.switching = true;
    d.f_hz = static_cast<Real>(TIMER_CLOCK_HZ) / d.period_ticks;
    return d;
}

template <class N>
typename PlantOf<N>::Real PlantOf<N>::diode_share_of(int k, const StageInput& s,
                                                     const StageDrive& d) const {
    if (!s.sr_driven) {
        return Real(1);
    }
    // Each of the two SR timers serves one half period; the rectifier
    // conducts for half the series resonance's period or, above resonance,
    // for the whole half period.
    const StageConstsOf<Real>& c = stage_cache_[k].consts;
    const Real conduction = std::min(d.period_ticks * Real(0.5), c.half_resonance_ticks);
    Real share = 0;
    for (int half = 0; half < 2; ++half) {
        share +=
            diode_share(static_cast<Real>(s.sr_start_ticks[half]),
                        static_cast<Real>(s.sr_stop_ticks[half]), c.sense_delay_ticks, conduction);
    }
    return share * Real(0.5);
}

template <class N>
typename PlantOf<N>::Real PlantOf<N>::load_value(const Load& load, double t_s) const {
    // Profiles are for scenarios on the host; interpolated in double.
    const auto& pr = load.profile;
    if (t_s <= pr.front().t_s) {
        return static_cast<Real>(pr.front().value);
    }
    if (t_s >= pr.back().t_s) {
        return static_cast<Real>(pr.back().value);
    }
    const auto next = std::upper_bound(pr.begin(), pr.end(), t_s,
                                       [](double t, const LoadPoint& p) { return t < p.t_s; });
    const LoadPoint& b = *next;
    const LoadPoint& a = *(next - 1);
    const double span = b.t_s - a.t_s;
    if (span <= 0.0) {
        return static_cast<Real>(b.value);
    }
    return static_cast<Real>(a.value + (b.value - a.value) * (t_s - a.t_s) / span);
}

template <class N>
void PlantOf<N>::load_current(const Load& load, Real value, Real u2, Real& i, Real& di) const {
    i = u2 * g_bleed_;
    di = g_bleed_;
    switch (load.kind) {
    case LoadKind::Open:
        break;
    case LoadKind::Resistive: {
        // Zero, negative or not-a-number resistances are taken as a hard short.
        Real g = load_g_;
        if (!load.profile.empty() || value != load_.value) {
            g = Real(1) / (value > r_load_min_ ? value : r_load_min_);
        }
        i += u2 * g;
        di += g;
        break;
    }
    case LoadKind::ConstantCurrent: {
        const Real set = value > Real(0) ? value : Real(0);
        if (u2 < cc_knee_) {
            i += set * u2 * inv_cc_knee_;
            di += set * inv_cc_knee_;
        } else {
            i += set;
        }
        break;
    }
    }
}

template <class N>
uint16_t PlantOf<N>::thermistor_channel(int k, ThermistorState state, Real noise) {
    if (state == ThermistorState::Shorted) {
        return 0;
    }
    if (state == ThermistorState::Open) {
        return ADC_RAW_MAX;
    }
    // The heat sink moves by millikelvin per tick: the divider is worked out
    // again, in double precision, only when it has moved by more than a
    // hundredth of a raw step.
    const Real t = temp_[k].value();
    if (!therm_valid_[k] ||
        std::fabs(t - therm_temp_c_[k]) > Real(step_detail::THERMISTOR_REUSE_K)) {
        therm_valid_[k] = true;
        therm_temp_c_[k] = t;
        therm_counts_[k] = static_cast<Real>(thermistor_counts(t, params_.thermistor));
    }
    return step_detail::to_raw(therm_counts_[k] + noise);
}

template <class N>
const typename PlantOf<N>::Output& PlantOf<N>::step(const StepInput& in) {
    using namespace step_detail;
    step_length(in.dt_s);
    const StepCache& sc = step_;
    if (u1_.update(in.u1_v)) {
        inv_u1_ = u1_.value > Real(0) ? Real(1) / u1_.value : Real(0);
    }
    ambient_.update(in.ambient_c);
    if (load_.update(in.load.value)) {
        const Real v = load_.value;
        load_g_ = Real(1) / (v > r_load_min_ ? v : r_load_min_);
    }
    const Real u1 = u1_.value;
    const bool profiled = !in.load.profile.empty();

    StageDrive drive[2];
    TankOf<Real> tank[2];
    for (int k = 0; k < 2; ++k) {
        StageCache& cache = stage_cache_[k];
        if (cache.scale.update(in.stage[k].resonance_scale)) {
            const double scale =
                std::clamp(in.stage[k].resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
            cache.consts = stage_consts<Real>(params_.stage[k], scale);
            // The tank's time-domain table: worked out once per tank shape
            // in the process (the first stage, plant or scale that needs
            // it), shared by every plant after that.
            const CycleShape shape = cycle_shape(params_.stage[k], scale);
            cache.table = &cycle_detail::table_for(shape);
            cache.consts.cycle = cycle_detail::table_data<Real>(*cache.table);
            if (params_.light_load_ring) {
                cache.consts.joint_lo = Real(llc_cycle::RING_JOINT_LO);
                cache.consts.joint_hi = Real(llc_cycle::RING_JOINT_HI);
            }
            cache.pulse = ~0u;
            cache.rows_asked = -1;
        }
        drive[k] = drive_of(k, in.stage[k]);
        // The two edges' dead times as one: the table's wave is symmetric.
        const Real dead = Real(0.5) * (static_cast<Real>(in.stage[k].dead_time_ticks) +
                                       static_cast<Real>(in.stage[k].dead_time_falling_ticks));
        if (drive[k].switching && drive[k].drive == Real(1)) {
            const double fn = static_cast<double>(drive[k].f_hz * cache.consts.inv_fr);
            if (fn < static_cast<double>(cache.consts.joint_hi)) {
                const int plane = cycle_detail::plane_of(static_cast<double>(dead));
                const int row = cycle_detail::row_of(fn);
                if (plane * llc_cycle::FN_COUNT + row != cache.rows_asked) {
                    cycle_detail::ensure_rows(*cache.table, plane, row);
                    cache.rows_asked = plane * llc_cycle::FN_COUNT + row;
                }
            }
        }
        if (drive[k].switching) {
            tank[k] =
                tank_of(cache.consts, drive[k].f_hz, u1, diode_share_of(k, in.stage[k], drive[k]),
                        drive[k].drive, dead, u2_.value());
        } else {
            // A stage that stops switching gives up the little energy its tank
            // held within a few microseconds.
            stage_[k].i_a = Real(0);
            stage_[k].di_a_per_s = Real(0);
        }
    }

    // Output capacitor and the two tank envelopes by linearly implicit Euler:
    // each sub-step solves the node equation and the envelopes together, with
    // the steady-state tank currents linearised at the sub-step's start, so
    // that a stiff stage (a few milliohms behind a volt source), a fast
    // envelope far above resonance or a short across the output stays stable
    // at any step.
    if (sc.positive) {
        const Real h = sc.h;
        // What depends on the sub-step's length and the tank alone, once per step.
        Real hs_of[2]{};
        Real hw_of[2]{};
        Real den_of[2]{};
        Real kappa_of[2]{};
        for (int k = 0; k < 2; ++k) {
            if (!drive[k].switching) {
                continue;
            }
            const TankOf<Real>& c = tank[k];
            const Real hw = h * c.wn2;
            const Real hs = h * c.sigma;
            hw_of[k] = hw;
            hs_of[k] = hs;
            den_of[k] = Real(1) / (Real(1) + Real(2) * hs + hw * h);
            kappa_of[k] = hw - hs * hw - Real(2) * hs * c.sigma;
        }
        const double t0 = clock_.seconds();
        for (int i = 0; i < sc.substeps; ++i) {
            // Per stage: the envelope x follows the steady current u as
            // x' = v + sigma u, v' = wn2 (u - x) - 2 sigma (v + sigma u), which
            // gives a step response 1 - exp(-sigma t) cos(beat t). By backward
            // Euler with u linearised in the new output voltage:
            // v_new = a + b dU, x_new = x + h a + h sigma u0 + (h b + h sigma g) dU.
            const Real u2 = u2_.value();
            Real ea[2]{};
            Real eb[2]{};
            Real steady_i[2]{};
            Real steady_di[2]{};
            bool blocked[2]{};
            Real sum_i = 0; // envelopes after the sub-step without dU, and lifts
            Real sum_di = 0;
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                const TankOf<Real>& c = tank[k];
                const StageState& st = stage_[k];
                const TankCurrentOf<Real> steady = tank_current(c, u2);
                if (steady.i_a <= Real(0) && st.i_a <= Real(0)) {
                    // Blocked and nothing left in the envelope: only the lift.
                    blocked[k] = true;
                    sum_i += lift_current(c, u2);
                    sum_di += lift_slope(c, u2);
                    continue;
                }
                const Real hs = hs_of[k];
                const Real den = den_of[k];
                const Real kappa = kappa_of[k];
                ea[k] = (st.di_a_per_s - hw_of[k] * st.i_a + kappa * steady.i_a) * den;
                eb[k] = kappa * steady.di * den;
                sum_i += st.i_a + h * ea[k] + hs * steady.i_a + lift_current(c, u2);
                sum_di += h * eb[k] + hs * steady.di + lift_slope(c, u2);
                steady_i[k] = steady.i_a;
                steady_di[k] = steady.di;
            }
            Real il = 0;
            Real dil = 0;
            const Real value = profiled
                                   ? load_value(in.load, t0 + static_cast<double>(i + 1) * sc.dt_s /
                                                                  static_cast<double>(sc.substeps))
                                   : load_.value;
            load_current(in.load, value, u2, il, dil);
            const Real du = h * (sum_i - il) / (c_out_ - h * (sum_di - dil));
            if (u2 + du > Real(ZERO_FLOOR)) {
                u2_.add(du);
            } else {
                u2_.set(Real(0));
            }
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching || blocked[k]) {
                    continue;
                }
                StageState& st = stage_[k];
                st.di_a_per_s = ea[k] + eb[k] * du;
                st.i_a += h * (st.di_a_per_s + tank[k].sigma * (steady_i[k] + steady_di[k] * du));
                if (st.i_a < Real(ZERO_FLOOR)) {
                    // The rectifier blocks: no reverse current.
                    st.i_a = Real(0);
                    st.di_a_per_s = Real(0);
                }
            }
        }
        clock_.advance(sc.dt_s, sc.dt_ns);
    }

    const Real u2 = u2_.value();
    out_.time_s = clock_.seconds();
    out_.u1_v = u1;
    out_.u2_v = u2;
    Real il = 0;
    Real dil = 0;
    load_current(in.load, profiled ? load_value(in.load, clock_.seconds()) : load_.value, u2, il,
                 dil);
    out_.i_load_a = il;
    out_.p_load_w = il * u2;

    const auto adc_noise = [&]() {
        return adc_sigma_ > Real(0) ? adc_sigma_ * static_cast<Real>(noise_.gaussian()) : Real(0);
    };
    const auto cap_noise = [&]() {
        return cap_sigma_ > Real(0) ? cap_sigma_ * static_cast<Real>(noise_.gaussian()) : Real(0);
    };

    Real ripple = 0;
    Real i_out_sample[2]{};
    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        const StageDrive& d = drive[k];
        StageState& st = stage_[k];
        StageTraceOf<Real>& tr = out_.stage[k];
        const StageConstsOf<Real>& consts = stage_cache_[k].consts;
        TankPointOf<Real> tp{};
        Real i_tank = 0;
        Real i_pump = 0;
        if (d.switching) {
            i_tank = st.i_a > Real(0) ? st.i_a : Real(0);
            i_pump = lift_current(tank[k], u2);
            tp = tank_point(consts, tank[k], u1, u2, i_tank, i_pump, d.drive);
            tr.i_steady_a = std::max(tank_current(tank[k], u2).i_a, Real(0));
            tr.fn = tank[k].fn;
        } else {
            tr.i_steady_a = Real(0);
            tr.fn = Real(0);
        }
        tr.switching = d.switching;
        tr.freq_hz = d.f_hz;
        tr.gain = tp.gain;
        tr.u_open_v = tp.u_open_v;
        tr.i_out_a = i_tank + i_pump;
        tr.i_pump_a = i_pump;
        tr.p_out_w = tr.i_out_a * u2;
        tr.p_loss_w = tp.loss_w;
        tr.p_in_w = d.switching ? tr.p_out_w + tp.loss_w : Real(0);
        tr.i_in_a = tr.p_in_w * inv_u1_;
        tr.phase_deg = tp.phase_rad * Real(180.0 / PI);
        // Time from the switching instant to the primary current's sense
        // edge: the current's lag behind the bridge voltage plus the sense
        // delay. Negative when the current leads (capacitive operation).
        const Real lag_ticks =
            d.switching
                ? tp.phase_rad * d.period_ticks * Real(1.0 / (2.0 * PI)) + consts.sense_delay_ticks
                : Real(0);
        tr.sense_lag_ns = lag_ticks * Real(1e9 / TIMER_CLOCK_HZ);
        // The bridge's edge: where its middle lies after the turn-off decides
        // where the current's phase is counted from. The current at turn-off
        // is the fundamental's at the edge, I sin(phase).
        BridgeEdgeOf<Real> edge{};
        edge.middle_ticks = static_cast<Real>(s.dead_time_ticks);
        if (d.switching) {
            const Real ph = tp.phase_rad;
            const Real sin_ph =
                ph < Real(0) ? -sin_pi(-ph * Real(1.0 / PI)) : sin_pi(ph * Real(1.0 / PI));
            edge = bridge_edge(consts.swing_charge_per_v, u1, tp.i_prim_pk_a * sin_ph,
                               static_cast<Real>(s.dead_time_ticks));
        }
        tr.swing_ns = edge.swing_ticks * Real(1e9 / TIMER_CLOCK_HZ);
        tr.zvs = edge.zvs;

        // The primary-current channel reads what the front-end measures (by
        // default the stage's DC input current) through the board's RC
        // filter, exact over the step for a value held over it.
        Real i_prim_in = tr.i_in_a;
        if (params_.prim_sense == PrimarySense::RectifiedMean) {
            i_prim_in = tp.i_prim_pk_a * Real(2.0 / PI);
        } else if (params_.prim_sense == PrimarySense::Peak) {
            i_prim_in = tp.i_prim_pk_a;
        }
        st.i_in_read_a = flushed(i_prim_in + (st.i_in_read_a - i_prim_in) * sc.prim_decay);
        tr.i_prim_a = st.i_in_read_a;
        // The output-current reading behind its lag (none by default).
        st.i_out_read_a = flushed(tr.i_out_a + (st.i_out_read_a - tr.i_out_a) * sc.i_out_decay);
        i_out_sample[k] = st.i_out_read_a;

        // Output ripple: the rectified current's component at twice the
        // switching frequency, 2/3 of its mean, through the capacitor bank's
        // impedance there (the ESR; the capacitance's reactance adds below a
        // tenth of a milliohm). The phase at the sampling instant follows the
        // stage's switching phase, which the step length moves on.
        if (d.switching) {
            st.phase += d.f_hz * sc.dt;
            st.phase -= static_cast<Real>(static_cast<uint32_t>(st.phase));
            const bool current_ripple = params_.i_out_ripple;
            if (esr_ > Real(0) || current_ripple) {
                const Real wave =
                    Real(RIPPLE_SHARE) * tr.i_out_a * cos_of_phase(Real(2) * st.phase);
                const Real xc = xc_per_hz_ / d.f_hz;
                ripple += esr_ > Real(0) ? wave * std::sqrt(ripple_z2_ + xc * xc) : Real(0);
                if (current_ripple) {
                    const Real x = d.f_hz * i_out_wtau_;
                    i_out_sample[k] += wave / std::sqrt(Real(1) + x * x);
                }
            }
        }

        // Heat sink: one thermal capacity to ambient through the fan-dependent
        // resistance, integrated exactly over the step with the loss at its end.
        tr.fan_turning = s.fan_on && !s.fan_stuck;
        const int fan = tr.fan_turning ? 1 : 0;
        if (sc.positive) {
            const Real t_final = ambient_.value + tp.loss_w * r_fan_[fan];
            temp_[k].add((t_final - temp_[k].value()) * sc.heat_k[fan]);
        }
        tr.temp_c = temp_[k].value();

        // Captures: a switching stage gives a sense edge and a period in every
        // step; a stage at rest gives none and the slots keep their value.
        if (d.switching) {
            out_.margin[k].value =
                capture_count(d.half_ticks + edge.middle_ticks + lag_ticks + cap_noise());
            out_.period[k].value = capture_count(d.period_ticks + cap_noise());
        }
        out_.margin[k].fresh = d.switching;
        out_.period[k].fresh = d.switching;
    }
    out_.u2_ripple_v = ripple;

    // The ESR's drop of the bank's net current, when the U2 divider is
    // assumed at the bank's terminals rather than across its capacitance.
    const Real esr_drop =
        params_.u2_esr_drop ? esr_ * (out_.stage[0].i_out_a + out_.stage[1].i_out_a - out_.i_load_a)
                            : Real(0);
    const auto sensed = [&](AdcChannel ch, Real value) {
        return to_raw(value * adc_k_[ch] + adc_offset_[ch] + adc_noise());
    };
    out_.adc_raw[ADC_CH_U2] = sensed(ADC_CH_U2, u2 + ripple + esr_drop);
    out_.adc_raw[ADC_CH_I12] = sensed(ADC_CH_I12, i_out_sample[0]);
    out_.adc_raw[ADC_CH_I22] = sensed(ADC_CH_I22, i_out_sample[1]);
    out_.adc_raw[ADC_CH_U1] = sensed(ADC_CH_U1, u1);
    out_.adc_raw[ADC_CH_T1] = thermistor_channel(0, in.stage[0].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_T2] = thermistor_channel(1, in.stage[1].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_I11] = sensed(ADC_CH_I11, out_.stage[0].i_prim_a);
    out_.adc_raw[ADC_CH_I21] = sensed(ADC_CH_I21, out_.stage[1].i_prim_a);
    return out_;
}

} // namespace plant
