// Saves a picture of each of the service tool's windows, taken from the
// live program against a converter on the given port: the main window online
// and running, then every dialog opened through its menu item as a user
// would. The documentation's screenshots come from here
// (scripts/screenshots.sh runs it under a virtual display).
//
// The overwrite question of Set is answered OK by a message service that
// never shows a box, so the run needs no one at the keyboard.
//
// Then the additions: the trend window with the minutes since the tool
// connected (the start-up ramp included), the main window with a value that
// differs from the converter's and the not-saved note, the list of changes
// that a restore asks to confirm, and Set's confirmation with its changes.
#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_app.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_expertWindow.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_settingsDoc.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_trendWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>
#include <functional>

namespace {

class AnswerOk : public MessageService {
  public:
    bool Warning(QWidget*, const QString&, const QString&) override { return true; }
    void Error(QWidget*, const QString&) override {}
    void Information(QWidget*, const QString&) override {}
    bool Question(QWidget*, const QString&) override { return false; }
    bool ConfirmChanges(QWidget*, const QString&, const QStringList&) override { return false; }
    QString ChooseFolder(QWidget*, const QString&, const QString&) override { return {}; }
    QString ChooseSaveFile(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString ChooseOpenFile(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
};

// Runs the event loop until `done` or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

void Settle(int ms) {
    WaitFor([] { return false; }, ms);
}

bool Save(QWidget* w, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(QStringLiteral("gui-%1.png").arg(name));
    const bool ok = w->grab().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel_gui_shots"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Screenshots of the service tool's windows against a converter."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Converter's port."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Folder for the PNGs."),
                                 QStringLiteral("DIR"), QStringLiteral("."));
    const QCommandLineOption run(QStringLiteral("run-seconds"),
                                 QStringLiteral("How long the converter runs before the shots."),
                                 QStringLiteral("S"), QStringLiteral("5"));
    parser.addOption(port);
    parser.addOption(out);
    parser.addOption(run);
    parser.process(app);
    if (!parser.isSet(port)) {
        std::fprintf(stderr, "korvel_gui_shots: --port PATH is needed\n");
        return 2;
    }
    const QDir dir(parser.value(out));
    QDir().mkpath(dir.path());

    AnswerOk ok;
    InstallMessages(&ok);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/korvel/korvel_icon.png")));
    QApplication::setFont(Look::Font()); // as the program does
    CreateWindows();
    ChoosePort(parser.value(port));
    mainWindow->mainTimerTimer(); // the offline look first, as in the program
    mainWindow->show();
    GuiState.connected = 1;

    int failures = 0;
    // The converter is up once its start-up delay is over; on a fresh
    // parameter page no stage is enabled yet, so it waits for the set-up.
    if (!WaitFor(
            [] {
                return GuiState.connected == 1 && GuiState.ident_read == 1 &&
                       (GuiState.status_reg & STAT_AFTST) != 0;
            },
            20000)) {
        std::fprintf(stderr,
                     "korvel_gui_shots: the converter did not come up (connected %d, identity "
                     "%d, status 0x%04x, failures %d)\n",
                     GuiState.connected, GuiState.ident_read, GuiState.status_reg,
                     GuiState.fail_count);
        ++failures;
    }
    // Both stages on (the basic mode's choices), then run; once every
    // setting was read, so that Set compares with the converter's values.
    WaitFor([] { return mainWindow->readSet.HasSettings(); }, 5000);
    mainWindow->but_set->click();
    WaitFor([] { return GuiState.requests == 0 && GuiState.write_pending == 0; }, 3000);
    Settle(2000); // one rotation reads the new set-up back
    // Enabled, it stands by (or, as no PC has started it yet, starts by itself).
    WaitFor([] { return (GuiState.status_reg & (STAT_STB | STAT_RUNNING)) != 0; }, 5000);
    if ((GuiState.status_reg & STAT_RUNNING) == 0) {
        mainWindow->but_start->click();
    }
    if (!WaitFor([] { return (GuiState.status_reg & STAT_RUNNING) != 0; }, 5000)) {
        std::fprintf(stderr, "korvel_gui_shots: the converter did not start\n");
        ++failures;
    }
    Settle(parser.value(run).toInt() * 1000);
    failures += Save(mainWindow, dir, QStringLiteral("main")) ? 0 : 1;

    struct Shot {
        QWidget* window;
        std::function<void()> open;
        const char* name;
    };
    const Shot shots[] = {
        {settingWindow, [] { mainWindow->menu_settingClick(); }, "setting"},
        {aboutWindow, [] { mainWindow->menu_aboutClick(); }, "about"},
        {serialWindow, [] { mainWindow->menu_serialClick(); }, "serial"},
        {calibWindow, [] { mainWindow->menu_calibClick(); }, "calib"},
        {expertWindow, [] { mainWindow->menu_expertClick(); }, "expert"},
    };
    for (const Shot& s : shots) {
        s.open();
        Settle(400);
        failures += Save(s.window, dir, QString::fromLatin1(s.name)) ? 0 : 1;
        s.window->hide();
    }
    // The dead-time dialog belongs to the advanced mode.
    GuiState.advanced_mode = 1;
    Settle(400);
    mainWindow->menu_deadtimeClick();
    if (!WaitFor([] { return GuiState.dt_shown == 1; }, 5000)) {
        std::fprintf(stderr, "korvel_gui_shots: the dead-time values were not read\n");
        ++failures;
    }
    Settle(200);
    failures += Save(deadtimeWindow, dir, QStringLiteral("deadtime")) ? 0 : 1;
    deadtimeWindow->hide();
    GuiState.advanced_mode = 0;

    // The trend of the run so far.
    mainWindow->menu_trendClick();
    trendWindow->box_span->setCurrentIndex(0); // the one minute that has passed
    Settle(800);
    failures += Save(trendWindow, dir, QStringLiteral("trend")) ? 0 : 1;
    trendWindow->hide();

    // A restore's list of changes against what the converter holds now.
    const Settings have = SettingsFromState(GuiState);
    Settings file = have;
    file[S_U2] = 5050;
    file[S_I1FUSE] = 800;
    file[S_LATCH] = 1;
    file[S_SERIAL] = 20240117;
    QDialog* changes = NewChangesDialog(
        mainWindow,
        QStringLiteral("Restoring korvel-line3.json changes these settings of the "
                       "converter:"),
        SettingDifferences(have, file, QStringLiteral("converter"), QStringLiteral("file"), have));
    changes->show();
    Settle(400);
    failures += Save(changes, dir, QStringLiteral("restore")) ? 0 : 1;
    delete changes;

    // A set-point sent but not saved, and another typed but not sent.
    mainWindow->set_u2->setText(QStringLiteral("53"));
    mainWindow->but_set->click();
    WaitFor([] { return GuiState.u2_actual == 5300; }, 5000);
    mainWindow->set_i1fuse->setText(QStringLiteral("8.5"));
    mainWindow->chk_flatched->setChecked(true);
    Settle(2000);
    failures += Save(mainWindow, dir, QStringLiteral("unsaved")) ? 0 : 1;

    // The confirmation Set asks for, with what it would change.
    auto* confirm = new QMessageBox(QMessageBox::Warning, QStringLiteral("Warning"), MSG_OVERWRITE,
                                    QMessageBox::Ok | QMessageBox::Cancel, mainWindow);
    confirm->setInformativeText(TmainWindow::SetDetails(mainWindow->PlanSet()));
    confirm->show();
    Settle(400);
    failures += Save(confirm, dir, QStringLiteral("confirm")) ? 0 : 1;
    delete confirm;

    InstallMessages(nullptr);
    DestroyWindows();
    return failures == 0 ? 0 : 1;
}
