// The calibration dialog.
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_named.h"

#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

// Turns the typed references into calibration requests. The constructor lays out six channels, and
// channels() ties each one's controls to its scale, its fields in GuiState and its request bit, so
// that the click handler and the reset can treat all six in one loop. Calibrate stores the
// references and raises the bits of the ticked channels; the timer then keeps the button grey
// until those bits are cleared elsewhere. Cancel and a lost connection both end in ResetAndClose.
TcalibWindow* calibWindow = nullptr;

namespace {

// The timer tests these six bits together; a new channel's bit has to be added here as well as in
// channels(), or Calibrate would not wait for it.
constexpr uint16_t kAllCalibrations =
    REQ_CAL_U1 | REQ_CAL_U2 | REQ_CAL_I11 | REQ_CAL_I12 | REQ_CAL_I21 | REQ_CAL_I22;

QLineEdit* ValueBox(const char* name) {
    auto* box = Named(new QLineEdit(QStringLiteral("0")), name);
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Look::FitToChars(box, 7);
    return box;
}

// The factor is the inverse of the channel's scale, so a stored 485 at scale 10 stands for 48.5.
// Any scale other than 10 is treated as 100, so a channel with a third scale needs a change here.
QString ShownReference(int value, int scale) {
    return ScaledText(value, scale == 10 ? 0.1 : 0.01);
}

} // namespace

TcalibWindow::TcalibWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("calibWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Calibration"));

    Panel1 = Named(new QFrame, "Panel1");
    Panel1->setFrameShape(QFrame::StyledPanel);
    vcbox = Named(new QGroupBox(QStringLiteral(" Voltage and current calibration ")), "vcbox");
    Label_on1 = Named(new QLabel(QStringLiteral("ON")), "Label_on1");
    Label_on2 = Named(new QLabel(QStringLiteral("ON")), "Label_on2");
    Label_value1 = Named(new QLabel(QStringLiteral("Value")), "Label_value1");
    Label_value2 = Named(new QLabel(QStringLiteral("Value")), "Label_value2");
    // An explicit hide lasts when the dialog is shown, so these two headings keep their grid cells
    // but stay invisible.
    Label_value1->hide();
    Label_value2->hide();

    on_u1 = Named(new QCheckBox, "on_u1");
    on_u2 = Named(new QCheckBox, "on_u2");
    on_i11 = Named(new QCheckBox, "on_i11");
    on_i12 = Named(new QCheckBox, "on_i12");
    on_i21 = Named(new QCheckBox, "on_i21");
    on_i22 = Named(new QCheckBox, "on_i22");
    cal_u1 = ValueBox("cal_u1");
    cal_u2 = ValueBox("cal_u2");
    cal_i11 = ValueBox("cal_i11");
    cal_i12 = ValueBox("cal_i12");
    cal_i21 = ValueBox("cal_i21");
    cal_i22 = ValueBox("cal_i22");
    label_u1 = Named(new QLabel(QStringLiteral("U1 [V]")), "label_u1");
    label_u2 = Named(new QLabel(QStringLiteral("U2 [V]")), "label_u2");
    label_i11 = Named(new QLabel(QStringLiteral("I11 [A]")), "label_i11");
    label_i12 = Named(new QLabel(QStringLiteral("I12 [A]")), "label_i12");
    label_i21 = Named(new QLabel(QStringLiteral("I21 [A]")), "label_i21");
    label_i22 = Named(new QLabel(QStringLiteral("I22 [A]")), "label_i22");

    // Left column U1, I11, I21; right column U2, I12, I22.
    auto* grid = new QGridLayout(vcbox);
    grid->addWidget(Label_on1, 0, 0);
    grid->addWidget(Label_value1, 0, 2);
    grid->addWidget(Label_on2, 0, 4);
    grid->addWidget(Label_value2, 0, 6);
    // Column 3 is the gap between the left half (columns 0 to 2) and the right half (4 to 6).
    grid->setColumnMinimumWidth(3, 16);
    QLabel* labels[] = {label_u1, label_u2, label_i11, label_i12, label_i21, label_i22};
    // channels() copies the control pointers, so it may be called only after the check boxes and
    // value boxes exist. The labels array above must list the channels in the same order.
    const auto all = channels();
    for (int i = 0; i < 6; ++i) {
        // Two channels share a row: for i = 3 (I12) the row is 1 + 3 / 2 = 2 and the column (3 %
        // 2) * 4 = 4, the right half.
        const int row = 1 + i / 2;
        const int col = (i % 2) * 4;
        // The check box is named after its channel for screen readers.
        all[i].on->setAccessibleName(labels[i]->text());
        labels[i]->setBuddy(all[i].cal);
        grid->addWidget(all[i].on, row, col);
        grid->addWidget(labels[i], row, col + 1);
        grid->addWidget(all[i].cal, row, col + 2);
    }

    calib_calbut = Named(new QPushButton(QStringLiteral("Calibrate")), "calib_calbut");
    cancel_calbut = Named(new QPushButton(QStringLiteral("Cancel")), "cancel_calbut");
    calib_calbut->setDefault(true);

    auto* panel = new QVBoxLayout(Panel1);
    panel->addWidget(vcbox);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(calib_calbut);
    buttons->addStretch(1);
    buttons->addWidget(cancel_calbut);
    panel->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(Panel1);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(calib_calbut, &QPushButton::clicked, this, &TcalibWindow::calib_calbutClick);
    connect(cancel_calbut, &QPushButton::clicked, this, &TcalibWindow::cancel_calbutClick);

    calb_tmr = Named(new QTimer(this), "calb_tmr");
    calb_tmr->setInterval(30);
    connect(calb_tmr, &QTimer::timeout, this, &TcalibWindow::calb_tmrTimer);
    calb_tmr->start();
}

