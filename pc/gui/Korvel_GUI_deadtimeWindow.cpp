// The dead-time dialog.
#include "Korvel_GUI_deadtimeWindow.h"

#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"
#include "Korvel_protocol.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

// Shows the converter's three dead-time values and sends changed ones. The flags dt_read and
// dt_shown in GuiState steer the display: once a read is marked done, the timer copies the actual
// values into the boxes a single time and then leaves them to the user. Reload clears both flags
// to have this happen again. Set compares the boxes with the actual values, asks for confirmation,
// then stores the required values and raises REQ_DEADTIME. The timer also hides the dialog when
// the connection is gone.
TdeadtimeWindow* deadtimeWindow = nullptr;

namespace {

QLineEdit* ValueBox(const char* name, const QString& text, const QString& hint) {
    auto* box = new QLineEdit(text);
    box->setObjectName(QLatin1String(name));
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    box->setToolTip(hint);
    Look::FitToChars(box, 7);
    return box;
}

QLabel* RowLabel(const char* name, const QString& text, QLineEdit* buddy) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setBuddy(buddy);
    return label;
}

} // namespace

TdeadtimeWindow::TdeadtimeWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("deadtimeWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Dead Time setting"));

    GroupBox1 = new QGroupBox;
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    // These starting texts stand only until the first read fills the boxes; they are not taken
    // from the converter.
    val_co = ValueBox("val_co", QStringLiteral("1200"),
                      QStringLiteral("Primary side MOSFET output capacitance"));
    val_lm = ValueBox("val_lm", QStringLiteral("62"),
                      QStringLiteral("Transformer magnetizing inductance"));
    val_offset =
        ValueBox("val_offset", QStringLiteral("100"), QStringLiteral("Constant dead time offset"));
    Label1 = RowLabel("Label1", QStringLiteral("Co [pF]"), val_co);
    Label2 = RowLabel("Label2", QStringLiteral("Lm [uH]"), val_lm);
    Label3 = RowLabel("Label3", QStringLiteral("Offset time [ns]"), val_offset);
    relButton = new QPushButton(QStringLiteral("Reload"));
    relButton->setObjectName(QStringLiteral("relButton"));
    relButton->setToolTip(QStringLiteral("Load values from controller memory"));
    setButton = new QPushButton(QStringLiteral("Set"));
    setButton->setObjectName(QStringLiteral("setButton"));
    setButton->setToolTip(QStringLiteral("Transfer parameters to controller memory"));
    closeButton = new QPushButton(QStringLiteral("Close"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    // Set asks before it overwrites, so Enter may well lead to it.
    setButton->setDefault(true);

    auto* grid = new QGridLayout(GroupBox1);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(val_co, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(val_lm, 1, 1);
    grid->addWidget(Label3, 2, 0);
    grid->addWidget(val_offset, 2, 1);
    grid->addWidget(relButton, 3, 0);
    grid->addWidget(setButton, 4, 0);
    grid->addWidget(closeButton, 4, 1);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(GroupBox1);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(setButton, &QPushButton::clicked, this, &TdeadtimeWindow::setButtonClick);
    connect(relButton, &QPushButton::clicked, this, &TdeadtimeWindow::relButtonClick);
    connect(closeButton, &QPushButton::clicked, this, &TdeadtimeWindow::closeButtonClick);

    deadtime_tmr = new QTimer(this);
    deadtime_tmr->setObjectName(QStringLiteral("deadtime_tmr"));
    deadtime_tmr->setInterval(30);
    connect(deadtime_tmr, &QTimer::timeout, this, &TdeadtimeWindow::deadtime_tmrTimer);
    // The timer runs from creation on, also while the dialog is hidden, so the boxes can be filled
    // before it is first opened.
    deadtime_tmr->start();
}

void TdeadtimeWindow::deadtime_tmrTimer() {
    if (GuiState.connected == 0) {
        hide();
        return;
    }
    // Without the dt_shown test each tick would overwrite what the user is typing.
    if (GuiState.dt_read == 0 || GuiState.dt_shown == 1) {
        return;
    }
    val_co->setText(IntText(GuiState.co_actual));
    val_lm->setText(IntText(GuiState.lm_actual));
    val_offset->setText(IntText(GuiState.offset_actual));
    GuiState.dt_shown = 1;
}

// Both flags must be cleared. With dt_shown alone the next tick would show the old values again;
// with dt_read alone a new read would never reach the boxes.
void TdeadtimeWindow::relButtonClick() {
    GuiState.dt_read = 0;
    GuiState.dt_shown = 0;
}

void TdeadtimeWindow::setButtonClick() {
    // The four arrays of this method run in the same order, Co, Lm, offset, as one index serves
    // them all.
    QLineEdit* boxes[] = {val_co, val_lm, val_offset};
    int* fields[] = {&GuiState.co_required, &GuiState.lm_required, &GuiState.offset_required};
    // What changes, and why nothing may, said in the confirmation.
    const int actual[] = {GuiState.co_actual, GuiState.lm_actual, GuiState.offset_actual};
    const QLabel* names[] = {Label1, Label2, Label3};
    QStringList lines;
    // The first pass only collects text for the question and writes nothing to GuiState, so a
    // refusal leaves boxes and required values as they were.
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        if (!TextToScaled(boxes[i]->text(), 1, value)) {
            // Both texts go into one arg call, so a percent sign typed by the user is not taken
            // for a placeholder.
            lines << QStringLiteral("%1: \"%2\" is no number; nothing is sent")
                         .arg(names[i]->text(), boxes[i]->text());
        } else if (value != actual[i]) {
            // With 1200 in the converter and 1300 typed, the line reads "Co [pF]: 1200 → 1300"; an
            // unchanged value gets no line.
            lines << QStringLiteral("%1: %2 \u2192 %3")
                         .arg(names[i]->text(), IntText(actual[i]), IntText(value));
        }
    }
    QString details = lines.isEmpty() ? QStringLiteral("No value changes.")
                                      : QStringLiteral("Changes (converter \u2192 new):\n") +
                                            lines.join(QLatin1Char('\n'));
    // Either bit is enough for the notice. It only adds to the question: the user can still
    // confirm and the request is still raised.
    if ((GuiState.status_reg & (STAT_REQUEST | STAT_RUNNING)) != 0) {
        details += QStringLiteral("\n\nThe converter runs and ignores dead-time values until it "
                                  "is stopped: stop first.");
    }
    if (!Messages().Warning(this, MSG_OVERWRITE, details)) {
        return;
    }
    bool failed = false;
    // The second pass reads the boxes again and stores them. The first bad box stops the ones
    // after it: with a bad Lm, Co is already stored as required, while Lm and the offset keep
    // their former required values.
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        if (!TextToScaled(boxes[i]->text(), 1, value)) {
            failed = true;
        }
        if (!failed) {
            *fields[i] = value;
        } else {
            // This shows the last required value, which may differ from the actual one that the
            // timer filled in.
            boxes[i]->setText(IntText(*fields[i]));
        }
    }
    // A model with a value the user did not mean (0 when nothing was taken
    // since the link came up) is not sent; the rewritten boxes show why.
    if (!failed) {
        // One bit covers all three values, so it is raised only when every box was read.
        GuiState.requests |= REQ_DEADTIME;
    } else if (mainWindow != nullptr) {
        mainWindow->Tell(QStringLiteral("Dead-time values: a box is no number; nothing sent"));
    }
}

void TdeadtimeWindow::closeButtonClick() {
    hide();
}
