/*
 * Turns scenario text into a sorted list of timed bench actions, a list of expectations, plant
 * settings and an optional flash page, then plays them against a running converter. Parsing goes
 * line by line and ends with a pass that sorts the actions, which the playing relies on. While the
 * run goes on, the tick callback first judges the expectations, then applies the actions that are
 * due, then sends status polls. Each expectation carries its own progress from tick to tick, and
 * finish() has to close the ones still open before report() gives the final outcome.
 */
#include "runner/Korvel_scenario.h"

#include "runner/Korvel_tolerance.h"

#include "Korvel_protocol.h"
#include "Korvel_state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace sim {

namespace {

// What a bench can do to the converter; beyond these a value is a typing
// error (a load of 1e300 A, an input of -5 V), not an experiment.
constexpr double MAX_U1_V = 1000.0;
// These limits are also spelled out as plain numbers in the parser's error messages ("0 to 100",
// "-40 to 200", "0 to 1000 A"), so a change here needs the matching texts changed by hand. Ambient
// has its own upper limit but shares the lower one with the stage temperatures.
constexpr double MAX_U2_V = 100.0;
constexpr double MAX_LOAD_A = 1000.0;
constexpr double MAX_LOAD_OHM = 1e6;
constexpr double MIN_TEMP_C = -40.0;
constexpr double MAX_TEMP_C = 200.0;
constexpr double MAX_AMBIENT_C = 85.0;

// Cuts the line at the first '#', even in the middle of a word, and splits the rest at white
// space. Without a '#' find gives npos and substr keeps the whole line. A carriage return counts
// as white space, so files with CRLF line ends read the same. A blank or comment-only line gives
// an empty list.
std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> t;
    std::istringstream in(line.substr(0, line.find('#')));
    std::string w;
    while (in >> w) {
        t.push_back(w);
    }
    return t;
}

// Accepts the text only when strtod used all of it and the result is finite, so "12V", "inf" and
// "nan" are refused, as is a number out of a double's range (errno). v may be overwritten even
// when the result is false.
bool parse_double(const std::string& s, double& v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return errno == 0 && end != s.c_str() && *end == '\0' && std::isfinite(v);
}

// Decimal or 0x hexadecimal, also negative; the value as a 32-bit word.
bool parse_word(const std::string& s, uint32_t& v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base, so besides 0x a leading zero means octal: "010" is
    // 8. The accepted span joins the signed and the unsigned 32-bit range, -2147483648 to
    // 4294967295, and the cast below wraps negatives: -1 becomes 0xFFFFFFFF.
    const long long x = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || x < INT32_MIN || x > UINT32_MAX) {
        return false;
    }
    v = static_cast<uint32_t>(x);
    return true;
}

// Goes through the 32-bit parser and then narrows: -1 arrives as 0xFFFFFFFF, is seen as -1 again
// and leaves as 0xFFFF, while 65536 and -32769 are refused. v is written only on success.
bool parse_u16(const std::string& s, uint16_t& v) {
    uint32_t w = 0;
    if (!parse_word(s, w)) {
        return false;
    }
    // Negative numbers travel as their two's complement.
    const auto x = static_cast<int64_t>(static_cast<int32_t>(w));
    if (x < -32768 || (x > 65535 && w > 65535u)) {
        return false;
    }
    v = static_cast<uint16_t>(w & 0xFFFFu);
    return true;
}

// Scenarios count the stages from 1, the arrays and the plant from 0: "1" gives index 0 and "2"
// gives 1. Nothing else is accepted, not even "01".
bool parse_stage(const std::string& s, int& index) {
    if (s == "1" || s == "2") {
        index = s == "1" ? 0 : 1;
        return true;
    }
    return false;
}

// "T1..T2" into two times.
bool parse_window(const std::string& s, uint64_t& t0, uint64_t& t1) {
    // Splits at the first "..", so "4s..5s" gives 4000000000 and 5000000000 ns. The two ends may
    // be equal, which makes a window of a single moment. t0 may already be written when the second
    // half turns out bad.
    const size_t dots = s.find("..");
    return dots != std::string::npos && parse_time(s.substr(0, dots), t0) &&
           parse_time(s.substr(dots + 2), t1) && t0 <= t1;
}

// A service code's name as a scenario writes it, beside its number. A code without an entry in the
// table below can still be sent by its number; the entry only makes the name usable.
struct CodeName {
    const char* name;
    uint8_t code;
};

const CodeName CODES[] = {
    {"SC_GET_STATUS", SC_GET_STATUS},
    {"SC_GET_VOLTAGES", SC_GET_VOLTAGES},
    {"SC_GET_STAGE1", SC_GET_STAGE1},
    {"SC_GET_STAGE2", SC_GET_STAGE2},
    {"SC_GET_SETPOINTS", SC_GET_SETPOINTS},
    {"SC_GET_FUSES", SC_GET_FUSES},
    {"SC_GET_SERIAL", SC_GET_SERIAL},
    {"SC_START", SC_START},
    {"SC_STOP", SC_STOP},
    {"SC_RESTART", SC_RESTART},
    {"SC_DEFAULTS", SC_DEFAULTS},
    {"SC_SAVE", SC_SAVE},
    {"SC_CLEAR_LOAD_FLAGS", SC_CLEAR_LOAD_FLAGS},
    {"SC_GET_DEADTIME", SC_GET_DEADTIME},
    {"SC_CAL_U1", SC_CAL_U1},
    {"SC_CAL_U2", SC_CAL_U2},
    {"SC_CAL_I11", SC_CAL_I11},
    {"SC_CAL_I12", SC_CAL_I12},
    {"SC_CAL_I21", SC_CAL_I21},
    {"SC_CAL_I22", SC_CAL_I22},
};

// Copies the frame's 8 bytes out, so the action owns its data and the frame can be a temporary.
std::vector<uint8_t> frame_bytes(const ScFrame& f) {
    return std::vector<uint8_t>(f.b, f.b + 8);
}

// Puts the words from index `from` on back together with single spaces, so the original spacing
// and any trailing comment are gone from the condition text quoted in messages.
std::string join(const std::vector<std::string>& t, size_t from) {
    std::string s;
    for (size_t i = from; i < t.size(); ++i) {
        if (!s.empty()) {
            s += ' ';
        }
        s += t[i];
    }
    return s;
}

