// Host side of the emulated converter: starts the emulator with the firmware
// image, talks to it over its two serial lines (the service line, UART 0, as
// the service PC does; the bench line, UART 1, to the board's bench) and runs
// the checks and measurements built on that.
//
//   korvel_emu run    IMAGE            emulated converter on pseudo-terminals
//   korvel_emu smoke  IMAGE            boot, answer, regulate (the suite's test)
//   korvel_emu persist IMAGE           the parameter page survives the reset
//   korvel_emu stress IMAGE SECONDS    long run: polling PC, faults, bench checks
//   korvel_emu timing IMAGE PLUGIN OUT scenario under the instruction counter
//
// The board's step runs on the host, in the board plugin (libkorvel_board.so,
// next to this program, or --board PLUGIN), which the emulator loads in every
// mode: the image's RAM is a file in /dev/shm, made here for each run and
// removed at its end, that the emulator and the plugin both map.
//
// Timing: the emulator runs with -icount, so the converter's time is the
// emulated one, which runs at a fraction of real time; every wait here is in
// converter time, read from the board (bench "stats"), with generous real-time
// limits only against a hung emulator.
#include "Korvel_GUI_poll.h"
#include "Korvel_protocol.h"
#include "Korvel_registers.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Emulated core: 2^3 ns per instruction, 2500 instructions per 20 us tick,
// about the converter's 120 MHz core at its typical cycles per instruction.
// The board hides its plant's time from the converter, so any shift keeps the
// tick at 20 us of converter time; this one sets how much the core gets done
// in it.
constexpr int kDefaultShift = 3;

// The emulator board's RAM that can come from a file: 16 MB at 0x21000000,
// where the emulated converter's image keeps its RAM.
constexpr const char* kSharedRamAddress = "0x21000000";
constexpr const char* kSharedRamSize = "16M";
constexpr off_t kSharedRamBytes = 16 << 20;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- Service frames -------------------------------------------------------------------------

using Frame = std::vector<uint8_t>;

Frame frame(uint8_t type, uint16_t w1, uint16_t w2, uint16_t w3) {
    Frame f{type,
            static_cast<uint8_t>(w1 & 0xFF),
            static_cast<uint8_t>(w1 >> 8),
            static_cast<uint8_t>(w2 & 0xFF),
            static_cast<uint8_t>(w2 >> 8),
            static_cast<uint8_t>(w3 & 0xFF),
            static_cast<uint8_t>(w3 >> 8),
            0};
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) {
        sum += f[static_cast<size_t>(i)];
    }
    f[7] = static_cast<uint8_t>(sum & 0xFF);
    return f;
}

Frame code(uint8_t c, uint16_t arg = 0) {
    return frame(1, static_cast<uint16_t>(c | (c << 8)), arg, 0);
}

bool sum_ok(const Frame& f) {
    if (f.size() != 8) {
        return false;
    }
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) {
        sum += f[static_cast<size_t>(i)];
    }
    return (sum & 0xFF) == f[7];
}

uint16_t word(const Frame& f, int w) {
    return static_cast<uint16_t>(f[static_cast<size_t>(1 + 2 * w)] |
                                 (f[static_cast<size_t>(2 + 2 * w)] << 8));
}

// ---- The emulator ---------------------------------------------------------------------------

struct Options {
    std::string image;
    int shift = kDefaultShift;
    std::string plugin;   // with its arguments, for -plugin
    std::string board;    // the board plugin; empty: the one next to this program
    bool quick = false;   // timing: the short scenario
    bool profile = false; // timing: the counter's profile per function and per tick address
    bool pin = true;      // the emulator on one processor, its main loop yielding to the core
    int nice = 10;        // ... at this priority
};

class Emulator {
  public:
    explicit Emulator(const Options& o) : options_(o) {}
    ~Emulator() { stop(); }

