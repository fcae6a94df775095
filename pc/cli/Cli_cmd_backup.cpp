// `backup FILE`, `diff FILE`, `restore FILE`: the converter's settings and a
// settings document (Cli_settings.h). FILE "-" is standard output for
// backup and standard input for diff and restore.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_settings.h"
#include "Cli_write.h"

#include "Korvel_GUI_fileWrite.h"

#include <QFile>

namespace {

Settings readDocument(const QString& path) {
    QFile f;
    bool ok = false;
    if (path == QStringLiteral("-")) {
        ok = f.open(stdin, QIODevice::ReadOnly);
    } else {
        f.setFileName(path);
        ok = f.open(QIODevice::ReadOnly);
    }
    if (!ok) {
        throw CliFailure{EXIT_USAGE,
                         QStringLiteral("cannot read %1: %2").arg(path, f.errorString())};
    }
    return ParseSettingsDocument(f.readAll(), path);
}

Settings readConverter(Session& s) {
    s.connect();
    s.readAll();
    return SettingsFromState(s.state());
}

int count(const Settings& s) {
    int n = 0;
    for (const auto& v : s) {
        n += v.has_value() ? 1 : 0;
    }
    return n;
}

} // namespace

int Cmd_Backup(const Invocation& inv) {
    const QString path = inv.args[0];
    Session s(inv.port);
    const Settings have = readConverter(s);
    const QByteArray doc = WriteSettingsDocument(have, VersionText(s.state()).mid(2));
    if (path == QStringLiteral("-")) {
        Say(QString::fromUtf8(doc).trimmed()); // main checks the standard output at the end
        return EXIT_OK;
    }
    // Written aside, flushed and renamed (a device is written into): a full
    // disk or an interrupted backup never leaves half a document in place of
    // a good one, and never passes for a backup.
    QString error;
    if (!WriteWholeFile(path, doc, error)) {
        throw CliFailure{EXIT_FILE, error + QStringLiteral("; no backup was written")};
    }
    Warn(QStringLiteral("%1 settings of the converter on %2 written to %3")
             .arg(count(have))
             .arg(inv.port, path));
    return EXIT_OK;
}

int Cmd_Diff(const Invocation& inv) {
    const Settings file = readDocument(inv.args[0]);
    Session s(inv.port);
    const Settings have = readConverter(s);
    const QStringList lines =
        SettingDifferences(have, file, QStringLiteral("converter"), QStringLiteral("file"), have);
    if (lines.isEmpty()) {
        Say(QStringLiteral("no differences (%1 settings compared)").arg(count(file)));
        return EXIT_OK;
    }
    Say(lines.join(QLatin1Char('\n')));
    return EXIT_DIFFERS;
}

int Cmd_Restore(const Invocation& inv) {
    Settings wanted = readDocument(inv.args[0]);
    if (inv.has(QStringLiteral("keep-serial"))) {
        wanted[S_SERIAL].reset();
    }
    Session s(inv.port);
    const Settings have = readConverter(s);
    if (!s.idle()) {
        RefuseBusy(s, QStringLiteral("settings can be restored (they are saved)"));
    }
    const QStringList changes =
        SettingDifferences(have, wanted, QStringLiteral("converter"), QStringLiteral("file"), have);
    Say(changes.isEmpty()
            ? QStringLiteral("the converter already holds the file's settings; saving them")
            : QStringLiteral("writing:\n  ") + changes.join(QStringLiteral("\n  ")));
    WriteSettings(s, wanted, have);
    SaveAndReload(s);
    const Settings now = SettingsFromState(s.state());
    const QStringList off = SettingDifferences(wanted, now, QStringLiteral("file"),
                                               QStringLiteral("the converter holds"), now);
    if (!off.isEmpty()) {
        Warn(QStringLiteral(
                 "korvelctl: after the save and restart the converter does not hold the file's "
                 "settings:\n  ") +
             off.join(QStringLiteral("\n  ")));
        return EXIT_MISMATCH;
    }
    Say(QStringLiteral("restored %1 settings, saved, and found them again after the restart")
            .arg(count(wanted)));
    return EXIT_OK;
}
