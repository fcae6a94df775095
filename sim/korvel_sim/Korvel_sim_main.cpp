// korvel_sim: the converter firmware, built for the host, running against the
// model of its power stage, reachable on a pseudo-terminal as a converter is
// reachable on a serial port.
#include "hw/host/Korvel_host.h"
#include "runner/Korvel_pty.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"
#include "runner/Korvel_signals.h"
#include "runner/Korvel_trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int EXIT_EXPECTATION = 1;
constexpr int EXIT_USAGE = 2;

// Wall-clock slice of the real-time loop: the simulation catches up with the
// clock, then the port is served.
constexpr int SLICE_MS = 1;
// At most this much simulated time between two visits of the port, so that a
// host that cannot keep up still serves the client.
constexpr uint64_t MAX_CATCH_UP_NS = 20 * sim::NS_PER_MS;
// Batch runs look at the signals this often (simulated time).
constexpr uint64_t BATCH_CHUNK_NS = 10 * sim::NS_PER_MS;
constexpr std::chrono::milliseconds STATUS_EVERY{200};

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

const char* const USAGE =
    "Usage: korvel_sim [OPTION]...\n"
    "Runs the converter firmware against a model of its power stage. The converter's\n"
    "serial port is a pseudo-terminal; its path is the first line of the output.\n"
    "\n"
    "  -l, --link PATH           also make PATH a symbolic link to the pseudo-terminal\n"
    "  -f, --flash FILE          keep the parameter page in FILE (created erased when missing)\n"
    "  -m, --monitor             serial-bus monitor instead of the service protocol\n"
    "  -s, --scenario FILE       timed events and expectations (docs/scenario-format.md)\n"
    "  -t, --trace FILE.csv      write key signals to FILE.csv\n"
    "  -i, --trace-interval TIME time between two trace rows (default 1ms)\n"
    "  -d, --duration TIME       stop after TIME of simulated time (default: the scenario's\n"
    "                            duration in batch mode, else until interrupted)\n"
    "  -b, --batch               no pseudo-terminal; run as fast as possible\n"
    "      --status              show a live status line on standard error\n"
    "      --stats               print simulated time, speed and CPU use at the end\n"
    "      --log                 print the scenario's actions and the replies it received\n"
    "  -h, --help                show this help and exit\n"
    "\n"
    "TIME is seconds, or a number with a unit: 250ms, 1.5s, 20us.\n"
    "Exit status: 0 ok, 1 a scenario expectation failed, 2 usage or input error.\n";

