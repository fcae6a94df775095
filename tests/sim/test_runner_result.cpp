// What a sweep relies on in korvel_sim: plant settings for component
// tolerances and sensor errors (named, ranged and applied as a scenario's
// are), and the run's result as one JSON document written whole.
#include "plant/Korvel_plant.h"
#include "runner/Korvel_scenario.h"
#include "runner/Korvel_tolerance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks simulator settings at two levels. The first tests call the setting parser, the apply step
// and the plant model in process, so a wrong range or a wrong resonance shows up without a full
// run. The later ones start the simulator as a child process, wait for it, and judge it by its
// exit status, its error text and the files it leaves behind. These runs share a fixture that
// gives each test a fresh temporary folder, and the JSON is searched as plain text, which ties the
// checks to key order and number formatting.
extern char** environ;

namespace {

// ---- Plant settings -------------------------------------------------------------------------

struct SettingCase {
    const char* name;
    const char* value;
    bool ok;
    // Matched as a substring, so a row can pin the whole message or just the range it quotes.
    const char* fragment; // of the error; empty for a good setting
};

class PlantSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(PlantSettingTest, IsTakenOrRefusedWithItsRange) {
    const SettingCase& c = GetParam();
    sim::PlantSetting s;
    std::string error;
    // The return value and the error text are judged separately: a refusal with the wrong message
    // fails as well.
    const bool parsed = sim::parse_plant_setting(c.name, c.value, s, error);
    EXPECT_EQ(parsed, c.ok) << c.name << "=" << c.value << ": " << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    }
}

// Several rows sit on or just past a limit. lr1 at 1e-6 and lr2 at 100e-6 are the two ends of the
// range and are accepted, so limits are inclusive; offset_u1 takes 50 and refuses 51. Values are
// in base units, so 12.4 for lr1 means henries and is refused. "12uH" shows that a number followed
// by a unit is not read as 12.
INSTANTIATE_TEST_SUITE_P(
    Table, PlantSettingTest,
    ::testing::Values(
        SettingCase{"lr", "12.4e-6", true, ""}, SettingCase{"lr1", "1e-6", true, ""},
        SettingCase{"lr2", "100e-6", true, ""}, SettingCase{"cr", "204e-9", true, ""},
        SettingCase{"cr2", "1e-6", true, ""}, SettingCase{"lm1", "55.8e-6", true, ""},
        SettingCase{"turns", "3.5", true, ""}, SettingCase{"turns2", "3.7", true, ""},
        SettingCase{"gain_u2", "1.01", true, ""}, SettingCase{"offset_u2", "-0.05", true, ""},
        SettingCase{"gain_i21", "0.97", true, ""}, SettingCase{"offset_u1", "50", true, ""},
        SettingCase{"model", "averaged", true, ""}, SettingCase{"model", "switching", true, ""},
        // Out of range: the range is in the message.
        SettingCase{"lr1", "12.4", false, "plant lr1 12.4 is out of range (1e-06 to 0.0001 H)"},
        SettingCase{"cr", "0", false, "(1e-08 to 2e-06 F)"},
        SettingCase{"lm2", "-62e-6", false, "plant lm2 -6.2e-05 is out of range"},
        SettingCase{"turns1", "36", false, "(1 to 10)"},
        SettingCase{"gain_u2", "1.6", false, "(0.5 to 1.5)"},
        SettingCase{"offset_i12", "-10.5", false, "(-10 to 10 A)"},
        SettingCase{"offset_u1", "51", false, "(-50 to 50 V)"},
        // Not a setting, not a number.
        SettingCase{"lr3", "12e-6", false, "unknown plant setting 'lr3'"},
        SettingCase{"gain_t1", "1", false, "unknown plant setting 'gain_t1'"},
        SettingCase{"lr", "12uH", false, "plant lr: '12uH' is not a number"},
        SettingCase{"model", "switchy", false, "plant model switchy is unknown"}));

