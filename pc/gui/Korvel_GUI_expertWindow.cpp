// The advanced-mode dialog.
#include "Korvel_GUI_expertWindow.h"

#include "Korvel_GUI_look.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_password.h"
#include "Korvel_GUI_state.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Asks for the password that switches on advanced mode. Enter in the box and the OK button both
// lead to CheckPassword, which sets advanced_mode in GuiState on a match, shows an error
// otherwise, and hides the dialog in either case. Enter is caught by an event filter on the box,
// before the dialog can act on it.
TexpertWindow* expertWindow = nullptr;

TexpertWindow::TexpertWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("expertWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Advanced options enable"));

    GroupBox1 = new QGroupBox;
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    Label1 = new QLabel(QStringLiteral("Password (8 characters)"));
    Label1->setObjectName(QStringLiteral("Label1"));
    tf_expert_key = new QLineEdit(QStringLiteral("********"));
    tf_expert_key->setObjectName(QStringLiteral("tf_expert_key"));
    tf_expert_key->setMaxLength(AdvancedPassword::MaxLength);
    tf_expert_key->setEchoMode(QLineEdit::Password);
    tf_expert_key->setToolTip(QStringLiteral("Read user manual"));
    Look::SetPointSize(tf_expert_key, 14);
    // The width comes from the font and, in password mode, from the mask character, so echo mode
    // and point size have to be set before this call.
    Look::FitToChars(tf_expert_key, 10);
    tf_expert_key->installEventFilter(this);
    Label1->setBuddy(tf_expert_key);
    b_ok = new QPushButton(QStringLiteral("OK"));
    b_ok->setObjectName(QStringLiteral("b_ok"));
    closeButton = new QPushButton(QStringLiteral("Cancel"));
    closeButton->setObjectName(QStringLiteral("closeButton"));

    auto* grid = new QGridLayout(GroupBox1);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(tf_expert_key, 1, 0, 1, 2);
    grid->addWidget(b_ok, 2, 0);
    grid->addWidget(closeButton, 2, 1);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(GroupBox1);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(b_ok, &QPushButton::clicked, this, &TexpertWindow::b_okClick);
    connect(closeButton, &QPushButton::clicked, this, &TexpertWindow::closeButtonClick);
}

// Runs at each opening, so the box has the focus and its text selected every time, not just the
// first.
void TexpertWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TexpertWindow::FormShow() {
    tf_expert_key->setFocus(Qt::OtherFocusReason);
    // The text stays; selected, so that typing replaces it.
    tf_expert_key->selectAll();
}

bool TexpertWindow::eventFilter(QObject* watched, QEvent* event) {
    // Passed on, Enter would also press the dialog's default button and the password would be
    // checked twice. Other keys go on to the box as usual.
    if (watched == tf_expert_key && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            tf_expert_keyKeyDown(key);
            return true; // the dialog's buttons do not see this Enter
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TexpertWindow::tf_expert_keyKeyDown(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        CheckPassword();
    }
}

void TexpertWindow::b_okClick() {
    CheckPassword();
}

// A wrong password does not clear advanced_mode if it was already set.
void TexpertWindow::CheckPassword() {
    if (AdvancedPassword::Check(tf_expert_key->text())) {
        GuiState.advanced_mode = 1; // shown by the next tick
    } else {
        // The error is reported while this dialog is still up as its parent; the hiding follows.
        Messages().Error(this, MSG_WRONG_PASSWORD);
    }
    hide();
}

void TexpertWindow::closeButtonClick() {
    hide();
}
