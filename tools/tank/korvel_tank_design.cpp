// korvel_tank_design: checks an LLC tank against the controller's window.
// For every corner of input voltage x output set-point x stage current it
// solves the switching frequency by first harmonic and by the cycle-by-cycle
// tank, and judges it against what the firmware allows: the open-loop limit
// (a period above 1410 ticks trips), the shortest period 480, the capacitive
// watch below 140 kHz, and a margin of 5 % in frequency at both ends. Loads
// too light to be held at the highest frequency with that margin are the
// burst region; their boundary is tabled. Writes markdown to stdout and the
// curves behind docs/img/tank-*.png as CSV into a folder.
//
// The tank defaults are the plant's StageParams, so that `make tank-design`
// always checks what the simulator runs; --lm, --lr, --fr, --turns try
// another one. --map prints instead the averaged plant's operating map of
// docs/plant-model.md (stage 1 alone at 400 V), which is what the
// simulator runs with that tank.
#include "Korvel_tank_model.h"
#include "plant/Korvel_plant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tank;

// The controller's limits, in timer ticks of 120 MHz.
constexpr double P_MIN = 480.0;        // shortest period the regulator writes (250 kHz)
constexpr double P_OPEN = 1410.0;      // longer than this trips the open-loop check (85.1 kHz)
constexpr double P_CAP_WATCH = 857.0;  // capacitive watch above this period (140 kHz)
constexpr double MARGIN = 1.05;        // frequency margin at both ends
constexpr double CAP_MARGIN_MIN = 17;  // 10 ns units the watch counts as a violation
constexpr double CO_F = 1200e-12;      // switch output capacitance (AutoDeadTime_Co)
constexpr double DT_LM_UH = 62.0;      // the dead-time model's Lm (AutoDeadTime_Lm)
constexpr double DT_OFFSET_NS = 100.0; // AutoDeadTime_offset

double f_of(double p) {
    return TIMER_CLOCK_HZ / p;
}

// The dead time the firmware's model gives at f (its default Co and Lm).
double dead_time_s(double f_hz) {
    const double gain = 1200.0 * 27.92 * DT_LM_UH;
    double t_ns = gain * std::floor(f_hz / 1e3) / 1e6 + DT_OFFSET_NS;
    const double ticks = std::clamp(std::floor(t_ns * 0.12), 24.0, 120.0);
    return ticks / TIMER_CLOCK_HZ;
}

struct Options {
    Design d{};
    std::string csv_dir;
    bool curves = true;
    bool map = false;
};

bool parse(int argc, char** argv, Options& o) {
    const plant::StageParams p{};
    o.d = Design{p.lm_h,    p.lr_h,      p.fr_hz,    p.turns,       p.r_prim_ohm,
                 p.c_sec_f, p.r_out_ohm, p.r_sr_ohm, p.r_diode_ohm, p.diode_vf_v};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--no-curves") {
            o.curves = false;
        } else if (a == "--map") {
            o.map = true;
        } else if (has_value && a == "--lm") {
            o.d.lm_h = std::atof(argv[++i]) * 1e-6;
        } else if (has_value && a == "--lr") {
            o.d.lr_h = std::atof(argv[++i]) * 1e-6;
        } else if (has_value && a == "--fr") {
            o.d.fr_hz = std::atof(argv[++i]) * 1e3;
        } else if (has_value && a == "--turns") {
            o.d.turns = std::atof(argv[++i]);
        } else if (has_value && a == "--csv") {
            o.csv_dir = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: korvel_tank_design [--lm UH] [--lr UH] [--fr KHZ] [--turns N] "
                         "[--csv DIR] [--no-curves] [--map]\n");
            return false;
        }
    }
    return o.d.lm_h > 0 && o.d.lr_h > 0 && o.d.fr_hz > 0 && o.d.turns > 0;
}

std::string fmt_f(std::optional<double> f) {
    char b[32];
    if (!f) {
        return "none";
    }
    std::snprintf(b, sizeof b, "%.1f", *f / 1e3);
    return b;
}