// Fills the Scenario it was given by reference, one line at a time, and keeps the first error's
// text. The caller stops at the first false and calls finish() after the last line. The Scenario
// must outlive the parser, and after an error it is left partly filled.
class Parser {
  public:
    Parser(const std::string& name, Scenario& out) : name_(name), out_(out) {}

    bool line(const std::string& text, int number);
    bool finish();
    const std::string& error() const { return error_; }

  private:
    // Stores the message and returns false, so that a caller can write `return fail(...)`. The
    // "name:line: " prefix is left out when the parser has no name, as for a single command that
    // comes from no file.
    bool fail(const std::string& message) {
        std::ostringstream s;
        if (!name_.empty()) {
            s << name_ << ':' << number_ << ": ";
        }
        s << message;
        error_ = s.str();
        return false;
    }
    bool flash(const std::vector<std::string>& t);

  public:
    bool action(const std::vector<std::string>& t, size_t at, uint64_t time);

  private:
    bool send(const std::vector<std::string>& t, size_t at, Action& a);
    bool condition(const std::vector<std::string>& t, size_t at, Condition& c);

    std::string name_;
    Scenario& out_;
    std::string error_;
    int number_ = 0;
};

// Chooses by the first word. A repeated duration, flash or initial replaces the earlier one, while
// plant settings, actions and expectations add up. The number is stored first because fail() and
// action() take the line from it.
bool Parser::line(const std::string& text, int number) {
    number_ = number;
    const std::vector<std::string> t = tokens_of(text);
    if (t.empty()) {
        return true;
    }
    const std::string& d = t[0];
    if (d == "duration") {
        uint64_t ns = 0;
        if (t.size() != 2 || !parse_time(t[1], ns) || ns == 0) {
            return fail("expected: duration TIME (above 0), e.g. duration 6s");
        }
        out_.duration_ns = ns;
        return true;
    }
    if (d == "flash") {
        return flash(t);
    }
    if (d == "plant") {
        if (t.size() != 3) {
            return fail("expected: plant NAME VALUE, e.g. plant c_out 8e-3");
        }
        PlantSetting setting;
        std::string err;
        if (!parse_plant_setting(t[1], t[2], setting, err)) {
            return fail(err);
        }
        // parse_plant_setting sets the line to 0, so the number has to be filled in after that
        // call; apply_plant_settings quotes it in its errors.
        setting.line = number;
        out_.plant_settings.push_back(setting);
        return true;
    }
    if (d == "initial") {
        double v = 0;
        if (t.size() == 3 && t[1] == "u2" && parse_double(t[2], v) && v >= 0 && v <= MAX_U2_V) {
            out_.initial_u2_v = v;
            return true;
        }
        int stage = 0;
        if (t.size() == 4 && t[1] == "temperature" && parse_stage(t[2], stage) &&
            parse_double(t[3], v) && v >= MIN_TEMP_C && v <= MAX_TEMP_C) {
            out_.initial_temp_c[stage] = v;
            return true;
        }
        return fail("expected: initial u2 VOLTS (0 to 100), or initial temperature STAGE DEGC "
                    "(-40 to 200)");
    }
    if (d == "at") {
        uint64_t time = 0;
        if (t.size() < 3 || !parse_time(t[1], time)) {
            return fail("expected: at TIME ACTION, e.g. at 2.5s load current 40");
        }
        if (t[2] == "expect") {
            Expectation e;
            e.when = Expectation::When::At;
            // A single moment is kept as a window with equal ends, so that check() and finish()
            // can use the same time comparisons for all three kinds of expectation.
            e.t0_ns = e.t1_ns = time;
            e.line = number;
            if (!condition(t, 3, e.condition)) {
                return false;
            }
            out_.expectations.push_back(e);
            return true;
        }
        // The action's words start at index 2, after "at" and the time. "expect" has been dealt
        // with above and never gets to action().
        return action(t, 2, time);
    }
    if (d == "during" || d == "within") {
        Expectation e;
        e.when = d == "during" ? Expectation::When::During : Expectation::When::Within;
        e.line = number;
        if (t.size() < 4 || !parse_window(t[1], e.t0_ns, e.t1_ns) || t[2] != "expect") {
            return fail("expected: " + d + " T1..T2 expect CONDITION, e.g. " + d +
                        " 4s..5s expect u2 53.46..54.54");
        }
        if (!condition(t, 3, e.condition)) {
            return false;
        }
        out_.expectations.push_back(e);
        return true;
    }
    return fail("unknown directive '" + d +
                "' (duration, flash, plant, initial, at, during, within)");
}

// Builds the whole 64-word page from one line. `table` takes the 16 data words and has good_page
// add the checksum words; `words` stores raw values from word 0 on and computes nothing, so a page
// with a wrong checksum can be written too.
bool Parser::flash(const std::vector<std::string>& t) {
    if (t.size() == 2 && t[1] == "erased") {
        out_.has_page = true;
        out_.page.fill(0xFFFFFFFFu);
        return true;
    }
    if (t.size() >= 2 && (t[1] == "table" || t[1] == "words")) {
        const bool table = t[1] == "table";
        const size_t n = t.size() - 2;
        // A table has to be complete, as its checksum covers all 16 words. Raw words may be 1 to
        // 64, which also keeps the loop below inside w.
        if ((table && n != 16) || (!table && (n == 0 || n > 64))) {
            return fail(table ? "flash table needs the 16 words 0 to 15"
                              : "flash words needs 1 to 64 words");
        }
        uint32_t w[64];
        for (size_t i = 0; i < n; ++i) {
            if (!parse_word(t[i + 2], w[i])) {
                return fail("not a 32-bit number: '" + t[i + 2] + "'");
            }
        }
        out_.has_page = true;
        if (table) {
            uint32_t words[16];
            std::copy(w, w + 16, words);
            out_.page = good_page(words);
        } else {
            // What the line doesn't give stays erased: `flash words 1 2` sets words 0 and 1 and
            // leaves words 2 to 63 at 0xFFFFFFFF.
            out_.page.fill(0xFFFFFFFFu);
            std::copy(w, w + n, out_.page.begin());
        }
        return true;
    }
    return fail("expected: flash erased | flash table W0 .. W15 | flash words W0 ..");
}

