// The main window's additions that follow the polling cycle: the trend and
// the CSV log fed from each tick, the marks on values that differ from the
// converter's, the notes at the status bar's right end, the status bar's
// word on what a tick did (a port the system would not open, a link that
// dropped, a write not accepted or ignored), and going online again after a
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

namespace {

// A write by what the user chose to send.
QString CommandName(const TickResult& r) {
    switch (r.code_or_type) {
    case SC_SETPOINTS:
        return QStringLiteral("The set-points (Set)");
    case SC_LIMITS:
        return QStringLiteral("The fuses and enables (Set)");
    case SC_SERIAL:
        return QStringLiteral("The serial number");
    case SC_DEADTIME:
        return QStringLiteral("The dead-time values");
    default:
        break;
    }
    switch (r.w1 & 0xFF) {
    case SC_START:
        return QStringLiteral("Start");
    case SC_STOP:
        return QStringLiteral("Stop");
    case SC_SAVE:
        return QStringLiteral("Save parameters");
    case SC_DEFAULTS:
        return QStringLiteral("Clear parameters");
    default:
        return QStringLiteral("The calibration");
    }
}

} // namespace

void TmainWindow::TellAboutTick(const TickResult& r, bool wasOnline) {
    const bool serial = link_ == nullptr;
    if (serial && r.transaction && serial_.last().port_failed) {
        // The system's own words; the message stays until the next one.
        Tell(QStringLiteral("Cannot open %1: %2").arg(GuiState.com_port, serial_.last().port_error),
             0);
        return;
    }
    if (wasOnline && r.went_offline) {
        Tell(QStringLiteral("The link dropped: no answer from the converter on %1; offline")
                 .arg(GuiState.com_port),
             0);
        return;
    }
    if (!r.transaction || !r.write) {
        return;
    }
    const bool busy = (GuiState.status_reg & (STAT_REQUEST | STAT_RUNNING)) != 0;
    const uint8_t code = static_cast<uint8_t>(r.w1 & 0xFF);
    if (!r.ok) {
        // A restart is never answered: the converter is restarting.
        if (r.code_or_type == SC_CODE && code == SC_RESTART) {
            return;
        }
        ++refusedInARow_;
        Tell(QStringLiteral("%1 not accepted by the converter (refused or no answer, try %2); it "
                            "is sent again")
                 .arg(CommandName(r))
                 .arg(refusedInARow_),
             0);
        return;
    }
    if (refusedInARow_ > 0) {
        // It went through after all: the word about it is no longer true.
        refusedInARow_ = 0;
        status_bar->clearMessage();
    }
    // Acknowledged but not carried out in the converter's present state.
    if (r.code_or_type == SC_CODE && code == SC_SAVE && busy) {
        Tell(QStringLiteral("Save parameters ignored: the converter saves only while stopped; "
                            "stop first"));
    } else if (r.code_or_type == SC_DEADTIME && busy) {
        Tell(QStringLiteral("Dead-time values ignored: the converter takes them only while "
                            "stopped; stop first"));
    } else if (r.code_or_type == SC_SETPOINTS && busy &&
               GuiState.cap_required != GuiState.cap_actual && GuiState.cap_actual >= 0 &&
               GuiState.cap_actual <= 2) {
        Tell(QStringLiteral("Output capacitance kept: it changes only while the converter is "
                            "stopped; stop first"));
    }
}

void TmainWindow::AfterTick(const TickResult& r) {
    const QDateTime now = QDateTime::currentDateTime();
    readSet.AfterTick(r);
    flashState.AfterTick(r, GuiState);
    if (GuiState.connected == 1 && r.transaction && r.ok && !r.write &&
        r.code_or_type == SC_GET_SERIAL) {
        // A port that answered once a connection: offered first next time.
        Options::RememberPort(GuiState.com_port);
    }
    if (trendWindow != nullptr) {
        trendWindow->Record(r, GuiState, now.toMSecsSinceEpoch());
    }
    if (csvLog.active()) {
        QString why;
        if (!csvLog.Record(r, GuiState, now, why)) {
            Tell(why, 0);
        }
    }
    const TReconnect::Phase before = reconnect.phase();
    if (reconnect.AfterTick(r, GuiState, link(), ReconnectWanted())) {
        Tell(QStringLiteral("The converter is back; online again."), 5000);
    } else if (reconnect.phase() == TReconnect::WAITING && before != TReconnect::WAITING) {
        Tell(QStringLiteral("Waiting for the converter to come back after its restart..."), 0);
    } else if (before == TReconnect::WAITING && reconnect.gaveUp()) {
        Tell(QStringLiteral("The converter did not answer after its restart; connect again by "
                            "hand."),
             0);
    } else if (before == TReconnect::WAITING && reconnect.phase() == TReconnect::IDLE) {
        status_bar->clearMessage();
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
        Look::SetMarked(
            values[i].first, differs,
            QStringLiteral("the converter holds %1").arg(ScaledText(*values[i].second, 0.01)));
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
        const bool reported = (GuiState.status_reg & bit) != 0;
        if (online && readSet.Has(SC_GET_STATUS) &&
            !(autoSr && (bit == STAT_SR1EN || bit == STAT_SR2EN))) {
            differs = box->isChecked() != reported;
        }
        Look::SetMarked(box, differs,
                        reported ? QStringLiteral("the converter has it on")
                                 : QStringLiteral("the converter has it off"));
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
        QString why;
        if (csvLog.Stop(why)) {
            Tell(QStringLiteral("CSV log ended: %1 rows in %2")
                     .arg(rows)
                     .arg(QDir::toNativeSeparators(path)));
        } else {
            Tell(why, 0);
        }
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
        Tell(why, 0);
        return;
    }
    Options::SetLogFolder(folder);
    Tell(QStringLiteral("Logging to %1").arg(QDir::toNativeSeparators(csvLog.path())), 0);
    ShowAdditions();
}

void TmainWindow::menu_trendClick() {
    Look::OpenDialog(trendWindow, nullptr);
    trendWindow->Redraw(QDateTime::currentMSecsSinceEpoch());
}