TEST(PlantSettingEffect, LrAndCrMoveTheResonanceAndKeepEachOther) {
    plant::PlantParams p;
    // These starting values come from stage 1 but serve as the reference for stage 2 as well, so
    // the test relies on both stages starting with the same Cr and resonance.
    const double cr0 = sim::resonant_capacitance(p.stage[0]);
    const double fr0 = p.stage[0].fr_hz;
    std::string error;
    sim::PlantSetting s{"lr1", 1.1 * p.stage[0].lr_h, 0};
    ASSERT_TRUE(sim::apply_plant_setting(s, p, error)) << error;
    // Cr stays; fr falls with the square root of Lr; stage 2 untouched.
    EXPECT_NEAR(sim::resonant_capacitance(p.stage[0]) / cr0, 1.0, 1e-12);
    // Resonance is 1/(2*pi*sqrt(Lr*Cr)), so with Cr held, 1.1 times Lr gives about 0.953 times the
    // frequency. Without this update the stage would behave as if Cr had changed instead.
    EXPECT_NEAR(p.stage[0].fr_hz, fr0 / std::sqrt(1.1), 1e-6);
    EXPECT_DOUBLE_EQ(p.stage[1].fr_hz, fr0);
    const double lr1 = p.stage[0].lr_h;
    // A name without a stage digit addresses both stages, which is why both capacitances are
    // checked below.
    s = sim::PlantSetting{"cr", 0.9 * cr0, 0};
    ASSERT_TRUE(sim::apply_plant_setting(s, p, error)) << error;
    // Stage 1 must keep the Lr set by the earlier step, so settings add up and a later one does
    // not restore the defaults.
    EXPECT_DOUBLE_EQ(p.stage[0].lr_h, lr1);
    EXPECT_NEAR(sim::resonant_capacitance(p.stage[0]), 0.9 * cr0, 1e-18);
    EXPECT_NEAR(sim::resonant_capacitance(p.stage[1]), 0.9 * cr0, 1e-18);
    // Stage 2 still has its original Lr, so its frequency shows the change of Cr alone: a rise of
    // 1/sqrt(0.9), about 1.054.
    EXPECT_NEAR(p.stage[1].fr_hz, fr0 / std::sqrt(0.9), 1e-6);
}

// The sensor errors act where the plant makes its ADC readings: a 10 %
// gain on U2 reads 10 % more, an offset on I12 reads that many amperes more.
TEST(PlantSettingEffect, SensorGainAndOffsetReachTheAdcReadings) {
    plant::PlantParams quiet;
    // With noise off, the two plants differ in nothing but the sensor errors set below.
    quiet.adc_noise_lsb = 0;
    plant::PlantParams off = quiet;
    off.sensor[plant::ADC_CH_U2].gain = 1.1;
    off.sensor[plant::ADC_CH_I12].offset = 2.0;
    plant::Plant a(quiet), b(off);
    a.set_output_voltage(30.0);
    b.set_output_voltage(30.0);
    plant::StepInput in;
    const auto& ra = a.step(in);
    const auto& rb = b.step(in);
    // The raw reading is converted back with the channel's own scale, so the comparison is in
    // volts: 30 V with a gain of 1.1 must read 33 V.
    const double u_a = plant::adc_read(ra.adc_raw[plant::ADC_CH_U2], plant::ADC_SCALE_U2);
    const double u_b = plant::adc_read(rb.adc_raw[plant::ADC_CH_U2], plant::ADC_SCALE_U2);
    EXPECT_NEAR(u_a, 30.0, 0.05);
    EXPECT_NEAR(u_b, 33.0, 0.05);
    const double i_a = plant::adc_read(ra.adc_raw[plant::ADC_CH_I12], plant::ADC_SCALE_I_OUT);
    const double i_b = plant::adc_read(rb.adc_raw[plant::ADC_CH_I12], plant::ADC_SCALE_I_OUT);
    // Comparing the difference of the two readings isolates the offset, whatever current the stage
    // carries in this step.
    EXPECT_NEAR(i_b - i_a, 2.0, 0.05);
    // The physical output is the same: only the reading moved.
    EXPECT_DOUBLE_EQ(ra.u2_v, rb.u2_v);
}

// ---- The result document ----------------------------------------------------------------------

struct SimRun {
    // Stays -1 when the child cannot be started or is ended by a signal, so it cannot be mistaken
    // for an exit status the tests expect.
    int status = -1;
    std::string err;
};

