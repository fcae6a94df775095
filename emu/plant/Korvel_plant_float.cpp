// Single-precision step of the power part for the emulated converter. It
// follows plant::Plant::step (sim/plant/Korvel_plant.cpp) part by part: the
// drive of each stage, the output node and the two tank envelopes by the same
// linearly implicit Euler sub-steps, then what the controller's inputs see.
// Divisions by values that only change with the bench (the load, the input
// voltage, the step length) are reciprocals kept from the last change.
#include "Korvel_plant_float.h"
#include "plant/Korvel_plant_cos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace plant {

namespace {

constexpr double RESONANCE_SCALE_MIN = 0.5;
constexpr double RESONANCE_SCALE_MAX = 2.0;
constexpr float CAPTURE_MAX = 65535.0f;
constexpr float THERMISTOR_REUSE_K = 1e-3f;
// As on the host: what decays geometrically toward zero is zero below this.
constexpr float ZERO_FLOOR = 1e-12f;
constexpr float TIMER_CLOCK_F = static_cast<float>(TIMER_CLOCK_HZ);
constexpr float INV_TWO_PI_F = static_cast<float>(1.0 / (2.0 * PI));
constexpr float RIPPLE_SHARE = 2.0f / 3.0f;

// cos(2 pi x): the host's table in single precision.
constexpr const auto& COS_TABLE = COS_TABLE_OF<float>;

// x >= 0.
float cos_of_phase(float x) {
    const float pos = (x - static_cast<float>(static_cast<uint32_t>(x))) * 256.0f;
    const auto i = static_cast<uint32_t>(pos);
    const float f = pos - static_cast<float>(i);
    return COS_TABLE[i] + (COS_TABLE[i + 1] - COS_TABLE[i]) * f;
}

// Nearest raw step, clipped to 0..4095; the conversion truncates, which is
// the floor for the positive values that reach it.
uint16_t to_raw(float counts) {
    if (!(counts > 0.0f)) {
        return 0;
    }
    if (counts >= static_cast<float>(ADC_RAW_MAX) - 0.5f) {
        return ADC_RAW_MAX;
    }
    return static_cast<uint16_t>(counts + 0.5f);
}

uint16_t capture_count(float ticks) {
    if (!(ticks > 0.0f)) {
        return 0;
    }
    if (ticks >= CAPTURE_MAX - 0.5f) {
        return static_cast<uint16_t>(CAPTURE_MAX);
    }
    return static_cast<uint16_t>(ticks + 0.5f);
}

float raw_per_unit(AdcScale s) {
    return static_cast<float>(4096.0 / (s.unit * static_cast<double>(s.scale)));
}

} // namespace

bool FloatPlant::Narrow::update(double d) {
    uint64_t b = 0;
    std::memcpy(&b, &d, sizeof(b));
    if (b == bits) {
        return false;
    }
    bits = b;
    value = static_cast<float>(d);
    return true;
}

uint32_t FloatPlant::Noise32::next() {
    state += 0x9E3779B9u;
    uint32_t z = state;
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    return z ^ (z >> 16);
}

float FloatPlant::Noise32::uniform() {
    return (static_cast<float>(next() >> 8) + 0.5f) * (1.0f / 16777216.0f);
}

float FloatPlant::Noise32::gaussian() {
    // Irwin-Hall of four uniform bytes: mean 510, variance 4 (256^2 - 1) / 12.
    const uint32_t z = next();
    const uint32_t sum = (z & 0xFFu) + ((z >> 8) & 0xFFu) + ((z >> 16) & 0xFFu) + (z >> 24);
    constexpr float INV_SIGMA = 0.0067658f; // 1 / sqrt(21845)
    return (static_cast<float>(sum) - 510.0f) * INV_SIGMA;
}

