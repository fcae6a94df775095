// The main window's additions that follow the polling cycle: the trend and
// the CSV log fed from each tick, the marks on values that differ from the
// converter's, the notes in the Device box, and going online again after a
// restart. None of them talks to the converter while the link is up; the
// reconnect watcher alone reads the status, and only on offline ticks.
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_options.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"
#include "Korvel_GUI_trendWindow.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

namespace {

bool ReconnectWanted() {
    // The dialog's box is the live setting; without the dialog (never in the
    // program) the stored one.
    return settingWindow != nullptr ? settingWindow->chk_reconnect->isChecked()
                                    : Options::ReconnectAfterRestart();
}

} // namespace

void TmainWindow::AfterTick(const TickResult& r) {
    const QDateTime now = QDateTime::currentDateTime();
    readSet.AfterTick(r);
    flashState.AfterTick(r, GuiState);
    if (trendWindow != nullptr) {
        trendWindow->Record(r, GuiState, now.toMSecsSinceEpoch());
    }
    if (csvLog.active()) {
        QString why;
        if (!csvLog.Record(r, GuiState, now, why)) {
            ShowAdditions(); // the menu offers a new log before the box
            Messages().Error(this, why);
        }
    }
    const TReconnect::Phase before = reconnect.phase();
    if (reconnect.AfterTick(r, GuiState, link(), ReconnectWanted())) {
        statusBar()->showMessage(QStringLiteral("The converter is back; online again."), 5000);
    } else if (reconnect.phase() == TReconnect::WAITING && before != TReconnect::WAITING) {
        statusBar()->showMessage(
            QStringLiteral("Waiting for the converter to come back after its restart..."));
    } else if (before == TReconnect::WAITING && reconnect.gaveUp()) {
        statusBar()->showMessage(QStringLiteral(
            "The converter did not answer after its restart; connect again by hand."));
    } else if (before == TReconnect::WAITING && reconnect.phase() == TReconnect::IDLE) {
        statusBar()->clearMessage();
    }
    ShowAdditions();
}

void TmainWindow::ShowAdditions() {
    const bool online = GuiState.connected == 1;

    // Required values against the actual ones, once these were read.
    const std::pair<QLineEdit*, const int*> values[] = {{set_u2, &GuiState.u2_actual},
                                                        {set_u2max, &GuiState.u2max_actual},
                                                        {set_i1fuse, &GuiState.i1fuse_actual},
                                                        {set_i2fuse, &GuiState.i2fuse_actual}};
    for (size_t i = 0; i < std::size(values); ++i) {
        const uint8_t code = i < 2 ? SC_GET_SETPOINTS : SC_GET_FUSES;
        bool differs = false;
        if (online && readSet.Has(code)) {
            int typed = 0;
            // Text that is no number differs from every value.
            differs =
                !TextToScaled(values[i].first->text(), 100, typed) || typed != *values[i].second;
        }
        Look::SetMarked(values[i].first, differs);
    }

    // Check boxes against the enable bits the converter reports. While it
    // switches its rectifiers itself (automatic SR) their bits follow the
    // load and say nothing about the setting.
    const bool autoSr = (GuiState.status_reg & STAT_AUTOSR) != 0;
    const std::pair<QCheckBox*, int32_t> enables[] = {
        {chk_llc1En, STAT_LLC1EN}, {chk_llc2En, STAT_LLC2EN}, {chk_sr1En, STAT_SR1EN},
        {chk_sr2En, STAT_SR2EN},   {chk_autoSR, STAT_AUTOSR}, {chk_flatched, STAT_FLATCHED}};
    for (const auto& [box, bit] : enables) {
        bool differs = false;
        if (online && readSet.Has(SC_GET_STATUS) &&
            !(autoSr && (bit == STAT_SR1EN || bit == STAT_SR2EN))) {
            differs = box->isChecked() != ((GuiState.status_reg & bit) != 0);
        }
        Look::SetMarked(box, differs);
    }

    dev_unsaved->setText(flashState.unsaved() ? QStringLiteral("Not saved to flash") : QString());
    dev_unsaved->setToolTip(flashState.unsaved()
                                ? QStringLiteral("The converter holds values that Save parameters "
                                                 "has not yet stored; a restart loses them")
                                : QString());
    const bool simulated = settingWindow != nullptr && settingWindow->onSimulator();
    if (settingWindow != nullptr) {
        settingWindow->but_sim->setEnabled(!online);
    }
    dev_sim->setText(simulated ? QStringLiteral("Simulated converter") : QString());

    menu_csvlog->setText(csvLog.active() ? QStringLiteral("Stop CSV log")
                                         : QStringLiteral("Start CSV log..."));
}

void TmainWindow::menu_csvlogClick() {
    if (csvLog.active()) {
        const QString path = csvLog.path();
        const int rows = csvLog.rows();
        csvLog.Stop();
        statusBar()->showMessage(QStringLiteral("CSV log ended: %1 rows in %2")
                                     .arg(rows)
                                     .arg(QDir::toNativeSeparators(path)),
                                 10000);
        ShowAdditions();
        return;
    }
    const QString folder = Messages().ChooseFolder(this, QStringLiteral("Folder for the CSV log"),
                                                   Options::LogFolder());
    if (folder.isEmpty()) {
        return;
    }
    QString why;
    if (!csvLog.Start(folder, QDateTime::currentDateTime(), why)) {
        Messages().Error(this, why);
        return;
    }
    Options::SetLogFolder(folder);
    statusBar()->showMessage(
        QStringLiteral("Logging to %1").arg(QDir::toNativeSeparators(csvLog.path())));
    ShowAdditions();
}

void TmainWindow::menu_trendClick() {
    Look::OpenDialog(trendWindow, nullptr);
    trendWindow->Redraw(QDateTime::currentMSecsSinceEpoch());
}