// Parses one action whose keyword is t[at] and appends it to the scenario only when all of it is
// valid. Scenario lines call it with at = 2, single commands with at = 0, so every index is taken
// relative to `at`. The caller guarantees that t[at] exists.
bool Parser::action(const std::vector<std::string>& t, size_t at, uint64_t time) {
    Action a;
    a.t_ns = time;
    a.line = number_;
    const std::string& k = t[at];
    const size_t n = t.size() - at; // words including the keyword
    double v = 0;
    // An optional "ramp TIME" at the end of load and temperature actions.
    auto ramp = [&](size_t first_extra) -> bool {
        // first_extra is the word count without a ramp. For `load current 40 ramp 200ms` n is 5
        // and first_extra 3, so "ramp" is looked for at word 3 and the time at word 4, giving
        // ramp_s = 0.2. Any other number of extra words is refused, so trailing words are not
        // silently ignored.
        if (n == first_extra) {
            return true;
        }
        uint64_t ns = 0;
        if (n == first_extra + 2 && t[at + first_extra] == "ramp" &&
            parse_time(t[at + first_extra + 1], ns)) {
            a.ramp_s = static_cast<double>(ns) * 1e-9;
            return true;
        }
        return false;
    };
    if (k == "load") {
        a.kind = Action::Kind::Load;
        if (n == 2 && t[at + 1] == "open") {
            a.load_kind = plant::LoadKind::Open;
        } else if (n == 2 && t[at + 1] == "short") {
            // A bolted short with its wiring: 1 mOhm.
            a.load_kind = plant::LoadKind::Resistive;
            a.value = SHORT_OHM;
        } else if (n >= 3 && (t[at + 1] == "resistive" || t[at + 1] == "current") &&
                   parse_double(t[at + 2], v) && v >= 0 &&
                   v <= (t[at + 1] == "resistive" ? MAX_LOAD_OHM : MAX_LOAD_A) && ramp(3)) {
            a.load_kind = t[at + 1] == "resistive" ? plant::LoadKind::Resistive
                                                   : plant::LoadKind::ConstantCurrent;
            a.value = v;
        } else {
            return fail("expected: load open | load short | load resistive OHMS [ramp TIME] | "
                        "load current AMPS [ramp TIME] (0 to 1e6 ohm, 0 to 1000 A)");
        }
    } else if (k == "u1") {
        a.kind = Action::Kind::U1;
        uint64_t ns = 0;
        // `u1 0 for 20ms` has four words and sets hold_s to 0.02. Without "for", ns stays 0 and so
        // does hold_s, which marks a lasting change; that is why a dip of zero length is refused
        // instead of being taken as one.
        const bool dip = n == 4 && t[at + 2] == "for" && parse_time(t[at + 3], ns) && ns > 0;
        if ((n != 2 && !dip) || !parse_double(t[at + 1], v) || v < 0 || v > MAX_U1_V) {
            return fail("expected: u1 VOLTS [for TIME] (0 to 1000 V; with for, a dip that "
                        "returns to the level before it)");
        }
        a.value = v;
        a.hold_s = static_cast<double>(ns) * 1e-9;
    } else if (k == "ambient") {
        a.kind = Action::Kind::Ambient;
        if (n != 2 || !parse_double(t[at + 1], v) || v < MIN_TEMP_C || v > MAX_AMBIENT_C) {
            return fail("expected: ambient DEGC (-40 to 85)");
        }
        a.value = v;
    } else if (k == "temperature") {
        a.kind = Action::Kind::Temperature;
        if (n < 3 || !parse_stage(t[at + 1], a.stage) || !parse_double(t[at + 2], v) ||
            v < MIN_TEMP_C || v > MAX_TEMP_C || !ramp(3)) {
            return fail("expected: temperature STAGE DEGC [ramp TIME] (-40 to 200 degC)");
        }
        a.value = v;
    } else if (k == "thermistor") {
        a.kind = Action::Kind::Thermistor;
        if (n != 3 || !parse_stage(t[at + 1], a.stage)) {
            return fail("expected: thermistor STAGE normal|shorted|open");
        }
        const std::string& s = t[at + 2];
        if (s == "normal") {
            a.thermistor = plant::ThermistorState::Normal;
        } else if (s == "shorted") {
            a.thermistor = plant::ThermistorState::Shorted;
        } else if (s == "open") {
            a.thermistor = plant::ThermistorState::Open;
        } else {
            return fail("expected: thermistor STAGE normal|shorted|open");
        }
    } else if (k == "fan") {
        a.kind = Action::Kind::Fan;
        if (n != 3 || !parse_stage(t[at + 1], a.stage) ||
            (t[at + 2] != "stuck" && t[at + 2] != "ok")) {
            return fail("expected: fan STAGE stuck|ok");
        }
        a.flag = t[at + 2] == "stuck";
    } else if (k == "resonance") {
        a.kind = Action::Kind::Resonance;
        if (n != 3 || !parse_stage(t[at + 1], a.stage) || !parse_double(t[at + 2], v) || v < 0.5 ||
            v > 2.0) {
            return fail("expected: resonance STAGE SCALE (0.5 to 2)");
        }
        a.value = v;
    } else if (k == "send") {
        a.kind = Action::Kind::Send;
        if (!send(t, at + 1, a)) {
            return false;
        }
    } else if (k == "poll") {
        a.kind = Action::Kind::Poll;
        if (n == 2 && t[at + 1] == "off") {
            // Interval 0 is the mark for "no polling" that on_tick() tests, so `poll 0` is refused
            // below and only the word "off" can produce it.
            a.interval_ns = 0;
        } else if (n != 2 || !parse_time(t[at + 1], a.interval_ns) || a.interval_ns == 0) {
            return fail("expected: poll INTERVAL | poll off");
        }
    } else if (k == "reset") {
        a.kind = Action::Kind::Reset;
        if (n != 1) {
            return fail("expected: reset");
        }
    } else {
        return fail("unknown action '" + k +
                    "' (load, u1, ambient, temperature, thermistor, fan, resonance, send, poll, "
                    "reset, expect)");
    }
    out_.actions.push_back(a);
    return true;
}

