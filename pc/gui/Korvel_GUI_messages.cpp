// The platform's dialogs, and the switch that lets tests replace them.
#include "Korvel_GUI_messages.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QVBoxLayout>

namespace {

// Every method here blocks until the user answers: exec and the static file functions run a nested
// event loop, so timers and other events are still delivered while a dialog is open.
class DialogMessages : public MessageService {
  public:
    bool Warning(QWidget* parent, const QString& text, const QString& details) override {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), text,
                        QMessageBox::Ok | QMessageBox::Cancel, parent);
        box.setInformativeText(details);
        // Closing the box with Escape counts as Cancel, so only a press of OK gives true.
        return box.exec() == QMessageBox::Ok;
    }
    void Error(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok,
                        parent);
        box.exec();
    }
    void Information(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text,
                        QMessageBox::Ok, parent);
        box.exec();
    }
    bool Question(QWidget* parent, const QString& text) override {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Question"), text,
                        QMessageBox::Yes | QMessageBox::No, parent);
        // With Yes and No as the only buttons, Escape counts as No, so a dismissed question never
        // reads as consent.
        return box.exec() == QMessageBox::Yes;
    }
    bool ConfirmChanges(QWidget* parent, const QString& text, const QStringList& changes) override {
        QDialog* dialog = NewChangesDialog(parent, text, changes);
        // The answer has to be read into a local before the dialog is deleted in the next step.
        const bool ok = dialog->exec() == QDialog::Accepted;
        // Without this, a dialog with a parent would stay in memory, hidden, until that parent
        // goes, one more for each call.
        delete dialog;
        return ok;
    }
    QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) override {
        // A cancelled choice comes back as a null string, which isEmpty reports as empty, as the
        // interface promises.
        return QFileDialog::getExistingDirectory(parent, title, start);
    }
    QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                           const QString& filter) override {
        return QFileDialog::getSaveFileName(parent, title, start, filter);
    }
    QString ChooseOpenFile(QWidget* parent, const QString& title, const QString& start,
                           const QString& filter) override {
        return QFileDialog::getOpenFileName(parent, title, start, filter);
    }
};

DialogMessages dialogs;
// Null means that nothing is installed and `dialogs` answers.
MessageService* installed = nullptr;

} // namespace

// The dialog is returned unshown and belongs to `parent`; with a null parent the caller alone must
// delete it.
QDialog* NewChangesDialog(QWidget* parent, const QString& text, const QStringList& changes) {
    // A list rather than a message box's text: a whole document's changes
    // must stay readable and scrollable.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("changesDialog"));
    dialog->setWindowTitle(QStringLiteral("Restore settings"));
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("changesList"));
    list->addItems(changes);
    // Measured after the items are added, since the hint comes from their text: a widest entry of
    // 300 pixels gives a minimum width of 340.
    list->setMinimumWidth(list->sizeHintForColumn(0) + 40);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // The button box only emits signals; without these two connections neither button would end
    // exec.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Created on the dialog, the layout makes it the parent of each widget added below, so
    // deleting the dialog frees them too.
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addWidget(buttons);
    return dialog;
}

MessageService& Messages() {
    // Looked up on each call, so a newly installed service answers from the next request on.
    return installed != nullptr ? *installed : dialogs;
}

void InstallMessages(MessageService* service) {
    // Only the pointer is kept: the service must outlive its use, and the one it replaces is not
    // deleted.
    installed = service;
}
