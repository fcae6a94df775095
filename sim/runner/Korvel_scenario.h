// Scenarios: timed changes of the bench (load, input voltage, faults), a
// scripted service client, and expectations on what the converter does,
// checked while it runs. The text format is described in
// docs/scenario-format.md.
#pragma once

#include "runner/Korvel_bench.h"
#include "runner/Korvel_runner.h"
#include "runner/Korvel_signals.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Condition {
    enum class Op : uint8_t { Range, Eq, Ne, Lt, Le, Gt, Ge, Has, Any, Lacks };
    Signal signal{};
    Op op = Op::Eq;
    double a = 0; // value, or the lower bound of a range
    double b = 0; // upper bound of a range
    int32_t bits = 0;
    std::string text; // as written, for messages
};

struct Expectation {
    enum class When : uint8_t { At, During, Within };
    When when = When::At;
    uint64_t t0_ns = 0;
    uint64_t t1_ns = 0;
    Condition condition;
    int line = 0;
};

struct PlantSetting {
    std::string name;
    double value; // the model's choice as its PlantModel number
    int line;     // in the scenario; 0 for one given on the command line
};

struct Scenario {
    std::string name; // the file, for messages
    std::optional<uint64_t> duration_ns;
    bool has_page = false;
    std::array<uint32_t, 64> page{};
    std::vector<PlantSetting> plant_settings;
    std::optional<double> initial_u2_v;
    std::optional<double> initial_temp_c[2];
    std::vector<Action> actions; // in time order, file order among equal times
    std::vector<Expectation> expectations;
};

// Parses a scenario; on an error, `error` names the line ("file:line: ...").
bool parse_scenario(const std::string& text, const std::string& name, Scenario& out,
                    std::string& error);
bool load_scenario(const std::string& path, Scenario& out, std::string& error);
// One action in the scenario's words without its time ("load current 10",
// "u1 300 for 50ms", "thermistor 1 open"), as typed live; the error names
// what was expected, without a file or line.
bool parse_action(const std::string& text, Action& out, std::string& error);
// The scenario's plant settings on top of `params`.
bool apply_plant_settings(const Scenario& scenario, plant::PlantParams& params, std::string& error);
// One plant setting from its name and its value's text: a number, or for
// `model` the model's name (averaged, switching). The value's range is checked
// as the scenario checks it; the error names neither file nor line.
bool parse_plant_setting(const std::string& name, const std::string& value, PlantSetting& out,
                         std::string& error);
// The same setting on top of `params`; the error names neither file nor line.
bool apply_plant_setting(const PlantSetting& setting, plant::PlantParams& params,
                         std::string& error);

// A good parameter page: words 0 to 15 as given, 16 to 29 zero, the sum in
// word 30 and its complement in word 31, the rest erased.
std::array<uint32_t, 64> good_page(const uint32_t (&words)[16]);
// The same with no zero word anywhere: the reserved words 16 to 29 and the
// words 32 to 63 hold distinct non-zero values (a loader or a save that
// leaves a word out of the sum, or does not keep it, then shows), so that
// only a zero among words 0 to 15 can be zero.
std::array<uint32_t, 64> full_page(const uint32_t (&words)[16]);

// Runs a scenario on a runner: acts on the bench at the scenario's times and
// checks its expectations every tick.
class ScenarioRun : public TickObserver {
  public:
    struct Failure {
        int line;
        std::string message;
    };

    explicit ScenarioRun(const Scenario& scenario);

    void on_tick(Runner& runner) override;
    void on_reset(Runner& runner) override;
    // At the end of the run: expectations whose time never came, or whose
    // window the run did not reach, fail.
    void finish(const Runner& runner);

    bool passed() const { return failures_.empty(); }
    const std::vector<Failure>& failures() const { return failures_; }
    size_t expectations_checked() const;
    // Human-readable result, one line per failure or a summary line.
    std::string report() const;

    // Replies of the scripted client: every 8 bytes the converter sent.
    const std::vector<std::array<uint8_t, 8>>& replies() const { return replies_; }
    // Prints actions and replies as they happen.
    void set_log(std::FILE* log) { log_ = log; }

  private:
    struct ExpectState {
        bool done = false;
        bool held = false;
        uint64_t checks = 0;
        uint64_t failed_checks = 0;
        double first_fail_value = 0;
        double last_value = 0;
        uint64_t first_fail_ns = 0;
    };

    void apply(const Action& a, Runner& runner);
    void check(size_t index, Runner& runner);
    void take_replies(Runner& runner);
    void fail(const Expectation& e, const std::string& message);

    const Scenario& scenario_;
    size_t next_action_ = 0;
    std::vector<ExpectState> state_;
    std::vector<Failure> failures_;
    BenchDriver bench_;
    uint64_t poll_interval_ns_ = 0;
    uint64_t next_poll_ns_ = 0;
    std::vector<uint8_t> rx_;
    std::vector<std::array<uint8_t, 8>> replies_;
    std::FILE* log_ = nullptr;
    bool finished_ = false;
};

// Parses "250ms", "1.5", "1.5s", "20us" into nanoseconds; false if malformed.
bool parse_time(const std::string& text, uint64_t& ns);

} // namespace sim