FloatPlant::FloatPlant(const PlantParams& params) : params_(params) {
    const PlantParams& p = params_;
    c_out_ = static_cast<float>(p.c_out_f);
    esr_ = static_cast<float>(p.esr_ohm);
    ripple_z2_ = esr_ * esr_;
    xc_per_hz_ = static_cast<float>(1.0 / (4.0 * PI * p.c_out_f));
    g_bleed_ = static_cast<float>(1.0 / p.r_bleed_ohm);
    r_load_min_ = static_cast<float>(p.r_load_min_ohm);
    cc_knee_ = static_cast<float>(p.cc_knee_v);
    inv_cc_knee_ = static_cast<float>(1.0 / p.cc_knee_v);
    adc_k_u2_ = raw_per_unit(ADC_SCALE_U2);
    adc_k_i_out_ = raw_per_unit(ADC_SCALE_I_OUT);
    adc_k_u1_ = raw_per_unit(ADC_SCALE_U1);
    adc_k_i_prim_ = raw_per_unit(ADC_SCALE_I_PRIM);
    adc_sigma_ = static_cast<float>(p.adc_noise_lsb);
    cap_sigma_ = static_cast<float>(p.capture_noise_ticks);
    r_fan_[0] = static_cast<float>(p.thermal.r_fan_off_k_per_w);
    r_fan_[1] = static_cast<float>(p.thermal.r_fan_on_k_per_w);
    reset();
}

void FloatPlant::reset() {
    noise_.state = static_cast<uint32_t>(params_.noise_seed ^ (params_.noise_seed >> 32));
    time_ns_ = 0;
    u2_.set(0.0f);
    temp_[0].set(static_cast<float>(params_.initial_temp_c));
    temp_[1].set(static_cast<float>(params_.initial_temp_c));
    for (StageState& st : stage_) {
        st = StageState{};
        st.phase = noise_.uniform();
    }
    therm_valid_[0] = therm_valid_[1] = false;
    out_ = FloatStepOutput{};
}

void FloatPlant::set_output_voltage(double u2_v) {
    u2_.set(static_cast<float>(std::max(u2_v, 0.0)));
}

void FloatPlant::set_temperature(int stage_index, double temp_c) {
    if (stage_index == 0 || stage_index == 1) {
        temp_[stage_index].set(static_cast<float>(temp_c));
    }
}

void FloatPlant::step_length(double dt_s) {
    uint64_t b = 0;
    std::memcpy(&b, &dt_s, sizeof(b));
    if (b == step_.bits) {
        return;
    }
    StepCache& c = step_;
    c.bits = b;
    c.positive = dt_s > 0.0;
    const double dt = c.positive ? dt_s : 0.0;
    c.dt = static_cast<float>(dt);
    c.dt_ns = static_cast<uint64_t>(std::llround(dt * 1e9));
    c.substeps =
        c.positive ? std::max(1, static_cast<int>(std::ceil(dt / params_.max_substep_s))) : 1;
    c.h = static_cast<float>(dt / c.substeps);
    const double prim = params_.prim_filter_s;
    c.prim_decay = static_cast<float>(prim > 0.0 ? std::exp(-dt / prim) : 0.0);
    const double r_th[2] = {params_.thermal.r_fan_off_k_per_w, params_.thermal.r_fan_on_k_per_w};
    for (int f = 0; f < 2; ++f) {
        const double tau = r_th[f] * params_.thermal.capacity_j_per_k;
        c.heat_k[f] = static_cast<float>(tau > 0.0 ? -std::expm1(-dt / tau) : 1.0);
    }
}

