// The line run: ticks of the tool every 200 ms of wall time, a plan for the
// line before each, the tick checked against the rules after it, and the
// transaction classified once the line's log of it is complete (at the next
// arm, so that a late answer of the converter is in it too).
#include "Korvel_line_run.h"

#include "Korvel_line_rules.h"
#include "Korvel_line_sim.h"
#include "Korvel_protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace line {

namespace {

constexpr auto TICK = std::chrono::milliseconds(200);
constexpr Frame REFUSAL = {SC_ACK, SC_REFUSED, SC_REFUSED, 0, 0, 0, 0, 173};
constexpr size_t MAX_EXAMPLES = 12;

struct NullView : DisplayView {
    void ShowOnline() override {}
    void ShowOffline() override {}
    void ShowRequired() override {}
    void ShowValues() override {}
};

// The tool's own transactions, with what each call saw kept for the checks.
class RecordingLink : public Transactions {
  public:
    explicit RecordingLink(TGuiState& s) : serial_(s) {}
    bool ReadValues(uint8_t code, int values[3]) override {
        const bool ok = serial_.ReadValues(code, values);
        note(false, code, ok);
        return ok;
    }
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override {
        const bool ok = serial_.SendCommand(type, w1, w2, w3);
        note(true, type, ok);
        return ok;
    }
    void reset() { seen = TickSeen{}; }

    TickSeen seen;
    Frame reply{};
    int reply_bytes = 0;
    qint64 write_to_result_us = 0;
    int64_t gave_up_ns = 0;

  private:
    void note(bool write, uint8_t code, bool ok) {
        seen.transaction = true;
        seen.write = write;
        seen.code_or_type = code;
        seen.ok = ok;
        seen.port_failed = serial_.last().port_failed;
        std::copy(serial_.last().reply, serial_.last().reply + 8, reply.begin());
        reply_bytes = serial_.last().reply_bytes;
        write_to_result_us = serial_.last().write_to_result_us;
        gave_up_ns = serial_.last().gave_up_ns;
    }
    SerialTransactions serial_;
};

// The random line: a fault on one direction of a share of the transactions.
Plan random_plan(std::mt19937_64& rng, double rate) {
    Plan p;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) >= rate) {
        return p;
    }
    const bool reply = u(rng) < 0.5;
    static constexpr Kind kinds[] = {Kind::Bit,  Kind::Bit2, Kind::Byte,   Kind::Byte2, Kind::Swap,
                                     Kind::Drop, Kind::Dup,  Kind::Jitter, Kind::Pause};
    static constexpr double weights[] = {2, 2, 2, 2, 3, 1, 1, 1, 3};
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    Fault f;
    f.kind = kinds[pick(rng)];
    if (f.kind == Kind::Pause) {
        // Around the converter's 50 ms of silence (inside a request) and the
        // tool's 45 ms read window (the reply's time after the request).
        static constexpr int request_ms[] = {40, 45, 48, 49, 50, 51, 52, 55, 60};
        static constexpr int reply_ms[] = {30, 38, 42, 44, 45, 46, 48, 52, 60};
        std::uniform_int_distribution<int> which(0, 8);
        f.pos = reply ? std::uniform_int_distribution<int>(0, 7)(rng)
                      : std::uniform_int_distribution<int>(1, 7)(rng);
        f.pause_ms = reply ? reply_ms[which(rng)] : request_ms[which(rng)];
    }
    (reply ? p.reply : p.request) = f;
    return p;
}

