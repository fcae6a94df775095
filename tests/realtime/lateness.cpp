// The kernel's account of a thread's waiting and running, sampled; see
// lateness.h.
#include "lateness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace realtime {

namespace {

// The first two numbers in schedstat are the time run and the time waited, in nanoseconds. If the
// file cannot be opened or parsed, known stays false, which callers must check before using the
// zeros.
SchedAccount read_account(const std::string& file) {
    SchedAccount a;
    std::ifstream in(file);
    long long run = 0, wait = 0;
    if (in >> run >> wait) {
        a.known = true;
        a.run_ns = run;
        a.wait_ns = wait;
    }
    return a;
}

constexpr milliseconds SAMPLE_EVERY{1};
// A simulator that wanted a processor for this share of some stretch this
// long had no idle time left in which to wait for the clock.
constexpr double BUSY_SHARE = 0.9;
constexpr milliseconds BUSY_STRETCH{50};

} // namespace

SchedAccount AccountOf(pid_t pid) {
    return read_account("/proc/" + std::to_string(pid) + "/schedstat");
}

// The thread starts in the body, after every member is initialised, since loop() uses them at
// once.
Lateness::Lateness() : last_sample_(std::chrono::steady_clock::now()) {
    sampler_ = std::thread([this] { loop(); });
}

// Destroying a std::thread that is still joinable ends the program, so the sampler is joined here
// if nobody called finish_all().
Lateness::~Lateness() {
    finish_all();
}

void Lateness::add(std::string name, std::string file, bool keeps_real_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    Thread t;
    t.name = std::move(name);
    t.file = std::move(file);
    t.keeps_real_time = keeps_real_time;
    t.t_first = t.t_last = std::chrono::steady_clock::now();
    // The first reading is the baseline that text() subtracts. A thread that cannot be read now is
    // never opened, and its unreadable mark makes explains() return true.
    t.first = t.last = read_account(t.file);
    t.unreadable = !t.first.known;
    t.open = t.first.known;
    threads_.push_back(t);
}

void Lateness::watch(pid_t pid, std::string name, bool keeps_real_time) {
    add(std::move(name), "/proc/" + std::to_string(pid) + "/schedstat", keeps_real_time);
    // Taken only after add() has released the mutex, which is not recursive. Entries in pids_ and
    // threads_ correspond by index, so every add() needs its matching push.
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
}

void Lateness::watch_this_thread(std::string name) {
    add(std::move(name),
        "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(gettid()) + "/schedstat",
        false);
    std::lock_guard<std::mutex> lock(mutex_);
    // No finish(pid) matches 0, so this thread stays open until finish_all().
    pids_.push_back(0);
}

void Lateness::sample(bool final_for_all, pid_t only) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Interval iv;
    iv.end = now;
    // The interval is measured, not assumed to be 1 ms: the sleep may overrun, and finish() adds
    // samples between the regular ones.
    iv.dt_ns = std::chrono::duration_cast<nanoseconds>(now - last_sample_).count();
    last_sample_ = now;
    for (size_t i = 0; i < threads_.size(); ++i) {
        Thread& t = threads_[i];
        long long busy = -1;
        if (t.open) {
            const SchedAccount a = read_account(t.file);
            if (!a.known) {
                t.unreadable = true; // gone before its finish(): nothing proved
                t.open = false;
            } else {
                // Waits of all open threads go into one sum, because hold-ups of the simulator and
                // of the tool can add up against the same reply.
                iv.waited_ns += a.wait_ns - t.last.wait_ns;
                if (t.keeps_real_time) {
                    busy = (a.run_ns - t.last.run_ns) + (a.wait_ns - t.last.wait_ns);
                }
                t.last = a;
                t.t_last = now;
                // Closed only after its last reading is stored, so the time up to finish() still
                // counts.
                if (final_for_all || (only != 0 && pids_[i] == only)) {
                    t.open = false;
                }
            }
        }
        // Pushed for closed threads too, to keep the index equal to the one in threads_.
        iv.busy_ns.push_back(busy);
    }
    intervals_.push_back(std::move(iv));
}

void Lateness::loop() {
    while (!stop_.load()) {
        std::this_thread::sleep_for(SAMPLE_EVERY);
        sample(false);
    }
}

void Lateness::finish(pid_t pid) {
    sample(false, pid);
}

