// How late the machine ran the processes of a test that works against real
// time (the simulated converter on a pseudo-terminal and the tool that talks
// to it), so that the test can tell a fault of the tool from a machine too
// busy or too slow to keep the pace.
//
// The measure is the kernel's own account of each thread (schedstat under
// /proc): the time it was ready to run but waited for a processor, and the
// time it ran. A sampler reads it every millisecond; the waits that ended
// inside any stretch of a given length, added up, bound every hold-up in
// that stretch from above. So "less than a reply window's slack waited in
// any reply window" proves that lateness cannot explain a missed reply; more
// says only that it might. A simulator that ran (or waited to run) for nearly
// all of a stretch could not keep real time in it, however little it waited.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace realtime {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The slack of one reply window: 45 ms for the reply, of which an 8-byte
// request and its 8-byte reply take about 17 ms on the line and the
// converter's tick up to 1 ms more. Hold-ups adding up to less than 20 ms in
// every 45 ms leave every reply inside its window.
constexpr milliseconds REPLY_WINDOW{45};
constexpr milliseconds REPLY_WINDOW_SLACK{20};

// How many times a test may repeat a stretch whose verdict lateness made
// unknowable before it reports that as a failure, with the lateness of each.
constexpr int LATE_ATTEMPTS = 5;

// The kernel's account of one thread so far.
struct SchedAccount {
    bool known = false;
    long long run_ns = 0;  // on a processor
    long long wait_ns = 0; // ready to run, waiting for one
};
// The main thread of process `pid` (also of a child that has ended but is
// not yet reaped).
SchedAccount AccountOf(pid_t pid);

// One stretch of a test: the threads it watches, sampled from watch() to
// finish() on a thread of its own.
class Lateness {
  public:
    Lateness();
    ~Lateness();
    Lateness(const Lateness&) = delete;
    Lateness& operator=(const Lateness&) = delete;

    // Starts watching the main thread of `pid`; a simulator
    // (`keeps_real_time`) is also judged on whether it had the time to.
    void watch(pid_t pid, std::string name, bool keeps_real_time = false);
    // Starts watching the calling thread (a tool running in the test).
    void watch_this_thread(std::string name);
    // Stops watching `pid` (call it before reaping a child: its account
    // goes with it), or every thread and the sampler.
    void finish(pid_t pid);
    void finish_all();

    // Whether lateness can explain a miss that needs `slack` of hold-up
    // within `window`: the watched threads waited that long in all within
    // some such stretch, a simulator was busy for 90 % of some 50 ms, or an
    // account could not be read (then nothing is proved).
    bool explains(nanoseconds slack, nanoseconds window = REPLY_WINDOW) const;
    // The figures, for a failure message.
    std::string text() const;

  private:
    struct Thread {
        std::string name;
        std::string file; // its schedstat
        bool keeps_real_time = false;
        bool open = true;
        bool unreadable = false;
        SchedAccount first, last;
        std::chrono::steady_clock::time_point t_first, t_last;
    };
    // Over one sampling interval: the waits of every thread that ended in
    // it, and per simulator what it ran and waited.
    struct Interval {
        std::chrono::steady_clock::time_point end;
        long long dt_ns = 0;
        long long waited_ns = 0;
        std::vector<long long> busy_ns; // per thread; -1 for one not judged on it
    };
    void add(std::string name, std::string file, bool keeps_real_time);
    void sample(bool final_for_all, pid_t only = 0);
    void loop();
    long long max_waited(nanoseconds window) const;
    double max_busy_share() const;

    mutable std::mutex mutex_;
    std::vector<Thread> threads_;
    std::vector<pid_t> pids_; // per thread: its process, 0 for a thread of this one
    std::vector<Interval> intervals_;
    std::chrono::steady_clock::time_point last_sample_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

} // namespace realtime