FloatPlant::StageDrive FloatPlant::drive_of(int k, const StageInput& s) {
    StageDrive d{};
    if (s.gate != GateMode::Pwm) {
        return d;
    }
    StageCache& sc = stage_cache_[k];
    if (s.time_base == TimeBase::Main) {
        if (s.period_ticks == 0) {
            return d;
        }
        d.period_ticks = static_cast<float>(s.period_ticks) + 1.0f;
        d.half_ticks = static_cast<float>(s.period_ticks / 2);
        d.drive = 1.0f;
    } else {
        if (s.startup_pulse_ticks == 0) {
            return d;
        }
        if (s.startup_pulse_ticks != sc.pulse) {
            sc.pulse = s.startup_pulse_ticks;
            const float pulse = static_cast<float>(s.startup_pulse_ticks);
            sc.pulse_period = 2.0f * pulse + sc.consts.ring_ticks;
            sc.pulse_drive = f32::sin_pi(std::clamp(pulse / sc.pulse_period, 0.0f, 0.5f));
        }
        d.period_ticks = sc.pulse_period;
        d.half_ticks = d.period_ticks * 0.5f;
        d.drive = sc.pulse_drive;
    }
    d.switching = true;
    d.f_hz = TIMER_CLOCK_F / d.period_ticks;
    return d;
}

float FloatPlant::load_value(const Load& load, double t_s) {
    if (load.profile.empty()) {
        return load_.value;
    }
    // Profiles are for scenarios on the host; interpolated in double as there.
    const auto& pr = load.profile;
    if (t_s <= pr.front().t_s) {
        return static_cast<float>(pr.front().value);
    }
    if (t_s >= pr.back().t_s) {
        return static_cast<float>(pr.back().value);
    }
    const auto next = std::upper_bound(pr.begin(), pr.end(), t_s,
                                       [](double t, const LoadPoint& p) { return t < p.t_s; });
    const LoadPoint& b = *next;
    const LoadPoint& a = *(next - 1);
    const double span = b.t_s - a.t_s;
    if (span <= 0.0) {
        return static_cast<float>(b.value);
    }
    return static_cast<float>(a.value + (b.value - a.value) * (t_s - a.t_s) / span);
}

