// korvel_sim: the converter firmware, built for the host, running against the
// model of its power stage, reachable on a pseudo-terminal as a converter is
// reachable on a serial port, and driven live from its terminal or a control
// socket.
//
// Every option is checked, and every file it names examined, before anything
// is created or truncated: a run that ends with a usage error leaves the
// files as they were.
#include "Korvel_com.h"
#include "Korvel_console.h"
#include "Korvel_state.h"
#include "hw/host/Korvel_host.h"
#include "runner/Korvel_control_socket.h"
#include "runner/Korvel_live.h"
#include "runner/Korvel_pty.h"
#include "runner/Korvel_result.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_scenario.h"
#include "runner/Korvel_signals.h"
#include "runner/Korvel_trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_EXPECTATION = 1;
constexpr int EXIT_USAGE = 2;
// Takes precedence over the expectations' status: a run that fails an expectation and then cannot
// write its result exits with 3, not 1.
constexpr int EXIT_RESULT = 3;

// Wall-clock slice of the real-time loop: the simulation catches up with the
// clock, then the port, the control socket and the terminal are served.
constexpr int SLICE_MS = 1;
// At most this much simulated time between two visits of the port, so that a
// host that cannot keep up still serves the client.
constexpr uint64_t MAX_CATCH_UP_NS = 20 * sim::NS_PER_MS;
// Client bytes taken from the pseudo-terminal ahead of the line: enough to
// keep the simulated line busy across the longest gap between two visits
// (MAX_CATCH_UP_NS, about 20 bytes at 9613 bit/s), and no more. The rest
// stays in the kernel's buffer, which stops a writer that floods the port, as
// a real receiver takes no more than its bit rate carries.
constexpr size_t LINE_AHEAD_BYTES = 32;
// Batch runs look at the clock for the status line this often (simulated
// time); a signal ends the run within one event (Runner::set_stop_flag).
constexpr uint64_t BATCH_CHUNK_NS = 10 * sim::NS_PER_MS;
constexpr std::chrono::milliseconds STATUS_EVERY{200};
constexpr std::chrono::milliseconds STATUS_EVERY_PLAIN{1000}; // into a file or a pipe
// The load --demo applies.
constexpr double DEMO_LOAD_A = 10.0;

// The one variable shared with the signal handler, hence the type that a handler may write. Both
// loops in main() test it, and the runner is given its address to stop inside a long run_until().
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag, because stdio and most clean-up are not allowed in a handler. The loops see
// it and main() then shuts down in the normal order.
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
    "  -r, --result FILE.json    at the end, write the run's result as one JSON document:\n"
    "                            plant values, expectations, faults, peaks, U2 band\n"
    "  -i, --trace-interval TIME time between two trace rows (default 1ms)\n"
    "  -d, --duration TIME       stop after TIME of simulated time (default: the scenario's\n"
    "                            duration in batch mode, else until interrupted)\n"
    "  -b, --batch               no pseudo-terminal; run as fast as possible\n"
    "  -c, --control PATH        a Unix socket for live commands, one per line\n"
    "      --demo                a ready parameter page for a new flash file (both stages,\n"
    "                            automatic SR, 54 V, default fuses) and a 10 A load\n"
    "      --status              show a live status line on standard error, and a prompt\n"
    "                            for live commands when standard input is a terminal\n"
    "      --stats               print simulated time, speed and CPU use at the end\n"
    "      --log                 print the scenario's actions and the replies it received\n"
    "      --plant NAME=VALUE    a plant setting, as a scenario's 'plant NAME VALUE' and over\n"
    "                            it (repeatable); --plant MODEL chooses the model: averaged\n"
    "                            (the default) or switching\n"
    "      --version             show the version of the converter firmware it runs and exit\n"
    "  -h, --help                show this help and exit\n"
    "\n"
    "Live commands (prompt and control socket): load open|short|resistive OHMS|current AMPS\n"
    "[ramp TIME], u1 VOLTS [for TIME], ambient DEGC, temperature STAGE DEGC [ramp TIME],\n"
    "thermistor STAGE normal|shorted|open, fan STAGE stuck|ok, resonance STAGE SCALE,\n"
    "reset, get SIGNAL, status, help. Each gets a one-line reply: ok, or error: ...\n"
    "\n"
    "TIME is seconds, or a number with a unit: 250ms, 1.5s, 20us.\n"
    "Exit status: 0 ok, 1 a scenario expectation failed, 2 usage or input error,\n"
    "3 the result file could not be written.\n";

