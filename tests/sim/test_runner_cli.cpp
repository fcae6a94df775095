// The korvel_sim program as a user runs it: options, messages and exit
// status, batch runs with scenarios, traces and the flash file. Every way a
// hostile or careless invocation can go wrong is one row of one table: its
// files as set up, the status and message it must end with, and what must
// be left of the files afterwards.
#include "runner/Korvel_scenario.h"
#include "runner/Korvel_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts the simulator as a child process and judges it from the outside, by its exit status, its
// two output streams and the files it leaves. run_sim does the spawning, reading, signalling and
// reaping for the tests here and hands back a Result. CliTest gives each test a fresh temporary
// folder, so the files written by one test never reach the next. The large table test builds its
// files just before each run and inspects them just after, while the kill test repeats one
// scenario with SIGKILL at stepped delays. The expected pages come from the same page builder,
// good_page, fed with the words below.
extern char** environ;

namespace {

// The default status of -1 matches no real exit status, so a run that could not be started also
// fails the status checks of its test.
struct Result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs korvel_sim with the arguments and collects its output. With signal_after_ms, a
// SIGTERM (or `signal`) is sent that long after the start.
Result run_sim(const std::vector<std::string>& args, int timeout_s = 120, int signal_after_ms = -1,
               int signal = SIGTERM) {
    // Both early returns below hand back this untouched result after ADD_FAILURE, which marks the
    // test failed without ending it.
    Result r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child keeps only the write ends, now its standard output and error; the read ends belong
    // to this process.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> all{KORVEL_SIM_EXE};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer into the strings of `all`, so `all` must stay alive and unchanged until
    // the spawn has been made. The program name comes first, as argv[0], and a null pointer ends
    // the list.
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, which is why the message
    // below uses rc.
    const int rc = posix_spawn(&pid, KORVEL_SIM_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the write ends. While one is open the pipe never reports
    // end of file, and the loop below would run on to the deadline even after the child has
    // exited.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "spawn: " << std::strerror(rc);
        return r;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(timeout_s);
    // The signal goes out once only. The child is not reaped before waitpid at the end, so its pid
    // cannot pass to another process, even if it has already exited when the signal is sent.
    bool signalled = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = 2;
    // Both pipes are drained together until each reaches end of file. Reading one to its end first
    // could block a child that has filled the other.
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (signal_after_ms >= 0 && !signalled &&
            std::chrono::steady_clock::now() >=
                start + std::chrono::milliseconds(signal_after_ms)) {
            kill(pid, signal);
            signalled = true;
        }
        // Before the signal is due the wait is 1 ms, so that it leaves close to its time;
        // otherwise 100 ms is enough to notice the deadline. A timeout or an interrupted poll just
        // goes round again.
        if (poll(fds, 2, signal_after_ms >= 0 && !signalled ? 1 : 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone and that holds no more data may report POLLHUP without
            // POLLIN. It must still be read, since the read returning 0 is what closes it below.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the other stream can carry
                // on alone.
                fds[i].fd = -1;
                --open_fds;
            } else {
                into[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Pipes still open here mean that the deadline passed. Without the kill, waitpid below could
    // wait for ever.
    if (open_fds > 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "korvel_sim did not finish in " << timeout_s << " s";
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child ended by a signal gives -1, so a SIGTERM that the program does not handle cannot be
    // mistaken for a normal exit.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// 64 words of 4 bytes make the 256 bytes of the flash file, so a page can be compared with slurp's
// result byte for byte.
std::string page_bytes(const std::array<uint32_t, 64>& page) {
    std::string bytes(256, '\0');
    std::memcpy(bytes.data(), page.data(), 256); // little-endian, as the host
    return bytes;
}

// Index 7 holds 5400 and index 8 holds 6200. The kill test sends 5000 and 6200, so its expected
// new page differs from this one in word 7 only.
constexpr uint32_t STAGE1_WORDS[16] = {0,    0,   0,    0,    0,  0,   0,      5400,
                                       6200, 900, 5000, 1200, 62, 100, 0x0010, 1};

// The folder is made before each test and removed after it, with whatever files the test and the
// simulator left there.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/korvel_cli_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of the statement, so the text is on file
        // before a run can read it.
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

// Help is a successful request: it exits with 0 and its text is looked for on standard output,
// whereas refusals are looked for on standard error.
TEST_F(CliTest, HelpDescribesTheOptions) {
    const Result r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"Usage: korvel_sim", "--link", "--flash", "--monitor", "--scenario",
                               "--trace", "--duration", "--batch", "Exit status"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

// One row per way an invocation can go wrong (or right, where the sound
// behaviour is to carry on): the files it meets, the exit status, a fragment
// of its message, and what must be left afterwards.
TEST_F(CliTest, EveryInvocationEndsSoundlyWithAClearMessage) {
    // Written ahead of the table because the expected message of one row contains this path. The
    // fault is in the second line, hence \":2:\" there.
    const std::string bad = write("bad.txt", "duration 1\nat 1 load sideways\n");
    const std::string old_page = page_bytes(sim::good_page(STAGE1_WORDS));
    // Each call overwrites the same s.txt. That works because a row's setup runs immediately
    // before its own run, not while the table is being built.
    auto scenario = [&](const std::string& text) { return write("s.txt", text); };
    // Setup and after are functions so that they act around the run of their own row. A status of
    // 2 also brings the stricter output checks in the loop below.
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> setup; // makes the files, gives the arguments
        int status;
        std::string fragment; // in standard error; empty: none looked for
        // An empty function means there is nothing to look at afterwards.
        std::function<void()> after = nullptr;
        // In milliseconds after the start, as for run_sim; -1 sends no signal.
        int signal_after_ms = -1;
    };
    const std::string d = dir_;
    const std::vector<Case> cases = {
        // Options and values.
        {"unknown option", [] { return std::vector<std::string>{"--bogus"}; }, 2,
         "unknown option '--bogus'"},
        {"missing value", [] { return std::vector<std::string>{"--duration"}; }, 2,
         "needs a value"},
        {"bad duration",
         [] {
             return std::vector<std::string>{"--duration", "soon"};
         },
         2, "bad duration 'soon'"},
        {"zero trace interval",
         [] {
             return std::vector<std::string>{"--trace-interval", "0"};
         },
         2, "bad trace interval"},
        {"batch without duration", [] { return std::vector<std::string>{"--batch"}; }, 2,
         "--batch needs --duration"},
        {"batch with link",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "1", "--link", d + "/tty"};
         },
         2, "--link"},
        {"batch with control",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "1", "--control", d + "/c"};
         },
         2, "--control"},
        {"stray argument", [] { return std::vector<std::string>{"stray"}; }, 2,
         "unexpected argument 'stray'"},
        {"empty flash name",
         [] {
             return std::vector<std::string>{"--flash", ""};
         },
         2, "'--flash' needs a file name"},
        {"empty link name",
         [] {
             return std::vector<std::string>{"--link", ""};
         },
         2, "'--link' needs a file name"},
        {"empty trace name", [] { return std::vector<std::string>{"--trace="}; }, 2,
         "'--trace' needs a file name"},
        // Scenarios.
        {"missing scenario",
         [&] {
             return std::vector<std::string>{"--batch", "--scenario", d + "/missing.txt"};
         },
         2, "cannot read"},
        {"scenario with a bad line",
         [&] {
             return std::vector<std::string>{"--batch", "--scenario", bad};
         },
         2, bad + ":2:"},
        {"directory as scenario",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "1", "--scenario", d};
         },
         2, "is a directory"},
        {"max_substep without a lower bound",
         [&] {
             // The value is positive, so a check for greater than zero alone would let it through;
             // the row asks for a real lower limit.
             return std::vector<std::string>{"--batch", "--scenario",
                                             scenario("duration 1\nplant max_substep 1e-13\n")};
         },
         2, "plant max_substep 1e-13 is out of range"},
        {"noise_seed beyond 64 bits",
         [&] {
             // 64 bits reach about 1.8e19, so 1e300 has to be refused before any conversion to an
             // integer. The message prints the parsed number, which is why it reads 1e+300.
             return std::vector<std::string>{"--batch", "--scenario",
                                             scenario("duration 1\nplant noise_seed 1e300\n")};
         },
         2, "plant noise_seed 1e+300 is out of range"},
        {"absurd capacitor",
         [&] {
             // The fragment includes the permitted range, so a change of these limits must be made
             // here too.
             return std::vector<std::string>{"--batch", "--scenario",
                                             scenario("duration 1\nplant c_out 1000\n")};
         },
         2, "plant c_out 1000 is out of range (0.0001 to 0.1 F)"},
        {"absurd load",
         [&] {
             return std::vector<std::string>{"--batch", "--scenario",
                                             scenario("duration 1\nat 0.5 load current 1e300\n")};
         },
         2, "s.txt:2:"},
        // The flash file.
        {"flash in a missing folder",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--flash",
                                             d + "/no/such/dir/flash.bin"};
         },
         2, "cannot write"},
        {"directory as flash file",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--flash", d};
         },
         2, "is a directory"},
        {"1 MiB flash file",
         [&] {
             // 1 << 20 is 1048576, the size the message must quote. The check afterwards shows
             // that the refused file was not cut down to a page.
             std::ofstream(d + "/big.bin") << std::string(1 << 20, 'x');
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--flash",
                                             d + "/big.bin"};
         },
         2, "is 1048576 bytes, not a flash page of 256 bytes",
         [&] { EXPECT_EQ(slurp(d + "/big.bin").size(), 1u << 20); }},
        {"FIFO as flash file",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer appears. A run that hung
             // there would be killed at the 60 s limit and reported as unfinished.
             mkfifo((d + "/fifo").c_str(), 0600);
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--flash",
                                             d + "/fifo"};
         },
         2, "is not a regular file"},
        {"read-only flash file",
         [&] {
             std::ofstream(d + "/ro.bin", std::ios::binary) << old_page;
             // The mode is changed only after the page has been written, and the content must
             // still be the same after the refusal.
             chmod((d + "/ro.bin").c_str(), 0444);
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--flash",
                                             d + "/ro.bin"};
         },
         2, "is not writable", [&] { EXPECT_EQ(slurp(d + "/ro.bin"), old_page); }},
        {"flash and trace naming one file",
         [&] {
             // The trace path has an extra \"/./\", so the two names differ as text but lead to
             // the same file. The page must survive, which means that it was not opened as a trace
             // first.
             std::ofstream(d + "/page.bin", std::ios::binary) << old_page;
             return std::vector<std::string>{"--batch",        "--duration",    "0.1",
                                             "--flash",        d + "/page.bin", "--trace",
                                             d + "/./page.bin"};
         },
         2, "--flash and --trace name the same file",
         [&] { EXPECT_EQ(slurp(d + "/page.bin"), old_page); }},
        // The trace.
        {"trace in a missing folder",
         [&] {
             return std::vector<std::string>{"--batch", "--duration", "0.1", "--trace",
                                             d + "/no/such/dir/t.csv"};
         },
         2, "cannot write"},
        {"trace kept when a later option fails",
         [&] {
             // The trace option comes before the faulty flash option. The old content survives
             // only if the trace is not truncated until the other options have been accepted.
             std::ofstream(d + "/keep.csv") << "precious\n";
             return std::vector<std::string>{"--batch",       "--duration", "0.1", "--trace",
                                             d + "/keep.csv", "--flash",    d};
         },
         2, "is a directory", [&] { EXPECT_EQ(slurp(d + "/keep.csv"), "precious\n"); }},
        // The link to the port.
        {"link over a plain file",
         [&] {
             std::ofstream(d + "/plain") << "mine\n";
             return std::vector<std::string>{"--duration", "0.1", "--link", d + "/plain"};
         },
         2, "exists and is not a symbolic link", [&] { EXPECT_EQ(slurp(d + "/plain"), "mine\n"); }},
        {"link over someone else's link",
         [&] {
             symlink("/etc/hostname", (d + "/other").c_str());
             return std::vector<std::string>{"--duration", "0.1", "--link", d + "/other"};
         },
         2, "not to a pseudo-terminal",
         [&] {
             char target[64] = {};
             // readlink adds no terminating zero. The buffer starts zeroed and one byte is held
             // back, so the target is a proper string for the comparison.
             ASSERT_GT(readlink((d + "/other").c_str(), target, sizeof target - 1), 0);
             EXPECT_STREQ(target, "/etc/hostname");
         }},
        {"link to a pseudo-terminal in use",
         [&] {
             // One held open by this test for the run.
             static int held = -1;
             // The static keeps one master open across repeated runs of the test in the same
             // process. While it is open the terminal behind the link exists, which makes this
             // link differ from the stale one below.
             if (held < 0) {
                 held = posix_openpt(O_RDWR | O_NOCTTY);
                 grantpt(held);
                 unlockpt(held);
             }
             symlink(ptsname(held), (d + "/busy").c_str());
             return std::vector<std::string>{"--duration", "0.1", "--link", d + "/busy"};
         },
         2, "a pseudo-terminal still in use",
         [&] {
             struct stat st {};
             // lstat looks at the link itself, so this says that the link is still there, whatever
             // it points to.
             EXPECT_EQ(lstat((d + "/busy").c_str(), &st), 0);
         }},
        {"stale link of a killed run is replaced",
         [&] {
             // The target is meant not to exist, leaving a dangling link as after a kill.
             // Replacing it is allowed, so this row expects status 0.
             symlink("/dev/pts/987654", (d + "/stale").c_str());
             return std::vector<std::string>{"--duration", "0.2", "--link", d + "/stale"};
         },
         0, "",
         [&] {
             struct stat st {};
             // stat would follow the link and fail for a dangling one too; lstat fails only if the
             // link itself is gone.
             EXPECT_NE(lstat((d + "/stale").c_str(), &st), 0) << "removed at the end";
         }},
        // Signals.
        {"SIGTERM ends a long batch run cleanly",
         [&] {
             // The duration is far longer than the run should last, so that the SIGTERM after 500
             // ms ends it. Status 0 and the statistics show that the program finished in an
             // orderly way.
             return std::vector<std::string>{"--batch", "--duration",    "100000",
                                             "--trace", d + "/term.csv", "--stats"};
         },
         0, "simulated ",
         [&] {
             const std::string t = slurp(d + "/term.csv");
             EXPECT_EQ(t.back(), '\n') << "the trace ends with a whole row";
         },
         500},
    };
    // The rows share one folder and run in order, so a file left by one is still there for the
    // next; apart from s.txt, they use names of their own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> args = c.setup();
        const Result r = run_sim(args, 60, c.signal_after_ms);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.fragment.empty()) {
            EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
        }
        if (c.status == 2) {
            // One clear line (and the hint for usage errors), nothing else.
            EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            // Scripts take the first line of standard output as the port, as the live tests do, so
            // a refused run must print nothing there.
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        if (c.after) {
            c.after();
        }
    }
}

