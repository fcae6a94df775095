// The service tool's core against the simulated converter in real time,
// through a line that corrupts, drops, doubles, delays and cuts: every tick
// follows the polling rules given what its transaction returned, no frame
// with a wrong sum is ever taken, a corrupted frame that the sum cannot
// catch (two neighbours swapped) does no more than a clamped value allows,
// pauses beyond the converter's 50 ms of silence and the tool's 45 ms read
// window lose the transaction, and after a cut the tool is back online.
// One scripted run of about half a minute; the long random run with the
// figures is `korvel_line` (docs/reliability.md).
#include "Korvel_line_rules.h"
#include "Korvel_line_run.h"
#include "Korvel_protocol.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using line::Kind;
using line::Plan;
using line::Transaction;

// One step of the script: the transaction it waits for, what the line does
// to it, and when the step is over.
struct Phase {
    std::string name;
    std::function<void(TGuiState&)> prepare; // as the user, once, when the link is up
    std::function<bool(uint8_t code, bool write)> match;
    Plan plan;
    bool every_match = false; // the plan for every matching transaction, not only the first
    std::function<bool(const Transaction&)> done = [](const Transaction&) { return true; };
    int cut_ticks = 0; // a cut of the line instead of a transaction
    std::vector<Transaction> seen;
};

bool any_read(uint8_t code, bool write) {
    return !write && code != 0;
}
std::function<bool(uint8_t, bool)> read_of(uint8_t wanted) {
    return [wanted](uint8_t code, bool write) { return !write && code == wanted; };
}
bool ok(const Transaction& t) {
    return t.ok;
}

// A transaction the machine's speed did not distort: the proxy passed the
// request on as planned (no gap beyond the plan's own pause plus 20 ms) and
// the converter answered once, in its usual time. A step whose transaction
// was distorted is tried again on another one; only what the speed cannot
// explain is judged.
bool in_time(const Transaction& t, double pause_ms = 0) {
    const line::LineLog& l = t.line;
    return l.request_out_gap_ms <= 20.0 + pause_ms && l.reply_in.size() <= 8 &&
           (l.reply_in.empty() || l.reply_first_ms <= 35.0 + pause_ms);
}

Plan on_request(Kind k, int pos = 0, int pause_ms = 0, bool drawn = false) {
    Plan p;
    p.request.kind = k;
    p.request.pos = pos;
    p.request.pause_ms = pause_ms;
    p.request_drawn = drawn;
    return p;
}
Plan on_reply(Kind k, int pos = 0, int pause_ms = 0, bool drawn = false) {
    Plan p;
    p.reply.kind = k;
    p.reply.pos = pos;
    p.reply.pause_ms = pause_ms;
    p.reply_drawn = drawn;
    return p;
}

line::Frame frame_of(const ScFrame& f) {
    line::Frame out{};
    std::copy(f.b, f.b + 8, out.begin());
    return out;
}
const line::Frame ACCEPTED = frame_of(Sc_MakeAck(true));
const line::Frame REFUSED = frame_of(Sc_MakeAck(false));
constexpr int GAP_TICKS = 2;   // untouched ticks between two steps
constexpr int MAX_TICKS = 450; // about 25 s unloaded; steps are retried under load

