// Ctrl-C and SIGTERM for the commands that run until told to stop (watch,
// monitor): the signal only raises a flag, and the command's loop ends at
// its next turn, so a CSV log is complete and the terminal is restored. The
// command then ends with 128 + the signal's number, as a shell reports a
// program the signal ended, so that a script can tell an interrupted watch
// from one that ran its --duration.
#pragma once

void InstallStopSignals();
bool StopRequested();
// The signal that asked to stop, 0 when none did.
int StopSignal();
// The exit status for a command that ended at a signal: 128 + its number.
int StopExitCode();
// Raises the flag as Ctrl-C would (a terminal in raw mode sends the key
// instead of the signal).
void RequestStop(int signal);
