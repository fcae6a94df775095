// Tolerance settings of the plant; see Korvel_tolerance.h.
#include "runner/Korvel_tolerance.h"

#include "runner/Korvel_scenario.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace sim {

namespace {

// What a setting moves, on one stage's constants.
enum class Part : uint8_t { Lr, Cr, Lm, Turns };

struct TankSetting {
    const char* base; // "lr": "lr" both stages, "lr1" stage 1, "lr2" stage 2
    Part part;
    double lo, hi;
    const char* unit;
};

// Wide enough for any tolerance study of this design (12.4 uH, 204 nF,
// 62 uH, 3.6) and its variants, narrow enough to catch a slipped exponent.
constexpr TankSetting TANK[] = {
    {"lr", Part::Lr, 1e-6, 100e-6, "H"},
    {"cr", Part::Cr, 10e-9, 2e-6, "F"},
    {"lm", Part::Lm, 5e-6, 1e-3, "H"},
    {"turns", Part::Turns, 1.0, 10.0, ""},
};

struct SensorSetting {
    const char* channel; // as in gain_u2, offset_u2
    plant::AdcChannel index;
    double offset_max; // +- this, in the channel's unit
    const char* unit;
};

// Offsets up to a tenth or so of each channel's full scale.
constexpr SensorSetting SENSORS[] = {
    {"u2", plant::ADC_CH_U2, 5.0, "V"},    {"u1", plant::ADC_CH_U1, 50.0, "V"},
    {"i12", plant::ADC_CH_I12, 10.0, "A"}, {"i22", plant::ADC_CH_I22, 10.0, "A"},
    {"i11", plant::ADC_CH_I11, 2.0, "A"},  {"i21", plant::ADC_CH_I21, 2.0, "A"},
};
constexpr double GAIN_LO = 0.5;
constexpr double GAIN_HI = 1.5;

constexpr double TWO_PI = 6.283185307179586;

void set_part(plant::StageParams& st, Part part, double v) {
    switch (part) {
    case Part::Lr: {
        // Cr stays: the resonance moves with the square root of Lr.
        const double cr = resonant_capacitance(st);
        st.lr_h = v;
        st.fr_hz = 1.0 / (TWO_PI * std::sqrt(v * cr));
        break;
    }
    case Part::Cr:
        st.fr_hz = 1.0 / (TWO_PI * std::sqrt(st.lr_h * v));
        break;
    case Part::Lm:
        st.lm_h = v;
        break;
    case Part::Turns:
        st.turns = v;
        break;
    }
}

std::string range_text(double lo, double hi, const char* unit) {
    char text[96];
    std::snprintf(text, sizeof text, "%g to %g%s%s", lo, hi, *unit ? " " : "", unit);
    return text;
}

} // namespace

double resonant_capacitance(const plant::StageParams& stage) {
    const double w = TWO_PI * stage.fr_hz;
    return 1.0 / (w * w * stage.lr_h);
}

bool apply_tolerance_setting(const PlantSetting& s, plant::PlantParams& params, bool& ok,
                             std::string& range) {
    const std::string_view name = s.name;
    const double v = s.value;
    for (const TankSetting& t : TANK) {
        const std::string_view base = t.base;
        if (name.substr(0, base.size()) != base) {
            continue;
        }
        const std::string_view suffix = name.substr(base.size());
        const int first = suffix == "" ? 0 : suffix == "1" ? 0 : suffix == "2" ? 1 : -1;
        const int last = suffix == "" ? 1 : first;
        if (first < 0) {
            continue;
        }
        range = range_text(t.lo, t.hi, t.unit);
        ok = v >= t.lo && v <= t.hi;
        if (ok) {
            for (int k = first; k <= last; ++k) {
                set_part(params.stage[k], t.part, v);
            }
        }
        return true;
    }
    for (const SensorSetting& c : SENSORS) {
        if (name == std::string("gain_") + c.channel) {
            range = range_text(GAIN_LO, GAIN_HI, "");
            ok = v >= GAIN_LO && v <= GAIN_HI;
            params.sensor[c.index].gain = v;
            return true;
        }
        if (name == std::string("offset_") + c.channel) {
            range = range_text(-c.offset_max, c.offset_max, c.unit);
            ok = v >= -c.offset_max && v <= c.offset_max;
            params.sensor[c.index].offset = v;
            return true;
        }
    }
    return false;
}

const char* tolerance_setting_names() {
    return "lr, lr1, lr2, cr, cr1, cr2, lm, lm1, lm2, turns, turns1, turns2, gain_u2, "
           "offset_u2, gain_u1, offset_u1, gain_i12, offset_i12, gain_i22, offset_i22, gain_i11, "
           "offset_i11, gain_i21, offset_i21";
}

} // namespace sim