// Turns the words after "send" into the bytes that go on the line. All forms but `bytes` build a
// complete 8-byte frame with the protocol's own helpers; `bytes` sends exactly what is listed, so
// frames that are malformed or cut short can be tried as well.
bool Parser::send(const std::vector<std::string>& t, size_t at, Action& a) {
    const size_t n = t.size() - at;
    if (n == 0) {
        return fail("expected: send code|setpoints|limits|serial|deadtime|bytes ...");
    }
    const std::string& k = t[at];
    uint16_t w[3] = {0, 0, 0};
    auto words = [&](size_t count) -> bool {
        // n counts the keyword too, so three words need n == 4. The count must match exactly: a
        // missing word is an error and not a zero.
        if (n != count + 1) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!parse_u16(t[at + 1 + i], w[i])) {
                return false;
            }
        }
        return true;
    };
    if (k == "code") {
        if (n < 2 || n > 3) {
            return fail("expected: send code NAME|NUMBER [ARGUMENT], e.g. send code SC_START");
        }
        uint16_t code = 0;
        bool known = false;
        for (const CodeName& c : CODES) {
            if (t[at + 1] == c.name) {
                code = c.code;
                known = true;
            }
        }
        // A name from the table wins; anything else must be a 16-bit number, so codes that the
        // protocol doesn't define can be sent on purpose.
        if (!known && !parse_u16(t[at + 1], code)) {
            return fail("unknown service code '" + t[at + 1] + "'");
        }
        uint16_t arg = 0;
        if (n == 3 && !parse_u16(t[at + 2], arg)) {
            return fail("not a 16-bit argument: '" + t[at + 2] + "'");
        }
        a.bytes = frame_bytes(Sc_MakeCode(code, arg));
        return true;
    }
    if (k == "setpoints" || k == "limits" || k == "deadtime") {
        if (!words(3)) {
            return fail("expected: send " + k + " W1 W2 W3 (16-bit numbers)");
        }
        const uint8_t type = k == "setpoints" ? SC_SETPOINTS
                             : k == "limits"  ? SC_LIMITS
                                              : SC_DEADTIME;
        a.bytes = frame_bytes(Sc_Make(type, w[0], w[1], w[2]));
        return true;
    }
    if (k == "serial") {
        uint32_t s = 0;
        if (n != 2 || !parse_word(t[at + 1], s)) {
            return fail("expected: send serial NUMBER");
        }
        a.bytes = frame_bytes(Sc_Make(SC_SERIAL, Sc_SerialHigh(s), Sc_SerialLow(s), 0));
        return true;
    }
    if (k == "bytes") {
        if (n < 2) {
            return fail("expected: send bytes B0 B1 ...");
        }
        for (size_t i = at + 1; i < t.size(); ++i) {
            uint32_t b = 0;
            if (!parse_word(t[i], b) || b > 255u) {
                return fail("not a byte: '" + t[i] + "'");
            }
            a.bytes.push_back(static_cast<uint8_t>(b));
        }
        return true;
    }
    return fail("expected: send code|setpoints|limits|serial|deadtime|bytes ...");
}

