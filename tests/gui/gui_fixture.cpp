// The window tests' scripted converter, message script and window set-up.
#include "gui_fixture.h"

#include "Korvel_GUI_app.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_protocol.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

// Lets the windows run without a device, a user or the real settings file. Window code reaches
// FakeConverter through the Transactions interface: accepted writes change the reply table, so
// later reads report them. Box and file choices are taken from the front of ScriptedMessages'
// lists, one entry for each call. StartWindows has to come before Tick or GoOnline, which use the
// global mainWindow, and the fake must outlive the windows, so it may be deleted only after
// StopWindows.
FakeConverter::FakeConverter() {
    // A converter in stand-by on its factory values.
    replies[SC_GET_STATUS] = {STAT_AFTST | STAT_STB | STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN |
                                  STAT_AUTOSR | STAT_COM | STAT_LOADED,
                              0, 0};
    // Words are in the device's units: 4003 is shown as 400.3 V and 5398 as 53.98 V.
    replies[SC_GET_VOLTAGES] = {4003, 5398, 0};
    replies[SC_GET_STAGE1] = {120, 35, 41};
    replies[SC_GET_STAGE2] = {1250, 0, 38};
    replies[SC_GET_SETPOINTS] = {5400, 6200, 1};
    replies[SC_GET_FUSES] = {0, 900, 4500};
    replies[SC_GET_SERIAL] = {0, 123, 107};
    replies[SC_GET_DEADTIME] = {1200, 62, 100};
}

bool FakeConverter::ReadValues(uint8_t code, int values[3]) {
    // Recorded before the silence check, so probes that get no reply can be counted too.
    reads.push_back(code);
    log.push_back(code);
    // The count test also keeps replies[code] below from inserting a zero row for an unknown code.
    if (silent || silentCodes.count(code) != 0 || replies.count(code) == 0) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        // Values stay unsigned, so -10 comes back as 65526 and the sign is left to the caller.
        values[i] = replies[code][i] & 0xFFFF;
    }
    return true;
}

bool FakeConverter::SendCommand(uint8_t type, int w1, int w2, int w3) {
    sent.push_back({type, w1, w2, w3});
    log.push_back(1000 + type);
    // A refused command is still in sent and log, but leaves the table as it was.
    if (silent || refusedCommands.count(type == SC_CODE ? (w1 & 0xFF) : type) != 0) {
        return false;
    }
    const auto w = [](int v) { return v & 0xFFFF; };
    switch (type) {
    case SC_SETPOINTS:
        replies[SC_GET_SETPOINTS] = {w(w1), w(w2), w(w3)};
        break;
    case SC_LIMITS:
        replies[SC_GET_FUSES] = {0, w(w2), w(w3)};
        // Only the bits in STAT_USER_MASK are replaced; state bits outside it stay as the test set
        // them.
        replies[SC_GET_STATUS][0] =
            (replies[SC_GET_STATUS][0] & ~STAT_USER_MASK) | (w(w1) & STAT_USER_MASK);
        break;
    case SC_SERIAL:
        // The third word, the software version, is not written and keeps its value.
        replies[SC_GET_SERIAL][0] = w(w1);
        replies[SC_GET_SERIAL][1] = w(w2);
        break;
    case SC_DEADTIME:
        replies[SC_GET_DEADTIME] = {w(w1), w(w2), w(w3)};
        break;
    case SC_CODE:
        // The converter does not answer a restart: it is restarting.
        return (w1 & 0xFF) != SC_RESTART;
    default:
        break;
    }
    return true;
}

bool ScriptedMessages::Warning(QWidget*, const QString& text, const QString& details) {
    warnings << text;
    warningDetails << details;
    return answers.isEmpty() ? false : answers.takeFirst();
}

void ScriptedMessages::Error(QWidget*, const QString& text) {
    errors << text;
}

void ScriptedMessages::Information(QWidget*, const QString& text) {
    infos << text;
}

bool ScriptedMessages::Question(QWidget*, const QString& text) {
    questions << text;
    return questionAnswers.isEmpty() ? false : questionAnswers.takeFirst();
}

bool ScriptedMessages::ConfirmChanges(QWidget*, const QString& text, const QStringList& changes) {
    confirmTexts << text;
    changeLists << changes;
    return confirmAnswers.isEmpty() ? false : confirmAnswers.takeFirst();
}

QString ScriptedMessages::ChooseFolder(QWidget*, const QString&, const QString&) {
    return folders.isEmpty() ? QString() : folders.takeFirst();
}

QString ScriptedMessages::ChooseSaveFile(QWidget*, const QString&, const QString&, const QString&) {
    // Save and open choices share this list, so a test queues them in the order the boxes appear.
    return files.isEmpty() ? QString() : files.takeFirst();
}

QString ScriptedMessages::ChooseOpenFile(QWidget*, const QString&, const QString&, const QString&) {
    return files.isEmpty() ? QString() : files.takeFirst();
}

IsolatedSettings::IsolatedSettings() {
    QStandardPaths::setTestModeEnabled(true);
    // The path applies only to QSettings objects made afterwards, so this must run before the
    // windows are built.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
}

QByteArray IsolatedSettings::fileBytes() const {
    QFile f(QSettings(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI")).fileName());
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

void StartWindows(FakeConverter* fake, ScriptedMessages* messages, bool stopTimers) {
    // State is reset and the script installed first, so the windows are built on fresh values with
    // no real boxes.
    GuiState = TGuiState{};
    InstallMessages(messages);
    CreateWindows();
    mainWindow->UseTransactions(fake);
    if (stopTimers) {
        mainWindow->mainTimer->stop();
        calibWindow->calb_tmr->stop();
        deadtimeWindow->deadtime_tmr->stop();
        serialWindow->serial_tmr->stop();
    }
}

void StopWindows() {
    // Windows go first, while the message service and state they use are still in place.
    DestroyWindows();
    InstallMessages(nullptr);
    GuiState = TGuiState{};
}

void Tick(int n) {
    for (int i = 0; i < n; ++i) {
        mainWindow->mainTimerTimer();
    }
}

void GoOnline() {
    Tick();
    GuiState.connected = 1;
    // Serial, dead time, wrap, then the six reads and the two empty steps.
    Tick(3 + 8);
}

QString Plain(const QString& caption) {
    // remove() edits in place, so it works on a copy.
    QString s = caption;
    return s.remove(QLatin1Char('&'));
}
