// The service tool's few remembered choices, kept in the user's settings
// (Korvel/Korvel_GUI, beside the advanced-mode password): whether it goes
// online again by itself after a restart, the folders last used for logs
// and settings files, where the simulated converter's program is, and the
// ports that answered lately (offered first in the port list).
//
// Nothing here changes what the converter is sent; a missing or unreadable
// settings file gives the defaults.
#pragma once

#include <QString>
#include <QStringList>

namespace Options {

// Reconnect after Save parameters or Restart; on unless the user turned it off.
bool ReconnectAfterRestart();
void SetReconnectAfterRestart(bool on);

// Last folder of a CSV log, of a settings file; the user's documents folder
// until one was chosen.
QString LogFolder();
void SetLogFolder(const QString& folder);
QString SettingsFolder();
void SetSettingsFolder(const QString& folder);

// The simulated converter's program as the user set it (empty: search).
QString SimulatorProgram();
void SetSimulatorProgram(const QString& path);

// Ports on which a converter answered, the latest first (at most five).
QStringList RecentPorts();
void RememberPort(const QString& port);

} // namespace Options