// The script and its one run, shared by the tests below: it takes about half
// a minute of real time, so it runs once for all of them.
class Script {
  public:
    Script() {
        add(
            "swap in a set-point write",
            [](uint8_t type, bool write) { return write && type == SC_SETPOINTS; },
            on_request(Kind::Swap, 1, 0, true), true, ok)
            .prepare = [](TGuiState& s) {
            s.u2_required = 5400; // 0x1518: swapped 0x1815, 61.65 V
            s.u2max_required = 6000;
            s.cap_required = 1;
            s.requests = REQ_SETPOINT;
        };
        add("set-points read back", read_of(SC_GET_SETPOINTS), Plan{}, true, ok);
        add("swap in the voltages reply", read_of(SC_GET_VOLTAGES),
            on_reply(Kind::Swap, 1, 0, true), true, ok);
        add("voltages read again", read_of(SC_GET_VOLTAGES), Plan{}, true, ok);
        add("bit flipped in a request", any_read, on_request(Kind::Bit), false,
            [](const Transaction& t) { return in_time(t) && t.line.reply_in.size() == 8; });
        // A simulator catching up after the machine held it stretches or
        // shrinks the silence the converter sees: these two steps are tried
        // again until the converter has dropped (kept) a split frame once,
        // and the script runs out of ticks if it never does.
        add("100 ms inside a request", any_read, on_request(Kind::Pause, 4, 100, true), false,
            [](const Transaction& t) { return t.line.reply_in.empty(); });
        add("20 ms inside a request", any_read, on_request(Kind::Pause, 4, 20, true), false,
            [](const Transaction& t) {
                return in_time(t, 20) && t.line.request_out_gap_ms < 30 &&
                       t.line.reply_in.size() == 8;
            });
        // Judged when the tool gave up before the reply could be there; a
        // tool held up past 70 ms takes it, as it should.
        add("reply 70 ms late", any_read, on_reply(Kind::Pause, 0, 70, true), false,
            [](const Transaction& t) { return t.tool_us < 65000; });
        for (Kind k : {Kind::Bit2, Kind::Byte, Kind::Byte2, Kind::Drop, Kind::Dup, Kind::Jitter}) {
            const auto judged = [](const Transaction& t) { return in_time(t); };
            add(std::string(line::kind_name(k)) + " on a request", any_read, on_request(k), false,
                judged);
            add(std::string(line::kind_name(k)) + " on a reply", any_read, on_reply(k), false,
                judged);
        }
        add("cut", nullptr, Plan{}).cut_ticks = 10;
        add("online again", any_read, Plan{}, true, ok);
    }

    // Runs the script; true when every step was done.
    bool run() {
        if (!dir.isValid()) {
            error = "no temporary folder";
            return false;
        }
        line::RunOptions o;
        o.sim_exe = KORVEL_SIM_EXE;
        o.work_dir = QDir(dir.path()).filePath("run").toStdString();
        o.ticks = MAX_TICKS;
        std::map<int, size_t> phase_of_tick;
        size_t p = 0;
        int gap = 0;
        int cut_left = 0;
        bool prepared = false;
        bool applied = false;
        o.script = [&](int tick, TGuiState& s, Plan& plan) {
            if (cut_left > 0) {
                --cut_left;
                plan.request.kind = Kind::Cut;
                plan.reply.kind = Kind::Cut;
                return true;
            }
            if (gap > 0) {
                --gap;
                return true;
            }
            if (p == phases.size()) {
                return false;
            }
            Phase& ph = phases[p];
            if (ph.cut_ticks > 0) {
                cut_left = ph.cut_ticks - 1;
                plan.request.kind = Kind::Cut;
                plan.reply.kind = Kind::Cut;
                ++p;
                prepared = applied = false;
                return true;
            }
            if (!prepared) {
                if (s.connected == 0 || s.ident_read == 0 || s.dt_read == 0 ||
                    s.write_pending != 0 || s.requests != 0) {
                    return true;
                }
                if (ph.prepare) {
                    ph.prepare(s);
                }
                prepared = true;
            }
            bool write = false;
            const uint8_t code = line::next_transaction(s, write);
            if (code != 0 && ph.match(code, write) && (ph.every_match || !applied)) {
                plan = ph.plan;
                phase_of_tick[tick] = p;
                applied = true;
            }
            return true;
        };
        o.on_transaction = [&](const Transaction& t) {
            const auto it = phase_of_tick.find(t.tick);
            if (p == phases.size() || it == phase_of_tick.end() || it->second != p) {
                return;
            }
            Phase& ph = phases[p];
            ph.seen.push_back(t);
            if (ph.done(t)) {
                ++p;
                gap = GAP_TICKS;
                prepared = applied = false;
            } else if (!ph.every_match) {
                applied = false; // try again on another transaction
            }
        };
        if (!line::run(o, stats, error)) {
            return false;
        }
        finished = p == phases.size();
        return finished;
    }

    // The last transaction of a step (the step must have seen one).
    const Transaction& last(const std::string& name) const {
        for (const Phase& ph : phases) {
            if (ph.name == name && !ph.seen.empty()) {
                return ph.seen.back();
            }
        }
        throw std::logic_error("no transaction for " + name);
    }

    line::Stats stats;
    bool finished = false;
    std::string error;

  private:
    Phase& add(std::string name, std::function<bool(uint8_t, bool)> match, Plan plan,
               bool every_match = false, std::function<bool(const Transaction&)> done = nullptr) {
        Phase ph;
        ph.name = std::move(name);
        ph.match = std::move(match);
        ph.plan = plan;
        ph.every_match = every_match;
        if (done) {
            ph.done = std::move(done);
        }
        phases.push_back(std::move(ph));
        return phases.back();
    }

    QTemporaryDir dir;
    std::vector<Phase> phases;
};

