// The steps that change a converter, shared by the commands that write
// settings (set, serial, deadtime, restore) and those that act on it (clear,
// save, restart).
#pragma once

#include "Cli_session.h"
#include "Cli_settings.h"

// Sends the frames that carry the fields given in `sent` (fields not given
// keep the values in `have`), one write request per frame type needed.
void WriteSettings(Session& session, const Settings& sent, const Settings& have);

// A refusal for a command that needs an idle converter.
[[noreturn]] void RefuseBusy(Session& session, const QString& what);

// Saves the parameters, waits for the restart that follows and for the
// parameters to be loaded again, and reads everything back. Throws a
// refusal when the converter is not idle (it would ignore the save) and a
// mismatch when it comes back with its memory-fault bit set.
void SaveAndReload(Session& session);

// How long a save or restart may take until the converter answers again
// with its parameters loaded: about 1 s of flash work, the restart, and
// room for a slow machine.
inline constexpr int RESTART_TIMEOUT_MS = 10000;