// Parses what must hold, from t[at] to the end of the line. The text is kept before anything is
// checked, since failure messages quote it as the expected value. The second word picks the form:
// a bit operator, a comparison, or, when there are just two words, a range.
bool Parser::condition(const std::vector<std::string>& t, size_t at, Condition& c) {
    const size_t n = t.size() - at;
    c.text = join(t, at);
    if (n < 2) {
        return fail("expected a condition: SIGNAL LO..HI | SIGNAL OP VALUE | WORD has|any|lacks "
                    "BITS");
    }
    if (!find_signal(t[at], c.signal)) {
        return fail("unknown signal '" + t[at] + "'; known: " + signal_names());
    }
    const std::string& op = t[at + 1];
    if (op == "has" || op == "any" || op == "lacks") {
        c.op = op == "has"   ? Condition::Op::Has
               : op == "any" ? Condition::Op::Any
                             : Condition::Op::Lacks;
        if (n != 3) {
            return fail("expected: " + t[at] + " " + op + " BIT|BIT..., e.g. fault " + op +
                        " FAULT_I12OC|FAULT_I22OC");
        }
        std::string rest = t[at + 2];
        size_t start = 0;
        // Walks the names between the '|' signs and ORs their bits together. The `<=` lets the
        // empty piece after a trailing '|' be looked at as well, instead of dropping it without a
        // word.
        while (start <= rest.size()) {
            const size_t bar = rest.find('|', start);
            const std::string name =
                rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            int32_t bit = 0;
            uint32_t w = 0;
            if (find_bit(name, bit)) {
                // OR and not addition, so a bit that is named twice, or that is also part of a
                // number in the list, counts once.
                c.bits |= bit;
            } else if (parse_word(name, w)) {
                c.bits |= static_cast<int32_t>(w);
            } else {
                return fail("unknown bit '" + name +
                            "' (STAT_..., FAULT_..., DRV_... or a number)");
            }
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        return true;
    }
    if (n == 2) {
        // The first ".." separates the ends, so a single decimal point does no harm:
        // "53.46..54.54" splits after the fifth character into 53.46 and 54.54. Both ends belong
        // to the range, and they may be equal.
        const size_t dots = op.find("..");
        if (dots != std::string::npos && parse_double(op.substr(0, dots), c.a) &&
            parse_double(op.substr(dots + 2), c.b) && c.a <= c.b) {
            c.op = Condition::Op::Range;
            return true;
        }
        return fail("expected a range LO..HI, e.g. 53.46..54.54, not '" + op + "'");
    }
    struct OpName {
        const char* name;
        Condition::Op op;
    };
    const OpName ops[] = {{"=", Condition::Op::Eq},  {"==", Condition::Op::Eq},
                          {"!=", Condition::Op::Ne}, {"<", Condition::Op::Lt},
                          {"<=", Condition::Op::Le}, {">", Condition::Op::Gt},
                          {">=", Condition::Op::Ge}};
    for (const OpName& o : ops) {
        if (op == o.name) {
            uint32_t w = 0;
            if (n != 3) {
                return fail("expected: SIGNAL " + op + " VALUE");
            }
            if (parse_double(t[at + 2], c.a)) {
                c.op = o.op;
                return true;
            }
            if (parse_word(t[at + 2], w)) {
                c.a = static_cast<double>(static_cast<int32_t>(w));
                c.op = o.op;
                return true;
            }
            return fail("not a number: '" + t[at + 2] + "'");
        }
    }
    return fail("unknown comparison '" + op + "' (LO..HI, =, !=, <, <=, >, >=, has, any, lacks)");
}

// Runs once after the last line, because lines may stand in any time order. The stable sort keeps
// actions with the same time in file order, so `load open` and then `load current 5` at one time
// end with the current load.
bool Parser::finish() {
    std::stable_sort(out_.actions.begin(), out_.actions.end(),
                     [](const Action& x, const Action& y) { return x.t_ns < y.t_ns; });
    // A load ramp starts from the load's present value, so it needs a load
    // of the same kind before it.
    plant::LoadKind kind = plant::LoadKind::Open;
    // Follows the kind of load through the run in time order, starting from an open one. A short
    // counts as resistive here, so a resistive ramp may follow it. A ramp of zero length is a
    // plain step and is not held to the rule.
    for (const Action& a : out_.actions) {
        if (a.kind != Action::Kind::Load) {
            continue;
        }
        if (a.ramp_s > 0 && a.load_kind != kind) {
            // All lines have been read by now, so the number is set back to that of the offending
            // action for the message to point at it.
            number_ = a.line;
            return fail("a load ramp needs a load of the same kind before it");
        }
        kind = a.load_kind;
    }
    return true;
}

// Decides whether the signal's value v meets the condition. Comparisons use the doubles as they
// are, without tolerance, so = and != suit counters, states and registers, while a measured
// voltage needs a range.
bool condition_holds(const Condition& c, double v) {
    // Going through 64 bits lets a register with its top bit set arrive either as a negative or as
    // a large positive number: 4294967295.0 and -1.0 both give all 32 bits set.
    const auto bits = static_cast<int32_t>(static_cast<int64_t>(v));
    switch (c.op) {
    case Condition::Op::Range:
        return v >= c.a && v <= c.b;
    case Condition::Op::Eq:
        return v == c.a;
    case Condition::Op::Ne:
        return v != c.a;
    case Condition::Op::Lt:
        return v < c.a;
    case Condition::Op::Le:
        return v <= c.a;
    case Condition::Op::Gt:
        return v > c.a;
    case Condition::Op::Ge:
        return v >= c.a;
    case Condition::Op::Has:
        // With bits 0x5 asked for and 0x4 set, Has fails because one is missing, Any holds, and
        // Lacks fails because one is there. Lacks needs all of the listed bits clear.
        return (bits & c.bits) == c.bits;
    case Condition::Op::Any:
        return (bits & c.bits) != 0;
    case Condition::Op::Lacks:
        return (bits & c.bits) == 0;
    }
    return false;
}

// Words the value for a failure message. The three registers are recognised by their signal name
// and shown in hexadecimal with the names of their bits; any other signal is shown as a number
// with six significant digits and its unit. A text beyond 159 characters is cut.
std::string value_text(const Condition& c, double v) {
    char buf[160];
    const bool status = std::strcmp(c.signal.name, "Status_register") == 0;
    const bool fault = std::strcmp(c.signal.name, "Fault_register") == 0;
    const bool drive = std::strcmp(c.signal.name, "Drive_register") == 0;
    if (status || fault || drive) {
        const auto w = static_cast<int32_t>(static_cast<int64_t>(v));
        const std::span<const BitName> names = fault   ? fault_bits()
                                               : drive ? drive_bits()
                                                       : status_bits();
        std::snprintf(buf, sizeof buf, "%s = 0x%04X (%s)", c.signal.name, static_cast<unsigned>(w),
                      bit_names(w, names).c_str());
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%s = %.6g%s%s", c.signal.name, v, *c.signal.unit ? " " : "",
                  c.signal.unit);
    return buf;
}

// Time for messages, in seconds with six significant digits: 2500000000 ns gives "2.5 s". Late in
// a long run neighbouring ticks can therefore show the same text.
std::string seconds(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g s", static_cast<double>(ns) * 1e-9);
    return buf;
}

} // namespace

// Reads a time with the unit ms, us or s, or in seconds when there is none: "190us" gives 190000
// ns and "2.5" gives 2500000000. ns is written only on success, and the result is rounded to the
// nearest nanosecond.
bool parse_time(const std::string& text, uint64_t& ns) {
    double scale = 1e9;
    std::string num = text;
    auto ends = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return num.size() > n && num.compare(num.size() - n, n, suffix) == 0;
    };
    // ms and us have to be tried before s, because they end in an s too; the other way round "5ms"
    // would leave "5m", which is no number.
    if (ends("ms")) {
        scale = 1e6;
        num.resize(num.size() - 2);
    } else if (ends("us")) {
        scale = 1e3;
        num.resize(num.size() - 2);
    } else if (ends("s")) {
        num.resize(num.size() - 1);
    }
    double v = 0;
    // The limit of 1e18 ns, some 31 years, stays below the largest 64-bit signed value of about
    // 9.2e18, so llround can't overflow.
    if (!parse_double(num, v) || v < 0 || v * scale > 1e18) {
        return false;
    }
    ns = static_cast<uint64_t>(std::llround(v * scale));
    return true;
}

// Lays out a page with a matching checksum: the 16 given words, zeros up to word 29, the sum of
// words 0 to 29 modulo 2^32 in word 30 and its complement in word 31. Words 32 to 63 stay erased.
// With all 16 words equal to 1 the sum is 16 and word 31 is 0xFFFFFFEF.
std::array<uint32_t, 64> good_page(const uint32_t (&words)[16]) {
    std::array<uint32_t, 64> page;
    page.fill(0xFFFFFFFFu);
    uint32_t sum = 0;
    for (int i = 0; i < 30; ++i) {
        page[static_cast<size_t>(i)] = i < 16 ? words[i] : 0u;
        sum += page[static_cast<size_t>(i)];
    }
    page[30] = sum;
    page[31] = ~sum;
    return page;
}

// Like good_page, but with a different non-zero pattern in each word that the table doesn't use,
// so that a word lost or moved shows up. Words 16 to 29 now add to the sum, so both checksum words
// are computed again.
std::array<uint32_t, 64> full_page(const uint32_t (&words)[16]) {
    std::array<uint32_t, 64> page = good_page(words);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        // Word 16 becomes 0xA5103011: the fixed top byte, the index 0x10, 64 - 16 = 0x30, and 16 +
        // 1 = 0x11. Words 30 and 31 are skipped because they hold the checksum; words 32 to 63 get
        // the pattern but are not summed.
        if (i >= 16 && i != 30 && i != 31) {
            // High bits set, so that the sum wraps and every byte counts.
            page[i] = 0xA5000000u | (i << 16) | (0x0100u * (64u - i)) | (i + 1u);
        }
        if (i < 30) {
            sum += page[i];
        }
    }
    page[30] = sum;
    page[31] = ~sum;
    return page;
}

