// korvel_soak: the soak as a program, for the long run behind the figures in
// docs/reliability.md.
//
//   korvel_soak [--minutes M] [--seed S] [--sr on|auto] [--plant NAME=VALUE|MODEL]...
//               [--profile]
//
// --sr auto leaves the rectifiers' enables to the firmware (automatic SR);
// the default sets both on.
//
// --profile prints the bench profile as scenario lines (docs/scenario-format.md)
// instead of running, so that a stretch of it can be replayed in korvel_sim.
//
// Prints the figures as a Markdown table; exit status 0 when the converter
// ran the whole time with no fault bit, no failed or short transaction, no
// late byte, no drift of its time base, no restart and every set-point read
// back as written.
#include "Korvel_soak_run.h"

#include "runner/Korvel_scenario.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const char USAGE[] = "Usage: korvel_soak [--minutes M] [--seed S] [--sr on|auto] "
                     "[--plant NAME=VALUE|MODEL]... "
                     "[--profile]\n";
} // namespace

int main(int argc, char** argv) {
    soak::SoakOptions o;
    bool profile = false;
    if (argc > 1 && std::string(argv[argc - 1]) == "--profile") {
        profile = true;
        --argc;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--minutes") {
            o.sim_s = std::atof(argv[i + 1]) * 60.0;
        } else if (a == "--seed") {
            o.seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--sr") {
            const std::string v = argv[i + 1];
            if (v != "on" && v != "auto") {
                std::fprintf(stderr, "korvel_soak: --sr takes on or auto, not %s\n", v.c_str());
                return 2;
            }
            o.auto_sr = v == "auto";
        } else if (a == "--plant") {
            // As korvel_sim takes it: NAME=VALUE, or a model's name alone.
            const std::string arg = argv[i + 1];
            const size_t eq = arg.find('=');
            sim::PlantSetting setting;
            std::string error;
            if (!sim::parse_plant_setting(eq == std::string::npos ? "model" : arg.substr(0, eq),
                                          eq == std::string::npos ? arg : arg.substr(eq + 1),
                                          setting, error) ||
                !sim::apply_plant_setting(setting, o.plant, error)) {
                std::fprintf(stderr, "korvel_soak: --plant %s: %s\n", arg.c_str(), error.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0 || o.sim_s <= 0) {
        std::fprintf(stderr, "%s", USAGE);
        return 2;
    }
    if (profile) {
        for (const sim::Action& a : soak::bench_profile(o.seed, soak::PROFILE_FROM_S, o.sim_s)) {
            const double t = static_cast<double>(a.t_ns) * 1e-9;
            if (a.kind == sim::Action::Kind::Load) {
                std::printf("at %.3f load current %.2f", t, a.value);
                if (a.ramp_s > 0) {
                    std::printf(" ramp %.0fms", a.ramp_s * 1000.0);
                }
                std::printf("\n");
            } else if (a.kind == sim::Action::Kind::U1) {
                std::printf("at %.3f u1 %.1f\n", t, a.value);
            } else if (a.kind == sim::Action::Kind::Ambient) {
                std::printf("at %.3f ambient %.1f\n", t, a.value);
            }
        }
        return 0;
    }
    o.progress = [](double t) { std::fprintf(stderr, "\rkorvel_soak: %.0f s simulated", t); };
    soak::SoakStats st;
    const bool started = soak::run_soak(o, st);
    std::fprintf(stderr, "\n");
    std::printf("seed %llu, %.0f min\n\n%s", static_cast<unsigned long long>(o.seed),
                o.sim_s / 60.0, soak::soak_report(st).c_str());
    const bool good = started && st.link.failed == 0 && st.link.short_replies == 0 &&
                      st.link.late_bytes == 0 && st.watch.fault_events == 0 &&
                      st.watch.drift_events == 0 && st.restarts == 0 && st.not_running_ticks == 0 &&
                      st.user_starts == 0 && st.setpoint_mismatches == 0 && st.offline_ticks == 0;
    return good ? 0 : 1;
}
