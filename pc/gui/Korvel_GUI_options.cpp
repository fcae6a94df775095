// Remembered choices of the service tool; see Korvel_GUI_options.h.
#include "Korvel_GUI_options.h"

#include <QSettings>
#include <QStandardPaths>

namespace Options {

namespace {

QSettings UserSettings() {
    // Each caller gets a short-lived object; what it changed is written out at the latest when it
    // is destroyed, at the end of the caller's statement.
    return QSettings(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
}

QString Documents() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

} // namespace

bool ReconnectAfterRestart() {
    // The default must stay true here, because a missing key counts as switched on.
    return UserSettings().value(QStringLiteral("link/reconnectAfterRestart"), true).toBool();
}

void SetReconnectAfterRestart(bool on) {
    UserSettings().setValue(QStringLiteral("link/reconnectAfterRestart"), on);
}

QString LogFolder() {
    return UserSettings().value(QStringLiteral("folders/log"), Documents()).toString();
}

void SetLogFolder(const QString& folder) {
    UserSettings().setValue(QStringLiteral("folders/log"), folder);
}

QString SettingsFolder() {
    return UserSettings().value(QStringLiteral("folders/settings"), Documents()).toString();
}

void SetSettingsFolder(const QString& folder) {
    UserSettings().setValue(QStringLiteral("folders/settings"), folder);
}

QString SimulatorProgram() {
    // No default is given, so a missing key yields the empty string that means search.
    return UserSettings().value(QStringLiteral("simulator/program")).toString();
}

void SetSimulatorProgram(const QString& path) {
    UserSettings().setValue(QStringLiteral("simulator/program"), path);
}

QStringList RecentPorts() {
    return UserSettings().value(QStringLiteral("link/recentPorts")).toStringList();
}

void RememberPort(const QString& port) {
    if (port.isEmpty()) {
        return;
    }
    QStringList ports = RecentPorts();
    if (!ports.isEmpty() && ports.first() == port) {
        return; // written once per connection at most, not on every read
    }
    // Removing comes before prepending, or the new entry would go as well. With COM3, COM5 stored,
    // remembering COM5 gives COM5, COM3.
    ports.removeAll(port);
    ports.prepend(port);
    // A sixth port pushes out the oldest; the loop also trims a stored list that is longer still.
    while (ports.size() > 5) {
        ports.removeLast();
    }
    UserSettings().setValue(QStringLiteral("link/recentPorts"), ports);
}

} // namespace Options
