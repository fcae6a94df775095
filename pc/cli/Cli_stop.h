// Ctrl-C and SIGTERM for the commands that run until told to stop (watch,
// monitor): the signal only raises a flag, and the command's loop ends at
// its next turn, so a CSV log is complete and the terminal is restored.
#pragma once

void InstallStopSignals();
bool StopRequested();
