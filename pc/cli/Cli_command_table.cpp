// The command table and the help texts built from it.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Korvel_GUI_version.h"

namespace {

// The texts are UTF-8 (µH): read as Latin-1 they would come out as "ÂµH".
OptionSpec opt(const char* name, const char* value, const char* help, const char* needs = "") {
    // The initialisers follow the field order of OptionSpec. An empty value marks a plain switch,
    // as with json. needs names, without dashes, the option this one goes with, and is empty when
    // it stands alone. In `start`, force names csv and csv names watch, so force depends on watch
    // through csv; in `watch`, csv stands alone.
    return {QString::fromUtf8(name), QString::fromUtf8(value), QString::fromUtf8(help),
            QString::fromUtf8(needs)};
}

const char* const UNITS_NOTE =
    "Values are given in V, A, pF, µH and ns, with a point as decimal separator (a comma too where "
    "the\n"
    "system's language uses one), and converted as the service tool does: value × step, truncated\n"
    "(\"54.1\" is 54.10 V; \"2.3\" A is 2.29 A because 2.3 is not exact in binary).\n";

// The one-second limit is why `start` offers --watch: the live view sends a transaction every 200
// ms, about five within each second, and so keeps the converter running after the command has
// started it.
const char* const GUARD_NOTE = "Note: from the first exchange on, the converter expects a service "
                               "PC to keep talking; one second\n"
                               "of silence raises its communication fault, which stops it if it "
                               "runs. A one-shot command therefore\n"
                               "leaves a running converter stopping a second later unless 'watch' "
                               "or the service tool keeps talking.\n";

} // namespace

