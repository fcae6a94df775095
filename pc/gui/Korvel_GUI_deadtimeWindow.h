// The dead-time dialog: shows and changes the converter's dead-time model
// (Co, Lm, offset). The values read by the polling cycle fill the boxes once
// per read; Set sends the boxes through REQ_DEADTIME after a confirmation.
#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class TdeadtimeWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TdeadtimeWindow(QWidget* parent = nullptr);

    void setButtonClick();
    void relButtonClick();
    void closeButtonClick();
    void deadtime_tmrTimer();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* val_co;
    QLineEdit* val_lm;
    QLineEdit* val_offset;
    QPushButton* relButton;
    QPushButton* setButton;
    QPushButton* closeButton;
    QTimer* deadtime_tmr;
};

extern TdeadtimeWindow* deadtimeWindow;