    bool start(std::string& error) {
        if (!make_shared_ram(error)) {
            return false;
        }
        int out[2];
        if (pipe(out) != 0) {
            error = "pipe failed";
            return false;
        }
        std::vector<std::string> args = {
            "qemu-system-arm",
            "-machine",
            "mps2-an386,memory-backend=korvel-ram",
            "-object",
            std::string("memory-backend-file,id=korvel-ram,size=") + kSharedRamSize +
                ",mem-path=" + shm_path_ + ",share=on",
            "-display",
            "none",
            "-monitor",
            "none",
            "-serial",
            "pty",
            "-serial",
            "pty",
            "-kernel",
            options_.image,
            "-icount",
            "shift=" + std::to_string(options_.shift) + ",align=off,sleep=on"};
        args.push_back("-plugin");
        args.push_back(board_plugin() + ",shm=" + shm_path_ + ",ram=" + kSharedRamAddress +
                       ",image=" + options_.image);
        if (!options_.plugin.empty()) {
            args.push_back("-plugin");
            args.push_back(options_.plugin);
        }
        if (options_.pin) {
            args.push_back("-name");
            args.push_back("korvel,debug-threads=on");
        }
        const int cpu = options_.pin ? idlest_cpu() : -1;
        pid_ = fork();
        if (pid_ < 0) {
            error = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                sched_setaffinity(0, sizeof(set), &set);
            }
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            std::perror("qemu-system-arm");
            _exit(127);
        }
        close(out[1]);
        // "char device redirected to /dev/pts/N (label serialK)", once per line.
        std::string text;
        const auto t0 = Clock::now();
        while ((service_path_.empty() || bench_path_.empty()) && ms_since(t0) < 20000) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = text.find('\n')) != std::string::npos) {
                const std::string line = text.substr(0, nl);
                text.erase(0, nl + 1);
                const size_t at = line.find("/dev/pts/");
                if (at == std::string::npos) {
                    continue;
                }
                const std::string path = line.substr(at, line.find(' ', at) - at);
                if (line.find("serial0") != std::string::npos) {
                    service_path_ = path;
                } else if (line.find("serial1") != std::string::npos) {
                    bench_path_ = path;
                }
            }
        }
        stdout_fd_ = out[0];
        if (service_path_.empty() || bench_path_.empty()) {
            error = "the emulator did not report its serial lines";
            return false;
        }
        if (options_.pin) {
            yield_to_core();
        }
        service_ = open_raw(service_path_);
        bench_ = open_raw(bench_path_);
        if (service_ < 0 || bench_ < 0) {
            error = "cannot open the pseudo-terminals";
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        for (int* fd : {&service_, &bench_, &stdout_fd_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        if (!shm_path_.empty()) {
            unlink(shm_path_.c_str());
            shm_path_.clear();
        }
    }

    const std::string& service_path() const { return service_path_; }
    const std::string& bench_path() const { return bench_path_; }

    // One service transaction: the request, then the 8-byte answer or nothing
    // within the limit (real time).
    std::optional<Frame> transact(const Frame& request, int limit_ms = 3000) {
        drain(service_);
        if (write(service_, request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        Frame answer;
        const auto t0 = Clock::now();
        while (answer.size() < 8 && ms_since(t0) < limit_ms) {
            pollfd p{service_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            uint8_t buf[16];
            const ssize_t n = read(service_, buf, sizeof(buf));
            for (ssize_t i = 0; i < n; ++i) {
                answer.push_back(buf[i]);
            }
        }
        if (answer.size() != 8) {
            return std::nullopt;
        }
        return answer;
    }

    // A command frame answered with "accepted".
    bool command(const Frame& request) {
        const auto a = transact(request);
        return a && sum_ok(*a) && (*a)[0] == SC_ACK && (*a)[1] == SC_ACCEPTED &&
               (*a)[2] == SC_ACCEPTED;
    }

    // One bench command and its one-line answer.
    std::optional<std::string> bench(const std::string& command, int limit_ms = 10000) {
        drain(bench_);
        const std::string line = command + "\n";
        if (write(bench_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return std::nullopt;
        }
        std::string answer;
        const auto t0 = Clock::now();
        while (ms_since(t0) < limit_ms) {
            pollfd p{bench_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = read(bench_, buf, sizeof(buf));
            if (n > 0) {
                answer.append(buf, static_cast<size_t>(n));
            }
            const size_t nl = answer.find('\n');
            if (nl != std::string::npos) {
                return answer.substr(0, nl);
            }
        }
        return std::nullopt;
    }

    bool bench_ok(const std::string& command) {
        const auto a = bench(command);
        return a && *a == "ok";
    }

    // The board's statistics as name -> value.
    std::map<std::string, int64_t> stats() {
        std::map<std::string, int64_t> out;
        const auto a = bench("stats");
        if (!a) {
            return out;
        }
        size_t pos = 0;
        while (pos < a->size()) {
            const size_t end = std::min(a->find(' ', pos), a->size());
            const std::string kv = a->substr(pos, end - pos);
            const size_t eq = kv.find('=');
            if (eq != std::string::npos) {
                out[kv.substr(0, eq)] = std::strtoll(kv.c_str() + eq + 1, nullptr, 10);
            }
            pos = end + 1;
        }
        return out;
    }

    // Converter time in microseconds since the firmware started its tick.
    int64_t now_us() {
        const auto s = stats();
        const auto it = s.find("clock_us");
        return it == s.end() ? -1 : it->second;
    }

    // Waits until the converter's clock has reached `us`; false if the
    // emulator stops answering or the real-time limit passes. Meanwhile it
    // polls the status every 200 ms of real time as the service PC does: once
    // a PC has talked to the converter, a second without an exchange is a
    // lost service link (FAULT_COM).
    bool wait_until_us(int64_t us, int64_t limit_ms) {
        const auto t0 = Clock::now();
        auto last_poll = Clock::now();
        while (!g_stop && ms_since(t0) < limit_ms) {
            const int64_t t = now_us();
            if (t < 0) {
                return false;
            }
            if (t >= us) {
                return true;
            }
            if (keep_alive_ && ms_since(last_poll) >= 200) {
                transact(code(SC_GET_STATUS), 2000);
                last_poll = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // From the first service request on, waits keep the link alive.
    void keep_alive() { keep_alive_ = true; }

  private:
    // The image's RAM: a new file of zeros (the RAM at power-on) per run.
    // Files of runs whose program no longer exists (killed before it could
    // remove its file) go first.
    bool make_shared_ram(std::string& error) {
        if (DIR* d = opendir("/dev/shm")) {
            while (const dirent* e = readdir(d)) {
                int pid = 0;
                if (std::sscanf(e->d_name, "korvel-emu-%d-", &pid) == 1 && pid > 0 &&
                    kill(pid, 0) != 0 && errno == ESRCH) {
                    unlink((std::string("/dev/shm/") + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        static int serial = 0;
        const std::string path =
            "/dev/shm/korvel-emu-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool sized = ftruncate(fd, kSharedRamBytes) == 0;
        close(fd);
        shm_path_ = path;
        if (!sized) {
            error = "cannot size " + path;
            return false;
        }
        return true;
    }

    std::string board_plugin() const {
        if (!options_.board.empty()) {
            return options_.board;
        }
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
        dir = dir.substr(0, dir.rfind('/'));
        return dir + "/libkorvel_board.so";
    }

    // The emulator's core runs in one thread; its main loop, which serves the
    // serial lines, is woken by every timer event of the core (50 000 a
    // second of converter time) and then contends with the core for the
    // emulator's lock, which costs both a switch between processors each
    // time. On one processor, with the main loop at a low priority (nice
    // 10), it runs when the core's thread lets it, and the tick costs about
    // half as much: the emulated converter runs about 1.7 times as fast. At
    // the lowest priority (19) it would be no faster, but the main loop would
    // now and then answer the serial lines too late for the service tool's
    // 45 ms reply window. The processor is the one with the most idle time
    // just now.
    static int idlest_cpu() {
        const auto sample = []() {
            std::map<int, uint64_t> idle;
            FILE* f = std::fopen("/proc/stat", "r");
            char line[512];
            while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
                int n = -1;
                unsigned long long v[5] = {};
                if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu", &n, &v[0], &v[1], &v[2],
                                &v[3], &v[4]) == 6) {
                    idle[n] = v[3] + v[4];
                }
            }
            if (f != nullptr) {
                std::fclose(f);
            }
            return idle;
        };
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            return -1;
        }
        const auto a = sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto b = sample();
        std::vector<std::pair<uint64_t, int>> idle;
        uint64_t most = 0;
        for (const auto& [n, v] : b) {
            const auto it = a.find(n);
            if (it == a.end() || n >= CPU_SETSIZE || !CPU_ISSET(n, &allowed)) {
                continue;
            }
            idle.emplace_back(v - it->second, n);
            most = std::max(most, v - it->second);
        }
        // Emulators started together (the suite's tests) sample the same
        // moment: each takes one of the nearly idlest processors by its
        // process number rather than all the same one.
        std::vector<int> near;
        for (const auto& [v, n] : idle) {
            if (v * 10u >= most * 9u) {
                near.push_back(n);
            }
        }
        if (near.empty()) {
            return -1;
        }
        return near[static_cast<size_t>(getpid()) % near.size()];
    }

    // The main loop (the emulator's first thread) at its low priority, once
    // the core's thread exists (it would inherit the priority).
    void yield_to_core() {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        const auto t0 = Clock::now();
        while (ms_since(t0) < 5000) {
            DIR* d = opendir(tasks.c_str());
            bool core = false;
            while (d != nullptr && !core) {
                const dirent* e = readdir(d);
                if (e == nullptr) {
                    break;
                }
                const std::string comm = tasks + "/" + e->d_name + "/comm";
                if (FILE* f = std::fopen(comm.c_str(), "r")) {
                    char name[64] = {};
                    // "CPU 0/TCG", or "ALL CPUs/TCG" for the single-threaded
                    // core that the instruction count needs.
                    core = std::fgets(name, sizeof(name), f) != nullptr &&
                           std::strstr(name, "/TCG") != nullptr;
                    std::fclose(f);
                }
            }
            if (d != nullptr) {
                closedir(d);
            }
            if (core) {
                setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), options_.nice);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static int open_raw(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            return -1;
        }
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }
    static void drain(int fd) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return;
            }
            char buf[256];
            if (read(fd, buf, sizeof(buf)) <= 0) {
                return;
            }
        }
    }

    Options options_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int service_ = -1;
    int bench_ = -1;
    bool keep_alive_ = false;
    std::string service_path_;
    std::string bench_path_;
    std::string shm_path_;
};

int fail(const char* what) {
    std::fprintf(stderr, "korvel_emu: %s\n", what);
    return 1;
}

// ---- run ------------------------------------------------------------------------------------

int cmd_run(const Options& o) {
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    std::printf("service line %s\nbench line %s\n", emu.service_path().c_str(),
                emu.bench_path().c_str());
    std::printf("the emulated converter runs; stop it with Ctrl-C\n");
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}

// ---- smoke ----------------------------------------------------------------------------------

struct Checks {
    int passed = 0;
    int failed = 0;
    Clock::time_point t0 = Clock::now();
    void check(bool ok, const std::string& what) {
        std::printf("%6.1f s %s: %s\n", static_cast<double>(ms_since(t0)) / 1000.0,
                    ok ? "ok" : "FAILED", what.c_str());
        std::fflush(stdout);
        ok ? ++passed : ++failed;
    }
    int finish() {
        std::printf("%d passed, %d failed\n", passed, failed);
        return failed == 0 ? 0 : 1;
    }
};

// The firmware's start delay (20 steps of 50 ms) and a margin.
constexpr int64_t kAfterStartUs = 1050000;

int cmd_smoke(const Options& o) {
    Checks c;
    const auto t0 = Clock::now();
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    // The emulator's boot takes longer on a loaded machine, and a request
    // that comes before the firmware has set its serial channel up is lost:
    // asked again every 3 s for up to a minute, as for the start delay below.
    auto status = emu.transact(code(SC_GET_STATUS));
    while (!status && ms_since(t0) < 60000) {
        status = emu.transact(code(SC_GET_STATUS));
    }
    emu.keep_alive();
    c.check(status && sum_ok(*status) && (*status)[0] == 82,
            "boots and answers SC_GET_STATUS with a status reply");
    if (!status) {
        return c.finish();
    }
    c.check(emu.wait_until_us(kAfterStartUs, 60000), "start delay passes");
    // The output is charged to 50 V right before the start (a pre-biased
    // output), but the 5 A load discharges it with a 65 ms time constant
    // while the host's requests travel, which take real time: how far it has
    // fallen when SC_START arrives depends on how fast the emulator runs
    // against the wall clock (near 0 V when it runs near real time). So the
    // check waits for the whole soft start from 0 V (the set-point ramp of
    // 20 mV/ms reaches 54 V in 2.7 s) and a margin; unless the converter
    // regulates, the load holds the output near 0 V.
    c.check(emu.bench_ok("load r 10800") && emu.bench_ok("u2 50000"), "bench: load and output");
    c.check(emu.command(frame(3, 0x0010, 900, 5000)), "SC_LIMITS stage 1, 9 A, 50 A");
    c.check(emu.command(code(SC_START)), "SC_START");
    const int64_t start = emu.now_us();
    const auto running = emu.transact(code(SC_GET_STATUS));
    c.check(running && sum_ok(*running) && (word(*running, 0) & (STAT_RUNNING | 0x4)) != 0,
            "run requested or running");
    c.check(emu.wait_until_us(start + 3200000, 150000), "3.2 s of converter time pass");
    const auto v = emu.transact(code(SC_GET_VOLTAGES));
    const bool got = v && sum_ok(*v) && (*v)[0] == 83;
    const int u2 = got ? static_cast<int16_t>(word(*v, 1)) : -1;
    char what[128];
    if (got) {
        std::snprintf(what, sizeof(what), "U2 %.2f V within 1 %% of 54.00 V", u2 / 100.0);
    } else {
        std::snprintf(what, sizeof(what), "U2 within 1 %% of 54.00 V (no voltage reply)");
    }
    c.check(got && u2 >= 5346 && u2 <= 5454, what);
    const auto s = emu.stats();
    c.check(s.count("time_mismatches") && s.at("time_mismatches") == 0 && s.at("lost") == 0 &&
                s.at("clock_lost") == 0,
            "no tick and no fault bit lost");
    const auto final_status = emu.transact(code(SC_GET_STATUS));
    c.check(final_status && word(*final_status, 1) == 0, "no fault");
    std::printf("real time %.1f s\n", static_cast<double>(ms_since(t0)) / 1000.0);
    return c.finish();
}

// ---- persist --------------------------------------------------------------------------------

// The parameter page survives the system reset: settings saved with SC_SAVE
// (which programs the page and restarts the controller through the reset
// request) are loaded again after the restart, and again after a second
// restart (SC_RESTART) that writes nothing.
int cmd_persist(const Options& o) {
    Checks c;
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    const auto boots = [&]() {
        const auto s = emu.stats();
        return s.count("boots") ? s.at("boots") : -1;
    };
    const auto wait_boots = [&](int64_t n) {
        const auto t0 = Clock::now();
        while (!g_stop && ms_since(t0) < 120000) {
            if (boots() >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    emu.transact(code(SC_GET_STATUS));
    emu.keep_alive();
    c.check(emu.wait_until_us(kAfterStartUs, 60000), "start delay passes");
    const auto first = emu.transact(code(SC_GET_STATUS));
    c.check(first && (word(*first, 0) & 0xC000) == 0xC000,
            "started with an erased page: defaults (STAT_LOADED, STAT_MEMFAULT)");
    c.check(emu.command(frame(2, 5000, 6000, 2)), "SC_SETPOINTS 50.00 V, 60.00 V, 8 mF");
    c.check(emu.command(code(171)), "SC_SAVE");
    c.check(wait_boots(2), "the controller restarts after the save");
    // The loader reads the page in the first passes after the start.
    emu.wait_until_us(200000, 60000);
    const auto after = emu.transact(code(SC_GET_STATUS));
    c.check(after && (word(*after, 0) & 0xC000) == 0x4000,
            "after the restart the stored table is loaded (STAT_LOADED, no STAT_MEMFAULT)");
    const auto sp = emu.transact(code(SC_GET_SETPOINTS));
    c.check(sp && sum_ok(*sp) && word(*sp, 0) == 5000 && word(*sp, 1) == 6000 && word(*sp, 2) == 2,
            "the saved set-points came back");
    emu.transact(code(169)); // SC_RESTART: no answer
    c.check(wait_boots(3), "SC_RESTART restarts the controller");
    emu.wait_until_us(200000, 60000);
    const auto again = emu.transact(code(SC_GET_SETPOINTS));
    c.check(again && sum_ok(*again) && word(*again, 0) == 5000,
            "the page survived a restart without a write");
    return c.finish();
}

// ---- stress ---------------------------------------------------------------------------------

// The service tool's own core (its polling cycle and serial transactions) on
// the service line, a tick every 200 ms of real time, with a read window of
// 2 s because the emulated converter runs at a fraction of real time. In
// cycles: the tool starts the converter when it stands by; after 1 s of
// running the bench glitches one stage's output-current reading, which the
// tick trips on; the fault is released after its hold-off and the waiting
// that follows, and the next cycle starts, on the other stage and with the
// load moved between one stage's and two stages' share. Every transaction
// must succeed, and the board's observer must find no lost tick and no fault
// bit lost before its hold-off.
struct StressView : DisplayView {
    void ShowOnline() override {}
    void ShowOffline() override {}
    void ShowRequired() override {}
    void ShowValues() override {}
};

int cmd_stress(const Options& o, int seconds) {
    Checks c;
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    std::signal(SIGINT, on_signal);
    int argc = 1;
    char name[] = "korvel_emu";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv); // the serial port wants one
    TGuiState tool;
    tool.com_port = QString::fromStdString(emu.service_path());
    tool.connected = 1;
    tool.enable_bits = 0x0030; // both stages
    tool.i1fuse_required = 900;
    tool.i2fuse_required = 5000;
    SerialSettings slow;
    slow.read_total_ms = 2000;
    slow.read_gap_ms = 2000;
    SerialTransactions link(tool, slow);
    StressView view;
    uint64_t requests = 0;
    uint64_t answered = 0;
    uint64_t wrong = 0;
    uint64_t offline = 0;
    uint64_t starts = 0;
    uint64_t glitches = 0;
    const auto t0 = Clock::now();
    auto next_poll = Clock::now();
    int64_t started_us = -1;
    bool limits_sent = false;
    while (!g_stop && ms_since(t0) < seconds * 1000LL) {
        std::this_thread::sleep_until(next_poll);
        next_poll += std::chrono::milliseconds(200);
        if (tool.connected == 0) {
            ++offline;
            tool.connected = 1; // as the user would
        }
        const TickResult r = PollingCycle_Tick(tool, link, view);
        if (!r.transaction) {
            continue;
        }
        ++requests;
        answered += r.ok ? 1 : 0;
        wrong += !r.ok && link.last().reply_bytes == 8 ? 1 : 0;
        if (r.write && r.ok && r.code_or_type == SC_CODE) {
            ++starts;
            started_us = emu.now_us();
        }
        if (!r.ok || r.write || r.code_or_type != SC_GET_STATUS) {
            continue;
        }
        const int status = tool.status_reg;
        const int faults = tool.fault_reg;
        if (!limits_sent && (status & STAT_AFTST) != 0) {
            tool.requests |= REQ_LIMITS;
            limits_sent = true;
        } else if ((status & STAT_STB) != 0 && faults == 0 && tool.write_pending == 0 &&
                   tool.requests == 0) {
            emu.bench_ok(starts % 2 == 0 ? "load r 10800" : "load r 2000");
            tool.requests |= REQ_START;
        } else if ((status & STAT_RUNNING) != 0 && started_us >= 0 &&
                   emu.now_us() - started_us > 1000000) {
            if (emu.bench_ok(glitches % 2 == 0 ? "glitch 1" : "glitch 2")) {
                ++glitches;
            }
            started_us = -1;
        }
    }
    const auto s = emu.stats();
    std::printf("converter time %.2f s, ticks %lld, transactions %llu, succeeded %llu, "
                "wrong %llu, links given up %llu, starts %llu, glitches %llu\n",
                static_cast<double>(s.count("clock_us") ? s.at("clock_us") : 0) / 1e6,
                static_cast<long long>(s.count("ticks") ? s.at("ticks") : 0),
                static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(wrong),
                static_cast<unsigned long long>(offline), static_cast<unsigned long long>(starts),
                static_cast<unsigned long long>(glitches));
    for (const auto& [k, v] : s) {
        std::printf("  %s=%lld", k.c_str(), static_cast<long long>(v));
    }
    std::printf("\n");
    c.check(requests > 0 && answered == requests && wrong == 0 && offline == 0,
            "every transaction of the service tool succeeded");
    c.check(
        !s.empty() && s.at("time_mismatches") == 0,
        "the firmware's time base kept every tick (RT_s05*2500+RT_base against the board's count)");
    c.check(!s.empty() && s.at("clock_lost") == 0, "no tick entered a whole period late");
    c.check(!s.empty() && s.at("trips") > 0 && s.at("lost") == 0,
            "every fault bit the tick set stayed until its hold-off passed");
    return c.finish();
}

// ---- timing ---------------------------------------------------------------------------------

// The measured scenario. Each part runs under its own phase number, which the
// bench passes to the instruction counter. The quick one goes through the same
// phases in about 2.6 s of converter time instead of 6.4: fewer dead-time
// frames, the output charged to 40 V before the start (so that the soft start
// covers the jump to the stage's highest-frequency voltage in current limit
// and the ramp's last volts, where the largest ticks are), shorter stretches.
int cmd_timing(const Options& o) {
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    const auto phase = [&](int p, const char* what) {
        std::printf("phase %d: %s (converter time %.3f s)\n", p, what,
                    static_cast<double>(emu.now_us()) / 1e6);
        std::fflush(stdout);
        emu.bench_ok("phase " + std::to_string(p));
    };
    const auto wait_for = [&](int64_t us) {
        const int64_t now = emu.now_us();
        return emu.wait_until_us(now + us, 1800000);
    };
    const auto deadtime_frames = [&](int n) {
        // Dead-time frames (type 5): Co 1200 pF, Lm 62 uH, offset 100 ns.
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            ok += emu.command(frame(5, 1200, 62, 100)) ? 1 : 0;
        }
        return ok;
    };
    // Converter time of each stretch (us), full or quick.
    const bool q = o.quick;
    const int frames = q ? 5 : 20;
    emu.keep_alive();
    phase(1, "stopped, start delay");
    emu.bench_ok("load r 10800");
    emu.wait_until_us(kAfterStartUs, 1800000);
    phase(2, "stopped, stand-by: dead-time frames");
    std::printf("  dead-time frames accepted: %d of %d\n", deadtime_frames(frames), frames);
    emu.command(frame(3, 0x0030, 900, 5000)); // both stages allowed
    if (q) {
        // Below the 46 V that the stage's highest frequency gives at 5 A: the
        // output jumps there in current limit, then the ramp takes the rest.
        phase(3, "start-up of stage 1 and soft start from 40 V to 54 V");
        emu.bench_ok("u2 40000");
    } else {
        phase(3, "start-up of stage 1 and soft start from 0 V to 54 V");
    }
    emu.command(code(SC_START));
    wait_for(q ? 800000 : 3400000);
    phase(4, "stage 1, 5 A");
    wait_for(q ? 100000 : 400000);
    phase(5, "two stages, 27 A");
    emu.bench_ok("load r 2000");
    wait_for(q ? 200000 : 500000);
    phase(6, "burst, 0.5 A");
    emu.bench_ok("load i 500");
    wait_for(q ? 150000 : 400000);
    emu.bench_ok("load r 10800");
    wait_for(q ? 100000 : 300000);
    phase(7, "fault: output short while stage 1 runs at 5 A");
    emu.bench_ok("load r 1");
    wait_for(q ? 50000 : 100000);
    emu.bench_ok("load r 10800");
    phase(8, "after-fault waiting, stopped: dead-time frames and polling");
    std::printf("  dead-time frames accepted: %d of %d\n", deadtime_frames(frames), frames);
    for (int i = 0; i < (q ? 3 : 10); ++i) {
        emu.transact(code(SC_GET_STATUS));
    }
    wait_for(q ? 100000 : 200000);
    const auto s = emu.stats();
    std::printf("converter time %.3f s, faults set by the tick %lld, lost %lld, lost ticks %lld\n",
                static_cast<double>(s.count("clock_us") ? s.at("clock_us") : 0) / 1e6,
                static_cast<long long>(s.count("trips") ? s.at("trips") : -1),
                static_cast<long long>(s.count("lost") ? s.at("lost") : -1),
                static_cast<long long>(s.count("clock_lost") ? s.at("clock_lost") : -1));
    emu.stop(); // the counter writes its report as the emulator ends
    return 0;
}

// ---- speed ----------------------------------------------------------------------------------

// Converter time per wall-clock time of the emulated converter, stopped, with
// stage 1 at 5 A and with both stages at 27 A: each over `window_ms` of real
// time, the service PC polling the status every 200 ms meanwhile.
int cmd_speed(const Options& o) {
    constexpr int64_t window_ms = 5000;
    Emulator emu(o);
    std::string error;
    if (!emu.start(error)) {
        return fail(error.c_str());
    }
    emu.keep_alive();
    const auto measure = [&](const char* what) {
        const int64_t c0 = emu.now_us();
        const auto t0 = Clock::now();
        while (!g_stop && ms_since(t0) < window_ms) {
            emu.transact(code(SC_GET_STATUS), 2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const int64_t c1 = emu.now_us();
        const double wall = static_cast<double>(ms_since(t0)) / 1000.0;
        const double factor = static_cast<double>(c1 - c0) / 1e6 / wall;
        std::printf("%-28s converter %.3f s in %.2f s: %.2f x real time\n", what,
                    static_cast<double>(c1 - c0) / 1e6, wall, factor);
        std::fflush(stdout);
        return factor;
    };
    emu.transact(code(SC_GET_STATUS));
    emu.wait_until_us(kAfterStartUs, 600000);
    const double stopped = measure("stopped (stand-by)");
    emu.bench_ok("load r 10800");
    emu.bench_ok("u2 50000");
    emu.command(frame(3, 0x0030, 900, 5000)); // both stages allowed
    emu.command(code(SC_START));
    emu.wait_until_us(emu.now_us() + 400000, 600000);
    const double one = measure("stage 1, 5 A");
    emu.bench_ok("load r 2000");
    emu.wait_until_us(emu.now_us() + 200000, 600000);
    const double two = measure("two stages, 27 A");
    const auto v = emu.transact(code(SC_GET_VOLTAGES));
    if (v && sum_ok(*v)) {
        std::printf("U2 at the end %.2f V\n", static_cast<int16_t>(word(*v, 1)) / 100.0);
    } else {
        std::printf("U2 at the end: no voltage reply\n");
    }
    std::printf("speed: stopped %.2f, one stage %.2f, two stages %.2f x real time\n", stopped, one,
                two);
    return 0;
}

// The counter's report, its records as a table.
void print_report(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "korvel_emu: no report %s\n", path.c_str());
        return;
    }
    std::printf("\n%-10s %-5s %8s | %-20s | %-20s | %-11s | %-20s | %-20s\n", "what", "phase", "n",
                "insns min/med/max", "own insns min/med/max", "ops med/max", "own cyc zero-ws",
                "own cyc flash-ws");
    char line[1024];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char cat[32];
        char ph[8];
        unsigned long long n = 0;
        unsigned long long v[5][3];
        double mean[5];
        if (std::sscanf(line,
                        "record %31s %7s %llu %llu %llu %llu %lf %llu %llu %llu %lf %llu %llu %llu "
                        "%lf %llu %llu %llu %lf %llu %llu %llu %lf",
                        cat, ph, &n, &v[0][0], &v[0][1], &v[0][2], &mean[0], &v[1][0], &v[1][1],
                        &v[1][2], &mean[1], &v[2][0], &v[2][1], &v[2][2], &mean[2], &v[3][0],
                        &v[3][1], &v[3][2], &mean[3], &v[4][0], &v[4][1], &v[4][2],
                        &mean[4]) == 23) {
            std::printf("%-10s %-5s %8llu | %6llu %6llu %6llu | %6llu %6llu %6llu | %5llu %5llu | "
                        "%6llu %6llu %6llu | %6llu %6llu %6llu\n",
                        cat, ph, n, v[0][0], v[0][1], v[0][2], v[1][0], v[1][1], v[1][2], v[2][1],
                        v[2][2], v[3][0], v[3][1], v[3][2], v[4][0], v[4][1], v[4][2]);
        } else if (std::strncmp(line, "record", 6) != 0 && line[0] != '#') {
            std::fputs(line, stdout);
        }
    }
    std::fclose(f);
}

void usage() {
    std::fprintf(stderr,
                 "usage: korvel_emu [--shift N] [--no-pin | --nice N] run IMAGE\n"
                 "       korvel_emu [--shift N] smoke IMAGE\n"
                 "       korvel_emu [--shift N] persist IMAGE\n"
                 "       korvel_emu [--shift N] stress IMAGE SECONDS\n"
                 "       korvel_emu [--shift N] [--quick] [--profile] timing IMAGE PLUGIN OUT\n"
                 "       korvel_emu [--shift N] speed IMAGE\n"
                 "--board PLUGIN, with any command: the board plugin (default: libkorvel_board.so\n"
                 "next to korvel_emu)\n");
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (;;) {
        if (args.size() >= 2 && args[0] == "--shift") {
            o.shift = std::atoi(args[1].c_str());
            args.erase(args.begin(), args.begin() + 2);
        } else if (!args.empty() && args[0] == "--quick") {
            o.quick = true;
            args.erase(args.begin());
        } else if (!args.empty() && args[0] == "--profile") {
            o.profile = true;
            args.erase(args.begin());
        } else if (args.size() >= 2 && args[0] == "--nice") {
            o.nice = std::atoi(args[1].c_str());
            args.erase(args.begin(), args.begin() + 2);
        } else if (args.size() >= 2 && args[0] == "--board") {
            o.board = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else if (!args.empty() && args[0] == "--no-pin") {
            o.pin = false;
            args.erase(args.begin());
        } else {
            break;
        }
    }
    if (args.size() < 2) {
        usage();
        return 2;
    }
    o.image = args[1];
    if (access(o.image.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "korvel_emu: no image %s (build the cm4 preset)\n", o.image.c_str());
        return 2;
    }
    if (args[0] == "run") {
        return cmd_run(o);
    }
    if (args[0] == "smoke") {
        return cmd_smoke(o);
    }
    if (args[0] == "persist") {
        return cmd_persist(o);
    }
    if (args[0] == "speed") {
        return cmd_speed(o);
    }
    if (args[0] == "stress" && args.size() == 3) {
        return cmd_stress(o, std::atoi(args[2].c_str()));
    }
    if (args[0] == "timing" && args.size() == 4) {
        // The counter finds its way through the image by its symbols and
        // link map (next to the image).
        const std::string out = args[3];
        const std::string syms = out + ".syms";
        std::string map = o.image;
        if (map.size() > 4 && map.compare(map.size() - 4, 4, ".elf") == 0) {
            map.replace(map.size() - 4, 4, ".map");
        }
        const std::string nm = "arm-none-eabi-nm --defined-only '" + o.image + "' > '" + syms + "'";
        if (std::system(nm.c_str()) != 0) {
            return fail("arm-none-eabi-nm failed");
        }
        o.plugin = args[2] + ",syms=" + syms + ",map=" + map + ",out=" + out +
                   (o.profile ? ",profile=on" : "");
        const int rc = cmd_timing(o);
        print_report(out);
        return rc;
    }
    usage();
    return 2;
}
