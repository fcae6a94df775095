// The commands of korvelctl: name, help text, options, and the function that
// carries it out. One table, so that the parser, the help and the dispatch
// cannot disagree about what exists.
#pragma once

#include "Cli_args.h"

#include <vector>

struct CommandSpec {
    const char* name;
    const char* synopsis; // what follows the command name
    const char* summary;  // one line for the overview
    const char* details;  // the command's own help
    std::vector<OptionSpec> options;
    int min_args;
    int max_args;
    bool needs_port;
    int (*run)(const Invocation&);
};

const std::vector<CommandSpec>& Commands();

QString OverviewHelp();
QString VersionText();
QString CommandHelp(const CommandSpec& c);

// The command functions, one file per group.
int Cmd_Status(const Invocation& inv);
int Cmd_Watch(const Invocation& inv);
int Cmd_Set(const Invocation& inv);
int Cmd_Start(const Invocation& inv);
int Cmd_Stop(const Invocation& inv);
int Cmd_Restart(const Invocation& inv);
int Cmd_Clear(const Invocation& inv);
int Cmd_Save(const Invocation& inv);
int Cmd_Serial(const Invocation& inv);
int Cmd_Calibrate(const Invocation& inv);
int Cmd_Deadtime(const Invocation& inv);
int Cmd_Backup(const Invocation& inv);
int Cmd_Restore(const Invocation& inv);
int Cmd_Diff(const Invocation& inv);
int Cmd_Monitor(const Invocation& inv);