// Runs the simulator to its end and returns its exit status and error text. Standard output is
// discarded; standard error goes through a file, which is read only after the child has ended, so
// the text is complete.
SimRun run_sim(const std::vector<std::string>& args, const std::string& err_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Owns the strings that argv points into. It must be complete before the pointers are taken,
    // since a later insertion could move the strings and leave argv dangling.
    std::vector<std::string> all{KORVEL_SIM_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    // The argument list of a spawned program has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    SimRun r;
    // posix_spawn returns an error number instead of setting errno, so any value other than 0
    // means no child was started.
    if (posix_spawn(&pid, KORVEL_SIM_EXE, &fa, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start korvel_sim";
        return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    std::ifstream f(err_path);
    r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return r;
}

std::string read_whole(const std::string& path) {
    // A file that cannot be opened yields an empty string, so callers that need content check for
    // that themselves.
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The number right after `key` (e.g. "\"first_s\":") at or after `from`; NaN if absent.
double number_after(const std::string& json, const std::string& key, size_t from = 0) {
    // An anchor search that found nothing passes npos as the start; this search then fails too and
    // the result is NaN, which fails the numeric comparisons made on it.
    const size_t at = json.find(key, from);
    if (at == std::string::npos) {
        return std::nan("");
    }
    // strtod stops at the first character that is not part of the number, such as the comma or
    // brace after the value.
    return std::strtod(json.c_str() + at + key.size(), nullptr);
}

class ResultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/korvel_result_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child process opens it.
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }
    std::string dir_;
};

// Stage 1 settles at 5 A, then an output short trips the fast over-current:
// one expectation holds, one fails, and the document says which and when.
constexpr const char* SHORT_SCENARIO = "flash table 0 0 0 0 0 0 0 5400 6200 900 5000 1200 62 100 "
                                       "0x0010 1\n"
                                       "duration 3.2\n"
                                       "initial u2 54\n"
                                       "at 2.3 load resistive 10.8\n"
                                       "at 3.0 load short\n"
                                       "at 3.1 expect fault = 0\n"
                                       "during 2.75..2.95 expect u2 53.46..54.54\n";

TEST_F(ResultTest, TheDocumentHoldsPlantValuesExpectationsFaultsAndPeaks) {
    const std::string scenario = write("short.txt", SHORT_SCENARIO);
    const std::string result = dir_ + "/result.json";
    // Planted first so that the run has to replace an existing file; any remainder of this text
    // would be found below.
    write("result.json", "an old result that must be replaced whole");
    const SimRun r = run_sim({"--batch", "--scenario", scenario, "--result", result, "--plant",
                              "lr1=13e-6", "--plant", "gain_u2=1.002"},
                             dir_ + "/err");
    // Status 1 means the run was completed but an expectation failed; a refused command line gives
    // 2, as the next test checks.
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string j = read_whole(result);
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.find("an old result"), std::string::npos);
    EXPECT_NE(j.find("\"scenario\":\"" + scenario + "\""), std::string::npos);
    EXPECT_NE(j.find("\"plant_settings\":[{\"name\":\"lr1\",\"value\":1.3e-05},"
                     "{\"name\":\"gain_u2\",\"value\":1.002}]"),
              std::string::npos)
        << j;
    // The effective values: stage 1's Lr moved, its Cr kept, stage 2 as designed.
    const size_t stage = j.find("\"stage\":[");
    // Searching from the start of the array makes the first match stage 1's value.
    EXPECT_DOUBLE_EQ(number_after(j, "\"lr_h\":", stage), 13e-6);
    EXPECT_NEAR(number_after(j, "\"cr_f\":", stage), 69.49e-9, 0.01e-9);
    // The first "},{" after the array's start is the border between the two stage objects, so this
    // search lands on stage 2.
    EXPECT_DOUBLE_EQ(number_after(j, "\"lr_h\":", j.find("},{", stage)), 20e-6);
    // Anchored at the u2 object, because a search from the top would take the first gain in the
    // document.
    EXPECT_DOUBLE_EQ(number_after(j, "\"gain\":", j.find("\"u2\":{")), 1.002);
    EXPECT_DOUBLE_EQ(number_after(j, "\"c_out_f\":"), 6e-3);
    EXPECT_NE(j.find("\"model\":\"averaged\""), std::string::npos);

    EXPECT_NE(j.find("\"outcome\":\"failed\""), std::string::npos);
    EXPECT_NE(j.find("\"exit_status\":1"), std::string::npos);
    EXPECT_NE(j.find("\"total\":2,\"held\":1,\"failed\":1"), std::string::npos) << j;
    const size_t first = j.find("\"first_failure\":{\"line\":6,\"text\":\"");
    ASSERT_NE(first, std::string::npos) << j;
    EXPECT_NE(j.find("expected fault = 0", first), std::string::npos);

    const size_t fault = j.find("{\"bit\":\"FAULT_I12OC\",\"first_s\":");
    ASSERT_NE(fault, std::string::npos) << j;
    const double when = number_after(j, "\"first_s\":", fault);
    EXPECT_GE(when, 3.0);
    // The trip must come within 1 ms of the short, and the document must carry the time of the
    // fault, not that of the failed check at 3.1 s.
    EXPECT_LT(when, 3.001);
    // 54 V into 10.8 ohm is 5 A; the short drives more before the trip.
    EXPECT_GT(number_after(j, "\"peak_i_out_a\":"), 5.0);
    const double lo = number_after(j, "\"lo_v\":", j.find("\"u2_settled\""));
    const double hi = number_after(j, "\"hi_v\":", j.find("\"u2_settled\""));
    // Regulated on a reading 0.2 % high: U2 sits near 53.89 V.
    EXPECT_GT(lo, 53.7);
    // The upper limit lies below the 54 V set-point, so it fails if gain_u2 is listed but not
    // applied: 54 / 1.002 is about 53.89 V. That is still inside the scenario's band of 53.46 to
    // 54.54 V, so the second expectation holds.
    EXPECT_LT(hi, 54.0);
    EXPECT_LE(lo, hi);
    EXPECT_GT(number_after(j, "\"settled_s\":"), 0.1);
    // The failed expectation at 3.1 s does not cut the run short; it goes on to the full duration.
    EXPECT_DOUBLE_EQ(number_after(j, "\"simulated_s\":"), 3.2);
    EXPECT_GT(number_after(j, "\"cpu_s\":"), 0.0);
    // Nothing but the result is left in the folder.
    EXPECT_NE(::access((dir_ + "/result.json").c_str(), F_OK), -1);
    // ls prints bare entry names, so the "/tmp" in the folder's path does not match; a leftover
    // temporary file with "tmp" in its name would.
    EXPECT_EQ(std::system(("test -z \"$(ls '" + dir_ + "' | grep tmp)\"").c_str()), 0);
}

TEST_F(ResultTest, AResultThatCannotBeWrittenIsRefusedBeforeTheRun) {
    const std::string scenario = write("short.txt", SHORT_SCENARIO);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* fragment;
    };
    // The first four cases vary the result path, and the last has a usable path but a bad plant
    // value. Each has to be refused with status 2 and its own message.
    const std::vector<Case> cases = {
        {"missing folder",
         {"--batch", "--scenario", scenario, "--result", dir_ + "/no/such/r.json"},
         "cannot write"},
        {"a directory", {"--batch", "--scenario", scenario, "--result", dir_}, "is a directory"},
        {"the scenario itself",
         {"--batch", "--scenario", scenario, "--result", scenario},
         "name the same file"},
        {"empty name", {"--batch", "--scenario", scenario, "--result="}, "needs a file name"},
        {"bad plant setting",
         {"--batch", "--scenario", scenario, "--result", dir_ + "/r.json", "--plant", "lr1=1"},
         "plant lr1 1 is out of range"},
    };
    for (const Case& c : cases) {
        // The error file is shared by the cases but truncated at each start, so a message from an
        // earlier case cannot satisfy a later one.
        const SimRun r = run_sim(c.args, dir_ + "/err");
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(::access(scenario.c_str(), F_OK), -1) << c.what;
        // Matters most when the scenario is also named as the result: its text must survive
        // unchanged.
        EXPECT_EQ(read_whole(scenario), SHORT_SCENARIO) << c.what;
        // Only the bad plant setting names this path, so its absence shows that the setting is
        // refused before a result file is created.
        EXPECT_EQ(::access((dir_ + "/r.json").c_str(), F_OK), -1) << c.what;
    }
}

} // namespace
