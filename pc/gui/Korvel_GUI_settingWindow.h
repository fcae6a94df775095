// The COM-port dialog: which port the transactions open, and the link's
// on/off switch.
//
// On Windows the list holds COM1 to COM9 and the item's position chooses the
// port. Elsewhere it holds the serial ports the system reports (and the
// simulated converter's port link when there is one), and any path typed into
// the editable box is taken as it stands, so that a pseudo-terminal can be
// chosen. While online the box is disabled by the main window's display.
#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

class TsettingWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TsettingWindow(QWidget* parent = nullptr);

    void box_comChange();
    void but_conClick();
    void but_closeClick();

    // The nine items of the Windows list.
    static QStringList WindowsPorts();
    // The list elsewhere: the system's serial ports, then the simulated
    // converter's port link when it exists.
    static QStringList SystemPorts();

    QFrame* Panel1;
    QLabel* Label1;
    QComboBox* box_com;
    QPushButton* but_con;
    QPushButton* but_close;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fillPorts();
};

extern TsettingWindow* settingWindow;
