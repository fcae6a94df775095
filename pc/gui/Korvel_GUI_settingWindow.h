// The COM-port dialog: which port the transactions open, and the link's
// on/off switch.
//
// On Windows the list holds COM1 to COM9 and the item's position chooses the
// port. Elsewhere, where no COM1 exists, it holds the ports on which a
// converter answered lately (the latest first, and the tool starts on it),
// the simulated converter's port link when there is one, and the serial
// ports the system reports; any path typed into the editable box is taken
// as it stands, so that a pseudo-terminal can be chosen. While online the box
// is disabled by the main window's display.
//
// Two additions to the basic dialog: the button "Simulated converter" starts
// the built-in simulated converter and connects to its port once it is up
// (like the port box, only while offline), and a check box says whether the
// tool goes online again by itself after the converter restarts (kept in the
// user's settings). The port list itself keeps its meaning: every item is a
// port.
#pragma once

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class SimulatedConverter;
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
    // The list elsewhere: the recent ports that still exist, the simulated
    // converter's port link when it exists, the system's serial ports.
    static QStringList SystemPorts();
    // The port the tool starts on elsewhere: the last one that answered,
    // else the first of the list, else none.
    static QString FirstPort();

    QFrame* Panel1;
    QLabel* Label1;
    QComboBox* box_com;
    QPushButton* but_con;
    QPushButton* but_close;
    QPushButton* but_sim;
    QCheckBox* chk_reconnect;

    void but_simClick();
    // The built-in simulated converter's process.
    SimulatedConverter* simulator;
    // Connected to the built-in simulated converter.
    bool onSimulator() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fillPorts();
    void chk_reconnectClick();
    void simulatorReady(const QString& port);
    void simulatorFailed(const QString& why);
    bool wantSimulator_ = false; // Connect pressed, waiting for its port
};

extern TsettingWindow* settingWindow;
