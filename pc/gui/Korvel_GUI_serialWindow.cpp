// The serial-number dialog.
#include "Korvel_GUI_serialWindow.h"

#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TserialWindow* serialWindow = nullptr;

// CustomizeWindowHint with only the title hint leaves out the title bar's usual buttons, so the
// dialog is left through its own buttons or Escape.
TserialWindow::TserialWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("serialWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Serial number setting"));

    GroupBox1 = new QGroupBox;
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    Label1 = new QLabel(QStringLiteral("Serial number (8 digits)"));
    Label1->setObjectName(QStringLiteral("Label1"));
    newSerial = new QLineEdit(QStringLiteral("12345678"));
    newSerial->setObjectName(QStringLiteral("newSerial"));
    newSerial->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Look::SetPointSize(newSerial, 14);
    Look::FitToChars(newSerial, 10);
    Label1->setBuddy(newSerial);
    setButton = new QPushButton(QStringLiteral("Set"));
    setButton->setObjectName(QStringLiteral("setButton"));
    // Enter in the number box therefore acts like a click on Set.
    setButton->setDefault(true);
    closeButton = new QPushButton(QStringLiteral("Close"));
    closeButton->setObjectName(QStringLiteral("closeButton"));

    auto* grid = new QGridLayout(GroupBox1);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(newSerial, 1, 0, 1, 2);
    grid->addWidget(setButton, 2, 0);
    grid->addWidget(closeButton, 2, 1);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(GroupBox1);
    // Ties the window to the layout's size hint, so the user cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(setButton, &QPushButton::clicked, this, &TserialWindow::setButtonClick);
    connect(closeButton, &QPushButton::clicked, this, &TserialWindow::closeButtonClick);

    serial_tmr = new QTimer(this);
    serial_tmr->setObjectName(QStringLiteral("serial_tmr"));
    // In milliseconds. The timer runs from construction on, also while the dialog is hidden, where
    // another hide has no effect.
    serial_tmr->setInterval(30);
    connect(serial_tmr, &QTimer::timeout, this, &TserialWindow::serial_tmrTimer);
    serial_tmr->start();
}

void TserialWindow::setButtonClick() {
    int number = 0;
    // The scale of 1 takes the number as typed, in whole units. A false result leads to the branch
    // that sets no request.
    if (!TextToScaled(newSerial->text(), 1, number)) {
        // Not a number, or beyond 32 bits (out of range like any number of
        // more than 8 digits): the box shows the number kept, and nothing is
        // written, so a slip of the keyboard never writes an old number.
        newSerial->setText(IntText(GuiState.new_serial));
        if (mainWindow != nullptr) {
            mainWindow->Tell(QStringLiteral("Serial number: the text is no number of up to 8 "
                                            "digits; nothing written"));
        }
    } else {
        GuiState.new_serial = number;
        // The cast lets one comparison refuse negative numbers too: -1 becomes 4294967295, far
        // above any number of 8 digits.
        if (static_cast<uint32_t>(GuiState.new_serial) <= MaxSerial) {
            // Only a bit is set, by OR so that other pending requests survive; the polling cycle
            // does the sending on a later tick.
            GuiState.requests |= REQ_SERIAL;
            GuiState.ident_read = 0; // the Device box then shows what the converter took
        } else if (mainWindow != nullptr) {
            mainWindow->Tell(QStringLiteral("Serial number: more than 8 digits; nothing written"));
        }
    }
    // Reached on every path, refused entries included, which is why the refusals are told in the
    // main window's status bar and not here.
    hide();
}

void TserialWindow::closeButtonClick() {
    // Hiding keeps the object and the typed text, and sets no request.
    hide();
}

void TserialWindow::serial_tmrTimer() {
    // Closes the dialog within about 30 ms of the link going down, so that no number is entered
    // for a converter that is offline.
    if (GuiState.connected == 0) {
        hide();
    }
}
