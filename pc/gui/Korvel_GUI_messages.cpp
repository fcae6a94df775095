// The platform's message dialogs, and the switch that lets tests replace them.
#include "Korvel_GUI_messages.h"

#include <QMessageBox>

namespace {

class DialogMessages : public MessageService {
  public:
    bool Warning(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), text,
                        QMessageBox::Ok | QMessageBox::Cancel, parent);
        return box.exec() == QMessageBox::Ok;
    }
    void Error(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok,
                        parent);
        box.exec();
    }
};

DialogMessages dialogs;
MessageService* installed = nullptr;

} // namespace

MessageService& Messages() {
    return installed != nullptr ? *installed : dialogs;
}

void InstallMessages(MessageService* service) {
    installed = service;
}