// Starts from an empty Scenario, so nothing from an earlier parse remains, and stops at the first
// bad line. On false, `out` holds whatever came before the error and must not be run: its actions
// may not be sorted yet.
bool parse_scenario(const std::string& text, const std::string& name, Scenario& out,
                    std::string& error) {
    out = Scenario{};
    out.name = name;
    Parser p(name, out);
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!p.line(line, number)) {
            error = p.error();
            return false;
        }
    }
    if (!p.finish()) {
        error = p.error();
        return false;
    }
    return true;
}

bool load_scenario(const std::string& path, Scenario& out, std::string& error) {
    // A directory opens as a stream that reads nothing, which would be an
    // empty scenario that "holds"; a FIFO or /dev/stdin is fine.
    struct stat st {};
    // Only a path that is known to be a directory is refused here. When stat itself fails, the
    // open below fails or succeeds by itself and reports the reason.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a scenario file";
        return false;
    }
    std::ifstream f(path);
    if (!f) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    return parse_scenario(s.str(), path, out, error);
}

bool parse_action(const std::string& text, Action& out, std::string& error) {
    Scenario scratch;
    Parser p("", scratch);
    const std::vector<std::string> t = tokens_of(text);
    if (t.empty()) {
        error = "empty command";
        return false;
    }
    if (!p.action(t, 0, 0)) {
        error = p.error();
        return false;
    }
    out = scratch.actions.back();
    return true;
}

// Writes one named setting into params and checks its range. The field may be written before the
// result is known, so after false the caller has to discard params. An unknown name returns at
// once with the list of known ones.
bool apply_plant_setting(const PlantSetting& s, plant::PlantParams& params, std::string& error) {
    const double v = s.value;
    bool ok = true;
    // The range a value must lie in, for the message; physically absurd
    // values (a 1 kF capacitor, a heat sink at -300 degC) are typing errors.
    std::string range;
    // Tests v and leaves the range as text for the message in the same step, so the two can't
    // differ. Settings with a fixed set of values write `range` themselves, as does one whose
    // limit %g would print poorly.
    auto within = [&](double lo, double hi, const char* unit) {
        char text[96];
        std::snprintf(text, sizeof text, "%g to %g%s%s", lo, hi, *unit ? " " : "", unit);
        range = text;
        return v >= lo && v <= hi;
    };
    if (s.name == "model") {
        ok = v == 0 || v == 1;
        range = "averaged or switching";
        params.model = v == 1 ? plant::PlantModel::Switching : plant::PlantModel::Averaged;
    } else if (s.name == "c_out") {
        ok = within(1e-4, 0.1, "F");
        params.c_out_f = v;
    } else if (s.name == "c_out_code") {
        ok = v == 0 || v == 1 || v == 2;
        range = "0, 1 or 2";
        params.c_out_f = plant::output_capacitance(static_cast<int>(v));
    } else if (s.name == "r_bleed") {
        ok = within(10, 1e7, "ohm");
        params.r_bleed_ohm = v;
    } else if (s.name == "adc_noise") {
        ok = within(0, 100, "LSB");
        params.adc_noise_lsb = v;
    } else if (s.name == "capture_noise") {
        ok = within(0, 100, "ticks");
        params.capture_noise_ticks = v;
    } else if (s.name == "noise_seed") {
        // A whole number that a double holds exactly; a larger one would
        // overflow the conversion to the generator's 64-bit seed.
        ok = within(0, 9007199254740991.0, "") && v == std::floor(v);
        range = "a whole number from 0 to 2^53 - 1";
        // Converting a negative or too large double to an integer is undefined, so a refused value
        // is replaced by 0 before the cast. The error is still reported through `ok`.
        params.noise_seed = ok ? static_cast<uint64_t>(v) : 0u;
    } else if (s.name == "initial_temp") {
        ok = within(MIN_TEMP_C, MAX_TEMP_C, "degC");
        params.initial_temp_c = v;
    } else if (s.name == "max_substep") {
        // Below 10 ns a tick takes 2000 sub-steps and the run crawls (and
        // near 1e-14 s the sub-step count no longer fits an integer);
        // above a tick the step would not be divided at all.
        ok = within(1e-8, 20e-6, "s");
        params.max_substep_s = v;
    } else if (s.name == "esr") {
        // Of the output capacitor bank; 0 takes the ripple off U2.
        ok = within(0, 1, "ohm");
        params.esr_ohm = v;
    } else if (s.name == "thermal_capacity") {
        // Per stage; scenarios that need fast heating set a small one.
        ok = within(1, 1e5, "J/K");
        params.thermal.capacity_j_per_k = v;
    } else if (apply_tolerance_setting(s, params, ok, range)) {
        // A component tolerance or a sensor error (Korvel_tolerance.cpp).
    } else if (s.name == "i_prim_sense") {
        // What I11 / I21 measure: 0 the stage's input current, 1 the
        // primary current's rectified mean, 2 its amplitude.
        ok = v == 0 || v == 1 || v == 2;
        range = "0, 1 or 2";
        // The same precaution for the enumeration: a value other than 0, 1 or 2 is never cast, and
        // `ok` carries the refusal.
        params.prim_sense = static_cast<plant::PrimarySense>(ok ? static_cast<int>(v) : 0);
    } else if (s.name == "prim_filter") {
        ok = within(0, 0.01, "s");
        params.prim_filter_s = v;
    } else if (s.name == "i_out_filter") {
        ok = within(0, 0.01, "s");
        params.i_out_filter_s = v;
    } else if (s.name == "i_out_ripple") {
        ok = v == 0 || v == 1;
        range = "0 or 1";
        params.i_out_ripple = v == 1;
    } else if (s.name == "u2_esr_drop") {
        ok = v == 0 || v == 1;
        range = "0 or 1";
        params.u2_esr_drop = v == 1;
    } else if (s.name == "light_load_ring") {
        ok = v == 0 || v == 1;
        range = "0 or 1";
        params.light_load_ring = v == 1;
    } else {
        error = "unknown plant setting '" + s.name +
                "' (model, c_out, c_out_code, r_bleed, adc_noise, capture_noise, noise_seed, "
                "initial_temp, max_substep, esr, thermal_capacity, i_prim_sense, prim_filter, "
                "i_out_filter, i_out_ripple, u2_esr_drop, light_load_ring, " +
                tolerance_setting_names() + ")";
        return false;
    }
    // The one place where a bad value is turned into an error for all the branches above,
    // including the tolerance settings, which were handed `ok` and `range` to fill in.
    if (!ok) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", v);
        error = "plant " + s.name + " " + value + " is out of range" +
                (range.empty() ? "" : " (" + range + ")");
        return false;
    }
    return true;
}

