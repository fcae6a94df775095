// Parsing korvelctl's command line against the command table.
#include "Cli_args.h"

#include "Cli_commands.h"
#include "Cli_exit.h"

#include <QFileInfo>

namespace {

// Throws and never returns, so the checks below need no return after it, and code after a null
// check may use the pointer.
[[noreturn]] void usage(const QString& message) {
    throw CliFailure{EXIT_USAGE, message + QStringLiteral("\nTry 'korvelctl --help'.")};
}

// Returns a pointer into the given list, valid only while that list lives and is not modified;
// null means the name is not declared there.
const OptionSpec* findOption(const std::vector<OptionSpec>& list, const QString& name) {
    for (const OptionSpec& o : list) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

} // namespace

const std::vector<OptionSpec>& GlobalOptions() {
    // Built on the first call and kept for the whole run, so pointers that findOption takes into
    // it stay valid.
    static const std::vector<OptionSpec> options{
        {QStringLiteral("port"), QStringLiteral("PATH"),
         QStringLiteral("the converter's serial port (default: $KORVEL_PORT)")},
        {QStringLiteral("help"), QString(), QStringLiteral("show the help and exit")},
        {QStringLiteral("version"), QString(), QStringLiteral("show the version and exit")},
    };
    return options;
}

Invocation ParseCommandLine(const QStringList& argv, const std::vector<CommandSpec>& commands,
                            const CommandSpec*& found) {
    Invocation inv;
    // Until a command word sets this, lookup knows only the global options.
    found = nullptr;
    const auto isOption = [](const QString& a) {
        // "-5" and "-.5" are negative numbers, not options.
        return a.size() > 1 && a.startsWith(QLatin1Char('-')) && !a.at(1).isDigit() &&
               a.at(1) != QLatin1Char('.');
    };
    const auto lookup = [&](const QString& name) -> const OptionSpec* {
        const OptionSpec* spec = findOption(GlobalOptions(), name);
        if (spec == nullptr && found != nullptr) {
            spec = findOption(found->options, name);
        }
        return spec;
    };
    // --help anywhere wins over every other mistake on the line.
    for (int i = 1; i < argv.size() && argv[i] != QStringLiteral("--"); ++i) {
        // A pass of its own because the main loop consults these flags before it reaches the word
        // itself: in `--bogus --help` the unknown option comes first and is skipped only because
        // help is already set.
        if (argv[i] == QStringLiteral("--help") || argv[i] == QStringLiteral("-h")) {
            inv.help = true;
        }
        if (argv[i] == QStringLiteral("--version")) {
            inv.version = true;
        }
    }

    bool options_ended = false;
    for (int i = 1; i < argv.size(); ++i) {
        const QString& a = argv[i];
        if (!options_ended && a == QStringLiteral("--")) {
            options_ended = true;
            continue;
        }
        // A lone "-" also lands here, since isOption wants more than one character; backup, diff
        // and restore take it as their FILE.
        if (options_ended || !isOption(a)) {
            if (inv.command.isEmpty()) {
                inv.command = a;
                if (inv.command == QStringLiteral("help")) {
                    // `korvelctl help [COMMAND]` is `korvelctl [COMMAND] --help`.
                    inv.help = true;
                    // The next word is taken as the command and skipped, so it is not counted as
                    // an argument. With no next word the command stays empty, which the
                    // unknown-command check below lets pass.
                    inv.command = i + 1 < argv.size() ? argv[i + 1] : QString();
                    ++i;
                }
                for (const CommandSpec& c : commands) {
                    if (inv.command == QLatin1String(c.name)) {
                        // Points into the caller's table, which must outlive the use of found.
                        found = &c;
                    }
                }
                if (found == nullptr && !inv.command.isEmpty()) {
                    usage(QStringLiteral("unknown command '%1'").arg(inv.command));
                }
            } else {
                inv.args.push_back(a);
            }
            continue;
        }
        QString name = a.startsWith(QStringLiteral("--")) ? a.mid(2) : a.mid(1);
        QString value;
        bool has_value = false;
        // Only the first '=' splits: `--port=/tmp/a=b` gives the name port and the value /tmp/a=b.
        const int eq = name.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            has_value = true;
        }
        // Short names become long ones before the lookup and the duplicate check, so `-p A --port
        // B` counts as port given twice.
        if (name == QStringLiteral("h")) {
            name = QStringLiteral("help");
        } else if (name == QStringLiteral("p")) {
            name = QStringLiteral("port");
        }
        const OptionSpec* spec = lookup(name);
        if (spec == nullptr) {
            if (inv.help || inv.version) {
                continue;
            }
            usage(found != nullptr
                      ? QStringLiteral("%1: unknown option '--%2'").arg(inv.command, name)
                      : QStringLiteral("unknown option '--%1'").arg(name));
        }
        if (!spec->value_name.isEmpty()) {
            if (!has_value) {
                // The next word is consumed as the value unless it looks like an option. "-5"
                // passes as a number; a value such as "-x" has to be written `--name=-x`.
                if (i + 1 < argv.size() && !isOption(argv[i + 1])) {
                    value = argv[++i];
                } else if (!inv.help && !inv.version) {
                    usage(QStringLiteral("option '--%1' needs a value (%2)")
                              .arg(name, spec->value_name));
                }
            }
        } else if (has_value) {
            usage(QStringLiteral("option '--%1' takes no value").arg(name));
        } else {
            value = QStringLiteral("1");
        }
        if (inv.options.contains(name) && !inv.help && !inv.version) {
            usage(QStringLiteral("option '--%1' given twice").arg(name));
        }
        inv.options.insert(name, value);
    }
    // Leaves before the argument count, the port and the option dependencies are looked at: port
    // is still empty and found may be null, so the caller must test help and version first.
    if (inv.help || inv.version) {
        return inv;
    }
    if (found == nullptr) {
        usage(QStringLiteral("no command given"));
    }
    // Both bounds are inclusive. Past this check a command may index inv.args up to its min_args
    // without testing the size.
    if (inv.args.size() < found->min_args || inv.args.size() > found->max_args) {
        const QString expected =
            found->min_args == found->max_args
                ? QStringLiteral("%1 argument(s)").arg(found->min_args)
                : QStringLiteral("%1 to %2 arguments").arg(found->min_args).arg(found->max_args);
        usage(QStringLiteral("%1: expects %2, got %3")
                  .arg(inv.command, expected)
                  .arg(inv.args.size()));
    }
    // A missing option and an empty `--port=` both give an empty string here, and both fall back
    // to the environment variable.
    inv.port = inv.options.value(QStringLiteral("port"));
    if (inv.port.isEmpty()) {
        inv.port = qEnvironmentVariable("KORVEL_PORT");
    }
    // A name that is not a path is the system's short name (ttyUSB0 for
    // /dev/ttyUSB0); a file of that name in the working directory (a link to
    // a simulated converter, say) is meant as the file.
    if (!inv.port.isEmpty() && !inv.port.startsWith(QLatin1Char('/')) &&
        (inv.port.contains(QLatin1Char('/')) || QFileInfo::exists(inv.port))) {
        // With /tmp as working directory, `dev/sim` becomes /tmp/dev/sim, whether it exists or
        // not; a bare name that matches no file there is left as it is.
        inv.port = QFileInfo(inv.port).absoluteFilePath();
    }
    // Tested only after the fallback, so a port from the environment satisfies it; commands
    // without needs_port may run with an empty one.
    if (found->needs_port && inv.port.isEmpty()) {
        usage(QStringLiteral("%1: no port given (--port PATH or KORVEL_PORT)").arg(inv.command));
    }
    // An option that only matters with another one is a mistake without it,
    // not something to ignore: the user expects it to do something.
    for (const OptionSpec& o : found->options) {
        // Checked after the whole line is read, so the order of the two options does not matter.
        if (!o.needs.isEmpty() && inv.has(o.name) && !inv.has(o.needs)) {
            usage(
                QStringLiteral("%1: --%2 works only with --%3").arg(inv.command, o.name, o.needs));
        }
    }
    return inv;
}
