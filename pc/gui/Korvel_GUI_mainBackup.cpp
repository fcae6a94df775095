// The main window's settings backup and restore, with the same settings
// document as the command-line client's `backup` and `restore`.
//
// Backup writes what the polling cycle has read; it waits for a complete
// read of the settings, never reads anything itself. Restore compares the
// file with what the converter reports, lists every difference and writes
// nothing unless the user answers OK; then the changed values go out as the
// ordinary write requests of the cycle, and the user chooses whether a save
// to flash follows them. In basic mode the settings only the advanced mode
// may change (stage 1, the rectifiers, the dead-time model) are left out
// and named as such, and the held enables go out as Set sends them.
#include "Korvel_GUI_fileWrite.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_options.h"
#include "Korvel_GUI_settingsDoc.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QStatusBar>

namespace {

const QString kFilter = QStringLiteral("Settings documents (*.json);;All files (*)");

// Said in the status bar: nothing was asked, nothing written.
bool NotReadYet(TmainWindow* window) {
    if (window->readSet.HasSettings()) {
        return false;
    }
    window->Tell(QStringLiteral("The converter's settings are not all read yet; try again in "
                                "two seconds"));
    return true;
}

// Writes the whole document or says why not: the core's writer, which the
// client uses too, so that a short write on a full disk or under a file-size
// limit is never taken for a backup (a buffered save file can report one as
// committed). `why` is the reason alone; the caller names the path.
bool WriteDocument(const QString& path, const QByteArray& doc, QString& why) {
    if (WriteWholeFile(path, doc, why)) {
        return true;
    }
    const QString prefix = QStringLiteral("cannot write %1: ").arg(path);
    if (why.startsWith(prefix)) {
        why = why.mid(prefix.size());
    }
    return false;
}

// Field i is given in both and differs; the rectifier enables do not count
// while the converter switches them itself.
bool Differs(const Settings& have, const Settings& wanted, int i) {
    if (!wanted[i] || !have[i] || *wanted[i] == *have[i]) {
        return false;
    }
    return !((i == S_SR1 || i == S_SR2) && have[S_AUTOSR].value_or(0) != 0);
}

bool AnyDiffers(const Settings& have, const Settings& wanted, std::initializer_list<int> fields) {
    for (int i : fields) {
        if (Differs(have, wanted, i)) {
            return true;
        }
    }
    return false;
}

} // namespace

void TmainWindow::menu_backupClick() {
    if (NotReadYet(this)) {
        return;
    }
    const QString suggested =
        QDir(Options::SettingsFolder())
            .filePath(QStringLiteral("korvel-%1-%2.json")
                          .arg(SerialText(GuiState), QDateTime::currentDateTime().toString(
                                                         QStringLiteral("yyyyMMdd-HHmmss"))));
    const QString path =
        Messages().ChooseSaveFile(this, QStringLiteral("Back up settings"), suggested, kFilter);
    if (path.isEmpty()) {
        return;
    }
    const Settings have = SettingsFromState(GuiState);
    const QByteArray doc = WriteSettingsDocument(have, VersionText(GuiState).mid(2));
    QString why;
    if (!WriteDocument(path, doc, why)) {
        Tell(QStringLiteral("Backup not written: %1: %2").arg(QDir::toNativeSeparators(path), why),
             0);
        return;
    }
    Options::SetSettingsFolder(QFileInfo(path).absolutePath());
    Tell(QStringLiteral("%1 settings written to %2")
             .arg(SETTING_COUNT)
             .arg(QDir::toNativeSeparators(path)));
}