// Applies the settings in file order, so with two that write the same field, such as c_out and
// c_out_code, the later one wins. At the first error it stops with the file and line in front of
// the message; settings before it have been applied already.
bool apply_plant_settings(const Scenario& scenario, plant::PlantParams& params,
                          std::string& error) {
    for (const PlantSetting& s : scenario.plant_settings) {
        if (!apply_plant_setting(s, params, error)) {
            error = scenario.name + ":" + std::to_string(s.line) + ": " + error;
            return false;
        }
    }
    return true;
}

// Turns a name and its text into a setting. The value is stored as a double for all settings, so
// the words of `model` are mapped to 0 and 1, and a plain number is not accepted for it. The line
// stays 0 until the scenario parser fills it in.
bool parse_plant_setting(const std::string& name, const std::string& value, PlantSetting& out,
                         std::string& error) {
    out = PlantSetting{name, 0.0, 0};
    if (name == "model") {
        if (value != "averaged" && value != "switching") {
            error = "plant model " + value + " is unknown (averaged or switching)";
            return false;
        }
        out.value = value == "switching" ? 1.0 : 0.0;
    } else if (!parse_double(value, out.value)) {
        error = "plant " + name + ": '" + value + "' is not a number";
        return false;
    }
    // The range and the name are checked now, so that a bad value is refused
    // where it is written, not when the run starts.
    plant::PlantParams probe{};
    // The probe is a throwaway set of parameters: only the verdict and the error text matter, and
    // the setting is applied again, to the real parameters, later.
    return apply_plant_setting(out, probe, error);
}

// ---- Running ------------------------------------------------------------------------------

ScenarioRun::ScenarioRun(const Scenario& scenario)
    : scenario_(scenario), state_(scenario.expectations.size()) {}

// Counts the expectations that were judged on at least one tick, whether they held or not. In a
// run that was cut short this is less than the total.
size_t ScenarioRun::expectations_checked() const {
    size_t n = 0;
    for (const ExpectState& s : state_) {
        n += s.checks > 0 ? 1u : 0u;
    }
    return n;
}

// Called at power-on and after each restart. The part of a reply collected so far is dropped every
// time, because its bytes would shift the 8-byte grouping of the replies that follow.
void ScenarioRun::on_reset(Runner& runner) {
    rx_.clear();
    // The runner counts a restart before it calls the observers and sets the count to zero at
    // power-on, so 0 here means power-on. After a reset the plant goes on as it was, and the bench
    // changes must stay in force.
    if (runner.restarts() != 0u) {
        return;
    }
    bench_.clear();
    // Power-on: the initial state of the plant.
    bool changed = false;
    if (scenario_.initial_u2_v) {
        runner.board().plant().set_output_voltage(*scenario_.initial_u2_v);
        changed = true;
    }
    for (int i = 0; i < 2; ++i) {
        if (scenario_.initial_temp_c[i]) {
            runner.board().plant().set_temperature(i, *scenario_.initial_temp_c[i]);
            changed = true;
        }
    }
    // The runner computed the plant's outputs before this call, for the default state. Without
    // another refresh the first tick would still see the old voltage and temperatures.
    if (changed) {
        runner.board().refresh();
    }
}

// Records the failure with its line, by which finish() sorts. Each expectation gets here at most
// once, so the number of failures never exceeds the number of expectations.
void ScenarioRun::fail(const Expectation& e, const std::string& message) {
    failures_.push_back(
        Failure{e.line, scenario_.name + ":" + std::to_string(e.line) + ": " + message});
}

// Judges one expectation on the current tick. Nothing happens before its window opens or once it
// is done. The three kinds differ in when they finish: At on its first tick, During on the first
// tick past its end, Within as soon as it holds or, failing that, past its end.
void ScenarioRun::check(size_t index, Runner& runner) {
    const Expectation& e = scenario_.expectations[index];
    ExpectState& s = state_[index];
    if (s.done) {
        return;
    }
    const uint64_t now = runner.now_ns();
    if (now < e.t0_ns) {
        return;
    }
    const Condition& c = e.condition;
    switch (e.when) {
    case Expectation::When::At: {
        const double v = signal_value(c.signal, runner);
        // Ticks rarely fall exactly on the time asked for, so the first one at or after it is the
        // only one judged; marking it done keeps later ticks out.
        s.done = true;
        ++s.checks;
        if (!condition_holds(c, v)) {
            fail(e, "at " + seconds(now) + ": " + value_text(c, v) + ", expected " + c.text);
        }
        return;
    }
    case Expectation::When::During: {
        // A window shorter than a tick may hold no tick at all: then the
        // first tick at or after its start is its one check, as for 'at'.
        if (now > e.t1_ns && s.checks > 0) {
            s.done = true;
            // The whole window gives one message, with the first bad tick and the count of bad
            // ones, however many ticks failed. The tick that closes the window is not judged
            // itself.
            if (s.failed_checks > 0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "; failed in %llu of %llu ticks",
                              static_cast<unsigned long long>(s.failed_checks),
                              static_cast<unsigned long long>(s.checks));
                fail(e, "during " + seconds(e.t0_ns) + ".." + seconds(e.t1_ns) +
                            ": first failed at " + seconds(s.first_fail_ns) + ": " +
                            value_text(c, s.first_fail_value) + ", expected " + c.text + buf);
            }
            return;
        }
        const double v = signal_value(c.signal, runner);
        ++s.checks;
        if (!condition_holds(c, v)) {
            if (s.failed_checks == 0) {
                s.first_fail_ns = now;
                s.first_fail_value = v;
            }
            ++s.failed_checks;
        }
        if (now > e.t1_ns) {
            // Reached only when the window held no tick. The check just made has raised s.checks
            // above 0, so the second call takes the closing branch and goes no deeper.
            check(index, runner); // the window's end, reported as above
        }
        return;
    }
    case Expectation::When::Within: {
        // Only a value a check has seen is reported: a window that no tick
        // fell into is checked once at the first tick after its start.
        if (now > e.t1_ns && s.checks > 0) {
            s.done = true;
            if (!s.held) {
                fail(e, "never held within " + seconds(e.t0_ns) + ".." + seconds(e.t1_ns) +
                            ": last " + value_text(c, s.last_value) + ", expected " + c.text);
            }
            return;
        }
        const double v = signal_value(c.signal, runner);
        ++s.checks;
        s.last_value = v;
        if (condition_holds(c, v)) {
            // One good tick settles the matter: the rest of the window is not looked at, and the
            // value may leave the range again.
            s.held = true;
            s.done = true;
        } else if (now > e.t1_ns) {
            check(index, runner);
        }
        return;
    }
    }
}

