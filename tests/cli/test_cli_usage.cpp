// korvelctl without a converter: usage errors and their exit status, the
// help of every command, a port that does not exist and a peer that never
// answers.
#include "cli_fixture.h"

#include "Cli_commands.h"

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One row of the usage table. The arguments go to the client exactly as listed, so a row whose
// command needs a port has to carry its own --port, unless the absent port is the error it checks.
struct UsageCase {
    std::vector<std::string> args;
    // A fragment that has to occur somewhere in standard error, not the whole text. Rows can
    // therefore hold just the part that tells one error from another, such as "on or off".
    std::string message;
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, IsRefusedWithExitStatus2AndSaysWhy) {
    const UsageCase& c = GetParam();
    const CliRun r = Korvelctl(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused call prints its explanation on standard error alone. A usage text or partial
    // result on standard output fails the row.
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The port does not exist: every one of these must fail before the port is
// touched, or it would report a link failure instead.
INSTANTIATE_TEST_SUITE_P(
    Table, CliUsage,
    ::testing::Values(
        UsageCase{{}, "no command given"},
        UsageCase{{"frobnicate"}, "unknown command 'frobnicate'"},
        UsageCase{{"--port", NO_PORT, "status", "--bogus"}, "unknown option '--bogus'"},
        UsageCase{{"status"}, "no port given"},
        UsageCase{{"--port", NO_PORT, "set"}, "nothing to set"},
        UsageCase{{"--port", NO_PORT, "set", "--u2", "abc"}, "'abc' is not a number"},
        UsageCase{{"--port", NO_PORT, "set", "--u2", ""}, "is not a number"},
        UsageCase{{"--port", NO_PORT, "set", "--u2"}, "needs a value"},
        UsageCase{{"--port", NO_PORT, "set", "--llc1", "maybe"}, "on or off"},
        UsageCase{{"--port", NO_PORT, "set", "--cap", "5"}, "4, 6 or 8"},
        UsageCase{{"--port", NO_PORT, "set", "--u2", "50", "--u2", "51"}, "given twice"},
        UsageCase{{"--port", NO_PORT, "status", "--json=yes"}, "takes no value"},
        UsageCase{{"--port", NO_PORT, "status", "extra"}, "expects 0 argument(s), got 1"},
        UsageCase{{"--port", NO_PORT, "calibrate", "u3", "1"}, "unknown channel 'u3'"},
        UsageCase{{"--port", NO_PORT, "calibrate", "u1"}, "expects 2 argument(s), got 1"},
        UsageCase{{"--port", NO_PORT, "calibrate", "u2", "400"}, "outside what the frame carries"},
        UsageCase{{"--port", NO_PORT, "serial", "12a"}, "a whole number"},
        UsageCase{{"--port", NO_PORT, "serial", "-1"}, "in the range 0 to"},
        UsageCase{{"--port", NO_PORT, "deadtime", "--co", "70000"}, "in the range 0 to 65535"},
        UsageCase{{"--port", NO_PORT, "deadtime", "--offset", "-40000"},
                  "in the range -32768 to 32767"},
        UsageCase{{"--port", NO_PORT, "watch", "--duration", "0"}, "must be above 0"},
        UsageCase{{"--port", NO_PORT, "backup"}, "expects 1 argument(s), got 0"},
        UsageCase{{"--port", NO_PORT, "diff", "/nonexistent/file.json"}, "cannot read"}));

// Settings documents that cannot be used, each refused before the port is
// opened.
struct DocumentCase {
    // Fed to the client on its standard input, which the test names with "-" in place of a file.
    std::string document;
    std::string message;
};

class CliBadDocument : public ::testing::TestWithParam<DocumentCase> {};

// Each document goes through both commands, because diff and restore have to refuse the same input
// in the same way. Both runs share one test name, so the messages carry the command to tell which
// of them failed.
TEST_P(CliBadDocument, IsAUsageErrorForDiffAndRestore) {
    const DocumentCase& c = GetParam();
    for (const char* command : {"diff", "restore"}) {
        const CliRun r = Korvelctl({"--port", NO_PORT, command, "-"}, c.document);
        EXPECT_EQ(r.code, 2) << command << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << command << ": " << r.err;
    }
}

// Wraps the inside of a settings object, given without its braces, in an otherwise valid document,
// so that the setting is the one thing left to refuse. For example, "llc1_enable": 1 becomes
// {"format": "korvel-settings", "format_version": 1, "settings": {"llc1_enable": 1}}.
std::string doc(const std::string& settings) {
    return R"({"format": "korvel-settings", "format_version": 1, "settings": {)" + settings + "}}";
}

// The rows go from the outside in: the text, the top level, the format, its version, the settings
// object, then single settings. The unknown name u2_setpoint_v differs from the valid
// u2_setpoint_V only in the case of its last letter, so names have to match exactly. 54.123 lies
// between the steps 54.12 and 54.13.
INSTANTIATE_TEST_SUITE_P(
    Table, CliBadDocument,
    ::testing::Values(
        DocumentCase{"not json", "not a JSON document"},
        DocumentCase{"[1, 2]", "the top is no object"},
        DocumentCase{R"({"format": "other", "format_version": 1, "settings": {}})",
                     "\"format\" is not \"korvel-settings\""},
        DocumentCase{R"({"format": "korvel-settings", "format_version": 2, "settings": {}})",
                     "format_version 2"},
        DocumentCase{R"({"format": "korvel-settings", "format_version": 1})",
                     "\"settings\" is missing"},
        DocumentCase{doc(R"("u2_setpoint_v": 54)"), "unknown setting \"u2_setpoint_v\""},
        DocumentCase{doc(R"("u2_setpoint_V": 54.123)"), "must be a multiple of 0.01 V"},
        DocumentCase{doc(R"("u2_setpoint_V": "54")"), "must be a number"},
        DocumentCase{doc(R"("u2_setpoint_V": 700)"), "outside what the converter can be sent"},
        DocumentCase{doc(R"("llc1_enable": 1)"), "must be true or false"},
        DocumentCase{doc(R"("output_capacitance_mF": 5)"), "must be 4, 6 or 8"},
        DocumentCase{doc(R"("deadtime_offset_ns": 1.5)"), "must be a whole number"}));

// The exit statuses and the values paragraph are shown once, in the
// overview; a command's help points there instead of repeating them.
TEST(CliHelp, EveryCommandHasItsHelpAndTheOverviewTheExitStatuses) {
    const CliRun overview = Korvelctl({"--help"});
    EXPECT_EQ(overview.code, 0) << overview.err;
    EXPECT_NE(overview.out.find("3  link failure"), std::string::npos);
    // The loop runs over the client's own command table, so a command added there is checked here
    // without a change to this test.
    for (const CommandSpec& c : Commands()) {
        // The two spaces before the name and the one after it make this match a listed entry.
        // Without them "set" would also be found inside "settings".
        EXPECT_NE(overview.out.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
        // Both spellings, the option after the command and the help command before it, have to
        // lead to the same kind of page.
        for (const std::vector<std::string>& args : {std::vector<std::string>{c.name, "--help"},
                                                     std::vector<std::string>{"help", c.name}}) {
            const CliRun r = Korvelctl(args);
            EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
            EXPECT_NE(r.out.find(std::string("Usage: korvelctl [--port PATH] ") + c.name),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("4  refused"), std::string::npos) << c.name;
            EXPECT_NE(r.out.find("'korvelctl --help'"), std::string::npos) << c.name;
            for (const OptionSpec& o : c.options) {
                EXPECT_NE(r.out.find("--" + o.name.toStdString()), std::string::npos)
                    << c.name << " " << o.name.toStdString();
            }
        }
    }
}

TEST(CliLink, AMissingPortIsALinkFailureNamingThePort) {
    // These argument lists have to stay valid: a usage error is reported before the port is
    // touched and would give status 2 instead of 3.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"set", "--u2", "50"},
          std::vector<std::string>{"watch", "--duration", "0.5"},
          std::vector<std::string>{"monitor", "--keys", "o"}}) {
        // The port option goes in front of the command, so args[0] remains the command's name for
        // the failure messages.
        std::vector<std::string> full{"--port", NO_PORT};
        full.insert(full.end(), args.begin(), args.end());
        const CliRun r = Korvelctl(full);
        EXPECT_EQ(r.code, 3) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("cannot use the port " + NO_PORT), std::string::npos)
            << args[0] << ": " << r.err;
    }
}

