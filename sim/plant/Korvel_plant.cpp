#include "Korvel_plant.h"

#include "Korvel_plant_cos.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace plant {

namespace {

constexpr double RESONANCE_SCALE_MIN = 0.5;
constexpr double RESONANCE_SCALE_MAX = 2.0;
constexpr double CAPTURE_MAX = 65535.0; // the capture timer stops there
// A hundredth of a raw step of the thermistor channel is at least this much
// heat-sink temperature over the table's range.
constexpr double THERMISTOR_REUSE_K = 1e-3;
// What decays geometrically toward zero (the output voltage through its load,
// the primary-current reading through its filter, the tank's envelope) is
// taken as zero below this, in its SI unit: ten decades under the finest ADC
// step (U2's 16 mV, a current's 15 mA). Without it such a value passes through
// the subnormal numbers, which read as nonsense ("1.6e-320 V") and cost a
// hundred times the arithmetic of a normal number on the host.
constexpr double ZERO_FLOOR = 1e-12;

double flushed(double x) {
    return std::fabs(x) < ZERO_FLOOR ? 0.0 : x;
}

// cos(2 pi x) from the table, linearly interpolated (within 8e-5): the
// ripple needs it every step, and its amplitude is a few raw steps.
constexpr const auto& COS_TABLE = COS_TABLE_OF<double>;

double cos_of_phase(double x) {
    const auto& table = COS_TABLE;
    const double pos = (x - std::floor(x)) * 256.0;
    const auto i = static_cast<size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

uint16_t capture_count(double ticks) {
    if (!(ticks > 0.0)) {
        return 0;
    }
    return static_cast<uint16_t>(std::min(std::floor(ticks + 0.5), CAPTURE_MAX));
}

} // namespace

double output_capacitance(int code) {
    switch (code) {
    case 0:
        return 4e-3;
    case 2:
        return 8e-3;
    default:
        return 6e-3;
    }
}

Plant::Plant(const PlantParams& params) : params_(params), noise_(params.noise_seed) {
    reset();
}

void Plant::reset() {
    noise_.reseed(params_.noise_seed);
    time_s_ = 0.0;
    u2_v_ = 0.0;
    temp_c_[0] = params_.initial_temp_c;
    temp_c_[1] = params_.initial_temp_c;
    for (StageState& st : stage_) {
        st = StageState{};
        // Switching and sampling are not in step: the ripple starts at some phase.
        st.phase = noise_.uniform();
    }
    therm_temp_c_[0] = therm_temp_c_[1] = -1e9;
    out_ = StepOutput{};
}

void Plant::set_output_voltage(double u2_v) {
    u2_v_ = std::max(u2_v, 0.0);
}

void Plant::set_temperature(int stage_index, double temp_c) {
    if (stage_index == 0 || stage_index == 1) {
        temp_c_[stage_index] = temp_c;
    }
}

Plant::StageDrive Plant::drive_of(int k, const StageInput& s) const {
    StageDrive d{};
    if (s.gate != GateMode::Pwm) {
        return d;
    }
    if (s.time_base == TimeBase::Main) {
        if (s.period_ticks == 0) {
            return d;
        }
        d.period_ticks = static_cast<double>(s.period_ticks) + 1.0;
        // The PWM channel's edges come from the compare at P / 2.
        d.half_ticks = static_cast<double>(s.period_ticks / 2);
        d.drive = 1.0;
    } else {
        // Without a pulse length the pulse generator gives no pulses.
        if (s.startup_pulse_ticks == 0) {
            return d;
        }
        const double scale =
            std::clamp(s.resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
        const double pulse = static_cast<double>(s.startup_pulse_ticks);
        d.period_ticks = startup_period_ticks(params_.stage[k], pulse, scale);
        d.half_ticks = d.period_ticks / 2.0;
        d.drive = startup_drive(pulse, d.period_ticks);
    }
    d.switching = true;
    d.f_hz = TIMER_CLOCK_HZ / d.period_ticks;
    return d;
}

double Plant::load_value(const Load& load, double t_s) const {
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
    const auto next = std::upper_bound(pr.begin(), pr.end(), t_s,
                                       [](double t, const LoadPoint& p) { return t < p.t_s; });
    const LoadPoint& b = *next;
    const LoadPoint& a = *(next - 1);
    const double span = b.t_s - a.t_s;
    if (span <= 0.0) {
        return b.value;
    }
    return a.value + (b.value - a.value) * (t_s - a.t_s) / span;
}

void Plant::load_current(const Load& load, double value, double u2, double& i, double& di) const {
    i = u2 / params_.r_bleed_ohm;
    di = 1.0 / params_.r_bleed_ohm;
    switch (load.kind) {
    case LoadKind::Open:
        break;
    case LoadKind::Resistive: {
        // Zero, negative or not-a-number resistances are taken as a hard short.
        const double r = value > params_.r_load_min_ohm ? value : params_.r_load_min_ohm;
        i += u2 / r;
        di += 1.0 / r;
        break;
    }
    case LoadKind::ConstantCurrent: {
        const double set = value > 0.0 ? value : 0.0;
        const double knee = params_.cc_knee_v;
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

double Plant::Decay::of(double dt_s, double tau_s) {
    if (dt_s != dt || tau_s != tau) {
        dt = dt_s;
        tau = tau_s;
        factor = tau_s > 0.0 ? std::exp(-dt_s / tau_s) : 0.0;
    }
    return factor;
}

uint16_t Plant::thermistor_channel(int k, ThermistorState state, double noise) {
    if (state != ThermistorState::Normal) {
        return thermistor_raw(temp_c_[k], params_.thermistor, state, noise);
    }
    // The heat sink moves by millikelvin per tick: the divider is worked out
    // again only when it has moved by more than a hundredth of a raw step.
    if (std::fabs(temp_c_[k] - therm_temp_c_[k]) > THERMISTOR_REUSE_K) {
        therm_temp_c_[k] = temp_c_[k];
        therm_counts_[k] = thermistor_counts(temp_c_[k], params_.thermistor);
    }
    return raw_of_counts(therm_counts_[k] + noise);
}

const StepOutput& Plant::step(const StepInput& in) {
    const double dt = in.dt_s > 0.0 ? in.dt_s : 0.0;
    StageDrive drive[2];
    TankCoeffs coeffs[2];
    for (int k = 0; k < 2; ++k) {
        drive[k] = drive_of(k, in.stage[k]);
        if (drive[k].switching) {
            const double scale =
                std::clamp(in.stage[k].resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
            coeffs[k] = tank_coeffs(params_.stage[k], drive[k].f_hz, in.u1_v, in.stage[k].sr_driven,
                                    scale, drive[k].drive);
        } else {
            // A stage that stops switching gives up the little energy its tank
            // held within a few microseconds.
            stage_[k].i_a = 0.0;
            stage_[k].di_a_per_s = 0.0;
        }
    }

    // Output capacitor and the two tank envelopes by linearly implicit Euler:
    // each sub-step solves the node equation and the envelopes together, with
    // the steady-state tank currents linearised at the sub-step's start, so
    // that a stiff stage (a few milliohms behind a volt source), a fast
    // envelope far above resonance or a short across the output stays stable
    // at any step.
    if (dt > 0.0) {
        const int substeps = std::max(1, static_cast<int>(std::ceil(dt / params_.max_substep_s)));
        const double h = dt / substeps;
        double steady_i[2]{};
        double steady_di[2]{};
        // What depends on the sub-step's length and the tank alone, once per step.
        double hs_of[2]{};
        double hw_of[2]{};
        double den_of[2]{};
        double kappa_of[2]{};
        for (int k = 0; k < 2; ++k) {
            if (!drive[k].switching) {
                continue;
            }
            const TankCoeffs& c = coeffs[k];
            const double hw = h * c.wn2;
            const double hs = h * c.sigma;
            hw_of[k] = hw;
            hs_of[k] = hs;
            den_of[k] = 1.0 / (1.0 + 2.0 * hs + hw * h);
            kappa_of[k] = hw - hs * hw - 2.0 * hs * c.sigma;
        }
        for (int i = 0; i < substeps; ++i) {
            // Per stage: the envelope x follows the steady current u as
            // x' = v + sigma u, v' = wn2 (u - x) - 2 sigma (v + sigma u), which
            // gives a step response 1 - exp(-sigma t) cos(beat t). By backward
            // Euler with u linearised in the new output voltage:
            // v_new = a + b dU, x_new = x + h a + h sigma u0 + (h b + h sigma g) dU.
            double ea[2]{};
            double eb[2]{};
            double sum_i = 0.0; // envelopes after the sub-step without dU, and lifts
            double sum_di = 0.0;
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                const TankCoeffs& c = coeffs[k];
                const StageState& st = stage_[k];
                const TankCurrent steady = tank_current(c, u2_v_);
                const double hw = hw_of[k];
                const double hs = hs_of[k];
                const double den = den_of[k];
                const double kappa = kappa_of[k];
                ea[k] = (st.di_a_per_s - hw * st.i_a + kappa * steady.i_a) * den;
                eb[k] = kappa * steady.di * den;
                sum_i += st.i_a + h * ea[k] + hs * steady.i_a + lift_current(c, u2_v_);
                sum_di += h * eb[k] + hs * steady.di + lift_slope(c, u2_v_);
                steady_i[k] = steady.i_a;
                steady_di[k] = steady.di;
            }
            double il = 0.0;
            double dil = 0.0;
            load_current(in.load, load_value(in.load, time_s_ + h), u2_v_, il, dil);
            const double du = h * (sum_i - il) / (params_.c_out_f - h * (sum_di - dil));
            const double u2 = u2_v_ + du;
            u2_v_ = u2 > ZERO_FLOOR ? u2 : 0.0;
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                StageState& st = stage_[k];
                st.di_a_per_s = ea[k] + eb[k] * du;
                st.i_a += h * (st.di_a_per_s + coeffs[k].sigma * (steady_i[k] + steady_di[k] * du));
                if (st.i_a < ZERO_FLOOR) {
                    // The rectifier blocks: no reverse current.
                    st.i_a = 0.0;
                    st.di_a_per_s = 0.0;
                }
            }
            time_s_ += h;
        }
    }

    out_.time_s = time_s_;
    out_.u1_v = in.u1_v;
    out_.u2_v = u2_v_;
    double il = 0.0;
    double dil = 0.0;
    load_current(in.load, load_value(in.load, time_s_), u2_v_, il, dil);
    out_.i_load_a = il;
    out_.p_load_w = il * u2_v_;

    const double adc_sigma = params_.adc_noise_lsb;
    const auto adc_noise = [&]() { return adc_sigma > 0.0 ? adc_sigma * noise_.gaussian() : 0.0; };
    const double cap_sigma = params_.capture_noise_ticks;
    const auto cap_noise = [&]() { return cap_sigma > 0.0 ? cap_sigma * noise_.gaussian() : 0.0; };

    const double prim_decay = prim_decay_.of(dt, params_.prim_filter_s);
    double ripple = 0.0;
    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        const StageDrive& d = drive[k];
        StageState& st = stage_[k];
        StageTrace& tr = out_.stage[k];
        TankPoint tp{};
        if (d.switching) {
            tp = tank_point(params_.stage[k], coeffs[k], in.u1_v, u2_v_, st.i_a, d.drive);
            tr.i_steady_a = tank_current(coeffs[k], u2_v_).i_a;
        } else {
            tr.i_steady_a = 0.0;
        }
        tr.switching = d.switching;
        tr.freq_hz = d.f_hz;
        tr.fn = tp.fn;
        tr.gain = tp.gain;
        tr.u_open_v = tp.u_open_v;
        tr.i_out_a = tp.i_tank_a + tp.i_pump_a;
        tr.i_pump_a = tp.i_pump_a;
        tr.p_out_w = tr.i_out_a * u2_v_;
        tr.p_loss_w = tp.loss_w;
        tr.p_in_w = d.switching ? tr.p_out_w + tp.loss_w : 0.0;
        tr.i_in_a = in.u1_v > 0.0 ? tr.p_in_w / in.u1_v : 0.0;
        tr.phase_deg = tp.phase_rad * 180.0 / PI;
        tr.sense_lag_ns = d.switching ? sense_lag_s(params_.stage[k], tp, d.f_hz) * 1e9 : 0.0;

        // The primary-current channel reads the stage's DC input current
        // through the board's RC filter, exact over the step for a current
        // held over it.
        st.i_in_read_a = flushed(tr.i_in_a + (st.i_in_read_a - tr.i_in_a) * prim_decay);
        tr.i_prim_a = st.i_in_read_a;

        // Output ripple: the rectified current's component at twice the
        // switching frequency, 2/3 of its mean, through the capacitor bank's
        // impedance there (the ESR; the capacitance's reactance adds below a
        // tenth of a milliohm). The phase at the sampling instant follows the
        // stage's switching phase, which the step length moves on.
        if (d.switching) {
            st.phase += d.f_hz * dt;
            st.phase -= std::floor(st.phase);
            const double xc = 1.0 / (4.0 * PI * d.f_hz * params_.c_out_f);
            const double z = std::sqrt(params_.esr_ohm * params_.esr_ohm + xc * xc);
            ripple += params_.esr_ohm > 0.0
                          ? 2.0 / 3.0 * tr.i_out_a * z * cos_of_phase(2.0 * st.phase)
                          : 0.0;
        }

        // Heat sink: one thermal capacity to ambient through the fan-dependent
        // resistance, integrated exactly over the step with the loss at its end.
        tr.fan_turning = s.fan_on && !s.fan_stuck;
        const double r_th =
            tr.fan_turning ? params_.thermal.r_fan_on_k_per_w : params_.thermal.r_fan_off_k_per_w;
        if (dt > 0.0) {
            const double t_final = in.ambient_c + tr.p_loss_w * r_th;
            const double decay = heat_decay_[k][tr.fan_turning ? 1 : 0].of(
                dt, r_th * params_.thermal.capacity_j_per_k);
            temp_c_[k] = t_final + (temp_c_[k] - t_final) * decay;
        }
        tr.temp_c = temp_c_[k];

        // Captures: a switching stage gives a sense edge and a period in every
        // step; a stage at rest gives none and the slots keep their value.
        if (d.switching) {
            const double lag_ticks = tr.sense_lag_ns * 1e-9 * TIMER_CLOCK_HZ;
            out_.margin[k].value =
                capture_count(d.half_ticks + s.dead_time_ticks + lag_ticks + cap_noise());
            out_.period[k].value = capture_count(d.period_ticks + cap_noise());
        }
        out_.margin[k].fresh = d.switching;
        out_.period[k].fresh = d.switching;
    }
    out_.u2_ripple_v = ripple;

    out_.adc_raw[ADC_CH_U2] = adc_raw(u2_v_ + ripple, ADC_SCALE_U2, adc_noise());
    out_.adc_raw[ADC_CH_I12] = adc_raw(out_.stage[0].i_out_a, ADC_SCALE_I_OUT, adc_noise());
    out_.adc_raw[ADC_CH_I22] = adc_raw(out_.stage[1].i_out_a, ADC_SCALE_I_OUT, adc_noise());
    out_.adc_raw[ADC_CH_U1] = adc_raw(in.u1_v, ADC_SCALE_U1, adc_noise());
    out_.adc_raw[ADC_CH_T1] = thermistor_channel(0, in.stage[0].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_T2] = thermistor_channel(1, in.stage[1].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_I11] = adc_raw(out_.stage[0].i_prim_a, ADC_SCALE_I_PRIM, adc_noise());
    out_.adc_raw[ADC_CH_I21] = adc_raw(out_.stage[1].i_prim_a, ADC_SCALE_I_PRIM, adc_noise());
    return out_;
}

} // namespace plant