struct Corner {
    double u1, u2, i;
};

// One corner on one rectifier: the cycle-by-cycle solution and its checks.
struct Verdict {
    std::optional<CycleSolution> s;
    double cap_units = 0; // the controller's capacitive margin, 10 ns
    double zvs = 0; // charge the edge current moves in the dead time over what the swing needs
};

Verdict judge(const Design& d, const Rectifier& r, const Corner& c) {
    Verdict v;
    v.s = cycle_period(d, r, c.u1, c.u2, c.i, P_MIN, 2000.0);
    if (v.s) {
        const double f = f_of(v.s->period_ticks);
        v.cap_units = v.s->at.zero_lag_s / 10e-9;
        v.zvs = std::fabs(v.s->at.i_edge_a) * dead_time_s(f) / (2.0 * CO_F * c.u1);
        if (v.s->at.i_edge_a > 0.0) {
            v.zvs = 0.0;
        }
    }
    return v;
}

bool inside(const Verdict& v) {
    if (!v.s) {
        return false;
    }
    const double f = f_of(v.s->period_ticks);
    const bool cap_ok = v.s->period_ticks <= P_CAP_WATCH || v.cap_units > CAP_MARGIN_MIN;
    return f >= f_of(P_OPEN) * MARGIN && f <= f_of(P_MIN) / MARGIN && cap_ok;
}

void corner_table(const Design& d, std::FILE* csv) {
    std::printf("| U1 V | U2 V | I A | FHA kHz (diodes) | cycle kHz (diodes) | period | cycle kHz "
                "(SRs) | period | margin, 10 ns | ZVS charge | I_prim rms A | in window |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    if (csv) {
        std::fprintf(csv, "u1,u2,i,f_fha_diode,f_cycle_diode,f_cycle_sr,gain_diode,gain_sr\n");
    }
    const Rectifier diode = rectifier(d, false);
    const Rectifier sr = rectifier(d, true);
    for (double u1 : {345.0, 360.0, 380.0, 400.0, 415.0}) {
        for (double u2 : {44.0, 50.0, 54.0, 58.0}) {
            for (double i : {5.0, 15.0, 30.0}) {
                const Corner c{u1, u2, i};
                const auto ffha = fha_frequency(d, diode, u1, u2, i, 40e3, f_of(P_MIN));
                const Verdict vd = judge(d, diode, c);
                const Verdict vs = judge(d, sr, c);
                const bool ok = inside(vd) && inside(vs);
                const double cap = std::min(vd.s ? vd.cap_units : 1e9, vs.s ? vs.cap_units : 1e9);
                const double zvs = std::min(vd.s ? vd.zvs : 1e9, vs.s ? vs.zvs : 1e9);
                const auto f = [](const Verdict& v) {
                    return v.s ? std::optional<double>(f_of(v.s->period_ticks)) : std::nullopt;
                };
                const auto per = [](const Verdict& v) {
                    char b[16];
                    std::snprintf(b, sizeof b, "%.0f", v.s ? v.s->period_ticks : 0.0);
                    return v.s ? std::string(b) : std::string("-");
                };
                std::printf("| %.0f | %.0f | %.0f | %s | %s | %s | %s | %s | %.0f | %.1f | %.1f | "
                            "%s |\n",
                            u1, u2, i, fmt_f(ffha).c_str(), fmt_f(f(vd)).c_str(), per(vd).c_str(),
                            fmt_f(f(vs)).c_str(), per(vs).c_str(), cap, zvs,
                            vd.s ? vd.s->at.i_prim_rms_a : 0.0, ok ? "yes" : "**no**");
                if (csv) {
                    const double gd = 2.0 * d.turns * (u2 + diode.vf_v + diode.r_ohm * i) / u1;
                    const double gs = 2.0 * d.turns * (u2 + sr.r_ohm * i) / u1;
                    std::fprintf(csv, "%.0f,%.0f,%.0f,%.1f,%.1f,%.1f,%.5f,%.5f\n", u1, u2, i,
                                 ffha ? *ffha : 0.0, f(vd) ? *f(vd) : 0.0, f(vs) ? *f(vs) : 0.0, gd,
                                 gs);
                }
                std::fflush(stdout);
            }
        }
    }
}

