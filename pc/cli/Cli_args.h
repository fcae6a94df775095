// The command line of korvelctl: `korvelctl [--port PATH] COMMAND [OPTIONS] [ARGS]`.
//
// Each command declares its options and how many plain arguments it takes
// (Cli_commands.h); the parser only checks the words against that
// declaration, so a mistyped option is a usage error before any byte goes to
// the converter. Options may come anywhere after the program name, as
// `--name value` or `--name=value`; `--` ends the options so that a negative
// value can still be given as a plain argument.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

struct OptionSpec {
    QString name;       // without the dashes
    QString value_name; // empty for a flag
    QString help;
    QString needs = {}; // another option without which this one is an error
};

struct Invocation {
    QString command;
    QString port;
    bool help = false;
    bool version = false;
    QMap<QString, QString> options; // flags map to "1"
    QStringList args;

    bool has(const QString& name) const { return options.contains(name); }
    QString value(const QString& name) const { return options.value(name); }
};

struct CommandSpec;

// Reads argv. The command is looked up in the table; an unknown command,
// option or a wrong number of arguments throws a usage failure. With
// --help (or --version) anywhere the arguments are not checked.
Invocation ParseCommandLine(const QStringList& argv, const std::vector<CommandSpec>& commands,
                            const CommandSpec*& found);

// The options every command accepts.
const std::vector<OptionSpec>& GlobalOptions();