// The random user: now and then a setting, a dead-time model or a serial
// number, and the identity and dead time read again afterwards, as the
// dialogs do.
void random_user(std::mt19937_64& rng, TGuiState& s) {
    std::uniform_real_distribution<double> u(0, 1);
    if (s.connected == 0 || s.requests != 0 || s.write_pending != 0 || u(rng) > 0.1) {
        return;
    }
    const auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (in(0, 3)) {
    case 0:
        s.u2_required = in(4800, 5600);
        s.u2max_required = in(5600, 6200);
        s.cap_required = in(0, 2);
        s.requests = REQ_SETPOINT;
        break;
    case 1: {
        static constexpr int enables[] = {0, STAT_LLC1EN | STAT_AUTOSR,
                                          STAT_LLC1EN | STAT_LLC2EN | STAT_SR1EN | STAT_SR2EN};
        s.enable_bits = enables[in(0, 2)];
        s.i1fuse_required = in(300, 900);
        s.i2fuse_required = in(2500, 5000);
        s.requests = REQ_LIMITS;
        break;
    }
    case 2:
        s.co_required = in(500, 2000);
        s.lm_required = in(30, 100);
        s.offset_required = in(-100, 200);
        s.requests = REQ_DEADTIME;
        s.dt_read = 0;
        break;
    default:
        s.new_serial = in(0, 99999999);
        s.requests = REQ_SERIAL;
        s.ident_read = 0;
        break;
    }
}

