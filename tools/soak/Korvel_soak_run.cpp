// The soak's loop: simulated time in 200 ms ticks of the tool.
#include "Korvel_soak_run.h"

#include "Korvel_GUI_poll.h"
#include "Korvel_protocol.h"
#include "Korvel_state.h"
#include "runner/Korvel_scenario.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace soak {

namespace {

// Plays the service tool and its user against the simulated converter, all on the runner's clock.
// run_soak() advances the runner to the next 200 ms mark, makes one polling-cycle tick over the
// simulated link, and then acts as the user by setting requests in the shared TGuiState, which a
// later tick picks up. Meanwhile the watch, called from inside the runner, applies the bench
// profile and checks the converter. The counters of the loop, link, runner and watch are gathered
// in SoakStats at the end, and soak_report() turns them into a Markdown table.
constexpr uint64_t TOOL_TICK_NS = 200 * sim::NS_PER_MS;

// The polling cycle needs a view to call; the run takes what it wants from TGuiState instead, so
// nothing is drawn.
struct NullView : DisplayView {
    void ShowOnline() override {}
    void ShowOffline() override {}
    void ShowRequired() override {}
    void ShowValues() override {}
};

// Both stages with their synchronous rectifiers, 54.00 V (62.00 V maximum),
// 9.00 A primary and 45.00 A output fuses, 6 mF: a converter ready to run;
// with the automatic SR the firmware switches the rectifiers by the load.
std::array<uint32_t, 64> ready_page(bool auto_sr) {
    const uint32_t user = auto_sr ? STAT_LLC1EN | STAT_LLC2EN | STAT_AUTOSR
                                  : STAT_LLC1EN | STAT_LLC2EN | STAT_SR1EN | STAT_SR2EN;
    const uint32_t words[16] = {20261218, 1,   1,    1,    1,  1,   1,    5400,
                                6200,     900, 4500, 1200, 62, 100, user, 1};
    // Every word of the page non-zero (serial number, one-unit offsets,
    // reserved words): a word left out of the sum would show.
    return sim::full_page(words);
}

// The two fields peak separately, so the result may combine two different samples.
void keep_max(Memory& m, const Memory& now) {
    m.rss_kb = std::max(m.rss_kb, now.rss_kb);
    m.heap_bytes = std::max(m.heap_bytes, now.heap_bytes);
}

} // namespace