// A pseudo-terminal whose other end is held open but never answers.
class SilentPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave_, &t);
        // Raw mode switches off the terminal's output processing, which could otherwise turn a
        // newline byte into two. The tests compare what arrives at the master byte for byte.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        port_ = name;
        // Keep a slave descriptor open so that the line stays up between the
        // client's port sessions; the master only collects what comes.
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    // Takes what is queued at the master and returns without waiting, so call it after the client
    // has ended. The bytes are consumed: a second call returns only what came in since.
    std::string received() {
        std::string bytes;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            // A timeout of 0 makes this a pure check. Without it the read below would block once
            // the queue is empty, as the slave end is still open.
            if (poll(&p, 1, 0) <= 0) {
                return bytes;
            }
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                return bytes;
            }
            // The length is passed because the frames contain zero bytes, at which a plain C
            // string would end.
            bytes.append(buf, static_cast<size_t>(n));
        }
    }
    // Both descriptors start at -1 because TearDown runs even when the assertion in SetUp fails,
    // and it must not close a descriptor that belongs to something else.
    int master_ = -1;
    int slave_ = -1;
    std::string port_;
};

TEST_F(SilentPeer, StatusGivesUpAfterSixRequestsAsALinkFailure) {
    const CliRun r = Korvelctl({"--port", port_, "status"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
    // What went out: the identity read of a fresh connection, repeated until
    // more than five failures take the link down.
    const std::string sent = received();
    // Built from single characters, since a string literal would be cut at the first zero byte.
    const std::string frame{'\x01', '\xA6', '\xA6', 0, 0, 0, 0, '\x4D'};
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        expected += frame;
    }
    // Equality checks the count as well as the content: six frames of 8 bytes make 48, and one
    // request more or fewer, or any stray byte, fails.
    EXPECT_EQ(sent, expected);
}

TEST_F(SilentPeer, WatchEndsAsALinkFailure) {
    // The duration bounds the run, but reaching its end without an answer must not count as a
    // normal end with status 0.
    const CliRun r = Korvelctl({"--port", port_, "watch", "--duration", "1.5"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
}

TEST_F(SilentPeer, MonitorWithoutValueLinesIsALinkFailure) {
    const CliRun r = Korvelctl({"--port", port_, "monitor", "--keys", "o"});
    EXPECT_EQ(r.code, 3) << r.err;
    // The key goes out once and unchanged, with no line end added and no repetition when nothing
    // comes back.
    EXPECT_EQ(received(), "o");
}

} // namespace