void TmainWindow::menu_restoreClick() {
    if (NotReadYet(this)) {
        return;
    }
    const QString path = Messages().ChooseOpenFile(this, QStringLiteral("Restore settings"),
                                                   Options::SettingsFolder(), kFilter);
    if (path.isEmpty()) {
        return;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        Messages().Error(this, QStringLiteral("Cannot read %1: %2")
                                   .arg(QDir::toNativeSeparators(path), f.errorString()));
        return;
    }
    Settings wanted;
    QString why;
    if (!ReadSettingsDocument(f.readAll(), QFileInfo(path).fileName(), wanted, why)) {
        Messages().Error(this, why);
        return;
    }
    Options::SetSettingsFolder(QFileInfo(path).absolutePath());

    const Settings have = SettingsFromState(GuiState);
    QStringList leftOut;
    if (GuiState.advanced_mode == 0) {
        for (int i = 0; i < SETTING_COUNT; ++i) {
            if (AdvancedOnlySetting(i) && Differs(have, wanted, i)) {
                Settings one;
                one[i] = wanted[i];
                leftOut << SettingDifferences(have, one, QStringLiteral("converter"),
                                              QStringLiteral("file"), have);
            }
            if (AdvancedOnlySetting(i)) {
                wanted[i].reset();
            }
        }
    }
    const QStringList changes =
        SettingDifferences(have, wanted, QStringLiteral("converter"), QStringLiteral("file"), have);
    const QString notBasic = leftOut.isEmpty()
                                 ? QString()
                                 : QStringLiteral("\n\nLeft out in basic mode (the advanced mode "
                                                  "writes them):\n  ") +
                                       leftOut.join(QStringLiteral("\n  "));
    if (changes.isEmpty()) {
        Messages().Information(this, QStringLiteral("The converter already holds the settings "
                                                    "of %1.%2")
                                         .arg(QFileInfo(path).fileName(), notBasic));
        return;
    }
    if (!Messages().ConfirmChanges(
            this,
            QStringLiteral("Restoring %1 changes these settings of the converter:%2")
                .arg(QFileInfo(path).fileName(), notBasic),
            changes)) {
        return;
    }

    LoadRequired(GuiState, have, wanted);
    if (GuiState.advanced_mode == 0) {
        // What a Set in basic mode sends for the held check boxes.
        GuiState.enable_bits |= STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR;
    }
    if (AnyDiffers(have, wanted, {S_U2, S_U2MAX, S_CAP})) {
        GuiState.requests |= REQ_SETPOINT;
    }
    if (AnyDiffers(have, wanted,
                   {S_I1FUSE, S_I2FUSE, S_LLC1, S_LLC2, S_SR1, S_SR2, S_AUTOSR, S_LATCH})) {
        GuiState.requests |= REQ_LIMITS;
    }
    if (Differs(have, wanted, S_SERIAL)) {
        GuiState.requests |= REQ_SERIAL;
        GuiState.ident_read = 0; // the Device box shows the new one once read
    }
    if (AnyDiffers(have, wanted, {S_CO, S_LM, S_OFFSET})) {
        GuiState.requests |= REQ_DEADTIME;
        GuiState.dt_read = 0;
    }

    // The window shows what is being sent, as after the user typed it.
    set_u2->setText(ScaledText(GuiState.u2_required, 0.01));
    set_u2max->setText(ScaledText(GuiState.u2max_required, 0.01));
    set_i1fuse->setText(ScaledText(GuiState.i1fuse_required, 0.01));
    set_i2fuse->setText(ScaledText(GuiState.i2fuse_required, 0.01));
    const std::pair<QCheckBox*, int32_t> enables[] = {
        {chk_llc1En, STAT_LLC1EN}, {chk_llc2En, STAT_LLC2EN}, {chk_sr1En, STAT_SR1EN},
        {chk_sr2En, STAT_SR2EN},   {chk_autoSR, STAT_AUTOSR}, {chk_flatched, STAT_FLATCHED}};
    for (const auto& [box, bit] : enables) {
        box->setChecked((GuiState.enable_bits & bit) != 0);
    }
    QRadioButton* caps[] = {cap_4mf, cap_6mf, cap_8mf};
    if (GuiState.cap_required >= 0 && GuiState.cap_required <= 2) {
        caps[GuiState.cap_required]->setChecked(true);
    }

    if (Messages().Question(this, QStringLiteral("Save the restored settings to the converter's "
                                                 "flash once they are written?\n\nThe converter "
                                                 "saves only while it is not running, and "
                                                 "restarts after the save."))) {
        // Served after the writes: the requests go out lowest bit first.
        GuiState.requests |= REQ_SAVE;
    }
    ShowAdditions();
}
