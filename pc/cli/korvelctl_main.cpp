// korvelctl: the command-line service client. Parses the command line, runs
// one command and turns its outcome into the exit status; every failure a
// command meets arrives here as a CliFailure with its message.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvelctl"));
    try {
        const CommandSpec* command = nullptr;
        const Invocation inv = ParseCommandLine(QCoreApplication::arguments(), Commands(), command);
        if (inv.version) {
            Say(VersionText());
            return EXIT_OK;
        }
        if (inv.help) {
            Say((command != nullptr ? CommandHelp(*command) : OverviewHelp()).trimmed());
            return EXIT_OK;
        }
        const int code = command->run(inv);
        // Output that did not reach its file or pipe (a full disk under a
        // redirection) is no success.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            Warn(QStringLiteral("korvelctl: cannot write the standard output: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return code == EXIT_OK ? EXIT_FILE : code;
        }
        return code;
    } catch (const CliFailure& f) {
        Warn(QStringLiteral("korvelctl: ") + f.message);
        return f.exit_code;
    }
}
