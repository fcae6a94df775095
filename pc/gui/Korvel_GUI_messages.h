// The tool's message boxes and file choices, behind one small service.
//
// Every window asks through `Messages()` instead of building a QMessageBox
// or a file dialog itself, so that a test installs a scripted service that
// answers at once and records what was asked, and no test ever waits on a
// modal box. The two boxes of the basic tool (the overwrite warning and the
// wrong password) stay exactly as they were; the rest serve the tool's
// additions: the settings file, the log folder, the list of changes before
// a restore, the question whether to save to flash. A failure of the tool's
// own files (log, backup) is no box: the main window's status bar says it.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

inline const QString MSG_OVERWRITE = QStringLiteral("Controller values will be overwritten.");
inline const QString MSG_WRONG_PASSWORD = QStringLiteral("Wrong password. Read the user manual.");

class MessageService {
  public:
    virtual ~MessageService() = default;
    // A warning with OK and Cancel: true when the user answered OK.
    // `details`, when not empty, stands under the text (the box's
    // informative text): what answering OK will do.
    virtual bool Warning(QWidget* parent, const QString& text, const QString& details) = 0;
    // An error with OK alone.
    virtual void Error(QWidget* parent, const QString& text) = 0;

    // A note with OK alone.
    virtual void Information(QWidget* parent, const QString& text) = 0;
    // A question with Yes and No: true for Yes.
    virtual bool Question(QWidget* parent, const QString& text) = 0;
    // A list of changes with OK and Cancel, `text` above it: true for OK.
    virtual bool ConfirmChanges(QWidget* parent, const QString& text,
                                const QStringList& changes) = 0;
    // A folder chosen by the user, starting in `start`; empty when cancelled.
    virtual QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) = 0;
    // A file to write or to read, with a name filter; empty when cancelled.
    virtual QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                   const QString& filter) = 0;
    virtual QString ChooseOpenFile(QWidget* parent, const QString& title, const QString& start,
                                   const QString& filter) = 0;
};

// The dialog that ConfirmChanges shows (not yet shown), for the screenshots.
class QDialog;
QDialog* NewChangesDialog(QWidget* parent, const QString& text, const QStringList& changes);

// The service in use: the platform's dialogs unless one was installed.
MessageService& Messages();

// Installs `service` (not owned); nullptr brings back the dialogs.
void InstallMessages(MessageService* service);