Memory memory_now() {
    Memory m;
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    if (statm >> size >> resident) {
        // The second field of statm counts resident pages: with 4096-byte pages, 1000 of them give
        // 4000 kB.
        m.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Bytes in use in the heap plus blocks mapped directly. AddressSanitizer brings its own
    // allocator, which these glibc figures would not describe; heap_bytes then keeps its initial
    // value.
    const struct mallinfo2 mi = mallinfo2();
    m.heap_bytes = static_cast<long>(mi.uordblks + mi.hblkhd);
#endif
    return m;
}

bool run_soak(const SoakOptions& o, SoakStats& st) {
    const auto wall0 = std::chrono::steady_clock::now();
    sim::RunnerOptions ro;
    ro.plant = o.plant;
    sim::Runner runner(ro);
    Watch watch(bench_profile(o.seed, PROFILE_FROM_S, o.sim_s));
    // Added before power-on, so that the first loads and checks are not missed.
    runner.add_observer(&watch);
    const auto page = ready_page(o.auto_sr);
    runner.power_on(page.data());

    TGuiState s;
    s.connected = 1; // the user connects right away
    SimLink link(runner);
    NullView view;
    // The profile's generator is seeded with the plain seed; the changed one here keeps the
    // set-points from following the same random sequence while the run stays repeatable.
    std::mt19937_64 rng(o.seed ^ 0x5eedu);
    // In hundredths of a volt: 50.00 to 56.00 V.
    std::uniform_int_distribution<int> setpoint(5000, 5600);

    const uint64_t end_ns = static_cast<uint64_t>(o.sim_s * 1e9);
    const uint64_t setpoint_every = static_cast<uint64_t>(o.setpoint_every_s * 1e9);
    const uint64_t memory_every = static_cast<uint64_t>(o.memory_every_s * 1e9);
    uint64_t next_setpoint = setpoint_every;
    uint64_t next_memory = memory_every;
    int expected_u2 = -1; // a written set-point not yet read back
    bool check_next_read = false;
    st.mem_start = st.mem_max = memory_now();

    for (uint64_t t = 0; t < end_ns; t += TOOL_TICK_NS) {
        // A transaction moves the clock on by itself, by up to its 45 ms window. A tick begun at
        // 200 ms may thus end near 245 ms, and the next call runs only the rest up to 400 ms,
        // which keeps the ticks on their 200 ms grid.
        runner.run_until(t);
        const TickResult r = PollingCycle_Tick(s, link, view);
        ++st.tool_ticks;
        st.fail_count_max = std::max(st.fail_count_max, s.fail_count);
        st.offline_ticks += s.connected == 0 ? 1 : 0;
        if (s.connected == 0) {
            s.connected = 1; // as the user would, after a tick offline
        }

        // The user: start once the converter is in stand-by, then now and
        // then a new set-point, which must come back from the next read.
        const bool running = (s.status_reg & STAT_RUNNING) != 0;
        // Start is pressed on a fresh status only: the status the tool shows
        // between two status reads is up to a rotation old.
        const bool fresh_status =
            r.transaction && r.ok && !r.write && r.code_or_type == SC_GET_STATUS;
        // Nothing may be waiting either, so that a Start is not pressed on top of a request or
        // write still under way.
        const bool may_start = fresh_status && (s.status_reg & STAT_STB) != 0 && !running &&
                               s.requests == 0 && s.write_pending == 0;
        // The start counts when a status shows the converter running, not when the button is
        // pressed. If a Start comes to nothing, the next fresh stand-by status leads to another.
        // Presses in this phase are not added to user_starts.
        if (!st.started) {
            if (may_start) {
                s.requests = REQ_START;
            }
            if (running) {
                st.started = true;
                st.started_at_s = runner.now_s();
                watch.running_from_now(true);
            }
        } else {
            st.not_running_ticks += running ? 0 : 1;
            // After a fault the user starts it again, so that the run goes on
            // and every later fault is counted too.
            if (may_start) {
                s.requests = REQ_START;
                ++st.user_starts;
            }
            if (r.transaction && r.ok && !r.write && r.code_or_type == SC_GET_VOLTAGES) {
                st.u2_read_min = std::min(st.u2_read_min, s.meas_u2);
                st.u2_read_max = std::max(st.u2_read_max, s.meas_u2);
            }
            // The comparison is armed only by an accepted write, so a read made before it cannot
            // be judged against the new value. After writing 5321, the next good set-point read
            // must give u2_actual 5321. A failed read leaves the check armed for the following
            // one.
            if (r.transaction && r.write && r.ok && r.code_or_type == SC_SETPOINTS) {
                check_next_read = true;
            } else if (check_next_read && r.transaction && r.ok && !r.write &&
                       r.code_or_type == SC_GET_SETPOINTS) {
                check_next_read = false;
                if (s.u2_actual == expected_u2) {
                    ++st.setpoints_read_back;
                } else {
                    ++st.setpoint_mismatches;
                }
            }
            // A set-point that falls due while the tool is busy waits for the first free tick. The
            // due time moves by whole intervals from the old due time, so delays do not add up.
            // Those due before the start are made up one at a time: with 30 s intervals and a
            // start at 70 s, the ones for 30 s and 60 s follow first.
            if (runner.now_ns() >= next_setpoint && s.requests == 0 && s.write_pending == 0) {
                next_setpoint += setpoint_every;
                s.u2_required = setpoint(rng);
                expected_u2 = s.u2_required;
                s.requests = REQ_SETPOINT;
                ++st.setpoints_written;
            }
        }

        if (runner.now_ns() >= next_memory) {
            next_memory += memory_every;
            const Memory m = memory_now();
            // A resident size of zero stands for no sample yet; later samples go only into the
            // maximum.
            if (st.mem_first_sample.rss_kb == 0) {
                st.mem_first_sample = m;
            }
            keep_max(st.mem_max, m);
            if (o.progress) {
                o.progress(runner.now_s());
            }
        }
    }
    // The last tick lies before the end, at 59.8 s for a 60 s run, so the remainder is run here
    // before the counters are read.
    runner.run_until(end_ns);

    st.sim_s = runner.now_s();
    st.ticks = runner.ticks();
    st.passes = runner.passes();
    st.link = link.counts();
    st.converter_bytes_in = runner.bytes_received();
    st.converter_bytes_out = runner.bytes_sent();
    st.restarts = runner.restarts();
    st.watch = watch.counts();
    st.mem_end = memory_now();
    keep_max(st.mem_max, st.mem_end);
    // The runner holds a pointer to the watch, which is destroyed first because it was declared
    // later.
    runner.remove_observer(&watch);
    st.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // True says only that the converter was seen running. Faults, mismatches and restarts are left
    // for the caller to judge from the statistics.
    return st.started;
}

std::string soak_report(const SoakStats& st) {
    std::ostringstream out;
    char b[160];
    // Takes the value as a string, which copies b, so the one buffer can be refilled for the next
    // row.
    const auto row = [&](const char* name, const std::string& value) {
        out << "| " << name << " | " << value << " |\n";
    };
    const auto u = [](uint64_t v) { return std::to_string(v); };
    out << "| | |\n|---|---|\n";
    std::snprintf(b, sizeof b, "%.1f s (%.2f h)", st.sim_s, st.sim_s / 3600.0);
    row("simulated time", b);
    std::snprintf(b, sizeof b, "%.1f s (%.1f times real time)", st.wall_s,
                  st.wall_s > 0 ? st.sim_s / st.wall_s : 0.0);
    row("wall time", b);
    row("control ticks / main-loop passes", u(st.ticks) + " / " + u(st.passes));
    std::snprintf(b, sizeof b, "%.3f s", st.started_at_s);
    row("converter running from", st.started ? b : "never");
    row("polling-cycle ticks / transactions", u(st.tool_ticks) + " / " + u(st.link.transactions));
    row("transactions failed / replies short / late bytes",
        u(st.link.failed) + " / " + u(st.link.short_replies) + " / " + u(st.link.late_bytes));
    row("bytes tool sent / converter received",
        u(st.link.bytes_sent) + " / " + u(st.converter_bytes_in));
    row("bytes converter sent / tool took in its window",
        u(st.converter_bytes_out) + " / " + u(st.link.bytes_received));
    std::snprintf(b, sizeof b, "%.2f ms", static_cast<double>(st.link.max_reply_ns) / 1e6);
    row("longest write-to-reply", b);
    row("highest failure count / ticks offline",
        std::to_string(st.fail_count_max) + " / " + u(st.offline_ticks));
    std::string bits;
    static const char* const names[] = {"I11OC", "I21OC", "I12OC", "I22OC", "U1",
                                        "U2",    "COM",   "TEMP",  "CAP",   "POWER",
                                        "OPEN",  "b11",   "b12",   "b13",   "b14"};
    // Bits may add up to more than the events, since two bits rising in one tick are one event. U1
    // twice and TEMP once gives " (U1 2, TEMP 1"; the closing bracket is added with the row. The
    // watch masks bit 15 out, so 15 names are enough.
    for (int bit = 0; bit < 15; ++bit) {
        if (st.watch.per_bit[bit] != 0) {
            bits += std::string(bits.empty() ? " (" : ", ") + names[bit] + " " +
                    u(st.watch.per_bit[bit]);
        }
    }
    row("fault events (a fault bit set)",
        u(st.watch.fault_events) + (bits.empty() ? "" : bits + ")"));
    // The watch describes the first ten events at most, so this list can be shorter than the count
    // above.
    for (const std::string& f : st.watch.faults) {
        row("— fault", f);
    }
    row("polling ticks not running after the start / Start pressed again",
        u(st.not_running_ticks) + " / " + u(st.user_starts));
    row("restarts", std::to_string(st.restarts));
    std::snprintf(b, sizeof b, "%llu ticks checked, offset %lld, changes %llu",
                  static_cast<unsigned long long>(st.watch.ticks_checked),
                  static_cast<long long>(st.watch.tick_offset),
                  static_cast<unsigned long long>(st.watch.drift_events));
    row("time base against the simulator's ticks", b);
    row("set-points written / read back equal / differing", u(st.setpoints_written) + " / " +
                                                                u(st.setpoints_read_back) + " / " +
                                                                u(st.setpoint_mismatches));
    std::snprintf(b, sizeof b, "%llu changes, %.2f to %.2f A",
                  static_cast<unsigned long long>(st.watch.load_changes), st.watch.load_min_a,
                  st.watch.load_max_a);
    row("load profile", b);
    row("profile actions the bench refused", u(st.watch.actions_refused));
    // The plant's values are in volts, the tool's in hundredths: a read of 5400 prints as 54.00.
    std::snprintf(b, sizeof b, "%.2f to %.2f V (plant), %.2f to %.2f V (tool's reads)",
                  st.watch.u2_min_v, st.watch.u2_max_v, st.u2_read_min / 100.0,
                  st.u2_read_max / 100.0);
    row("U2 while running", b);
    std::snprintf(b, sizeof b, "%.1f degC", st.watch.temp_max_c);
    row("hottest heat sink", b);
    const auto mem = [&](const Memory& m) {
        std::string s = std::to_string(m.rss_kb) + " kB";
        // A negative heap figure means it was not measured, and only the resident size is shown.
        if (m.heap_bytes >= 0) {
            s += ", heap " + std::to_string(m.heap_bytes) + " B";
        }
        return s;
    };
    row("memory at start (RSS)", mem(st.mem_start));
    row("memory after the first minute", mem(st.mem_first_sample));
    row("memory at the end", mem(st.mem_end));
    row("memory, highest sample", mem(st.mem_max));
    return out.str();
}

} // namespace soak
