// korvelctl: the command-line service client. Parses the command line, runs
// one command and turns its outcome into the exit status; every failure a
// command meets arrives here as a CliFailure with its message.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvelctl"));
    try {
        const CommandSpec* command = nullptr;
        const Invocation inv = ParseCommandLine(QCoreApplication::arguments(), Commands(), command);
        if (inv.help) {
            Say((command != nullptr ? CommandHelp(*command) : OverviewHelp()).trimmed());
            return EXIT_OK;
        }
        return command->run(inv);
    } catch (const CliFailure& f) {
        Warn(QStringLiteral("korvelctl: ") + f.message);
        return f.exit_code;
    }
}