void Lateness::finish_all() {
    // Makes a second call, such as the destructor's, do nothing. Do not hold mutex_ here: the
    // sampler needs it to complete its last sample before the join can return.
    if (sampler_.joinable()) {
        stop_.store(true);
        sampler_.join();
        sample(true);
    }
}

// Sliding sum over the intervals; the caller holds mutex_, and window must be above zero or from
// would run past to. With 1 ms intervals and a 45 ms window, the interval ending at 46 ms pushes
// out the one ending at 1 ms.
long long Lateness::max_waited(nanoseconds window) const {
    long long best = 0, sum = 0;
    size_t from = 0;
    for (size_t to = 0; to < intervals_.size(); ++to) {
        sum += intervals_[to].waited_ns;
        while (intervals_[to].end - intervals_[from].end >= window) {
            sum -= intervals_[from].waited_ns;
            ++from;
        }
        best = std::max(best, sum);
    }
    return best;
}

double Lateness::max_busy_share() const {
    double best = 0;
    for (size_t k = 0; k < threads_.size(); ++k) {
        if (!threads_[k].keeps_real_time) {
            continue;
        }
        long long busy = 0, dt = 0;
        size_t from = 0;
        for (size_t to = 0; to < intervals_.size(); ++to) {
            // Intervals recorded before this thread was added have a shorter list, and -1 marks
            // those where it was not judged; neither adds to busy or dt.
            if (k >= intervals_[to].busy_ns.size() || intervals_[to].busy_ns[k] < 0) {
                continue;
            }
            busy += intervals_[to].busy_ns[k];
            dt += intervals_[to].dt_ns;
            // The shortest stretch ending here that is at least BUSY_STRETCH long.
            while (from < to && dt - intervals_[from].dt_ns >= nanoseconds(BUSY_STRETCH).count()) {
                // Subtracts only what was added above, so skipped intervals are passed over
                // without upsetting the sums.
                if (k < intervals_[from].busy_ns.size() && intervals_[from].busy_ns[k] >= 0) {
                    busy -= intervals_[from].busy_ns[k];
                    dt -= intervals_[from].dt_ns;
                }
                ++from;
            }
            // A shorter stretch gives no verdict, so a simulator busy for its first 10 ms is not
            // yet called overloaded.
            if (dt >= nanoseconds(BUSY_STRETCH).count()) {
                best = std::max(best, static_cast<double>(busy) / static_cast<double>(dt));
            }
        }
    }
    // The kernel brings a running thread's account up to date at its own
    // ticks and switches, not at our samples, so a stretch can be credited a
    // little of the time before it: a share above one is a whole stretch
    // busy, not more.
    return std::min(best, 1.0);
}

bool Lateness::explains(nanoseconds slack, nanoseconds window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Thread& t : threads_) {
        // Call finish() or finish_all() first: a thread still open has an incomplete account,
        // which counts as a possible explanation.
        if (t.unreadable || t.open) {
            return true;
        }
    }
    return max_waited(window) >= slack.count() || max_busy_share() >= BUSY_SHARE;
}

std::string Lateness::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    char line[200];
    for (const Thread& t : threads_) {
        if (t.unreadable) {
            out << t.name << " not measured; ";
            continue;
        }
        const double span_ms =
            std::chrono::duration<double, std::milli>(t.t_last - t.t_first).count();
        // The factor 1e-4 turns nanoseconds per millisecond into percent: 5000000 ns run in 10 ms
        // is 50 %.
        std::snprintf(line, sizeof line, "%s waited %.1f ms, ran %.0f %% of %.0f ms; ",
                      t.name.c_str(), static_cast<double>(t.last.wait_ns - t.first.wait_ns) * 1e-6,
                      span_ms > 0
                          ? 1e-4 * static_cast<double>(t.last.run_ns - t.first.run_ns) / span_ms
                          : 0.0,
                      span_ms);
        out << line;
    }
    // max_waited() and max_busy_share() take no lock themselves; locking there would deadlock, as
    // mutex_ is already held here.
    std::snprintf(line, sizeof line,
                  "waits at most %.1f ms in any %lld ms, %.1f ms in any 1 s; simulator busy at "
                  "most %.0f %% of any %lld ms",
                  static_cast<double>(max_waited(REPLY_WINDOW)) * 1e-6,
                  static_cast<long long>(REPLY_WINDOW.count()),
                  static_cast<double>(max_waited(std::chrono::seconds(1))) * 1e-6,
                  100.0 * max_busy_share(), static_cast<long long>(BUSY_STRETCH.count()));
    out << line;
    return out.str();
}

} // namespace realtime