// A kill at any moment, also in the middle of a save, leaves a whole page in
// the file: the old one, the erased one between erase and program (the
// firmware's own order), or the new one; never a short file.
TEST_F(CliTest, KillDuringSavesLeavesAWholePage) {
    const std::string old_page = page_bytes(sim::good_page(STAGE1_WORDS));
    // The page expected after a save: the starting words with only the set-point in word 7 changed
    // from 5400 to 5000.
    uint32_t changed[16];
    std::copy(STAGE1_WORDS, STAGE1_WORDS + 16, changed);
    changed[7] = 5000;
    const std::string new_page = page_bytes(sim::good_page(changed));
    // Erased flash reads as all ones, so an erased page is 256 bytes of 0xFF.
    const std::string erased(256, '\xFF');
    // The set-point is sent once, before the first save, so all three saves store the same page.
    // They fall at 1.3, 2.8 and 4.3 s of 6 simulated seconds, which gives the kills several erase
    // and program steps to hit.
    const std::string s = write("saves.txt", "duration 6\n"
                                             "at 1.2 send setpoints 5000 6200 1\n"
                                             "at 1.3 send code SC_SAVE\n"
                                             "at 2.8 send code SC_SAVE\n"
                                             "at 4.3 send code SC_SAVE\n");
    const std::string flash = dir_ + "/flash.bin";
    // The saves are in the first third of the run; kills spread over it.
    const Result probe = [&] {
        std::ofstream(flash, std::ios::binary) << old_page;
        return run_sim({"--batch", "--scenario", s, "--flash", flash, "--stats"});
    }();
    // Both checks are fatal: without a good uninterrupted run there is neither a run time to
    // spread the kills over nor proof that the new page is the expected one.
    ASSERT_EQ(probe.status, 0) << probe.err;
    ASSERT_EQ(slurp(flash), new_page) << "the scenario saves the new set-point";
    // Kills spread over the run's wall-clock time (the probe's), 1 ms apart at least.
    const size_t in = probe.err.find(" s in ");
    ASSERT_NE(in, std::string::npos) << probe.err;
    // The marker is 6 characters long, so the number starts right after it, and stod stops at the
    // first character that is not part of it. A text with \" s in 0.25\" gives 250 ms.
    const int wall_ms = static_cast<int>(std::stod(probe.err.substr(in + 6)) * 1000.0);
    // A wall time of 400 ms gives steps of 10 ms and 41 runs, from 0 to 400. Below 40 ms the
    // division gives 0, and max keeps the loop moving by 1 ms.
    const int step = std::max(1, wall_ms / 40);
    int kinds[3] = {0, 0, 0};
    for (int ms = 0; ms <= wall_ms; ms += step) {
        // Every round starts from the old page again; otherwise the new page of an earlier round
        // could hide what this kill did.
        std::ofstream(flash, std::ios::binary | std::ios::trunc) << old_page;
        // SIGKILL cannot be caught, so no handler gets to finish a write. The status is not
        // checked, because a late kill may find the run already over.
        const Result r = run_sim({"--batch", "--scenario", s, "--flash", flash}, 60, ms, SIGKILL);
        const std::string left = slurp(flash);
        ASSERT_EQ(left.size(), 256u) << "killed after " << ms << " ms";
        const bool whole = left == old_page || left == erased || left == new_page;
        EXPECT_TRUE(whole) << "killed after " << ms << " ms";
        // Counts the old page, the erased page and the rest, in that order. The rest is the new
        // page unless the check above has already failed.
        ++kinds[left == old_page ? 0 : left == erased ? 1 : 2];
    }
    // The counts are recorded but not checked, as they depend on the speed of the machine.
    RecordProperty("old_erased_new", std::to_string(kinds[0]) + "/" + std::to_string(kinds[1]) +
                                         "/" + std::to_string(kinds[2]));
}