void FloatPlant::load_current(const Load& load, float value, float u2, float& i, float& di) {
    i = u2 * g_bleed_;
    di = g_bleed_;
    switch (load.kind) {
    case LoadKind::Open:
        break;
    case LoadKind::Resistive: {
        float g = load_g_;
        if (!load.profile.empty() || value != load_.value) {
            g = 1.0f / (value > r_load_min_ ? value : r_load_min_);
        }
        i += u2 * g;
        di += g;
        break;
    }
    case LoadKind::ConstantCurrent: {
        const float set = value > 0.0f ? value : 0.0f;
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

uint16_t FloatPlant::thermistor_channel(int k, ThermistorState state, float noise) {
    if (state == ThermistorState::Shorted) {
        return 0;
    }
    if (state == ThermistorState::Open) {
        return ADC_RAW_MAX;
    }
    const float t = temp_[k].hi;
    if (!therm_valid_[k] || std::fabs(t - therm_temp_c_[k]) > THERMISTOR_REUSE_K) {
        therm_valid_[k] = true;
        therm_temp_c_[k] = t;
        therm_counts_[k] = static_cast<float>(thermistor_counts(t, params_.thermistor));
    }
    return to_raw(therm_counts_[k] + noise);
}

const FloatStepOutput& FloatPlant::step(const StepInput& in) {
    step_length(in.dt_s);
    const StepCache& sc = step_;
    if (u1_.update(in.u1_v)) {
        inv_u1_ = u1_.value > 0.0f ? 1.0f / u1_.value : 0.0f;
    }
    ambient_.update(in.ambient_c);
    if (load_.update(in.load.value)) {
        const float v = load_.value;
        load_g_ = 1.0f / (v > r_load_min_ ? v : r_load_min_);
    }
    const float u1 = u1_.value;

    StageDrive drive[2];
    f32::Tank tank[2];
    for (int k = 0; k < 2; ++k) {
        StageCache& cache = stage_cache_[k];
        if (cache.scale.update(in.stage[k].resonance_scale)) {
            const double scale =
                std::clamp(in.stage[k].resonance_scale, RESONANCE_SCALE_MIN, RESONANCE_SCALE_MAX);
            cache.consts = f32::stage_consts(params_.stage[k], scale);
            cache.pulse = ~0u;
        }
        drive[k] = drive_of(k, in.stage[k]);
        if (drive[k].switching) {
            tank[k] =
                f32::tank(cache.consts, drive[k].f_hz, u1, in.stage[k].sr_driven, drive[k].drive);
        } else {
            stage_[k].i_a = 0.0f;
            stage_[k].di_a_per_s = 0.0f;
        }
    }

    // Output node and envelopes, as the host model integrates them.
    if (sc.positive) {
        const float h = sc.h;
        float hs_of[2]{};
        float hw_of[2]{};
        float den_of[2]{};
        float kappa_of[2]{};
        for (int k = 0; k < 2; ++k) {
            if (!drive[k].switching) {
                continue;
            }
            const f32::Tank& c = tank[k];
            const float hw = h * c.wn2;
            const float hs = h * c.sigma;
            hw_of[k] = hw;
            hs_of[k] = hs;
            den_of[k] = 1.0f / (1.0f + 2.0f * hs + hw * h);
            kappa_of[k] = hw - hs * hw - 2.0f * hs * c.sigma;
        }
        for (int i = 0; i < sc.substeps; ++i) {
            const float u2 = u2_.hi;
            float ea[2]{};
            float eb[2]{};
            float steady_i[2]{};
            float steady_di[2]{};
            float sum_i = 0.0f;
            float sum_di = 0.0f;
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                const f32::Tank& c = tank[k];
                const StageState& st = stage_[k];
                const f32::Current steady = f32::tank_current(c, u2);
                const float hs = hs_of[k];
                const float den = den_of[k];
                const float kappa = kappa_of[k];
                ea[k] = (st.di_a_per_s - hw_of[k] * st.i_a + kappa * steady.i_a) * den;
                eb[k] = kappa * steady.di * den;
                sum_i += st.i_a + h * ea[k] + hs * steady.i_a + f32::lift_current(c, u2);
                sum_di += h * eb[k] + hs * steady.di + f32::lift_slope(c, u2);
                steady_i[k] = steady.i_a;
                steady_di[k] = steady.di;
            }
            float il = 0.0f;
            float dil = 0.0f;
            const float value =
                in.load.profile.empty()
                    ? load_.value
                    : load_value(in.load, time() + static_cast<double>(i + 1) * sc.h);
            load_current(in.load, value, u2, il, dil);
            const float du = h * (sum_i - il) / (c_out_ - h * (sum_di - dil));
            if (u2 + du > ZERO_FLOOR) {
                u2_.add(du);
            } else {
                u2_.set(0.0f);
            }
            for (int k = 0; k < 2; ++k) {
                if (!drive[k].switching) {
                    continue;
                }
                StageState& st = stage_[k];
                st.di_a_per_s = ea[k] + eb[k] * du;
                st.i_a += h * (st.di_a_per_s + tank[k].sigma * (steady_i[k] + steady_di[k] * du));
                if (st.i_a < ZERO_FLOOR) {
                    st.i_a = 0.0f;
                    st.di_a_per_s = 0.0f;
                }
            }
        }
        time_ns_ += sc.dt_ns;
    }

    const float u2 = u2_.hi;
    out_.u1_v = u1;
    out_.u2_v = u2;
    float il = 0.0f;
    float dil = 0.0f;
    load_current(in.load, in.load.profile.empty() ? load_.value : load_value(in.load, time()), u2,
                 il, dil);
    out_.i_load_a = il;

    const auto adc_noise = [&]() {
        return adc_sigma_ > 0.0f ? adc_sigma_ * noise_.gaussian() : 0.0f;
    };
    const auto cap_noise = [&]() {
        return cap_sigma_ > 0.0f ? cap_sigma_ * noise_.gaussian() : 0.0f;
    };

    float ripple = 0.0f;
    for (int k = 0; k < 2; ++k) {
        const StageInput& s = in.stage[k];
        const StageDrive& d = drive[k];
        StageState& st = stage_[k];
        FloatStageTrace& tr = out_.stage[k];
        const f32::StageConsts& consts = stage_cache_[k].consts;
        float i_out = 0.0f;
        f32::Point tp{0.0f, 0.0f};
        if (d.switching) {
            const float i_tank = st.i_a > 0.0f ? st.i_a : 0.0f;
            const float i_pump = f32::lift_current(tank[k], u2);
            tp = f32::tank_point(consts, tank[k], u1, u2, i_tank, i_pump, d.drive);
            i_out = i_tank + i_pump;
        }
        tr.switching = d.switching;
        tr.freq_hz = d.f_hz;
        tr.i_out_a = i_out;
        tr.p_loss_w = tp.loss_w;
        tr.phase_rad = tp.phase_rad;
        const float p_in = d.switching ? i_out * u2 + tp.loss_w : 0.0f;
        const float i_in = p_in * inv_u1_;
        st.i_in_read_a = i_in + (st.i_in_read_a - i_in) * sc.prim_decay;
        if (std::fabs(st.i_in_read_a) < ZERO_FLOOR) {
            st.i_in_read_a = 0.0f;
        }
        tr.i_prim_a = st.i_in_read_a;

        if (d.switching) {
            st.phase += d.f_hz * sc.dt;
            st.phase -= static_cast<float>(static_cast<uint32_t>(st.phase));
            if (esr_ > 0.0f) {
                const float xc = xc_per_hz_ / d.f_hz;
                const float z = std::sqrt(ripple_z2_ + xc * xc);
                ripple += RIPPLE_SHARE * i_out * z * cos_of_phase(2.0f * st.phase);
            }
        }

        tr.fan_turning = s.fan_on && !s.fan_stuck;
        const int fan = tr.fan_turning ? 1 : 0;
        if (sc.positive) {
            const float t_final = ambient_.value + tp.loss_w * r_fan_[fan];
            temp_[k].add((t_final - temp_[k].hi) * sc.heat_k[fan]);
        }
        tr.temp_c = temp_[k].hi;

        if (d.switching) {
            const float lag_ticks =
                tp.phase_rad * d.period_ticks * INV_TWO_PI_F + consts.sense_delay_ticks;
            out_.margin[k].value = capture_count(
                d.half_ticks + static_cast<float>(s.dead_time_ticks) + lag_ticks + cap_noise());
            out_.period[k].value = capture_count(d.period_ticks + cap_noise());
        }
        out_.margin[k].fresh = d.switching;
        out_.period[k].fresh = d.switching;
    }
    out_.u2_ripple_v = ripple;

    out_.adc_raw[ADC_CH_U2] = to_raw((u2 + ripple) * adc_k_u2_ + adc_noise());
    out_.adc_raw[ADC_CH_I12] = to_raw(out_.stage[0].i_out_a * adc_k_i_out_ + adc_noise());
    out_.adc_raw[ADC_CH_I22] = to_raw(out_.stage[1].i_out_a * adc_k_i_out_ + adc_noise());
    out_.adc_raw[ADC_CH_U1] = to_raw(u1 * adc_k_u1_ + adc_noise());
    out_.adc_raw[ADC_CH_T1] = thermistor_channel(0, in.stage[0].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_T2] = thermistor_channel(1, in.stage[1].thermistor, adc_noise());
    out_.adc_raw[ADC_CH_I11] = to_raw(out_.stage[0].i_prim_a * adc_k_i_prim_ + adc_noise());
    out_.adc_raw[ADC_CH_I21] = to_raw(out_.stage[1].i_prim_a * adc_k_i_prim_ + adc_noise());
    return out_;
}

} // namespace plant