// The lightest load the frequency can hold: the output current at the
// highest frequency with margin (and at the very highest) into the set-point.
void burst_table(const Design& d) {
    std::printf("| U1 V | U2 V | at %.0f kHz, SRs | at %.0f kHz, diodes | at 250 kHz, SRs | at 200 "
                "kHz, SRs |\n",
                f_of(P_MIN) / MARGIN / 1e3, f_of(P_MIN) / MARGIN / 1e3);
    std::printf("|---|---|---|---|---|---|\n");
    const double p_margin = P_MIN * MARGIN;
    for (double u1 : {345.0, 380.0, 400.0, 415.0}) {
        for (double u2 : {44.0, 50.0, 54.0, 58.0}) {
            const double a = cycle_at(d, rectifier(d, true), u1, u2, p_margin).i_out_a;
            const double b = cycle_at(d, rectifier(d, false), u1, u2, p_margin).i_out_a;
            const double c = cycle_at(d, rectifier(d, true), u1, u2, P_MIN).i_out_a;
            const double e = cycle_at(d, rectifier(d, true), u1, u2, 600.0).i_out_a;
            std::printf("| %.0f | %.0f | %.1f A | %.1f A | %.1f A | %.1f A |\n", u1, u2, a, b, c,
                        e);
            std::fflush(stdout);
        }
    }
}

// Output current over frequency at a held output voltage, both models: the
// load lines the regulator moves along.
void curves(const Design& d, std::FILE* csv) {
    std::fprintf(csv, "u1,u2,rect,period,f_hz,i_cycle,i_fha\n");
    for (double u1 : {345.0, 415.0}) {
        for (double u2 : {44.0, 54.0, 58.0}) {
            for (bool sr : {false, true}) {
                const Rectifier r = rectifier(d, sr);
                CycleTank t(d, r, u1, u2);
                for (double p = 460.0; p <= 1600.0; p += 20.0) {
                    const double f = f_of(p);
                    const double i = t.settle(p).i_out_a;
                    // First harmonic: the current at which the gain just suffices.
                    double lo = 0.0;
                    double hi = 200.0;
                    const auto enough = [&](double ii) {
                        const double us = u2 + r.vf_v + r.r_ohm * ii;
                        return fha_gain(d, f, us, ii) >= 2.0 * d.turns * us / u1;
                    };
                    if (!enough(1e-3)) {
                        hi = 0.0;
                    }
                    for (int k = 0; k < 50 && hi > 0.0; ++k) {
                        const double mid = 0.5 * (lo + hi);
                        (enough(mid) ? lo : hi) = mid;
                    }
                    std::fprintf(csv, "%.0f,%.0f,%s,%.0f,%.1f,%.4f,%.4f\n", u1, u2,
                                 sr ? "sr" : "diode", p, f, i, hi > 0.0 ? lo : 0.0);
                }
            }
        }
    }
}

// First-harmonic gain curves at a 54 V output for a few stage currents.
void gain_curves(const Design& d, std::FILE* csv) {
    std::fprintf(csv, "i,f_hz,gain\n");
    for (double i : {1.0, 5.0, 15.0, 30.0}) {
        for (double f = 60e3; f <= 262e3; f += 1e3) {
            std::fprintf(csv, "%.0f,%.0f,%.5f\n", i, f, fha_gain(d, f, 54.0, i));
        }
    }
}

