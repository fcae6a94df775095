// Exit statuses of korvelctl and the one failure type its commands throw.
//
// A script that drives the converter must be able to tell "I called it
// wrongly" from "the cable is off" from "the converter said no" without
// parsing messages, so every way a command can end has its own status, and
// the message that goes with it is carried to the one place (main) that
// prints it and ends the program.
#pragma once

#include <QString>

enum CliExit : int {
    EXIT_OK = 0,
    EXIT_DIFFERS = 1,  // diff: the converter and the file differ
    EXIT_USAGE = 2,    // bad command line, value or settings file
    EXIT_LINK = 3,     // the port cannot be used, or the converter does not answer
    EXIT_REFUSED = 4,  // the converter refused the command, or its state does not allow it
    EXIT_MISMATCH = 5, // accepted, but the converter holds another value (clamped, not kept)
    EXIT_FILE = 6,     // a file (backup, CSV log) or the output could not be written
    // watch and monitor ended by a signal: 128 + its number, as a shell
    // reports a program the signal ended (Ctrl-C: 130).
    EXIT_SIGNAL_BASE = 128,
};

struct CliFailure {
    int exit_code;
    QString message;
};

// The exit statuses as the help texts and the documents list them.
inline constexpr const char* EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  success\n"
    "  1  diff: the converter and the file differ\n"
    "  2  usage error: unknown command or option, a value that cannot be read,\n"
    "     a settings file that cannot be used\n"
    "  3  link failure: the port cannot be opened, or the converter does not answer\n"
    "  4  refused: the converter refused the command, or its present state does not\n"
    "     allow it (running, not in stand-by)\n"
    "  5  the converter accepted the command but holds another value than asked\n"
    "     (out of range and clamped, or not kept over a save, also a save that\n"
    "     the converter's flash did not take)\n"
    "  6  a file or the output could not be written (disk full, no permission);\n"
    "     nothing is reported as written that was not\n"
    "  130  watch or monitor ended by Ctrl-C (143: by SIGTERM, 129: by SIGHUP);\n"
    "     the q key and --duration end them with 0\n";
