// The calibration dialog: for every ticked channel the value typed in goes to
// the converter as the reference of that measurement, through the request
// bits REQ_CAL_U1 to REQ_CAL_I22 that the polling cycle serves.
//
// Its 30 ms timer runs for the whole program: offline it keeps the dialog
// hidden and reset; online it greys Calibrate while a calibration waits.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class TcalibWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TcalibWindow(QWidget* parent = nullptr);

    void calib_calbutClick();
    void cancel_calbutClick();
    void calb_tmrTimer();

    // One measurement channel: its controls, scale, reference and request.
    struct Channel {
        QCheckBox* on;
        QLineEdit* cal;
        int scale;       // entered number × scale = stored reference
        int* reference;  // in GuiState
        const int* meas; // in GuiState
        uint16_t request;
    };
    // U1, U2, I11, I12, I21, I22: the order of conversion and of sending.
    std::array<Channel, 6> channels() const;

    QFrame* Panel1;
    QGroupBox* vcbox;
    QLabel* Label_on1;
    QLabel* Label_on2;
    QLabel* Label_value1;
    QLabel* Label_value2;
    QCheckBox* on_u1;
    QCheckBox* on_u2;
    QCheckBox* on_i11;
    QCheckBox* on_i12;
    QCheckBox* on_i21;
    QCheckBox* on_i22;
    QLineEdit* cal_u1;
    QLineEdit* cal_u2;
    QLineEdit* cal_i11;
    QLineEdit* cal_i12;
    QLineEdit* cal_i21;
    QLineEdit* cal_i22;
    QLabel* label_u1;
    QLabel* label_u2;
    QLabel* label_i11;
    QLabel* label_i12;
    QLabel* label_i21;
    QLabel* label_i22;
    QPushButton* calib_calbut;
    QPushButton* cancel_calbut;
    QTimer* calb_tmr;

  private:
    void ResetAndClose();
};

extern TcalibWindow* calibWindow;