// The averaged plant, stage 1 alone with the SRs driven at 400 V into a
// resistor sized for the current at 54 V, settled, without noise or ripple:
// U2, the primary-current reading (the input current) and the capacitive
// margin the controller computes (dead time 48 ticks), per period.
void operating_map(const Design& d) {
    plant::PlantParams pp;
    pp.adc_noise_lsb = 0.0;
    pp.esr_ohm = 0.0;
    pp.max_substep_s = 1e-4;
    for (plant::StageParams& s : pp.stage) {
        s.lm_h = d.lm_h;
        s.lr_h = d.lr_h;
        s.fr_hz = d.fr_hz;
        s.turns = d.turns;
    }
    std::printf("| period | kHz | 0.5 A | 2 A | 10 A | 20 A | 30 A |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (uint32_t p :
         {480u, 600u, 800u, 900u, 960u, 1000u, 1020u, 1050u, 1100u, 1200u, 1300u, 1410u}) {
        std::printf("| %u | %.1f |", p, TIMER_CLOCK_HZ / (p + 1.0) / 1e3);
        for (double amps : {0.5, 2.0, 10.0, 20.0, 30.0}) {
            plant::Plant plant(pp);
            plant::StepInput in;
            in.dt_s = 20e-6;
            in.load = {plant::LoadKind::Resistive, 54.0 / amps, {}};
            in.stage[0].gate = plant::GateMode::Pwm;
            in.stage[0].period_ticks = p;
            in.stage[0].sr_driven = true;
            in.stage[0].dead_time_ticks = 48;
            in.stage[0].dead_time_falling_ticks = 48;
            const plant::StepOutput* out = nullptr;
            for (int k = 0; k < 100000; ++k) { // 2 s: the output capacitor settles
                out = &plant.step(in);
            }
            const double margin =
                (static_cast<double>(out->margin[0].value) - 48.0 - p / 2) / 1.2 - 25.0;
            std::printf(" %.1f V, %.2f A, %.0f |", out->u2_v, out->stage[0].i_prim_a, margin);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return 2;
    }
    const Design& d = o.d;
    if (o.map) {
        operating_map(d);
        return 0;
    }
    const double wr = 2.0 * 3.14159265358979323846 * d.fr_hz;
    std::printf("Tank: Lm %.1f uH, Lr %.2f uH (Ln %.2f), fr %.1f kHz (Cr %.1f nF, Z0 %.2f ohm), "
                "n %.2f, R_prim %.3f ohm, C_sec %.0f nF\n\n",
                d.lm_h * 1e6, d.lr_h * 1e6, d.lm_h / d.lr_h, d.fr_hz / 1e3,
                1e9 / (wr * wr * d.lr_h), wr * d.lr_h, d.turns, d.r_prim_ohm, d.c_sec_f * 1e9);
    std::printf("Window: %.1f to %.1f kHz (periods %.0f to %.0f) with 5 %% margin inside "
                "%.1f to %.1f kHz\n\n",
                f_of(P_OPEN) * MARGIN / 1e3, f_of(P_MIN) / MARGIN / 1e3, P_OPEN / MARGIN,
                P_MIN * MARGIN, f_of(P_OPEN) / 1e3, f_of(P_MIN) / 1e3);
    std::FILE* corners_csv = nullptr;
    std::FILE* curves_csv = nullptr;
    std::FILE* gain_csv = nullptr;
    if (!o.csv_dir.empty()) {
        gain_csv = std::fopen((o.csv_dir + "/tank-gain.csv").c_str(), "w");
        corners_csv = std::fopen((o.csv_dir + "/tank-corners.csv").c_str(), "w");
        curves_csv = std::fopen((o.csv_dir + "/tank-curves.csv").c_str(), "w");
        if (!corners_csv || !curves_csv || !gain_csv) {
            std::fprintf(stderr, "cannot write into %s\n", o.csv_dir.c_str());
            return 1;
        }
    }
    std::printf("Corners\n\n");
    corner_table(d, corners_csv);
    std::printf("\nLightest load held by frequency (stage output current)\n\n");
    burst_table(d);
    if (curves_csv && o.curves) {
        curves(d, curves_csv);
    }
    if (gain_csv) {
        gain_curves(d, gain_csv);
        std::fclose(gain_csv);
    }
    if (corners_csv) {
        std::fclose(corners_csv);
    }
    if (curves_csv) {
        std::fclose(curves_csv);
    }
    return 0;
}
