// The client's command line at its edges, one table: what each mistake is
// answered with (status and words), and the help, version and option checks
// that must never reach the port. The port does not exist, so a case that
// got as far as the converter would end with the link status instead. The
// simulator's and the plot script's edges are rows of the same table.
#include "cli_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One row of the table, filled in member order. The last two members have defaults, so a korvelctl
// row can stop after never; a row that sets no_file has to give program first.
struct EdgeCase {
    const char* name;
    std::vector<std::string> args; // "@DIR@" stands for the test's folder
    std::string input;
    // Compared with the exit status; runProgram gives -1 when the shell did not exit normally, so
    // that cannot match a row expecting 0, 2 or 3.
    int code;
    std::vector<std::string> says;  // each in standard output or error
    std::vector<std::string> never; // none of these in either
    std::string program = {};       // empty: korvelctl; else a command run by the shell
    // Has to contain @DIR@, because the test replaces that mark without checking that it was
    // found.
    std::string no_file = {};       // a file that must not exist afterwards
};

// Quoted for the shell.
std::string quoted(const std::string& s) {
    // Inside single quotes the shell takes every character literally except the quote itself. That
    // one closes the string, adds an escaped quote and opens the string again: a'b becomes
    // 'a'\''b'. This is how the row with 2;system('x') reaches the script as a single argument.
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Another program of the project, its standard error kept apart and its
// input from a file (never a terminal).
CliRun runProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const std::string& dir) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it. An empty input still creates the file, so the program reads
    // end of file at once instead of waiting.
    std::ofstream(dir + "/stdin") << input;
    // The program text goes in unquoted, so the shell splits and expands it as a command; only the
    // arguments and the redirection paths are quoted.
    std::string cmd = program;
    for (const std::string& a : args) {
        cmd += " " + quoted(a);
    }
    cmd += " <" + quoted(dir + "/stdin") + " >" + quoted(dir + "/stdout") + " 2>" +
           quoted(dir + "/stderr");
    // Returns only when the command has ended, so both output files are complete when they are
    // read below.
    const int status = std::system(cmd.c_str());
    CliRun r;
    // The value from system() is a wait status, not an exit code, and has to be unpacked. A
    // program the shell cannot find shows up here as 127.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream out, err;
    // Inserting an empty file sets the fail bit of the string stream, but str() still returns an
    // empty string, so a silent program needs no special case.
    out << std::ifstream(dir + "/stdout").rdbuf();
    err << std::ifstream(dir + "/stderr").rdbuf();
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Gives each row a fresh folder of its own and starts no simulator, so rows can run in any order
// or alone.
class CliEdges : public ::testing::TestWithParam<EdgeCase> {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char dir[] = "/tmp/korvel_edges_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // kept.csv is the witness that the test body compares after every row; notes.csv is the
        // input of the plot rows, a CSV file that holds no trace.
        std::ofstream(dir_ + "/kept.csv") << "an earlier log\n";
        std::ofstream(dir_ + "/notes.csv") << "no trace,at all\n1,2\n";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_P(CliEdges, AnswersAsItShould) {
    const EdgeCase& c = GetParam();
    std::vector<std::string> args;
    // Taken by value because the table's row is const and the mark is replaced in the copy.
    for (std::string a : c.args) {
        // Replaces the first mark in an argument only; 5 is the length of @DIR@. With the folder
        // /tmp/korvel_edges_ab12cd, @DIR@/new.csv becomes /tmp/korvel_edges_ab12cd/new.csv.
        if (const size_t at = a.find("@DIR@"); at != std::string::npos) {
            a.replace(at, 5, dir_);
        }
        args.push_back(a);
    }
    const CliRun r =
        c.program.empty() ? Korvelctl(args, c.input) : runProgram(c.program, args, c.input, dir_);
    // Joined so that a row need not say which stream carries a message; a phrase that moves from
    // one stream to the other goes unnoticed here.
    const std::string both = r.out + r.err;
    if (!c.no_file.empty()) {
        std::string path = c.no_file;
        // If the mark were absent, find would return npos and replace would throw
        // std::out_of_range, ending the case with an exception.
        path.replace(path.find("@DIR@"), 5, dir_);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
    }
    // These checks do not stop at the first failure, so one run shows a wrong status together with
    // each missing or unexpected phrase.
    EXPECT_EQ(r.code, c.code) << both;
    for (const std::string& s : c.says) {
        EXPECT_NE(both.find(s), std::string::npos) << "missing: " << s << "\n" << both;
    }
    for (const std::string& s : c.never) {
        EXPECT_EQ(both.find(s), std::string::npos) << "unexpected: " << s << "\n" << both;
    }
    // Checked for every row, also those that do not name the file. ExistingCsvIsKept is the row
    // that offers it as a log target without --force.
    std::ifstream kept(dir_ + "/kept.csv");
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), "an earlier log\n") << "an existing file was touched";
}

