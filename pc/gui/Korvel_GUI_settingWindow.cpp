// The COM-port dialog.
#include "Korvel_GUI_settingWindow.h"

#include "Korvel_GUI_look.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_options.h"
#include "Korvel_GUI_simulator.h"
#include "Korvel_GUI_state.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QVBoxLayout>

// Lets the user choose the port and switch the link, by writing two fields of GuiState: com_port
// and connected. Edits in the box pass through box_comChange to com_port, and but_conClick flips
// connected. The simulator takes two steps: but_simClick starts the process and raises
// wantSimulator_, then simulatorReady or simulatorFailed, called from the event loop, lowers it
// and connects or reports. Where the code itself changes the box after construction it blocks the
// box's signals, so that such changes do not come back as a choice of the user.
TsettingWindow* settingWindow = nullptr;

// The widgets get their first values before the connect calls at the end, so building the dialog
// neither runs box_comChange nor writes a setting back.
TsettingWindow::TsettingWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("settingWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Setting"));

    Panel1 = new QFrame;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::StyledPanel);
    Label1 = new QLabel(QStringLiteral("COM port"));
    Label1->setObjectName(QStringLiteral("Label1"));
    box_com = new QComboBox;
    box_com->setObjectName(QStringLiteral("box_com"));
    box_com->setEditable(true);
    // A typed path is the choice itself; it is not added to the list.
    box_com->setInsertPolicy(QComboBox::NoInsert);
    box_com->setMinimumContentsLength(12);
    box_com->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    Label1->setBuddy(box_com);
    but_con = new QPushButton(QStringLiteral("Connect"));
    but_con->setObjectName(QStringLiteral("but_con"));
    but_close = new QPushButton(QStringLiteral("Close"));
    but_close->setObjectName(QStringLiteral("but_close"));
    // Enter in the box must not toggle the link by way of a default button.
    but_con->setAutoDefault(false);
    but_close->setAutoDefault(false);

    but_sim = new QPushButton(QStringLiteral("Simulated converter"));
    but_sim->setObjectName(QStringLiteral("but_sim"));
    but_sim->setToolTip(QStringLiteral(
        "Start the built-in simulated converter and connect to it: the tool without hardware"));
    but_sim->setAutoDefault(false);
    chk_reconnect = new QCheckBox(QStringLiteral("Reconnect after a restart"));
    chk_reconnect->setObjectName(QStringLiteral("chk_reconnect"));
    chk_reconnect->setToolTip(QStringLiteral(
        "After Save parameters or Restart, wait for the converter and go online again"));
    chk_reconnect->setChecked(Options::ReconnectAfterRestart());

    // As a child of the dialog it is deleted with it, and its destructor stops the process.
    simulator = new SimulatedConverter(this);
    connect(simulator, &SimulatedConverter::portReady, this, &TsettingWindow::simulatorReady);
    connect(simulator, &SimulatedConverter::failed, this, &TsettingWindow::simulatorFailed);

#ifndef Q_OS_WIN
    // "COM1", the record's start, names no port here.
    if (GuiState.com_port == QLatin1String("COM1")) {
        // With no recent port and nothing in the list this is an empty string, and the box then
        // opens blank.
        GuiState.com_port = FirstPort();
    }
#endif
    fillPorts();
    box_com->setEditText(GuiState.com_port);

    auto* grid = new QGridLayout(Panel1);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(box_com, 1, 0);
    grid->addWidget(but_con, 1, 1);
    grid->addWidget(but_sim, 2, 0, Qt::AlignLeft);
    grid->addWidget(but_close, 2, 1);
    grid->addWidget(chk_reconnect, 3, 0, 1, 2);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(Panel1);
    // Ties the dialog's size to what its contents need; the user cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(box_com, &QComboBox::currentTextChanged, this, &TsettingWindow::box_comChange);
    connect(but_con, &QPushButton::clicked, this, &TsettingWindow::but_conClick);
    connect(but_close, &QPushButton::clicked, this, &TsettingWindow::but_closeClick);
    connect(but_sim, &QPushButton::clicked, this, &TsettingWindow::but_simClick);
    connect(chk_reconnect, &QCheckBox::toggled, this, &TsettingWindow::chk_reconnectClick);
}

// Compares ports, since the user may have chosen another port while the simulator runs on. The
// isEmpty test keeps an empty com_port from matching a simulator that has not yet given its port.
bool TsettingWindow::onSimulator() const {
    return simulator->running() && !simulator->port().isEmpty() &&
           GuiState.com_port == simulator->port();
}

// box_comChange looks a port up by its position here, so the order and the count of nine belong
// together with its bound of 8: index 2 is COM3.
QStringList TsettingWindow::WindowsPorts() {
    QStringList items;
    for (int n = 1; n <= 9; ++n) {
        items << QStringLiteral("COM%1").arg(n);
    }
    return items;
}