// Status 1 means that the run took place but an expectation did not hold, as distinct from 2 for
// an invocation that was refused.
TEST_F(CliTest, FailedExpectationEndsWithStatusOne) {
    const std::string s = write("x.txt", "duration 0.2\n"
                                         "at 0.1 expect u2 > 50\n"
                                         "at 0.1 expect status lacks STAT_RUNNING\n");
    const Result r = run_sim({"--batch", "--scenario", s});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("x.txt:2:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("x.txt:3:"), std::string::npos) << r.err;
}

TEST_F(CliTest, BatchScenarioWritesTraceAndErasedFlashFile) {
    // One expectation only, which is why the message below counts 1. Nothing here sends a save, so
    // the flash file must stay as first created.
    const std::string s = write("ok.txt", "duration 0.1\nat 0.05 expect status has STAT_LOADED\n");
    const std::string trace = dir_ + "/t.csv";
    const std::string flash = dir_ + "/flash.bin";
    const Result r = run_sim({"--batch", "--scenario", s, "--trace", trace, "--trace-interval",
                              "10ms", "--flash", flash, "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("all 1 expectations held"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("times real time"), std::string::npos) << r.err;
    std::ifstream t(trace);
    std::string line;
    std::getline(t, line);
    // getline drops the line end, so it is put back before comparing with the header text.
    EXPECT_EQ(line + "\n", sim::Trace::header());
    // The header has already been read, so only data rows are counted: 100 ms at 10 ms each gives
    // 10, plus the first tick.
    int rows = 0;
    while (std::getline(t, line)) {
        ++rows;
    }
    EXPECT_EQ(rows, 11); // the first tick, then every 10 ms up to 100 ms
    std::ifstream f(flash, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 256u);
    // No flash file existed before the run, so the simulator made it, as an erased page of full
    // size.
    EXPECT_EQ(bytes, std::string(256, '\xFF'));
}

} // namespace