// Drains the line completely, then cuts what has arrived into 8-byte replies. The logged time is
// that of the tick which found the reply complete, slightly later than its last byte.
void ScenarioRun::take_replies(Runner& runner) {
    uint8_t buf[64];
    size_t n = 0;
    while ((n = runner.line_read(buf, sizeof buf)) != 0) {
        rx_.insert(rx_.end(), buf, buf + n);
    }
    // Fewer than 8 bytes stay in rx_ for a later tick, since a reply usually arrives spread over
    // several of them.
    while (rx_.size() >= 8) {
        std::array<uint8_t, 8> f{};
        std::copy(rx_.begin(), rx_.begin() + 8, f.begin());
        rx_.erase(rx_.begin(), rx_.begin() + 8);
        replies_.push_back(f);
        if (log_ != nullptr) {
            std::fprintf(log_, "%10.6f s  reply %u %u %u %u %u %u %u %u\n", runner.now_s(), f[0],
                         f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
        }
    }
}

// Sending and polling need the serial line and the polling state kept here; every other action
// changes the bench and goes to bench_, which also carries on whatever lasts longer than a tick.
void ScenarioRun::apply(const Action& a, Runner& runner) {
    if (log_ != nullptr) {
        std::fprintf(log_, "%10.6f s  line %d\n", runner.now_s(), a.line);
    }
    switch (a.kind) {
    case Action::Kind::Send:
        runner.line_write(a.bytes.data(), a.bytes.size());
        break;
    case Action::Kind::Poll:
        poll_interval_ns_ = a.interval_ns;
        // Due now, so the first request goes out in this same tick: on_tick() looks at polling
        // after it has applied the actions. A new `poll` line restarts the rhythm from its own
        // time.
        next_poll_ns_ = runner.now_ns();
        break;
    default:
        bench_.apply(a, runner);
        break;
    }
}

// The order in a tick matters: replies are read, expectations judged, due actions applied, the
// bench advanced, and a poll sent last.
void ScenarioRun::on_tick(Runner& runner) {
    take_replies(runner);
    // Judged before the actions, so an `expect` at the same time as a `load` sees the converter
    // before the load changes. To see the effect, the expectation needs a later time.
    for (size_t i = 0; i < state_.size(); ++i) {
        check(i, runner);
    }
    const uint64_t now = runner.now_ns();
    // The actions are sorted by time, so the loop can stop at the first one still to come. Several
    // that fall due between two ticks are all applied in this tick, in order.
    while (next_action_ < scenario_.actions.size() && scenario_.actions[next_action_].t_ns <= now) {
        apply(scenario_.actions[next_action_++], runner);
    }
    bench_.on_tick(runner);
    if (poll_interval_ns_ != 0 && now >= next_poll_ns_) {
        const ScFrame f = Sc_MakeCode(SC_GET_STATUS);
        runner.line_write(f.b, sizeof f.b);
        // Counting on from the due time and not from `now` keeps a tick's delay from adding up
        // over many polls. At most one request is sent per tick.
        next_poll_ns_ += poll_interval_ns_;
    }
}

// Closes the expectations that no tick has closed, and sorts the failures. Call it after the run
// and before report(); a second call does nothing.
void ScenarioRun::finish(const Runner& runner) {
    if (finished_) {
        return;
    }
    finished_ = true;
    for (size_t i = 0; i < state_.size(); ++i) {
        const Expectation& e = scenario_.expectations[i];
        ExpectState& s = state_[i];
        if (s.done) {
            continue;
        }
        // A window the run did not get to the end of counts as not reached, whatever its ticks
        // showed so far. The same goes for one that passed without a single check, such as an `at`
        // time after the last tick.
        if (runner.now_ns() < e.t1_ns || s.checks == 0) {
            fail(e, "not reached: the run ended at " + seconds(runner.now_ns()));
            continue;
        }
        // A window that ends exactly at the end of the run.
        if (e.when == Expectation::When::During && s.failed_checks > 0) {
            fail(e, "during " + seconds(e.t0_ns) + ".." + seconds(e.t1_ns) + ": first failed at " +
                        seconds(s.first_fail_ns) + ": " +
                        value_text(e.condition, s.first_fail_value) + ", expected " +
                        e.condition.text);
        } else if (e.when == Expectation::When::Within && !s.held) {
            fail(e, "never held within " + seconds(e.t0_ns) + ".." + seconds(e.t1_ns));
        }
    }
    // Failures were collected in the order they came up in time; the report lists them in the
    // order of the scenario file.
    std::stable_sort(failures_.begin(), failures_.end(),
                     [](const Failure& x, const Failure& y) { return x.line < y.line; });
}

// One line for each failure and a summary line. Expectations still open are not mentioned, so
// before finish() the text may say that all held when some were never judged.
std::string ScenarioRun::report() const {
    std::string s;
    for (const Failure& f : failures_) {
        s += f.message;
        s += '\n';
    }
    const size_t n = scenario_.expectations.size();
    if (failures_.empty()) {
        s += scenario_.name + ": all " + std::to_string(n) + " expectations held\n";
    } else {
        s += scenario_.name + ": " + std::to_string(failures_.size()) + " of " + std::to_string(n) +
             " expectations failed\n";
    }
    return s;
}

} // namespace sim