// The order is recent ports, simulator link, system ports. A port found twice keeps its first
// place, so a recent one stays on top when the system reports it too.
QStringList TsettingWindow::SystemPorts() {
    QStringList items;
    const auto add = [&items](const QString& port) {
        if (!port.isEmpty() && !items.contains(port)) {
            items << port;
        }
    };
    for (const QString& port : Options::RecentPorts()) {
        if (QFileInfo::exists(port)) {
            add(port);
        }
    }
    // Where the simulated converter links its pseudo-terminal by default.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString link = QDir(data).filePath(QStringLiteral("korvel/tty"));
    if (QFileInfo::exists(link)) {
        add(link);
    }
    // Collected apart so that the sort leaves the recent ports in their order. It compares text,
    // which puts ttyUSB10 before ttyUSB2.
    QStringList system;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        // The full path, not the bare port name, so that it compares equal to a recent port's path
        // in `add`.
        system << info.systemLocation();
    }
    system.sort();
    for (const QString& port : system) {
        add(port);
    }
    return items;
}

// A recent port is taken without the existence test that SystemPorts makes, so it may be one that
// is unplugged at the moment.
QString TsettingWindow::FirstPort() {
    const QStringList recent = Options::RecentPorts();
    if (!recent.isEmpty()) {
        return recent.first();
    }
    const QStringList ports = SystemPorts();
    return ports.isEmpty() ? QString() : ports.first();
}

void TsettingWindow::fillPorts() {
    const QString typed = box_com->currentText();
    // Clearing and filling the box changes its current text; unblocked, box_comChange would take
    // those passing texts for a new choice of port.
    box_com->blockSignals(true);
    box_com->clear();
#ifdef Q_OS_WIN
    box_com->addItems(WindowsPorts());
#else
    box_com->addItems(SystemPorts());
#endif
    // Filling an empty box selects its first item. Deselecting it also clears the edit text, so
    // the user's text is put back afterwards, even if it is no longer in the list.
    box_com->setCurrentIndex(-1);
    box_com->setEditText(typed);
    box_com->blockSignals(false);
}

void TsettingWindow::showEvent(QShowEvent* event) {
    // Ports come and go (adapters, the simulated converter): list them anew
    // whenever the dialog opens, unless the list is locked while online.
    if (box_com->isEnabled()) {
        fillPorts();
    }
    QDialog::showEvent(event);
}

void TsettingWindow::box_comChange() {
#ifdef Q_OS_WIN
    // The item's position selects the port; anything else keeps it.
    const int index = box_com->findText(box_com->currentText(), Qt::MatchFixedString);
    // The match ignores case but needs the whole text: "com3" gives index 2 and so COM3, while
    // "COM12" gives -1 and leaves the port alone.
    if (index >= 0 && index <= 8) {
        GuiState.com_port = WindowsPorts().at(index);
    }
#else
    // Runs at each change of the text, so a half-typed path is stored too; a blank box keeps the
    // last path.
    const QString path = box_com->currentText().trimmed();
    if (!path.isEmpty()) {
        GuiState.com_port = path;
    }
#endif
}

void TsettingWindow::but_conClick() {
    // Drops a pending simulator start, so that a portReady arriving later cannot change the port
    // or the link behind the user's choice.
    wantSimulator_ = false;
    GuiState.connected = GuiState.connected == 0 ? 1 : 0;
}

void TsettingWindow::but_simClick() {
    if (GuiState.connected != 0) {
        return; // the port changes only while offline
    }
    QString why;
    // Start does not emit portReady itself: a running simulator answers by a zero timer, a new one
    // by its output. Raising the flag after the call is therefore soon enough for simulatorReady.
    if (!simulator->Start(why)) {
        Messages().Error(this, why);
        return;
    }
    // Online once the simulator gives its port (simulatorReady).
    wantSimulator_ = true;
}

void TsettingWindow::simulatorReady(const QString& port) {
    if (!wantSimulator_ || GuiState.connected != 0) {
        return;
    }
    wantSimulator_ = false;
    // The port is stored before connected becomes 1, so that code acting on connected finds the
    // new port in place.
    GuiState.com_port = port;
    box_com->blockSignals(true);
    box_com->setEditText(port);
    box_com->blockSignals(false);
    GuiState.connected = 1;
}

void TsettingWindow::simulatorFailed(const QString& why) {
    // Only a start the user is waiting for is reported; a simulator that
    // ends later shows as the link going offline, like any converter.
    if (wantSimulator_) {
        // Lowered with the first report, so that a further failure signal from the same start
        // brings no second message.
        wantSimulator_ = false;
        Messages().Error(this, why);
    }
}

void TsettingWindow::chk_reconnectClick() {
    Options::SetReconnectAfterRestart(chk_reconnect->isChecked());
}

void TsettingWindow::but_closeClick() {
    // Only hidden: the simulator keeps running and the box keeps its text.
    hide();
}