std::array<TcalibWindow::Channel, 6> TcalibWindow::channels() const {
    return {{{on_u1, cal_u1, 10, &GuiState.calref_u1, &GuiState.meas_u1, REQ_CAL_U1},
             {on_u2, cal_u2, 100, &GuiState.calref_u2, &GuiState.meas_u2, REQ_CAL_U2},
             {on_i11, cal_i11, 100, &GuiState.calref_i11, &GuiState.meas_i11, REQ_CAL_I11},
             {on_i12, cal_i12, 100, &GuiState.calref_i12, &GuiState.meas_i12, REQ_CAL_I12},
             {on_i21, cal_i21, 100, &GuiState.calref_i21, &GuiState.meas_i21, REQ_CAL_I21},
             {on_i22, cal_i22, 100, &GuiState.calref_i22, &GuiState.meas_i22, REQ_CAL_I22}}};
}

void TcalibWindow::calib_calbutClick() {
    bool failed = false;
    // Each box is read whether or not its channel is ticked, and the first bad entry also stops
    // the channels after it. With a bad I11, for example, U1 and U2 are stored and requested if
    // ticked, while I11, I12, I21 and I22 keep their old references.
    for (const Channel& c : channels()) {
        int value = 0;
        if (!TextToScaled(c.cal->text(), c.scale, value)) {
            failed = true;
        }
        if (!failed) {
            *c.reference = value;
        } else {
            // The box goes back to the stored reference, even where its own text was a valid
            // number below the bad one.
            c.cal->setText(ShownReference(*c.reference, c.scale));
        }
        // A channel whose entry was not taken is not calibrated: its old
        // reference (0 when never set) is no measurement of this moment.
        if (c.on->isChecked() && !failed) {
            // The bit is raised after the reference is stored, so it does not stand for an older
            // value.
            GuiState.requests |= c.request;
        } else {
            // This also withdraws a request still waiting from an earlier click. The cast is there
            // because ~ works on int and would give a wider value than the field holds.
            GuiState.requests &= static_cast<uint16_t>(~c.request);
        }
    }
    if (failed && mainWindow != nullptr) {
        mainWindow->Tell(QStringLiteral("Calibration: a reference is no number; it and the ones "
                                        "below it are not calibrated"));
    }
}

void TcalibWindow::cancel_calbutClick() {
    ResetAndClose();
}

void TcalibWindow::calb_tmrTimer() {
    if (GuiState.connected == 0) {
        // Offline this runs on every tick, so the dialog closes by itself within about 30 ms of
        // the connection being lost.
        ResetAndClose();
        return;
    }
    calib_calbut->setEnabled((GuiState.requests & kAllCalibrations) == 0);
}

// The boxes are filled from the measurements, not from the last references, so that the next
// opening starts near the present values. Request bits already raised are left alone.
void TcalibWindow::ResetAndClose() {
    for (const Channel& c : channels()) {
        c.on->setChecked(false);
        c.cal->setText(ShownReference(*c.meas, c.scale));
    }
    // Grey until the next online tick that finds no calibration waiting.
    calib_calbut->setEnabled(false);
    hide();
}