// How late the machine runs its sleepers: a thread that asks to wake every
// millisecond and notes every wake 5 ms or more late as a stall (from when
// it should have woken to when it did). The pseudo-terminal hands bytes on
// through a kernel work item that waits like any sleeper, so a reply in the
// proxy's hands is not yet in the tool's port during such a stall.
class StallProbe {
  public:
    StallProbe() : thread_([this] { loop(); }) {}
    ~StallProbe() {
        stop_ = true;
        thread_.join();
    }
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;
    // Whether a stall overlapped [from_ns, to_ns] on the steady clock.
    bool stalled(int64_t from_ns, int64_t to_ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [begin, end] : stalls_) {
            if (begin <= to_ns && end >= from_ns) {
                return true;
            }
        }
        return false;
    }

  private:
    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void loop() {
        while (!stop_) {
            const int64_t asked = now_ns() + 1000000;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int64_t woke = now_ns();
            if (woke - asked >= 5000000) {
                std::lock_guard<std::mutex> lock(mutex_);
                stalls_.emplace_back(asked, woke);
                // Transactions are classified within a second; 10 s are kept.
                while (!stalls_.empty() && stalls_.front().second < woke - 10000000000LL) {
                    stalls_.pop_front();
                }
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::deque<std::pair<int64_t, int64_t>> stalls_;
    std::thread thread_;
};

// What the converter answered, from the line's log.
enum class Answer { None, Refused, Accepted };
Answer answer_of(const LineLog& l) {
    if (l.reply_in.empty()) {
        return Answer::None;
    }
    if (l.reply_in.size() < 8) {
        // Cut short (the transaction is left out as held up): the beginning
        // of a refusal is no acceptance.
        return std::equal(l.reply_in.begin(), l.reply_in.end(), REFUSAL.begin()) ? Answer::Refused
                                                                                 : Answer::None;
    }
    bool complete = false;
    return taken(l.reply_in, complete) == REFUSAL ? Answer::Refused : Answer::Accepted;
}

std::string bytes_hex(const std::vector<uint8_t>& v) {
    std::string out;
    char b[4];
    for (uint8_t x : v) {
        std::snprintf(b, sizeof b, "%02x ", x);
        out += b;
    }
    return out.empty() ? "none" : out;
}

std::string describe(const Transaction& t) {
    const LineLog& l = t.line;
    return "tick " + std::to_string(t.tick) + (t.write ? " write type " : " read code ") +
           std::to_string(t.code_or_type) + "; tool wrote " + bytes_hex(l.request_in) +
           "; converter got " + bytes_hex(l.request_out) + "; converter sent " +
           bytes_hex(l.reply_in) + "(first byte " + std::to_string(l.reply_first_ms) +
           " ms after the request); tool was sent " + bytes_hex(l.reply_out) + "(last byte " +
           std::to_string(l.reply_out_last_ms) + " ms after the request); tool read " +
           std::to_string(t.tool_reply_bytes) + " bytes " + hex(t.tool_reply) + " and gave up " +
           std::to_string(t.tool_us / 1000.0) + " ms after its write";
}

std::string ms_text(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", ms);
    return b;
}

void check_range(Stats& st, Range& r, long v, long lo, long hi) {
    r.add(v);
    if (v < lo || v > hi) {
        ++st.range_violations;
    }
}

// The converter's answer normally starts 9 to 14 ms after the request came
// in (the request's 8.3 ms on the line and a main-loop pass); later than this,
// plus any pause the line put into the request, the simulator was behind.
constexpr double ANSWER_ALLOWANCE_MS = 35.0;
// Two request bytes the plan sends together (or up to 2 ms apart, jitter)
// that went out further apart than this: the proxy was held up. Far below
// the converter's 50 ms of silence, far above a loop of the proxy (1-2 ms).
constexpr double REQUEST_GAP_ALLOWANCE_MS = 20.0;
// Eight bytes at 9600 bit/s.
constexpr double MIN_ANSWER_MS = 8.3;

// Whether the machine held the line up in this transaction so that what the
// converter took is not the frame the plan made.
bool held_up(const LineLog& l, Kind rk) {
    if (rk != Kind::Pause && l.request_out_gap_ms > REQUEST_GAP_ALLOWANCE_MS) {
        return true;
    }
    // A converter answers one request with one frame; more means an answer
    // to an earlier request came in this transaction's window, less that the
    // simulator stopped in mid-reply until the next transaction began.
    // And a reply can start no sooner than the request's own 8.3 ms on the
    // line: one that starts earlier is an older answer come late.
    return l.reply_in.size() > 8 || (!l.reply_in.empty() && l.reply_in.size() < 8) ||
           (!l.reply_in.empty() && l.reply_first_ms < MIN_ANSWER_MS);
}

void classify(Stats& st, const Transaction& t, StallProbe& probe) {
    const LineLog& l = t.line;
    st.requests_sent += static_cast<long>(l.request_in.size() / 8);
    st.replies_sent += static_cast<long>((l.reply_in.size() + l.stale_in.size() + 7) / 8);
    st.stale_bytes += static_cast<long>(l.stale_in.size());
    ++st.transactions;
    const Kind rk = l.request_applied ? l.plan.request.kind : Kind::None;
    const Kind pk = l.reply_applied ? l.plan.reply.kind : Kind::None;
    if (!t.ok && t.tool_reply_bytes < 8 && l.reply_out.size() >= 8 && l.reply_out_last_ms >= 0 &&
        l.reply_out_last_ms < 44.0) {
        ++st.reply_in_window_by_proxy_clock_missed;
        st.reply_dropped_by_proxy += l.reply_dropped > 0 ? 1 : 0;
    }
    // The tool's fault: the whole reply was in its port well before the tool
    // gave up, on the one clock, the proxy's port dropped none of it, and the
    // machine did not stall in between.
    const bool reply_there =
        !t.ok && t.tool_reply_bytes < 8 && t.tool_gave_up_ns > 0 && l.reply_out.size() >= 8 &&
        l.reply_out_last_ns > 0 && l.reply_dropped == 0 &&
        static_cast<double>(t.tool_gave_up_ns - l.reply_out_last_ns) / 1e6 > TOOL_FAULT_MARGIN_MS;
    if (reply_there && probe.stalled(l.reply_out_last_ns, t.tool_gave_up_ns)) {
        ++st.tool_missed_reply_machine_late;
    } else if (reply_there && t.tool_reply_bytes > 0) {
        // The tool was reading: its first bytes came, the rest never reached
        // it although the proxy had written them (see the report).
        ++st.tool_missed_reply_rest_late;
    } else if (reply_there) {
        if (st.tool_missed_reply++ < static_cast<long>(MAX_EXAMPLES)) {
            st.tool_missed_examples.push_back(
                describe(t) + "; reply in the port " +
                ms_text(static_cast<double>(t.tool_gave_up_ns - l.reply_out_last_ns) / 1e6) +
                " ms before the tool gave up");
        }
    }
    const double pause = rk == Kind::Pause ? l.plan.request.pause_ms : 0.0;
    if (!l.reply_in.empty() && l.reply_first_ms > ANSWER_ALLOWANCE_MS + pause) {
        ++st.converter_late;
        if (rk != Kind::None || pk != Kind::None) {
            ++st.converter_late_faulted;
            return;
        }
    }
    if (held_up(l, rk)) {
        ++st.line_held_up;
        if (rk != Kind::None || pk != Kind::None) {
            ++st.line_held_up_faulted;
            return;
        }
    }

    if (rk == Kind::None && pk == Kind::None) {
        ++st.clean;
        if (!t.ok && st.clean_failed++ < static_cast<long>(MAX_EXAMPLES)) {
            st.clean_failures.push_back(describe(t));
        }
        if (t.ok && !t.write) {
            // What the converter holds, read over a clean line: always in range.
            const TGuiState& s = t.after;
            switch (t.code_or_type) {
            case SC_GET_SETPOINTS:
                check_range(st, st.u2, s.u2_actual, 4400, 5800);
                check_range(st, st.u2max, s.u2max_actual, 4400, 6200);
                check_range(st, st.cap, s.cap_actual, 0, 2);
                break;
            case SC_GET_FUSES:
                check_range(st, st.i1fuse, s.i1fuse_actual, 225, 900);
                check_range(st, st.i2fuse, s.i2fuse_actual, 2500, 5000);
                break;
            case SC_GET_SERIAL:
                check_range(st, st.serial, s.serial_number, 0, 99999999);
                break;
            case SC_GET_DEADTIME:
                // No clamp to hold them to: shown, not checked.
                st.co.add(s.co_actual);
                st.lm.add(s.lm_actual);
                st.offset.add(s.offset_actual);
                break;
            default:
                break;
            }
        }
        return;
    }

    bool complete = false;
    if (rk != Kind::None) {
        Cell& c = st.cells[0][static_cast<int>(rk)];
        ++c.injected;
        c.tool_failed += t.ok ? 0 : 1;
        const Frame sent = taken(l.request_in, complete);
        if (changes_bytes(rk)) {
            const Frame got = taken(l.request_out, complete);
            const bool changed = !complete || got != sent;
            const Answer a = answer_of(l);
            c.expected_sum_passed += sum_miss_probability(rk, sent, false);
            if (changed) {
                ++c.changed;
                const bool right = complete && sum_ok(got);
                c.sum_passed += right ? 1 : 0;
                if (a == Answer::Accepted) {
                    ++c.accepted;
                    const std::string what = std::string("request ") + kind_name(rk) + ": " +
                                             hex(sent) + " -> " + hex(got);
                    if (!right) {
                        ++c.wrong_sum_taken;
                        if (st.wrong_sum_examples.size() < MAX_EXAMPLES) {
                            st.wrong_sum_examples.push_back(what + "; " + describe(t));
                        }
                    }
                    if (st.accepted_examples.size() < MAX_EXAMPLES) {
                        st.accepted_examples.push_back(what);
                    }
                } else {
                    ++c.refused;
                }
            }
        } else if (rk == Kind::Pause) {
            PauseCell& p = st.pauses[0][l.plan.request.pause_ms];
            ++p.n;
            p.tool_ok += t.ok ? 1 : 0;
            p.converter_answered += l.reply_in.empty() ? 0 : 1;
        }
    }
    if (pk != Kind::None) {
        Cell& c = st.cells[1][static_cast<int>(pk)];
        ++c.injected;
        c.tool_failed += t.ok ? 0 : 1;
        const Frame sent = taken(l.reply_in, complete);
        if (changes_bytes(pk)) {
            // What the tool took is its own reply buffer as it read it
            // (zeros where no byte came), not a model of it.
            const Frame got = t.tool_reply;
            const bool changed = got != sent;
            c.expected_sum_passed += sum_miss_probability(pk, sent, true);
            if (changed) {
                ++c.changed;
                const bool right = sum_ok(got);
                c.sum_passed += right ? 1 : 0;
                if (t.ok) {
                    ++c.accepted;
                    const std::string what = std::string("reply ") + kind_name(pk) + ": " +
                                             hex(sent) + " -> " + hex(got);
                    if (!right) {
                        ++c.wrong_sum_taken;
                        if (st.wrong_sum_examples.size() < MAX_EXAMPLES) {
                            st.wrong_sum_examples.push_back(what + "; " + describe(t));
                        }
                    }
                    if (st.accepted_examples.size() < MAX_EXAMPLES) {
                        st.accepted_examples.push_back(what);
                    }
                } else {
                    ++c.refused;
                }
            }
        } else if (pk == Kind::Pause) {
            PauseCell& p = st.pauses[1][l.plan.reply.pause_ms];
            ++p.n;
            p.tool_ok += t.ok ? 1 : 0;
            p.converter_answered += l.reply_in.empty() ? 0 : 1;
        }
    }
}

} // namespace

bool run(const RunOptions& o, Stats& st, std::string& error) {
    ::mkdir(o.work_dir.c_str(), 0755);
    SimProcess sim;
    if (!sim.start(o.sim_exe, o.work_dir, error)) {
        return false;
    }
    const std::string tool_port = o.work_dir + "/tool";
    Proxy proxy(o.seed * 7919u + 1u);
    if (!proxy.start(sim.port(), tool_port, error)) {
        return false;
    }

    TGuiState s;
    s.com_port = QString::fromStdString(tool_port);
    s.connected = 1;
    RecordingLink link(s);
    NullView view;
    std::mt19937_64 rng(o.seed);

    Transaction pending;
    bool have_pending = false;
    int offline_ticks = 0;
    bool cut = false;
    bool awaiting_online = false;
    int healed_at = 0;
    const auto t0 = std::chrono::steady_clock::now();
    StallProbe probe;

    bool last = false;
    for (int tick = 0; !last; ++tick) {
        std::this_thread::sleep_until(t0 + tick * TICK);
        Plan plan;
        last = tick >= o.ticks;
        if (!last) {
            if (o.script) {
                last = !o.script(tick, s, plan);
            } else {
                const int phase = tick % o.cut_every;
                if (phase >= o.cut_every / 2 && phase < o.cut_every / 2 + o.cut_ticks) {
                    plan.request.kind = Kind::Cut;
                    plan.reply.kind = Kind::Cut;
                } else {
                    plan = random_plan(rng, o.fault_rate);
                    random_user(rng, s);
                }
            }
        }
        LineLog log = proxy.arm(plan);
        if (have_pending) {
            pending.line = std::move(log);
            classify(st, pending, probe);
            if (o.on_transaction) {
                o.on_transaction(pending);
            }
            have_pending = false;
        }
        if (last) {
            break;
        }

        const bool cut_now = plan.request.kind == Kind::Cut && plan.reply.kind == Kind::Cut;
        if (cut_now && !cut) {
            ++st.cuts;
            awaiting_online = false;
        }
        if (!cut_now && cut) {
            awaiting_online = true;
            healed_at = tick;
        }
        cut = cut_now;

        // The user connects again after a while offline.
        if (s.connected == 0 && offline_ticks >= o.reconnect_after) {
            s.connected = 1;
            offline_ticks = 0;
            ++st.reconnects;
        }

        const TickBefore b = before_tick(s);
        link.reset();
        PollingCycle_Tick(s, link, view);
        ++st.ticks;
        const std::string why = check_tick(b, link.seen, s);
        if (!why.empty()) {
            if (st.rule_violations++ == 0) {
                st.first_violation = "tick " + std::to_string(tick) + ": " + why;
            }
        }
        if (b.connected == 1 && s.connected == 0) {
            ++st.offline_events;
        }
        offline_ticks = s.connected == 0 ? offline_ticks + 1 : 0;
        if (awaiting_online && s.connected == 1 && link.seen.transaction && link.seen.ok) {
            awaiting_online = false;
            ++st.back_online;
            st.max_ticks_to_online = std::max(st.max_ticks_to_online, tick - healed_at + 1);
        }

        if (link.seen.transaction) {
            pending = Transaction{};
            pending.tick = tick;
            pending.write = link.seen.write;
            pending.code_or_type = link.seen.code_or_type;
            pending.ok = link.seen.ok;
            pending.tool_reply = link.reply;
            pending.tool_reply_bytes = link.reply_bytes;
            pending.tool_us = link.write_to_result_us;
            pending.tool_gave_up_ns = link.gave_up_ns;
            pending.after = s;
            have_pending = true;
        }
    }
    proxy.stop();
    sim.stop();
    st.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

} // namespace line