// The status tells how far a run got: 2 is a refused command line, 3 means the arguments were
// accepted and the missing port stopped it. So 300ms and 0.3s expect 3, while 2h expects 2. Where
// never lists "cannot use the port", the mistake has to be found before the port is tried. The
// bound 655.35 is 65535 steps of 0.01, far below 1e10. The lambda makes each row's name part of
// the test name, so names have to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CliEdges,
    ::testing::Values(EdgeCase{"MicroInHelp", {"deadtime", "--help"}, "", 0, {"--lm µH"}, {"Â"}},
                      EdgeCase{"Version", {"--version"}, "", 0, {"korvelctl 1."}, {"Usage"}},
                      EdgeCase{"VersionWinsOverMistakes",
                               {"status", "--bogus", "--version"},
                               "",
                               0,
                               {"korvelctl 1."},
                               {}},
                      EdgeCase{"PortOptionalInUsage",
                               {"--help"},
                               "",
                               0,
                               {"korvelctl [--port PATH] COMMAND", "$KORVEL_PORT", "Exit status:",
                                "130  watch or monitor ended by Ctrl-C", "Values are given in"},
                               {"korvelctl --port PATH"}},
                      EdgeCase{"CommandHelpPointsToTheOverview",
                               {"set", "--help"},
                               "",
                               0,
                               {"Usage: korvelctl [--port PATH] set", "'korvelctl --help'"},
                               {"Exit status", "Values are given in", "4  refused"}},
                      EdgeCase{"DurationWithAUnit",
                               {"--port", NO_PORT, "watch", "--duration", "300ms"},
                               "",
                               3,
                               {"cannot use the port " + NO_PORT},
                               {"is not"}},
                      EdgeCase{"DurationInSecondsWithItsUnit",
                               {"--port", NO_PORT, "watch", "--duration", "0.3s"},
                               "",
                               3,
                               {"cannot use the port"},
                               {"is not"}},
                      EdgeCase{"DurationWithAnUnknownUnit",
                               {"--port", NO_PORT, "watch", "--duration", "2h"},
                               "",
                               2,
                               {"--duration: '2h' is not a time"},
                               {}},
                      EdgeCase{"HugeNumberIsOutOfRange",
                               {"--port", NO_PORT, "set", "--u2", "1e10"},
                               "",
                               2,
                               {"'1e10' is not in the range a frame can carry (0 to 655.35)"},
                               {"not a number"}},
                      EdgeCase{"WordIsNoNumber",
                               {"--port", NO_PORT, "set", "--u2", "x1"},
                               "",
                               2,
                               {"is not a number"},
                               {}},
                      EdgeCase{"CsvNeedsWatch",
                               {"--port", NO_PORT, "start", "--csv", "@DIR@/new.csv"},
                               "",
                               2,
                               {"start: --csv works only with --watch"},
                               {}},
                      EdgeCase{"DurationNeedsWatch",
                               {"--port", NO_PORT, "start", "--duration", "2"},
                               "",
                               2,
                               {"start: --duration works only with --watch"},
                               {}},
                      EdgeCase{"ForceNeedsCsv",
                               {"--port", NO_PORT, "watch", "--force"},
                               "",
                               2,
                               {"watch: --force works only with --csv"},
                               {}},
                      EdgeCase{"ExistingCsvIsKept",
                               {"--port", NO_PORT, "watch", "--csv", "@DIR@/kept.csv", "--duration",
                                "1"},
                               "",
                               2,
                               {"kept.csv exists", "--force"},
                               {"cannot use the port"}},
                      EdgeCase{"UnknownMonitorKey",
                               {"--port", NO_PORT, "monitor", "--keys", "oZZ"},
                               "",
                               2,
                               {"--keys: 'Z' is no monitor key"},
                               {"cannot use the port"}},
                      EdgeCase{"UnknownPipedMonitorKeys",
                               {"--port", NO_PORT, "monitor"},
                               "ou#!\n",
                               2,
                               {"standard input: '#!' are no monitor key"},
                               {"cannot use the port"}},
                      EdgeCase{"SimulatorVersion",
                               {"--version"},
                               "",
                               0,
                               {"korvel_sim, converter firmware 1."},
                               {},
                               KORVEL_SIM_EXE},
                      EdgeCase{"SimulatorStatusIntoAFile",
                               {"--batch", "--status", "--duration", "1.5s"},
                               "",
                               0,
                               {"start-up delay", "|  load"},
                               {"\x1b", "\r"},
                               KORVEL_SIM_EXE},
                      EdgeCase{"PlotOfAFileThatIsNoTrace",
                               {"@DIR@/notes.csv", "@DIR@/notes.png"},
                               "",
                               2,
                               {"is not a trace of korvel_sim", "nothing drawn"},
                               {},
                               KORVEL_SOURCE_DIR "/scripts/plot-trace.sh",
                               "@DIR@/notes.png"},
                      EdgeCase{"PlotWithAWordForATime",
                               {"@DIR@/notes.csv", "@DIR@/notes.png", "t", "1", "2;system('x')"},
                               "",
                               2,
                               {"FROM and TO are times in seconds"},
                               {},
                               KORVEL_SOURCE_DIR "/scripts/plot-trace.sh",
                               "@DIR@/notes.png"}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// Forcing overwrites the earlier file (and the missing port ends the run).
TEST(CliEdgesForce, ForceReplacesAnExistingLog) {
    // Makes its own folder, since a plain TEST has no fixture to create or remove one.
    char dir[] = "/tmp/korvel_force_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/old.csv";
    std::ofstream(file) << "an earlier log\n";
    // The port is missing, so the run ends before any sample; what is left in the file shows what
    // --force does by itself.
    const CliRun r =
        Korvelctl({"--port", NO_PORT, "watch", "--csv", file, "--force", "--duration", "300ms"});
    // Status 3 and not 2: the existing file was accepted and the run went on to the port.
    EXPECT_EQ(r.code, 3) << r.err;
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    // rfind with position 0 can match only at the start, so this is a prefix test. The header in
    // place of the earlier text shows that the file was replaced, not appended to, even though the
    // port failed.
    EXPECT_EQ(first.rfind("time,t_s,status", 0), 0u) << first;
    // The header line does not count as a row, hence 0 although the file is not empty.
    EXPECT_NE(r.err.find("0 rows written to " + file), std::string::npos) << r.err;
    // Reached even when a check above fails, because EXPECT does not return; the ASSERT on mkdtemp
    // does, but then there is no folder to remove.
    std::system((std::string("rm -rf '") + dir + "'").c_str());
}

} // namespace
