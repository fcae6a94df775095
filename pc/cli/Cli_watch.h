// The live view of `watch` (and of `start --watch`): the service tool's
// 200 ms polling cycle with a terminal view and an optional CSV log.
#pragma once

#include "Cli_args.h"

class Session;

// Runs the cycle on `session` until Ctrl-C, SIGTERM or --duration; the
// session may already be connected. Returns the exit status.
int RunWatch(Session& session, const Invocation& inv);
