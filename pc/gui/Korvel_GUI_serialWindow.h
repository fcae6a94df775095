// The serial-number dialog: writes a new serial number of up to 8 digits
// through the request bit REQ_SERIAL, and asks for the identity to be read
// again so that the Device box shows what the converter took.
#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class TserialWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TserialWindow(QWidget* parent = nullptr);

    void setButtonClick();
    void closeButtonClick();
    void serial_tmrTimer();

    static constexpr uint32_t MaxSerial = 99999999;

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLineEdit* newSerial;
    QPushButton* setButton;
    QPushButton* closeButton;
    QTimer* serial_tmr;
};

extern TserialWindow* serialWindow;