// The order of the entries is the order in which OverviewHelp lists the commands. Ranges named in
// the help texts, such as U2 44..58 V, are plain text here and check nothing, so they have to be
// kept in step with the converter by hand.
const std::vector<CommandSpec>& Commands() {
    // Built on the first call and kept until the program ends, so the table does not depend on the
    // order in which other files' globals are initialised. Each entry follows the field order of
    // CommandSpec; the two numbers after the options are the least and the greatest count of
    // positional arguments. `calibrate` has 2 and 2 for CHANNEL and REFERENCE, `serial` has 0 and
    // 1 because its number may be left out. Swapping the two would still compile.
    static const std::vector<CommandSpec> commands{
        {"status",
         "[--json]",
         "show registers, measurements, settings and identity",
         "Reads everything the service tool reads (one read rotation) and prints the status and "
         "fault\n"
         "registers bit by bit, the measurements, the settings, the serial number and software "
         "version.\n",
         {opt("json", "", "print a JSON object instead of text")},
         0,
         0,
         true,
         &Cmd_Status},
        {"watch",
         "[--csv FILE [--force]] [--duration TIME]",
         "live view on the service tool's 200 ms polling cycle",
         "Polls the converter as the service tool does (one transaction every 200 ms, one read "
         "rotation\n"
         "in 1.6 s) and shows it live: redrawn in place on a terminal, one line per rotation "
         "otherwise.\n"
         "On a terminal keys drive the converter: s start, x stop, u a new U2 set-point, + and - "
         "U2 by\n"
         "0.5 V, q quit (shown on the view's last line). A lost link is taken up again after a "
         "second.\n"
         "Ends with q (status 0), after --duration (0) or with Ctrl-C (130).\n",
         {opt("csv", "FILE",
              "log every successful read as a CSV row: ISO 8601 time, seconds since start, "
              "register words,\n"
              "                        measurements and settings; an existing FILE is kept "
              "unless --force"),
          opt("force", "", "with --csv: overwrite an existing FILE", "csv"),
          opt("duration", "TIME", "stop after TIME: seconds, or 250ms, 1.5s, 2min")},
         0,
         0,
         true,
         &Cmd_Watch},
        {"set",
         "[--u2 V] [--u2max V] [--i1fuse A] [--i2fuse A] [--cap 4|6|8] [--llc1 on|off] ...",
         "write set-points, fuses, enables and output capacitance",
         "Reads the converter first; every setting not given keeps the converter's present value. "
         "Values\n"
         "outside the converter's ranges are accepted and clamped by it (U2 44..58 V, U2 max "
         "44..62 V,\n"
         "I1 fuse 2.25..9 A, I2 fuse 25..50 A); the client reads back and reports the value it "
         "holds\n"
         "(exit status 5). The capacitance changes only while the converter is idle. The settings "
         "stay in\n"
         "the converter's working memory until 'save'.\n",
         {opt("u2", "V", "output-voltage set-point"), opt("u2max", "V", "output-voltage maximum"),
          opt("i1fuse", "A", "input fuse"), opt("i2fuse", "A", "output fuse"),
          opt("cap", "mF", "output capacitance: 4, 6 or 8"), opt("llc1", "on|off", "stage 1"),
          opt("llc2", "on|off", "stage 2"),
          opt("sr1", "on|off", "synchronous rectifiers of stage 1"),
          opt("sr2", "on|off", "synchronous rectifiers of stage 2"),
          opt("autosr", "on|off", "automatic SR control"),
          opt("latch", "on|off", "faults latch until a restart")},
         0,
         0,
         true,
         &Cmd_Set},
        {"start",
         "[--watch [--csv FILE [--force]] [--duration TIME]]",
         "start the converter (from stand-by)",
         "Asks the converter to run. Only a converter in stand-by starts; otherwise the command "
         "is\n"
         "refused with the reason (start-up delay, fault, no stage enabled).\n",
         {opt("watch", "",
              "go on with the live view (keeps the link alive, so the converter keeps running)"),
          opt("csv", "FILE", "with --watch: the CSV log of 'watch'", "watch"),
          opt("force", "", "with --csv: overwrite an existing FILE", "csv"),
          opt("duration", "TIME", "with --watch: stop watching after TIME", "watch")},
         0,
         0,
         true,
         &Cmd_Start},
        {"stop",
         "",
         "stop the converter",
         "Clears the converter's run request.\n",
         {},
         0,
         0,
         true,
         &Cmd_Stop},
        {"restart",
         "",
         "restart the controller and wait until it is back",
         "Restarts the converter's controller (only while it is idle) and waits until it answers "
         "again with\n"
         "its parameters loaded.\n",
         {},
         0,
         0,
         true,
         &Cmd_Restart},
        {"clear",
         "",
         "load the factory defaults into the working parameters",
         "Loads the factory defaults into the converter's working memory (only while it is idle) "
         "and shows\n"
         "them. 'save' stores them.\n",
         {},
         0,
         0,
         true,
         &Cmd_Clear},
        {"save",
         "",
         "store the parameters, wait for the restart and check them",
         "Stores the working parameters in the converter's flash page (only while it is idle), "
         "waits for the\n"
         "restart that follows and checks that the converter came back with the settings it had "
         "before.\n",
         {},
         0,
         0,
         true,
         &Cmd_Save},
        {"serial",
         "[NUMBER]",
         "show or write the serial number",
         "Without a number shows the serial number; with one writes it (the converter keeps "
         "0..99999999).\n",
         {},
         0,
         1,
         true,
         &Cmd_Serial},
        {"calibrate",
         "CHANNEL REFERENCE",
         "calibrate a measurement against a reference",
         "CHANNEL is u1, u2, i11, i12, i21 or i22; REFERENCE is what it should read, in V or A. "
         "The converter\n"
         "moves the channel's offset (limited to ±15 V for U1, ±4 V for U2, ±2 A for I11 and I21, "
         "±4 A for\n"
         "I12 and I22); the client shows the value before and after and reports when the limit "
         "kept it\n"
         "from reaching the reference (exit status 5). 'save' stores the offset.\n",
         {},
         2,
         2,
         true,
         &Cmd_Calibrate},
        {"deadtime",
         "[--co pF] [--lm µH] [--offset ns]",
         "show or write the dead-time model",
         "Without options shows the dead-time model; with options writes it (only while the "
         "converter is\n"
         "idle). Values not given keep the converter's present ones.\n",
         {opt("co", "pF", "MOSFET output capacitance, 0..65535"),
          opt("lm", "µH", "magnetising inductance, 0..65535"),
          opt("offset", "ns", "constant offset, -32768..32767")},
         0,
         0,
         true,
         &Cmd_Deadtime},
        {"backup",
         "FILE",
         "write the converter's settings to a JSON document",
         "Writes the settings (set-points, fuses, capacitance, enables, serial number, dead-time "
         "model) to\n"
         "FILE ('-' for standard output). Calibration offsets cannot be read and are not "
         "included.\n",
         {},
         1,
         1,
         true,
         &Cmd_Backup},
        {"diff",
         "FILE",
         "show what differs between the converter and a settings document",
         "Compares the converter with FILE ('-' for standard input) and lists each setting that "
         "differs.\n"
         "Exit status 0 when nothing differs, 1 when something does. While automatic SR is on the "
         "SR\n"
         "enables follow the load and are not compared.\n",
         {},
         1,
         1,
         true,
         &Cmd_Diff},
        {"restore",
         "FILE [--keep-serial]",
         "write a settings document, save and verify",
         "Writes the settings of FILE ('-' for standard input; settings it leaves out keep their "
         "values),\n"
         "saves them, waits for the restart and checks that the converter holds them. Only while "
         "idle.\n",
         {opt("keep-serial", "", "leave the converter's serial number as it is")},
         1,
         1,
         true,
         &Cmd_Restore},
        {"monitor",
         "[--keys KEYS]",
         "terminal for the serial-bus monitor mode",
         "Talks to a converter in its serial-bus monitor mode (single characters in, value lines "
         "out). On a\n"
         "terminal every key goes out as typed and value lines are shown as numbers with their "
         "names; Q,\n"
         "Ctrl-C or Ctrl-D ends. With --keys (or keys piped in) the keys are sent one after "
         "another and\n"
         "the command ends after the last answer.\n",
         {opt("keys", "KEYS", "send these keys instead of reading the keyboard")},
         0,
         0,
         true,
         &Cmd_Monitor},
    };
    // Returned by reference, so a caller can hold on to an entry without copying it; the table is
    // const and is not changed after it is built.
    return commands;
}