class LineLive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        script = new Script;
        script->run();
    }
    static void TearDownTestSuite() {
        delete script;
        script = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(script->error.empty()) << script->error;
        ASSERT_TRUE(script->finished) << "script not finished in " << MAX_TICKS << " ticks\n"
                                      << line::report(script->stats);
    }
    static Script* script;
};
Script* LineLive::script = nullptr;

TEST_F(LineLive, ToolKeepsItsRulesAndComesBackThroughABadLine) {
    const line::Stats& stats = script->stats;

    // Every tick, every failure counted and every drop of the link as the rules say.
    EXPECT_EQ(stats.rule_violations, 0) << stats.first_violation;
    EXPECT_GT(stats.offline_events, 0); // the cut at least took the link down
    EXPECT_EQ(stats.back_online, stats.cuts);
    // Nothing with a wrong sum is ever taken, by either end, frame by frame.
    for (int d = 0; d < 2; ++d) {
        for (int k = 0; k < line::KIND_COUNT; ++k) {
            const line::Cell& c = stats.cells[d][k];
            EXPECT_EQ(c.wrong_sum_taken, 0)
                << line::kind_name(static_cast<Kind>(k)) << (d == 0 ? " request" : " reply");
        }
    }
    for (const std::string& e : stats.wrong_sum_examples) {
        ADD_FAILURE() << e;
    }
    // The tool never gives up on a reply that was in its port.
    EXPECT_EQ(stats.tool_missed_reply, 0);
    for (const std::string& e : stats.tool_missed_examples) {
        ADD_FAILURE() << e;
    }
    EXPECT_EQ(stats.range_violations, 0);
    EXPECT_GT(stats.u2.n, 0);
}

TEST_F(LineLive, WhatTheSumMissesStaysInsideTheClampedRanges) {
    // A swapped set-point write keeps its sum: the converter takes 61.65 V
    // and clamps it to 58 V, acknowledging as for any write.
    const Transaction& w = script->last("swap in a set-point write");
    bool complete = false;
    const line::Frame sent = line::taken(w.line.request_in, complete);
    const line::Frame got = line::taken(w.line.request_out, complete);
    EXPECT_EQ(got[1], sent[2]);
    EXPECT_EQ(got[2], sent[1]);
    EXPECT_TRUE(line::sum_ok(got));
    EXPECT_EQ(line::hex(line::taken(w.line.reply_in, complete)), line::hex(ACCEPTED));
    const Transaction& back = script->last("set-points read back");
    EXPECT_EQ(back.after.u2_actual, 5800);
    EXPECT_EQ(back.after.u2max_actual, 6000);
    EXPECT_EQ(back.after.cap_actual, 1);

    // A swapped reply keeps its sum too: the tool shows the swapped U1 until
    // the next read, which brings the converter's value back.
    const Transaction& r = script->last("swap in the voltages reply");
    const line::Frame from_converter = line::taken(r.line.reply_in, complete);
    EXPECT_NE(line::hex(r.tool_reply), line::hex(from_converter));
    EXPECT_EQ(r.after.meas_u1, static_cast<int16_t>(from_converter[2] | (from_converter[1] << 8)));
    const Transaction& again = script->last("voltages read again");
    EXPECT_NEAR(again.after.meas_u1, 4000, 100); // the bench's 400 V
}

TEST_F(LineLive, SumCatchesABitAndPausesBeyondTheLimitsLoseTheTransaction) {
    bool complete = false;

    const Transaction& bit = script->last("bit flipped in a request");
    EXPECT_EQ(line::hex(line::taken(bit.line.reply_in, complete)), line::hex(REFUSED));
    EXPECT_FALSE(bit.ok);

    // 100 ms of silence inside a request: the converter drops both halves.
    const Transaction& long_pause = script->last("100 ms inside a request");
    EXPECT_TRUE(long_pause.line.reply_in.empty());
    EXPECT_FALSE(long_pause.ok);
    // 20 ms: the converter keeps the frame and answers.
    const Transaction& short_pause = script->last("20 ms inside a request");
    EXPECT_EQ(short_pause.line.reply_in.size(), 8u);
    EXPECT_NE(line::hex(line::taken(short_pause.line.reply_in, complete)), line::hex(REFUSED));
    // A reply complete 70 ms after the request is past the tool's window.
    const Transaction& late = script->last("reply 70 ms late");
    EXPECT_EQ(late.line.reply_in.size(), 8u);
    EXPECT_FALSE(late.ok);
}

} // namespace
