#include "Korvel_plant.h"

#include <algorithm>
#include <cmath>

namespace plant {

namespace {

constexpr double RESONANCE_SCALE_MIN = 0.5;
constexpr double RESONANCE_SCALE_MAX = 2.0;
constexpr double CAPTURE_MAX = 65535.0; // the capture timer stops there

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

const StepOutput& Plant::step(const StepInput& in) {
    const double dt = in.dt_s > 0.0 ? in.dt_s : 0.0;
    StageDrive drive[2];
    double scale[2];
    for (int k = 0; k < 2; ++k) {
        drive[k] = drive_of(k, in.stage[k]);
        scale[k] =
            std::clamp(in.stage[k].resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
    }

    // Output capacitor by linearly implicit Euler: each sub-step solves the
    // node equation with the currents linearised at its start, so that a
    // stiff stage (a few mΩ behind a volt source) or a short across the output
    // stays stable at any step.
    double heat_j[2]{};
    if (dt > 0.0) {
        const int substeps = std::max(1, static_cast<int>(std::ceil(dt / params_.max_substep_s)));
        const double h = dt / substeps;
        for (int i = 0; i < substeps; ++i) {
            double net = 0.0;
            double dnet = 0.0;
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                const TankPoint tp = solve_tank(params_.stage[k], drive[k].f_hz, in.u1_v, u2_v_,
                                                in.stage[k].sr_driven, scale[k], drive[k].drive);
                net += tp.i_tank_a + tp.i_pump_a;
                dnet += tp.di_tank + tp.di_pump;
                heat_j[k] += tp.loss_w * h;
            }
            double il = 0.0;
            double dil = 0.0;
            load_current(in.load, load_value(in.load, time_s_ + h), u2_v_, il, dil);
            net -= il;
            dnet -= dil;
            u2_v_ = std::max(u2_v_ + h * net / (params_.c_out_f - h * dnet), 0.0);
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

    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        const StageDrive& d = drive[k];
        StageTrace& tr = out_.stage[k];
        TankPoint tp{};
        if (d.switching) {
            tp = solve_tank(params_.stage[k], d.f_hz, in.u1_v, u2_v_, s.sr_driven, scale[k],
                            d.drive);
        }
        tr.switching = d.switching;
        tr.freq_hz = d.f_hz;
        tr.fn = tp.fn;
        tr.gain = tp.gain;
        tr.u_open_v = tp.u_open_v;
        tr.i_out_a = tp.i_tank_a + tp.i_pump_a;
        tr.i_pump_a = tp.i_pump_a;
        tr.i_prim_a = 2.0 / PI * tp.i_prim_pk_a;
        tr.p_out_w = tr.i_out_a * u2_v_;
        tr.p_loss_w = dt > 0.0 ? heat_j[k] / dt : tp.loss_w;
        tr.p_in_w = d.switching ? tr.p_out_w + tp.loss_w : 0.0;
        tr.phase_deg = tp.phase_rad * 180.0 / PI;
        tr.sense_lag_ns = d.switching ? sense_lag_s(params_.stage[k], tp, d.f_hz) * 1e9 : 0.0;

        // Heat sink: one thermal capacity to ambient through the fan-dependent
        // resistance, integrated exactly over the step with the mean loss.
        tr.fan_turning = s.fan_on && !s.fan_stuck;
        const double r_th =
            tr.fan_turning ? params_.thermal.r_fan_on_k_per_w : params_.thermal.r_fan_off_k_per_w;
        if (dt > 0.0) {
            const double t_final = in.ambient_c + tr.p_loss_w * r_th;
            const double tau = r_th * params_.thermal.capacity_j_per_k;
            temp_c_[k] = t_final + (temp_c_[k] - t_final) * std::exp(-dt / tau);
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

    out_.adc_raw[ADC_CH_U2] = adc_raw(u2_v_, ADC_SCALE_U2, adc_noise());
    out_.adc_raw[ADC_CH_I12] = adc_raw(out_.stage[0].i_out_a, ADC_SCALE_I_OUT, adc_noise());
    out_.adc_raw[ADC_CH_I22] = adc_raw(out_.stage[1].i_out_a, ADC_SCALE_I_OUT, adc_noise());
    out_.adc_raw[ADC_CH_U1] = adc_raw(in.u1_v, ADC_SCALE_U1, adc_noise());
    out_.adc_raw[ADC_CH_T1] =
        thermistor_raw(temp_c_[0], params_.thermistor, in.stage[0].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_T2] =
        thermistor_raw(temp_c_[1], params_.thermistor, in.stage[1].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_I11] = adc_raw(out_.stage[0].i_prim_a, ADC_SCALE_I_PRIM, adc_noise());
    out_.adc_raw[ADC_CH_I21] = adc_raw(out_.stage[1].i_prim_a, ADC_SCALE_I_PRIM, adc_noise());
    return out_;
}

} // namespace plant
