/*
 * Advances two switching stages edge by edge over a step of whole timer ticks and turns their
 * charge and energy sums into output voltage, losses, temperatures and ADC readings. A step loads
 * circuit and timers into both stages, then runs them in short slices; after a slice the output
 * capacitor takes the charge delivered less the load's, and its new voltage feeds the next slice.
 * The traces, thermal model and sensor channels are computed last, from the sums of the whole
 * step. Timers handed over by set_timers hold for one step, so they must be set again before the
 * next.
 */
#include "Korvel_plant_switching.h"

#include <algorithm>
#include <cmath>

namespace plant {

namespace {

// The same bounds apply to the circuit and to the normalised frequency in the trace, so the two
// stay consistent. The lower one also keeps the capacitance derived from the scale finite.
constexpr double RESONANCE_SCALE_MIN = 0.5;
constexpr double RESONANCE_SCALE_MAX = 2.0;

} // namespace

SwitchingPlant::SwitchingPlant(const PlantParams& params, const sw::SwitchingParams& sp)
    : params_(params), sp_(sp), noise_(params.noise_seed) {
    reset();
}

sw::CircuitParams SwitchingPlant::circuit_of(int k, double resonance_scale) const {
    const StageParams& p = params_.stage[k];
    const double scale = std::clamp(resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
    const double wr = 2.0 * PI * p.fr_hz * scale;
    sw::CircuitParams c{};
    c.lr_h = p.lr_h;
    c.r_prim_ohm = p.r_prim_ohm;
    // The scale moves the resonance through the capacitor alone, with the inductance fixed: a
    // scale of 2.0 gives a quarter of the capacitance, 0.5 four times as much.
    c.cr_f = 1.0 / (wr * wr * p.lr_h);
    c.lm_h = p.lm_h;
    c.n = p.turns;
    c.c_node_f = 2.0 * sp_.co_f;
    // While the rectifier is open both rectifiers' capacitances move with the
    // half-winding's voltage: C_sec seen by a half-winding, n turns below the
    // primary.
    c.c_p_f = p.c_sec_f / (p.turns * p.turns);
    // The ESR sits in series with the stage's own rectifier path, so the drop from its own current
    // is already in the circuit. That is why step adds just the other stage's current and the load
    // to the clamp voltage.
    c.r_diode_ohm = p.r_out_ohm + p.r_diode_ohm + params_.esr_ohm;
    c.r_sr_ohm = p.r_out_ohm + p.r_sr_ohm + params_.esr_ohm;
    c.vf_v = p.diode_vf_v;
    return c;
}

void SwitchingPlant::reset() {
    // Reseeding makes a run after reset repeat the same noise sequence.
    noise_.reseed(params_.noise_seed);
    now_ = 0;
    u_c_ = 0.0;
    temp_c_[0] = temp_c_[1] = params_.initial_temp_c;
    i_mean_[0] = i_mean_[1] = 0.0;
    i_load_ = 0.0;
    for (int k = 0; k < 2; ++k) {
        stage_[k].configure(circuit_of(k, 1.0), sp_, params_.stage[k].sense_delay_s,
                            params_.prim_filter_s);
        stage_[k].reset();
        timers_set_[k] = false;
        own_count_[k] = 0;
        hard_[k] = 0;
        loss_read_a_[k] = 0.0;
    }
    step_tick0_ = 0;
    out_ = StepOutput{};
}

void SwitchingPlant::set_output_voltage(double u2_v) {
    u_c_ = std::max(u2_v, 0.0);
}

void SwitchingPlant::set_temperature(int stage_index, double temp_c) {
    if (stage_index == 0 || stage_index == 1) {
        temp_c_[stage_index] = temp_c;
    }
}

void SwitchingPlant::set_timers(int stage_index, const sw::StageTimers& tm) {
    if (stage_index == 0 || stage_index == 1) {
        timers_[stage_index] = tm;
        // Marks the timers as valid for the coming step; step clears the mark again, even when its
        // length rounds to zero ticks.
        timers_set_[stage_index] = true;
    }
}

uint32_t SwitchingPlant::edge_at(int stage_index, int i) const {
    // Edges carry absolute ticks, so the start of the last step is subtracted. The clamp keeps an
    // edge before that start from wrapping to a huge unsigned value.
    const int64_t at = stage_[stage_index].edge(i).tick - step_tick0_;
    return static_cast<uint32_t>(std::max<int64_t>(at, 0));
}

// Interpolates the profile linearly over time since reset and holds the end values outside it. The
// points must be sorted by time. With 10 at 1 ms and 20 at 3 ms, 2 ms gives 15.
double SwitchingPlant::load_value(const Load& load, double t_s) const {
    const auto& pr = load.profile;
    if (pr.empty()) {
        return load.value;
    }
    if (t_s <= pr.front().t_s) {
        return pr.front().value;
    }
    if (t_s >= pr.back().t_s) {
        return pr.back().value;
    }
    // Finds the first point later than t_s. The two checks above guarantee that it exists and has
    // a predecessor.
    const auto next = std::upper_bound(pr.begin(), pr.end(), t_s,
                                       [](double t, const LoadPoint& p) { return t < p.t_s; });
    const LoadPoint& b = *next;
    const LoadPoint& a = *(next - 1);
    const double span = b.t_s - a.t_s;
    return span <= 0.0 ? b.value : a.value + (b.value - a.value) * (t_s - a.t_s) / span;
}

// Gives the load current at u2 and its slope di/du2, which step needs for the implicit capacitor
// update. The bleeder is always part of it; the meaning of value depends on the load kind.
void SwitchingPlant::load_current(const Load& load, double value, double u2, double& i,
                                  double& di) const {
    i = u2 / params_.r_bleed_ohm;
    di = 1.0 / params_.r_bleed_ohm;
    switch (load.kind) {
    case LoadKind::Open:
        break;
    case LoadKind::Resistive: {
        const double r = value > params_.r_load_min_ohm ? value : params_.r_load_min_ohm;
        i += u2 / r;
        di += 1.0 / r;
        break;
    }
    case LoadKind::ConstantCurrent: {
        const double set = value > 0.0 ? value : 0.0;
        const double knee = params_.cc_knee_v;
        // Below the knee the current falls linearly with the voltage, so a discharged output is
        // not pulled negative. With 10 A set, a 2 V knee and 0.5 V present, the load draws 2.5 A
        // with a slope of 5 A/V.
        if (u2 < knee) {
            i += set * u2 / knee;
            di += set / knee;
        } else {
            i += set;
        }
        break;
    }
    }
}

const StepOutput& SwitchingPlant::step(const StepInput& in) {
    const double dt_in = in.dt_s > 0.0 ? in.dt_s : 0.0;
    // Time moves in whole ticks, and everything below uses the rounded length, not dt_s. A length
    // below half a tick gives zero ticks: the stages do not advance, and the values averaged over
    // the step keep their previous results.
    const int64_t ticks = std::llround(dt_in * TIMER_CLOCK_HZ);
    const int64_t t0 = now_;
    const int64_t t1 = now_ + ticks * sw::UNITS_PER_TICK;
    const double dt = static_cast<double>(t1 - t0) * sw::UNIT_S;
    step_tick0_ = t0 / sw::UNITS_PER_TICK;

    sw::StageSums sums[2]{};
    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        sw::SwitchingStage& st = stage_[k];
        st.configure(circuit_of(k, s.resonance_scale), sp_, params_.stage[k].sense_delay_s,
                     params_.prim_filter_s);
        sw::StageTimers tm = timers_[k];
        if (!timers_set_[k]) {
            // A free main timer of the plant's own, on the step input's values.
            tm.main_running = s.gate == GateMode::Pwm;
            tm.period = tm.next_period = s.period_ticks;
            tm.compare = tm.next_compare = s.period_ticks / 2;
            tm.dead_rising = tm.next_dead_rising = s.dead_time_ticks;
            tm.dead_falling = tm.next_dead_falling = s.dead_time_falling_ticks;
            // The count carries over between steps and is limited in case the period has shrunk. A
            // period of 1000 has 1001 counts, so 990 plus 50 ticks wraps to 39. The added one also
            // keeps the divisor nonzero for a zero period.
            tm.count = std::min(own_count_[k], s.period_ticks);
            own_count_[k] =
                tm.main_running
                    ? static_cast<uint32_t>((tm.count + ticks) % (int64_t{s.period_ticks} + 1))
                    : 0u;
        }
        timers_set_[k] = false;
        if (ticks > 0) {
            st.begin_interval(t0, t1, s, tm);
        }
        if (!tm.main_running) {
            st.read_prim_now();
        }
    }

    if (ticks > 0) {
        const int slices =
            std::max(1, static_cast<int>(std::ceil(dt / std::max(params_.max_substep_s, 1e-7))));
        int64_t ts_prev = t0;
        for (int sl = 0; sl < slices; ++sl) {
            // Slice ends are computed from t0 rather than accumulated, so the last one lands
            // exactly on t1: 100 ticks in 3 slices end at 33, 66 and 100.
            const int64_t ts_end = t0 + (sl + 1) * ticks / slices * sw::UNITS_PER_TICK;
            // With more slices than ticks some are empty; they are skipped because h would be zero
            // and is divided by below.
            if (ts_end <= ts_prev) {
                continue;
            }
            const double h = static_cast<double>(ts_end - ts_prev) * sw::UNIT_S;
            double q = 0.0;
            // Stage 0 sees stage 1's mean current from the previous slice, while stage 1 already
            // sees stage 0's from this one.
            for (int k = 0; k < 2; ++k) {
                // The other stage and the load move the output through the ESR.
                const double uo =
                    std::max(u_c_ + params_.esr_ohm * (i_mean_[1 - k] - i_load_), 0.0);
                sw::StageSums ss{};
                stage_[k].advance(ts_end, in.u1_v, uo, ss);
                i_mean_[k] = ss.q_out / h;
                q += ss.q_out;
                sums[k].q_in += ss.q_in;
                sums[k].q_out += ss.q_out;
                sums[k].q_diode += ss.q_diode;
                sums[k].ir2_dt += ss.ir2_dt;
                sums[k].ip2_dt += ss.ip2_dt;
                sums[k].e_hard += ss.e_hard;
                sums[k].hard_edges += ss.hard_edges;
            }
            double il = 0.0;
            double dil = 0.0;
            load_current(in.load, load_value(in.load, static_cast<double>(ts_end) * sw::UNIT_S),
                         u_c_, il, dil);
            // Linearised backward Euler: C du = q - h (il + dil du), solved for du. The slope in
            // the denominator keeps heavy loads stable. With 6 mF at 10 V, a 1 mOhm load, no
            // charge and h = 10 us, the drop is 6.25 V, where an explicit step would take 16.7 V
            // and pass zero.
            const double du = (q - h * il) / (params_.c_out_f + h * dil);
            // A discharged output decays toward zero through the bleeder and
            // would pass through the subnormal numbers ("1.6e-320 V", and a
            // hundred times the arithmetic): below a picovolt it is zero, as
            // in the averaged model.
            u_c_ = u_c_ + du > 1e-12 ? u_c_ + du : 0.0;
            i_load_ = il + dil * du;
            ts_prev = ts_end;
        }
    }
    now_ = t1;
    for (sw::SwitchingStage& st : stage_) {
        st.take_edges(t1 / sw::UNITS_PER_TICK);
    }

    out_.time_s = time();
    out_.u1_v = in.u1_v;
    out_.u2_v = u_c_;
    double il = 0.0;
    double dil = 0.0;
    // Evaluated again at the final voltage, so the reported current belongs to the reported u2_v
    // and is not the linearised value kept for the next slice.
    load_current(in.load, load_value(in.load, out_.time_s), u_c_, il, dil);
    out_.i_load_a = il;
    out_.p_load_w = il * u_c_;
    out_.u2_ripple_v =
        params_.esr_ohm * (stage_[0].rectifier_current() + stage_[1].rectifier_current() - il);

    const double adc_sigma = params_.adc_noise_lsb;
    // Channels draw from one noise sequence, so changing the order of the readings below changes
    // the noise a given seed produces.
    const auto adc_noise = [&]() { return adc_sigma > 0.0 ? adc_sigma * noise_.gaussian() : 0.0; };
    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        const StageParams& p = params_.stage[k];
        const sw::SwitchingStage& st = stage_[k];
        StageTrace& tr = out_.stage[k];
        hard_[k] = sums[k].hard_edges;
        bool fresh = false;
        for (int i = 0; i < st.edge_count(); ++i) {
            fresh = fresh || st.edge(i).kind == sw::SignalEdge::SenseActive;
        }
        tr.switching = s.gate == GateMode::Pwm;
        tr.freq_hz = tr.switching && st.period_ticks() > 0
                         ? TIMER_CLOCK_HZ / static_cast<double>(st.period_ticks())
                         : 0.0;
        const double scale =
            std::clamp(s.resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
        tr.fn = tr.freq_hz / (p.fr_hz * scale);
        // Output voltage referred to the primary, relative to half the input: 12.5 V with 16 turns
        // at 400 V gives 1.0.
        tr.gain = in.u1_v > 0.0 ? u_c_ * 2.0 * p.turns / in.u1_v : 0.0;
        tr.u_open_v = 0.0;
        tr.i_out_a = dt > 0.0 ? sums[k].q_out / dt : out_.stage[k].i_out_a;
        tr.i_pump_a = 0.0;
        tr.i_steady_a = tr.i_out_a;
        tr.p_out_w = tr.i_out_a * u_c_;
        // The fixed and per-kHz losses are not in the circuit, but the stage
        // draws them from the input all the same: their current adds to the
        // input current and to what the primary-current channel reads (a DC
        // current, whatever the sampling instant, behind the channel's filter).
        double loss_other = 0.0;
        if (tr.switching) {
            loss_other = p.loss_fixed_w + p.loss_per_khz_w * tr.freq_hz / 1e3;
        }
        const double i_loss = in.u1_v > 0.0 ? loss_other / in.u1_v : 0.0;
        if (dt > 0.0) {
            const double decay =
                params_.prim_filter_s > 0.0 ? std::exp(-dt / params_.prim_filter_s) : 0.0;
            // Exact first-order response for a constant input, so it holds for any step length.
            // After switching stops, the reading decays instead of dropping at once.
            loss_read_a_[k] = i_loss + (loss_read_a_[k] - i_loss) * decay;
            if (std::fabs(loss_read_a_[k]) < 1e-12) {
                loss_read_a_[k] = 0.0; // not through the subnormal numbers
            }
            const double r_rect = p.r_out_ohm + (s.sr_driven ? p.r_sr_ohm : p.r_diode_ohm);
            double loss = loss_other;
            loss += p.r_prim_ohm * sums[k].ir2_dt / dt;
            // The integral is of primary-side current; the secondary carries turns times as much,
            // hence the square of the turns.
            loss += r_rect * p.turns * p.turns * sums[k].ip2_dt / dt;
            loss += p.diode_vf_v * std::fabs(sums[k].q_diode) / dt;
            loss += sums[k].e_hard / dt;
            tr.p_loss_w = loss;
            tr.i_in_a = sums[k].q_in / dt + i_loss;
            tr.p_in_w = in.u1_v * tr.i_in_a;
        }
        tr.i_prim_a = st.i_prim_read() + loss_read_a_[k];
        tr.sense_lag_ns = st.lag_ticks() * 1e9 / TIMER_CLOCK_HZ;
        // The fixed sensing delay is taken off before converting to degrees: a lag of 500 ns with
        // a 200 ns delay at 100 kHz gives 10.8 degrees.
        tr.phase_deg = tr.freq_hz > 0.0
                           ? (tr.sense_lag_ns * 1e-9 - p.sense_delay_s) * tr.freq_hz * 360.0
                           : 0.0;

        tr.fan_turning = s.fan_on && !s.fan_stuck;
        const double r_th =
            tr.fan_turning ? params_.thermal.r_fan_on_k_per_w : params_.thermal.r_fan_off_k_per_w;
        if (dt > 0.0) {
            // The temperature approaches its final value exponentially, with the loss taken as
            // constant over the step. At 30 C ambient, 20 W and 1.5 K/W that value is 60 C.
            const double t_final = in.ambient_c + tr.p_loss_w * r_th;
            const double decay = std::exp(-dt / (r_th * params_.thermal.capacity_j_per_k));
            temp_c_[k] = t_final + (temp_c_[k] - t_final) * decay;
        }
        tr.temp_c = temp_c_[k];

        // Without a SenseActive edge in this step the previous margin and period stay in place,
        // marked as not fresh. Larger tick counts saturate at 65535 instead of wrapping.
        if (fresh) {
            out_.margin[k].value =
                static_cast<uint16_t>(std::min<uint32_t>(st.margin_ticks(), 65535));
            out_.period[k].value =
                static_cast<uint16_t>(std::min<uint32_t>(st.period_ticks(), 65535));
        }
        out_.margin[k].fresh = fresh;
        out_.period[k].fresh = fresh && st.period_ticks() > 0;
    }

    // The channels' gain and offset errors act before the noise and the
    // rounding, as in the averaged model.
    const auto sensed = [&](AdcChannel ch, double value, AdcScale scale) {
        return adc_raw(value * params_.sensor[ch].gain + params_.sensor[ch].offset, scale,
                       adc_noise());
    };
    out_.adc_raw[ADC_CH_U2] = sensed(ADC_CH_U2, u_c_ + out_.u2_ripple_v, ADC_SCALE_U2);
    out_.adc_raw[ADC_CH_I12] = sensed(ADC_CH_I12, out_.stage[0].i_out_a, ADC_SCALE_I_OUT);
    out_.adc_raw[ADC_CH_I22] = sensed(ADC_CH_I22, out_.stage[1].i_out_a, ADC_SCALE_I_OUT);
    out_.adc_raw[ADC_CH_U1] = sensed(ADC_CH_U1, in.u1_v, ADC_SCALE_U1);
    // The temperature channels bypass the gain and offset errors; the thermistor input state goes
    // into the conversion instead.
    out_.adc_raw[ADC_CH_T1] =
        thermistor_raw(temp_c_[0], params_.thermistor, in.stage[0].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_T2] =
        thermistor_raw(temp_c_[1], params_.thermistor, in.stage[1].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_I11] = sensed(ADC_CH_I11, out_.stage[0].i_prim_a, ADC_SCALE_I_PRIM);
    out_.adc_raw[ADC_CH_I21] = sensed(ADC_CH_I21, out_.stage[1].i_prim_a, ADC_SCALE_I_PRIM);
    // The reference points to the plant's own output, which the next step or reset overwrites.
    return out_;
}

} // namespace plant