QString VersionText() {
    // Ends without a newline, unlike the help texts below.
    return QStringLiteral("korvelctl %1").arg(QString::fromLatin1(KORVEL_TOOL_VERSION));
}

QString OverviewHelp() {
    // The fixed head of the text; the command and option lists are generated after it, so a new
    // table entry appears without a change here.
    QString t =
        QStringLiteral("Usage: korvelctl [--port PATH] COMMAND [OPTIONS] [ARGS]\n"
                       "The command-line service client of the Korvel converter.\n"
                       "The port is --port PATH, or $KORVEL_PORT when --port is not given.\n\n"
                       "Commands:\n");
    for (const CommandSpec& c : Commands()) {
        // The negative width pads on the right to 10 columns: "serial" gets four spaces, and
        // "calibrate", the longest name, gets one. A name longer than 10 is not cut but pushes its
        // summary out of line. The summary goes in last, so a percent sign in it cannot be taken
        // for a place marker.
        t += QStringLiteral("  %1 %2\n")
                 .arg(QString::fromLatin1(c.name), -10)
                 .arg(QString::fromUtf8(c.summary));
    }
    t += QStringLiteral("\nGlobal options:\n");
    // These come from the parser's own list, not from Commands(), because they apply to the
    // program as a whole.
    for (const OptionSpec& o : GlobalOptions()) {
        // Name and value word are joined before padding, so that the pair fills one column of 20.
        // A switch has an empty value word, and the space left behind it disappears in the
        // padding.
        t += QStringLiteral("  --%1 %2\n")
                 .arg(o.name + QLatin1Char(' ') + o.value_name, -20)
                 .arg(o.help);
    }
    t += QStringLiteral("\n'korvelctl COMMAND --help' describes a command.\n\n");
    // Both notes end with a newline, so the extra one makes a blank line between the sections. The
    // exit statuses are plain ASCII, for which Latin-1 gives the same text; the units note would
    // be garbled that way.
    t += QString::fromUtf8(UNITS_NOTE) + QLatin1Char('\n') + QString::fromUtf8(GUARD_NOTE) +
         QLatin1Char('\n') + QString::fromLatin1(EXIT_STATUS_HELP);
    return t;
}

// A command's own help: what it does and its options. The values, the
// link's guard and the exit statuses are the same for every command and are
// shown once, in the overview.
QString CommandHelp(const CommandSpec& c) {
    // `stop` and other commands have an empty synopsis, which would leave a space at the end of
    // the usage line; trimmed() takes it off.
    const QString usage = QStringLiteral("korvelctl [--port PATH] %1 %2")
                              .arg(QString::fromLatin1(c.name), QString::fromUtf8(c.synopsis))
                              .trimmed();
    // The three texts go in through one arg() call, which replaces the markers in a single pass.
    // With chained calls a percent sign followed by a digit in an earlier text could be taken for
    // a marker. The details bring their own final newline, and the sections below rely on it for
    // the blank line before them.
    QString t = QStringLiteral("Usage: %1\n%2\n\n%3")
                    .arg(usage, QString::fromUtf8(c.summary), QString::fromUtf8(c.details));
    // Commands without options, such as `save`, get no empty heading.
    if (!c.options.empty()) {
        t += QStringLiteral("\nOptions:\n");
        for (const OptionSpec& o : c.options) {
            // Same column as the global options: "u2max V" has 7 characters and gets 13 spaces.
            // The csv help of `watch` breaks its line by hand and indents the rest with typed
            // spaces, so a new width means changing those too.
            t += QStringLiteral("  --%1 %2\n")
                     .arg(o.name + QLatin1Char(' ') + o.value_name, -20)
                     .arg(o.help);
        }
    }
    // Appended for each command alike; the leading newline separates it from the options, or from
    // the details when there are none.
    t += QStringLiteral("\nThe port is --port PATH or $KORVEL_PORT. Values and units, the "
                        "link's one-second\nguard and the exit statuses: 'korvelctl --help'.\n");
    return t;
}