// An empty string means the option was not given. That works because parse_options() refuses an
// empty file name.
struct Options {
    std::string link;
    std::string flash;
    std::string scenario;
    std::string trace;
    std::string result;
    std::string control;
    uint64_t trace_interval_ns = sim::TRACE_INTERVAL_NS;
    // Left unset rather than 0 when the option is missing, so that main() can fall back on the
    // scenario's duration.
    std::optional<uint64_t> duration_ns;
    bool monitor = false;
    bool batch = false;
    bool demo = false;
    bool status = false;
    bool stats = false;
    bool log = false;
    std::vector<sim::PlantSetting> plant; // in the order given, after the scenario's
};

// Returns the exit status so that a caller can report and leave in one statement. Used for a wrong
// command line, where pointing to --help is useful.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "korvel_sim: %s\nTry 'korvel_sim --help'.\n", message.c_str());
    return EXIT_USAGE;
}

// For a correct command line whose files or settings cannot be used: the same exit status, without
// the pointer to --help.
int input_error(const std::string& message) {
    std::fprintf(stderr, "korvel_sim: %s\n", message.c_str());
    return EXIT_USAGE;
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
    // Options without a short letter start at 256, above the value of any option character, so the
    // switch below cannot mix them up.
    enum { OPT_STATUS = 256, OPT_STATS, OPT_LOG, OPT_DEMO, OPT_PLANT, OPT_VERSION };
    static const option longs[] = {
        {"link", required_argument, nullptr, 'l'},
        {"flash", required_argument, nullptr, 'f'},
        {"monitor", no_argument, nullptr, 'm'},
        {"scenario", required_argument, nullptr, 's'},
        {"trace", required_argument, nullptr, 't'},
        {"result", required_argument, nullptr, 'r'},
        {"trace-interval", required_argument, nullptr, 'i'},
        {"duration", required_argument, nullptr, 'd'},
        {"batch", no_argument, nullptr, 'b'},
        {"control", required_argument, nullptr, 'c'},
        {"demo", no_argument, nullptr, OPT_DEMO},
        {"status", no_argument, nullptr, OPT_STATUS},
        {"stats", no_argument, nullptr, OPT_STATS},
        {"log", no_argument, nullptr, OPT_LOG},
        {"plant", required_argument, nullptr, OPT_PLANT},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages. The leading ':' in the option string goes with it: a missing
    // value is then returned as ':' and an unknown option as '?', and each gets its own message
    // here.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":l:f:ms:t:r:i:d:bc:h", longs, nullptr);
        if (c == -1) {
            break;
        }
        uint64_t ns = 0;
        switch (c) {
        case 'l':
        case 'f':
        case 's':
        case 't':
        case 'r':
        case 'c': {
            std::string& into = c == 'l'   ? o.link
                                : c == 'f' ? o.flash
                                : c == 's' ? o.scenario
                                : c == 't' ? o.trace
                                : c == 'r' ? o.result
                                           : o.control;
            // An option given twice keeps its last value.
            into = optarg;
            // An empty file name is a slip (an unset shell variable), never "none".
            if (into.empty()) {
                const char* name = c == 'l'   ? "--link"
                                   : c == 'f' ? "--flash"
                                   : c == 's' ? "--scenario"
                                   : c == 't' ? "--trace"
                                   : c == 'r' ? "--result"
                                              : "--control";
                return usage_error(std::string("option '") + name +
                                   "' needs a file name, not an empty one");
            }
            break;
        }
        case 'm':
            o.monitor = true;
            break;
        case 'i':
            // Zero is refused along with text that does not parse. The same holds for --duration,
            // so a duration from the command line is never 0.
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
        case OPT_DEMO:
            o.demo = true;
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
        case OPT_PLANT: {
            // NAME=VALUE, or a model's name alone.
            const std::string arg = optarg;
            const size_t eq = arg.find('=');
            sim::PlantSetting setting;
            std::string error;
            // Without '=' the whole argument becomes the value of "model": "--plant switching" is
            // read as model=switching. With one, the split is at the first '=', and any later one
            // stays in the value.
            if (!sim::parse_plant_setting(eq == std::string::npos ? "model" : arg.substr(0, eq),
                                          eq == std::string::npos ? arg : arg.substr(eq + 1),
                                          setting, error)) {
                return usage_error("--plant " + arg + ": " + error);
            }
            // Only collected here. The settings are applied in main() after the scenario's, which
            // is not loaded yet.
            o.plant.push_back(setting);
            break;
        }
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case OPT_VERSION:
            // The version is held in hundredths: 105 prints as 1.05. Without the zero padding it
            // would read 1.5.
            std::printf("korvel_sim, converter firmware %d.%02d\n", FIRMWARE_VERSION / 100,
                        FIRMWARE_VERSION % 100);
            return 0;
        case ':':
            return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // The program takes no operands, so anything left after the options is a mistake, such as a
    // value separated from its option.
    if (optind < argc) {
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    }
    // Checked after the loop, since --batch may come before or after the option it conflicts with.
    if (o.batch && !o.link.empty()) {
        return usage_error("--link needs the pseudo-terminal; it cannot go with --batch");
    }
    if (o.batch && !o.control.empty()) {
        return usage_error("--control drives a real-time run; it cannot go with --batch");
    }
    // Negative, so that it differs from the 0 that --help and --version return to end the program
    // successfully.
    return -1;
}

// Where a file option points: its folder resolved (links followed) and its
// own name, and, when it exists, its device and inode. Two options name one
// file when either matches.
struct FileId {
    std::string canonical;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Only the folder is resolved, since the file itself may not exist yet. "out.csv" gives folder "."
// and "./out.csv" gives "./"; both resolve to the working directory and so end up as the same
// canonical name. When the folder cannot be resolved, its text as given is used.
FileId file_id(const std::string& path) {
    FileId id;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    id.canonical = (::realpath(dir.empty() ? "/" : dir.c_str(), real) != nullptr ? real : dir) +
                   std::string("/") + base;
    struct stat st {};
    // stat() follows links, so a symbolic link to an existing file gets the device and inode of
    // the file it points to.
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// Returns the message for the first clash found, or an empty string when there is none. Each pair
// is compared once, as k starts after i, and options that were not given are skipped.
std::string clashing_files(const Options& o) {
    struct Named {
        const char* option;
        const std::string* path;
    };
    const Named all[] = {{"--flash", &o.flash},   {"--trace", &o.trace},
                         {"--result", &o.result}, {"--scenario", &o.scenario},
                         {"--link", &o.link},     {"--control", &o.control}};
    for (size_t i = 0; i < std::size(all); ++i) {
        for (size_t k = i + 1; k < std::size(all); ++k) {
            if (all[i].path->empty() || all[k].path->empty()) {
                continue;
            }
            const FileId a = file_id(*all[i].path), b = file_id(*all[k].path);
            // The two tests catch different cases. The canonical name finds two spellings of a
            // file that does not exist yet; device and inode find an existing file reached through
            // a hard link or a symbolic link under another name.
            if (a.canonical == b.canonical ||
                (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino)) {
                return std::string(all[i].option) + " and " + all[k].option +
                       " name the same file (" + *all[k].path + ")";
            }
        }
    }
    return {};
}

// Whether the trace can be written, without touching it yet.
bool check_trace(const std::string& path, std::string& error) {
    struct stat st {};
    // An existing path must be writable and not a directory; for one that stat() cannot find, the
    // folder must be writable, as the file has to be created there. main() uses the same check for
    // the result file.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + path + ": is a directory";
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const size_t slash = path.rfind('/');
    // The slash stays in the folder part, so "/run.csv" gives "/" and not an empty string.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::access(dir.c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Opens the trace; a FIFO without a reader is an error rather than a hang.
std::FILE* open_trace(const std::string& path, std::string& error) {
    // O_NONBLOCK makes the open of a FIFO without a reader fail at once with ENXIO instead of
    // waiting for one. O_TRUNC empties an existing file here, which is why main() calls this only
    // after its checks have passed.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write " + path + ": " +
                (errno == ENXIO ? std::string("a FIFO nobody reads") : std::strerror(errno));
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The descriptor is blocking again by now, so a slow FIFO reader delays the writer instead of
    // making its writes fail with EAGAIN. Once fdopen() succeeds the stream owns the descriptor,
    // and the fclose() in main() closes both.
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    return f;
}

// The page --demo writes: both stages, automatic SR, 54.00 V (62.00 V
// maximum), the default fuses (9.00 A primary, 50.00 A output), 6 mF.
std::array<uint32_t, 64> demo_page() {
    // Voltages and currents are in hundredths: 5400 is 54.00 V, 6200 is 62.00 V, 900 is 9.00 A and
    // 5000 is 50.00 A. The position of a word is its meaning, so the leading zeros have to stay.
    const uint32_t words[16] = {
        0,    0,    0,    0,    0,
        0,    0,    5400, 6200, 900,
        5000, 1200, 62,   100,  static_cast<uint32_t>(STAT_LLC1EN | STAT_LLC2EN | STAT_AUTOSR),
        1};
    return sim::good_page(words);
}

// User and system time of the whole process since it began. Only the difference between two calls
// is of use: main() takes one before the loop and one after it.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The status on standard error: on a terminal with a person at it, the
// console's block with its prompt; on a terminal otherwise one line redrawn
// in place; into a file or a pipe plain lines, one a second, without the
// terminal's control sequences, so that a log of them stays readable.
class StatusDisplay {
  public:
    // Whether standard error is a terminal is settled once, here. The console is held by reference
    // and asked on each show(), so it has to outlive this object and may stop being active in
    // between.
    StatusDisplay(bool on, Console& console)
        : on_(on), console_(console), terminal_(::isatty(STDERR_FILENO) != 0) {}
    // Can be called on each pass of a loop, because it returns early until the interval has
    // passed. next_ starts at the clock's epoch, so the first call normally draws at once. force
    // skips the interval but not on_: without --status nothing is shown.
    void show(const sim::Runner& r, const std::string& bench, bool force = false) {
        const auto now = std::chrono::steady_clock::now();
        if (!on_ || (!force && now < next_)) {
            return;
        }
        // Counted from this drawing and not from the time it was due, so a late one is not
        // followed by a burst to catch up.
        next_ = now + (terminal_ ? STATUS_EVERY : STATUS_EVERY_PLAIN);
        if (console_.active()) {
            console_.draw(sim::status_line(r), "bench: " + bench);
            return;
        }
        if (!terminal_) {
            std::string line = sim::status_line(r) + "  |  " + bench;
            // Drops the padding at the end. If the line were all spaces, the search would give
            // npos, npos + 1 wraps to 0, and the whole line would be erased.
            line.erase(line.find_last_not_of(' ') + 1);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            return;
        }
        // The carriage return goes back over the previous line and the erase sequence clears what
        // is left of it when the new one is shorter. No newline is written, so end() has to supply
        // one.
        std::fprintf(stderr, "\r%s  |  %s\033[K", sim::status_line(r).c_str(), bench.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    // Leaves the cursor on a fresh line, so that the scenario's report and the statistics do not
    // run into the status. Plain lines need nothing, as they end with a newline already.
    void end() {
        if (console_.active()) {
            console_.stop();
        } else if (shown_) {
            std::fputc('\n', stderr);
        }
    }

  private:
    bool on_;
    Console& console_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point next_{};
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        return status;
    }
    // Has to come before any file is opened: with --trace and --scenario naming one file, opening
    // the trace would empty the scenario.
    if (const std::string clash = clashing_files(o); !clash.empty()) {
        return usage_error(clash);
    }

    sim::Scenario scenario;
    if (!o.scenario.empty()) {
        std::string error;
        if (!sim::load_scenario(o.scenario, scenario, error)) {
            return input_error(error);
        }
    }
    // The command line wins over the scenario. If neither gives a duration, a real-time run goes
    // on until a signal, while a batch run is refused below because nothing would end it.
    std::optional<uint64_t> duration = o.duration_ns ? o.duration_ns : scenario.duration_ns;
    if (o.batch && !duration) {
        return usage_error("--batch needs --duration or a scenario with a duration");
    }

    sim::RunnerOptions ro;
    ro.monitor = o.monitor;
    {
        std::string error;
        if (!sim::apply_plant_settings(scenario, ro.plant, error)) {
            return input_error(error);
        }
        // Applied after the scenario's settings and in the order given, so for a setting named
        // more than once the last one on the command line holds.
        for (const sim::PlantSetting& setting : o.plant) {
            if (!sim::apply_plant_setting(setting, ro.plant, error)) {
                return usage_error("--plant: " + error);
            }
        }
        // The switching-cycle model has one front end of its own (the input
        // current's RC filter read at the sampling instant, the tick's mean
        // output currents); taking another choice without it would be a
        // result that only looks like one.
        const plant::PlantParams& pp = ro.plant;
        if (pp.model == plant::PlantModel::Switching &&
            (pp.prim_sense != plant::PrimarySense::InputMean || pp.i_out_filter_s != 0.0 ||
             pp.i_out_ripple || pp.u2_esr_drop)) {
            return input_error("the sensing choices i_prim_sense, i_out_filter, i_out_ripple and "
                               "u2_esr_drop are the averaged model's; the switching model has "
                               "only the default front end");
        }
        // Only checked here. The trace is opened after the flash file, the pseudo-terminal and the
        // control socket, so a failure in one of those leaves an existing trace unchanged.
        if (!o.trace.empty() && !check_trace(o.trace, error)) {
            return input_error(error);
        }
        if (!o.result.empty() && !check_trace(o.result, error)) {
            return input_error(error);
        }
    }

    // A demo page goes only into a new flash file (or the memory of a run
    // without one): a page a user saved is never overwritten.
    bool demo_page_used = false;
    if (!o.flash.empty()) {
        struct stat st {};
        // Has to look before the flash file is attached, since attaching creates a missing one and
        // it would no longer appear new. Only ENOENT counts: a stat() that fails for another
        // reason, such as a folder without access, does not prove that there is no saved page.
        demo_page_used = o.demo && ::stat(o.flash.c_str(), &st) != 0 && errno == ENOENT;
        char error[600];
        if (!Host_FlashAttachFile(o.flash.c_str(), error, sizeof error)) {
            return input_error(error);
        }
    } else {
        demo_page_used = o.demo;
    }
    // A page in the scenario goes before the demo page. The 10 A load of --demo is still applied,
    // and the message below then speaks of the page as it is.
    if (scenario.has_page) {
        demo_page_used = false;
    }

    sim::Pty pty;
    sim::ControlSocket control;
    if (!o.batch) {
        std::string error;
        if (!pty.open(o.link, error)) {
            return input_error(error);
        }
        if (!o.control.empty() && !control.open(o.control, error)) {
            return input_error(error);
        }
    }
    std::FILE* trace_file = nullptr;
    if (!o.trace.empty()) {
        std::string error;
        trace_file = open_trace(o.trace, error);
        if (trace_file == nullptr) {
            return input_error(error);
        }
    }

    if (!o.batch) {
        // Flushed at once because standard output is fully buffered when it is a pipe: a script
        // waiting for the path would otherwise get nothing while the simulation runs.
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
            if (!o.control.empty()) {
                std::fprintf(stderr, "; control socket %s", o.control.c_str());
            }
            std::fputs(". Ctrl-C stops it.\n", stderr);
        }
    }
    if (o.demo) {
        std::fprintf(stderr, "korvel_sim: demo: %s, a %.0f A load\n",
                     demo_page_used ? "a new parameter page (both stages, automatic SR, 54.00 V, "
                                      "default fuses)"
                                    : "the parameter page as it is",
                     DEMO_LOAD_A);
    }

    // Installed before the loops start, so that Ctrl-C ends the run through the normal shutdown,
    // with the terminal restored and the result written. A signal during poll() makes it return
    // early, and the loop then sees the flag.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a client or a pipe reader that has gone then fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Runner runner(ro);
    runner.set_stop_flag(&g_stop);
    // Stays null without a scenario; the report at the end and the result document both depend on
    // that.
    std::unique_ptr<sim::ScenarioRun> run;
    if (!o.scenario.empty()) {
        run = std::make_unique<sim::ScenarioRun>(scenario);
        if (o.log) {
            run->set_log(stderr);
        }
        // Observers are handed over as plain pointers, so run, live, recorder and trace have to
        // exist for as long as the runner is run. They belong to main() for that reason, and not
        // to the blocks that register them.
        runner.add_observer(run.get());
    }
    sim::Live live;
    if (!o.batch) {
        runner.add_observer(&live);
    }
    sim::RunRecorder recorder;
    if (!o.result.empty()) {
        runner.add_observer(&recorder);
    }
    std::unique_ptr<sim::Trace> trace;
    if (trace_file != nullptr) {
        trace = std::make_unique<sim::Trace>(trace_file, o.trace_interval_ns);
        runner.add_observer(trace.get());
    }
    const std::array<uint32_t, 64> demo = demo_page();
    // The order of choice is the scenario's page, then the demo page, then none. demo_page_used is
    // already false when the scenario has a page, in agreement with the message printed above.
    runner.power_on(scenario.has_page ? scenario.page.data()
                    : demo_page_used  ? demo.data()
                                      : nullptr);
    // Depends on the option alone and not on demo_page_used: a second run with --demo on the same
    // flash file keeps the saved page but gets the load again.
    if (o.demo) {
        runner.board().bench().load =
            plant::Load{plant::LoadKind::ConstantCurrent, DEMO_LOAD_A, {}};
    }

    Console console;
    // A failed start() is no error. When standard input or standard error is not a terminal the
    // console stays inactive, its methods do nothing, and StatusDisplay uses one of its other two
    // forms.
    if (o.status && !o.batch) {
        console.start();
        if (console.active()) {
            console.print_above(std::string("Commands: ") + sim::live_help());
        }
    }
    StatusDisplay status(o.status, console);
    // Taken after the set-up, so the speed and CPU figures cover the run itself and not the
    // loading of files.
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    // Without a duration the end is the largest possible time, which leaves g_stop as the way out
    // of the loop.
    const uint64_t end = duration ? *duration : UINT64_MAX;

    if (o.batch) {
        while (g_stop == 0 && runner.now_ns() < end) {
            // The last step is cut to end exactly on time: a duration of 25 ms runs to 10, 20 and
            // then 25 ms. Nothing waits for the clock here.
            runner.run_until(std::min(end, runner.now_ns() + BATCH_CHUNK_NS));
            status.show(runner, sim::bench_line(runner));
        }
    } else {
        uint8_t buf[256];
        std::vector<int> control_fds;
        std::vector<pollfd> fds;
        std::vector<std::string> typed;
        // Lines from the control socket go through this, and prompt lines call the same
        // live.command(), so both accept the same commands.
        auto handle = [&](const std::string& line) { return live.command(line, runner); };
        while (g_stop == 0 && runner.now_ns() < end) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - wall0)
                                     .count();
            // The simulated time that should have been reached by now. steady_clock does not run
            // backwards, so the difference is not negative and the conversion to unsigned is
            // sound.
            uint64_t target = static_cast<uint64_t>(elapsed);
            // After a stall of 100 ms at simulated time 0 the target is 20 ms, then 40 ms on the
            // next pass, and so on until the clock is reached, with the port and the commands
            // served in between.
            target = std::min<uint64_t>({target, end, runner.now_ns() + MAX_CATCH_UP_NS});
            runner.run_until(target);
            // Opens and closes first: a client that has just gone must not
            // be sent what the next one would read.
            pty.serve_opens();
            size_t n = 0;
            // Empties what the converter has sent, in pieces of up to 256 bytes, before new input
            // is taken.
            while ((n = runner.line_read(buf, sizeof buf)) != 0) {
                pty.write(buf, n);
            }
            status.show(runner, live.bench_text(runner));
            // Repeats the loop's condition, because run_until() may just have reached the end or
            // been stopped. A command accepted now would get a reply although no simulated time is
            // left for it to act in.
            if (runner.now_ns() >= end || g_stop != 0) {
                break;
            }
            const size_t pending = runner.line_pending();
            // With 20 bytes still pending there is room for 12 more; with 32 or more there is
            // none. The comparison comes first because the subtraction is unsigned and would wrap
            // to a huge number.
            const size_t room = pending < LINE_AHEAD_BYTES ? LINE_AHEAD_BYTES - pending : 0;
            fds.clear();
            // Without room the port is left out of the poll. Its unread bytes would make poll()
            // return at once on each pass, and the loop would spin without taking them.
            if (room > 0) {
                fds.push_back(pollfd{pty.fd(), POLLIN, 0});
            }
            if (pty.watch_fd() >= 0) {
                fds.push_back(pollfd{pty.watch_fd(), POLLIN, 0});
            }
            if (console.active()) {
                fds.push_back(pollfd{console.fd(), POLLIN, 0});
            }
            control_fds.clear();
            control.fds(control_fds);
            // The list is rebuilt on each pass, since control clients come and go and the port is
            // only watched at times.
            for (const int fd : control_fds) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), SLICE_MS);
            // poll() serves as a pause of at most SLICE_MS that input cuts short; its revents are
            // not looked at. The port, the socket and the console are tried on each pass, so none
            // of these calls may block. buf is free for reuse here, as the converter's output has
            // been passed on.
            if (room > 0 && (n = pty.read(buf, std::min(room, sizeof buf))) != 0) {
                runner.line_write(buf, n);
            }
            control.serve(handle);
            // read() appends to the vector, so without this the commands of earlier passes would
            // run again.
            typed.clear();
            console.read(typed);
            for (const std::string& line : typed) {
                // Enter on an empty or blank line is ignored, without an error reply.
                if (line.find_first_not_of(" \t") == std::string::npos) {
                    continue;
                }
                // The command runs while the text is being put together, so the typed line and its
                // reply scroll up as a single line.
                console.print_above("> " + line + "   -> " + live.command(line, runner));
            }
        }
    }
    // Forced, so that the last status shows the final state even if one was drawn a moment ago. It
    // has to come before end(), which stops the console and with it the drawing of the block.
    status.show(runner, o.batch ? sim::bench_line(runner) : live.bench_text(runner), true);
    status.end();

    // Read before files are closed and reports are written, so that their time is not counted.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    // Writes out the rows still in the stream's buffer. The runner has made its last step by now,
    // so no new rows come.
    if (trace_file != nullptr) {
        std::fclose(trace_file);
    }
    control.close();
    pty.close();

    int exit_status = 0;
    if (run) {
        // finish() comes first, as the report and passed() are to describe the completed run. The
        // report goes to standard error, which leaves the path as the only thing this function
        // prints on standard output.
        run->finish(runner);
        std::fputs(run->report().c_str(), stderr);
        exit_status = run->passed() ? 0 : EXIT_EXPECTATION;
    }
    if (!o.result.empty()) {
        sim::RunDescription d;
        d.scenario = o.scenario;
        d.expectations = scenario.expectations.size();
        d.from_line = o.plant;
        // 0 stands for a run without a set end.
        d.duration_ns = duration ? *duration : 0;
        d.simulated_ns = runner.now_ns();
        // A signal that arrives when the end has already been reached does not count: the run is
        // complete and is recorded as such.
        d.interrupted = g_stop != 0 && runner.now_ns() < end;
        d.cpu_s = cpu;
        d.wall_s = wall;
        // The status as the expectations left it. The 3 for a failed write is set only afterwards,
        // so it cannot appear in the document.
        d.exit_status = exit_status;
        std::string error;
        if (!sim::write_file_replacing(o.result, sim::result_json(d, ro.plant, run.get(), recorder),
                                       error)) {
            std::fprintf(stderr, "korvel_sim: %s\n", error.c_str());
            exit_status = EXIT_RESULT;
        }
    }
    // 60 s simulated in 2 s are 30.0 times real time, and 1 s of CPU in those 2 s is 50.0 % of a
    // core. The tests on wall avoid dividing by zero in a run too short to measure.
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