struct Options {
    std::string link;
    std::string flash;
    std::string scenario;
    std::string trace;
    uint64_t trace_interval_ns = sim::TRACE_INTERVAL_NS;
    std::optional<uint64_t> duration_ns;
    bool monitor = false;
    bool batch = false;
    bool status = false;
    bool stats = false;
    bool log = false;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "korvel_sim: %s\nTry 'korvel_sim --help'.\n", message.c_str());
    return EXIT_USAGE;
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
    enum { OPT_STATUS = 256, OPT_STATS, OPT_LOG };
    static const option longs[] = {
        {"link", required_argument, nullptr, 'l'},
        {"flash", required_argument, nullptr, 'f'},
        {"monitor", no_argument, nullptr, 'm'},
        {"scenario", required_argument, nullptr, 's'},
        {"trace", required_argument, nullptr, 't'},
        {"trace-interval", required_argument, nullptr, 'i'},
        {"duration", required_argument, nullptr, 'd'},
        {"batch", no_argument, nullptr, 'b'},
        {"status", no_argument, nullptr, OPT_STATUS},
        {"stats", no_argument, nullptr, OPT_STATS},
        {"log", no_argument, nullptr, OPT_LOG},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":l:f:ms:t:i:d:bh", longs, nullptr);
        if (c == -1) {
            break;
        }
        uint64_t ns = 0;
        switch (c) {
        case 'l':
            o.link = optarg;
            break;
        case 'f':
            o.flash = optarg;
            break;
        case 'm':
            o.monitor = true;
            break;
        case 's':
            o.scenario = optarg;
            break;
        case 't':
            o.trace = optarg;
            break;
        case 'i':
            if (!sim::parse_time(optarg, ns) || ns == 0) {
                return usage_error(std::string("bad trace interval '") + optarg + "'");
            }
            o.trace_interval_ns = ns;
            break;
        case 'd':
            if (!sim::parse_time(optarg, ns) || ns == 0) {
                return usage_error(std::string("bad duration '") + optarg + "'");
            }
            o.duration_ns = ns;
            break;
        case 'b':
            o.batch = true;
            break;
        case OPT_STATUS:
            o.status = true;
            break;
        case OPT_STATS:
            o.stats = true;
            break;
        case OPT_LOG:
            o.log = true;
            break;
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case ':':
            return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) {
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (o.batch && !o.link.empty()) {
        return usage_error("--link needs the pseudo-terminal; it cannot go with --batch");
    }
    return -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

class StatusLine {
  public:
    explicit StatusLine(bool on) : on_(on) {}
    void show(const sim::Runner& r, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        if (!on_ || (!force && now < next_)) {
            return;
        }
        next_ = now + STATUS_EVERY;
        std::fprintf(stderr, "\r%s\033[K", sim::status_line(r).c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void end() {
        if (shown_) {
            std::fputc('\n', stderr);
        }
    }

  private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point next_{};
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        return status;
    }

    sim::Scenario scenario;
    if (!o.scenario.empty()) {
        std::string error;
        if (!sim::load_scenario(o.scenario, scenario, error)) {
            std::fprintf(stderr, "korvel_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }
    std::optional<uint64_t> duration = o.duration_ns ? o.duration_ns : scenario.duration_ns;
    if (o.batch && !duration) {
        return usage_error("--batch needs --duration or a scenario with a duration");
    }

    sim::RunnerOptions ro;
    ro.monitor = o.monitor;
    {
        std::string error;
        if (!sim::apply_plant_settings(scenario, ro.plant, error)) {
            std::fprintf(stderr, "korvel_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }

    if (!o.flash.empty()) {
        char error[512];
        if (!Host_FlashAttachFile(o.flash.c_str(), error, sizeof error)) {
            std::fprintf(stderr, "korvel_sim: %s\n", error);
            return EXIT_USAGE;
        }
    }

    std::FILE* trace_file = nullptr;
    if (!o.trace.empty()) {
        trace_file = std::fopen(o.trace.c_str(), "w");
        if (trace_file == nullptr) {
            std::fprintf(stderr, "korvel_sim: cannot write %s: %s\n", o.trace.c_str(),
                         std::strerror(errno));
            return EXIT_USAGE;
        }
    }

    sim::Pty pty;
    if (!o.batch) {
        std::string error;
        if (!pty.open(o.link, error)) {
            std::fprintf(stderr, "korvel_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        std::printf("%s\n", pty.path().c_str());
        std::fflush(stdout);
        if (o.status) {
            std::fprintf(stderr, "korvel_sim: the converter's serial port is %s",
                         pty.path().c_str());
            if (!o.link.empty()) {
                std::fprintf(stderr, " (also %s)", o.link.c_str());
            }
            if (!o.flash.empty()) {
                std::fprintf(stderr, "; parameter page in %s", o.flash.c_str());
            }
            std::fputs(". Ctrl-C stops it.\n", stderr);
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    sim::Runner runner(ro);
    std::unique_ptr<sim::ScenarioRun> run;
    if (!o.scenario.empty()) {
        run = std::make_unique<sim::ScenarioRun>(scenario);
        if (o.log) {
            run->set_log(stderr);
        }
        runner.add_observer(run.get());
    }
    std::unique_ptr<sim::Trace> trace;
    if (trace_file != nullptr) {
        trace = std::make_unique<sim::Trace>(trace_file, o.trace_interval_ns);
        runner.add_observer(trace.get());
    }
    runner.power_on(scenario.has_page ? scenario.page.data() : nullptr);

    StatusLine status(o.status);
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const uint64_t end = duration ? *duration : UINT64_MAX;

    if (o.batch) {
        while (g_stop == 0 && runner.now_ns() < end) {
            runner.run_until(std::min(end, runner.now_ns() + BATCH_CHUNK_NS));
            status.show(runner);
        }
    } else {
        uint8_t buf[256];
        while (g_stop == 0 && runner.now_ns() < end) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - wall0)
                                     .count();
            uint64_t target = static_cast<uint64_t>(elapsed);
            target = std::min<uint64_t>({target, end, runner.now_ns() + MAX_CATCH_UP_NS});
            runner.run_until(target);
            size_t n = 0;
            while ((n = runner.line_read(buf, sizeof buf)) != 0) {
                pty.write(buf, n);
            }
            status.show(runner);
            if (runner.now_ns() >= end) {
                break;
            }
            pty.wait(SLICE_MS);
            while ((n = pty.read(buf, sizeof buf)) != 0) {
                runner.line_write(buf, n);
            }
        }
    }
    status.show(runner, true);
    status.end();

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (trace_file != nullptr) {
        std::fclose(trace_file);
    }
    pty.close();

    int exit_status = 0;
    if (run) {
        run->finish(runner);
        std::fputs(run->report().c_str(), stderr);
        exit_status = run->passed() ? 0 : EXIT_EXPECTATION;
    }
    if (o.stats) {
        const double simulated = runner.now_s();
        std::fprintf(stderr,
                     "simulated %.3f s in %.3f s (%.1f times real time); CPU %.3f s, %.1f %% of "
                     "one core; %llu ticks, %llu passes\n",
                     simulated, wall, wall > 0 ? simulated / wall : 0.0, cpu,
                     wall > 0 ? 100.0 * cpu / wall : 0.0,
                     static_cast<unsigned long long>(runner.ticks()),
                     static_cast<unsigned long long>(runner.passes()));
    }
    return exit_status;
}
