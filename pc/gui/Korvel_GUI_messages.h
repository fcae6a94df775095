// The tool's only two message boxes, behind one small service.
//
// Every window asks through `Messages()` instead of building a QMessageBox
// itself, so that a test installs a scripted service that answers at once
// and records what was asked, and no test ever waits on a modal box.
#pragma once

#include <QString>

class QWidget;

inline const QString MSG_OVERWRITE = QStringLiteral("Controller values will be overwritten.");
inline const QString MSG_WRONG_PASSWORD = QStringLiteral("Wrong password. Read the user manual.");

class MessageService {
  public:
    virtual ~MessageService() = default;
    // A warning with OK and Cancel: true when the user answered OK.
    virtual bool Warning(QWidget* parent, const QString& text) = 0;
    // An error with OK alone.
    virtual void Error(QWidget* parent, const QString& text) = 0;
};

// The service in use: the platform's message dialogs unless one was installed.
MessageService& Messages();

// Installs `service` (not owned); nullptr brings back the dialogs.
void InstallMessages(MessageService* service);
