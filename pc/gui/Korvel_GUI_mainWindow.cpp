// The main window: its form, the display routines of the polling cycle and
// the handlers of its buttons and menu items.
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_named.h"

#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_expertWindow.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_text.h"
#include "Korvel_GUI_trendWindow.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

// Builds the main window of the program and keeps it in step with the shared record GuiState. A
// 200 ms timer hands that record, the link to the device and the window itself to
// PollingCycle_Tick, and the Show routines draw what the record holds. The handlers here do not
// talk to the device: they set request bits, flags or required values in GuiState, for a later
// tick to act on. Set goes in two steps: PlanSet works out values and a change list without
// altering anything, and but_setClick stores them once the user agrees. The tables pairing labels
// and check boxes with register bits are shared by building, display and planning.
TmainWindow* mainWindow = nullptr;

namespace {

// The label has no parent yet; the layout or status bar that takes it later becomes its owner's
// route, so a label made here must be placed somewhere.
QLabel* MakeLabel(const char* name, const QString& text) {
    return Named(new QLabel(text), name);
}

// A box the user types into.
QLineEdit* MakeEntry(const char* name, const QString& text, const QString& hint, int chars) {
    // The hint is only a tooltip. No validator is attached, so the user can type any text; PlanSet
    // is where it gets converted.
    auto* box = Named(new QLineEdit(text), name);
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    box->setToolTip(hint);
    Look::FitToChars(box, chars);
    return box;
}

// A box that only shows: read-only and left out of the tab order.
QLineEdit* MakeShow(const char* name, const QString& hint, int chars) {
    // Starts with "0" until ShowValues writes a value. Read-only rather than disabled keeps the
    // text in its normal colour.
    auto* box = MakeEntry(name, QStringLiteral("0"), hint, chars);
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

QCheckBox* MakeCheck(const char* name, const QString& text, const QString& hint) {
    auto* box = Named(new QCheckBox(text), name);
    box->setToolTip(hint);
    return box;
}

// Works on a copy of the widget's font and changes the weight alone, so a size or family set
// earlier is kept.
void SetBold(QWidget* w, bool bold) {
    QFont f = w->font();
    f.setBold(bold);
    w->setFont(f);
}

// Text of the link indicator; the blanks are part of it.
const QString kOnline = QStringLiteral("    ONLINE");
// One blank fewer than for ONLINE, because the word is one letter longer: both texts come to ten
// characters.
const QString kOffline = QStringLiteral("   OFFLINE");

} // namespace

// The order matters: ShowMode writes to menu items and check boxes, so buildMenu and buildSetBox
// must have run before it. serial_ is bound to the same GuiState that the Show routines read.
TmainWindow::TmainWindow(QWidget* parent) : QMainWindow(parent), serial_(GuiState) {
    setObjectName(QStringLiteral("mainWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Korvel Graphical User Interface"));
    setWindowIcon(QIcon(QStringLiteral(":/korvel/korvel_icon.png")));

    buildMenu();

    auto* central = new QWidget;
    auto* left = new QVBoxLayout;
    left->addWidget(buildSetBox());
    // The measured values take the column's remaining height, their rows
    // spread over it, so that both columns end level.
    left->addWidget(buildMeasBox(), 1);
    auto* right = new QVBoxLayout;
    right->addWidget(buildDevBox());
    right->addWidget(buildActStateBox());
    // The stretch takes the spare height of this column, so its two boxes stay at their natural
    // size.
    right->addStretch(1);
    auto* columns = new QHBoxLayout(central);
    columns->addLayout(left);
    columns->addLayout(right);
    setCentralWidget(central);

    // Keyboard order: the values, then the commands, then the choices.
    QWidget* order[] = {set_u2,    set_u2max,  set_i1fuse,   set_i2fuse, but_start,
                        but_stop,  but_set,    chk_llc1En,   chk_llc2En, chk_sr1En,
                        chk_sr2En, chk_autoSR, chk_flatched, cap_4mf};
    // Links each widget to the one before it. Qt orders only widgets of the same window, so this
    // has to come after setCentralWidget has brought them together.
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }

    // Timeouts are delivered by the event loop, so no tick can arrive before the constructor is
    // through, although the status bar is built only after the timer starts.
    mainTimer = Named(new QTimer(this), "mainTimer");
    // Milliseconds: about five ticks a second. A request set by a button waits up to one interval
    // for the next tick.
    mainTimer->setInterval(200);
    connect(mainTimer, &QTimer::timeout, this, &TmainWindow::mainTimerTimer);
    mainTimer->start();

    buildStatusBar();
    // Replaces the plain title set above with the one for the current mode, and brings the check
    // boxes and the dead-time item into line with it.
    ShowMode();
    // The window fits its content and follows it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

// The two notes are permanent widgets: they stand at the right end and stay visible while a
// message from Tell is shown. Both start empty.
void TmainWindow::buildStatusBar() {
    status_bar = Named(statusBar(), "status_bar");
    // The window has a fixed size: a grip would promise otherwise.
    status_bar->setSizeGripEnabled(false);
    dev_sim = MakeLabel("dev_sim", QString());
    Look::SetLabelColour(dev_sim, Look::Blue);
    dev_unsaved = MakeLabel("dev_unsaved", QString());
    Look::SetLabelColour(dev_unsaved, Look::Red);
    status_bar->addPermanentWidget(dev_sim);
    status_bar->addPermanentWidget(dev_unsaved);
    // Room for one line from the start, so that the first message does not
    // make the window grow.
    status_bar->setMinimumHeight(QFontMetrics(font()).height() + 8);
}

// A new text replaces the one still showing. With ms at 0 it stays until the next message;
// otherwise it goes after that many milliseconds.
void TmainWindow::Tell(const QString& text, int ms) {
    status_bar->showMessage(text, ms);
}

// Gives the message showing at this moment, so the result is empty again once a timed message has
// run out.
QString TmainWindow::told() const {
    return status_bar->currentMessage();
}

// The member serial_ is destroyed first; the child widgets and the timer follow in the base class.
// A link set through UseTransactions is not deleted.
TmainWindow::~TmainWindow() = default;

void TmainWindow::buildMenu() {
    mainMenu = Named(menuBar(), "mainMenu");
    // The menu titles carry access keys so that Alt reaches them.
    menu_file = Named(mainMenu->addMenu(QStringLiteral("&File")), "menu_file");
    menu_setting = Named(menu_file->addAction(QStringLiteral("Setting")), "menu_setting");
    // This is the offline wording. ShowOnline changes it to "Disconnect" and ShowOffline changes
    // it back; the action and its handler stay the same.
    menu_connect = Named(menu_file->addAction(QStringLiteral("Connect")), "menu_connect");
    // The menu titles use Alt with F, T, V and H, so Alt+C is free for this item.
    menu_connect->setShortcut(QKeySequence(Qt::ALT | Qt::Key_C));
    // With application context the key also works while another window of the program, such as a
    // dialog that does not block, has the focus.
    menu_connect->setShortcutContext(Qt::ApplicationShortcut);
    menu_csvlog = Named(menu_file->addAction(QStringLiteral("Start CSV log...")), "menu_csvlog");
    menu_file->addSeparator();
    menu_exit = Named(menu_file->addAction(QStringLiteral("Exit")), "menu_exit");

    menu_tools = Named(mainMenu->addMenu(QStringLiteral("&Tools")), "menu_tools");
    menu_serial = Named(menu_tools->addAction(QStringLiteral("Serial number")), "menu_serial");
    // The text names the mode a click leads to, not the current one; ShowMode swaps it.
    menu_expert = Named(menu_tools->addAction(QStringLiteral("Advanced mode")), "menu_expert");
    menu_calib = Named(menu_tools->addAction(QStringLiteral("Calibration")), "menu_calib");
    menu_deadtime =
        Named(menu_tools->addAction(QStringLiteral("Dead-time setting")), "menu_deadtime");
    menu_clear = Named(menu_tools->addAction(QStringLiteral("Clear parameters")), "menu_clear");
    menu_save = Named(menu_tools->addAction(QStringLiteral("Save parameters")), "menu_save");
    menu_reset = Named(menu_tools->addAction(QStringLiteral("Restart")), "menu_reset");
    menu_tools->addSeparator();
    menu_backup =
        Named(menu_tools->addAction(QStringLiteral("Back up settings...")), "menu_backup");
    menu_restore =
        Named(menu_tools->addAction(QStringLiteral("Restore settings...")), "menu_restore");

    menu_view = Named(mainMenu->addMenu(QStringLiteral("&View")), "menu_view");
    menu_trend = Named(menu_view->addAction(QStringLiteral("Trend")), "menu_trend");

    menu_help = Named(mainMenu->addMenu(QStringLiteral("&Help")), "menu_help");
    menu_about = Named(menu_help->addAction(QStringLiteral("About")), "menu_about");

    // The menus are windows of their own and take the application's face
    // unless told: the same 8 points as the window.
    for (QMenu* m : {menu_file, menu_tools, menu_view, menu_help}) {
        m->setFont(font());
    }
    mainMenu->setFont(font());

    connect(menu_setting, &QAction::triggered, this, &TmainWindow::menu_settingClick);
    connect(menu_connect, &QAction::triggered, this, &TmainWindow::menu_connectClick);
    connect(menu_exit, &QAction::triggered, this, &TmainWindow::menu_exitClick);
    connect(menu_serial, &QAction::triggered, this, &TmainWindow::menu_serialClick);
    connect(menu_expert, &QAction::triggered, this, &TmainWindow::menu_expertClick);
    connect(menu_calib, &QAction::triggered, this, &TmainWindow::menu_calibClick);
    connect(menu_deadtime, &QAction::triggered, this, &TmainWindow::menu_deadtimeClick);
    connect(menu_clear, &QAction::triggered, this, &TmainWindow::menu_clearClick);
    connect(menu_save, &QAction::triggered, this, &TmainWindow::menu_saveClick);
    connect(menu_reset, &QAction::triggered, this, &TmainWindow::menu_resetClick);
    connect(menu_about, &QAction::triggered, this, &TmainWindow::menu_aboutClick);
    connect(menu_csvlog, &QAction::triggered, this, &TmainWindow::menu_csvlogClick);
    connect(menu_backup, &QAction::triggered, this, &TmainWindow::menu_backupClick);
    connect(menu_restore, &QAction::triggered, this, &TmainWindow::menu_restoreClick);
    connect(menu_trend, &QAction::triggered, this, &TmainWindow::menu_trendClick);
}

// Builds the box with the required values, their actual counterparts, the commands and the
// choices. The box is returned without a parent and gets one from the constructor's layout. Start,
// Stop and Set are disabled until ShowOnline releases them.
QGroupBox* TmainWindow::buildSetBox() {
    set_box = Named(new QGroupBox(QStringLiteral(" Settings and control ")), "set_box");

    Label10 = MakeLabel("Label10", QStringLiteral("Required"));
    Label11 = MakeLabel("Label11", QStringLiteral("Actual"));
    label_u2R = MakeLabel("label_u2R", QStringLiteral("U2 [V]"));
    Label1 = MakeLabel("Label1", QStringLiteral("U2_max [V]"));
    Label2 = MakeLabel("Label2", QStringLiteral("I1_fuse [A]"));
    Label3 = MakeLabel("Label3", QStringLiteral("I2_fuse [A]"));
    // The starting texts are only what the form shows first. The record holds hundredths: PlanSet
    // converts with the factor 100 and ShowRequired scales by 0.01, so 54 V stands there as 5400.
    set_u2 = MakeEntry("set_u2", QStringLiteral("54"), QStringLiteral("Voltage: 44V to 58V"), 6);
    set_u2max =
        MakeEntry("set_u2max", QStringLiteral("62"), QStringLiteral("Voltage: 44V to 62V"), 6);
    set_i1fuse =
        MakeEntry("set_i1fuse", QStringLiteral("9"), QStringLiteral("Current: 2.25A to 9A"), 6);
    set_i2fuse =
        MakeEntry("set_i2fuse", QStringLiteral("45"), QStringLiteral("Current: 25A to 50A"), 6);
    act_u2 = MakeShow("act_u2", QString(), 6);
    act_u2max = MakeShow("act_u2max", QString(), 6);
    act_i1fuse = MakeShow("act_i1fuse", QString(), 6);
    act_i2fuse = MakeShow("act_i2fuse", QString(), 6);
    Label10->setAlignment(Qt::AlignCenter);
    Label11->setAlignment(Qt::AlignCenter);

    but_start = Named(new QPushButton(QStringLiteral("Start")), "but_start");
    but_stop = Named(new QPushButton(QStringLiteral("Stop")), "but_stop");
    but_set = Named(new QPushButton(QStringLiteral("Set")), "but_set");
    but_set->setToolTip(QStringLiteral("Transfer parameters to controller memory"));
    for (QPushButton* b : {but_start, but_stop}) {
        // A push button normally keeps a fixed height. Expanding lets Start and Stop fill the
        // three grid rows they span below.
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        b->setEnabled(false);
    }
    but_set->setEnabled(false);

    auto* values = new QGridLayout;
    values->addWidget(Label10, 0, 1);
    values->addWidget(Label11, 0, 2);
    // The three arrays run in parallel: one index gives the name, the entry and the show box of
    // the same quantity. A new quantity needs a place in each, and in the loop bound.
    QLabel* names[] = {label_u2R, Label1, Label2, Label3};
    QLineEdit* required[] = {set_u2, set_u2max, set_i1fuse, set_i2fuse};
    QLineEdit* actual[] = {act_u2, act_u2max, act_i1fuse, act_i2fuse};
    // Grid row 0 holds the headings, so index 0, U2, lands in row 1 and index 3, I2_fuse, in row
    // 4.
    for (int row = 0; row < 4; ++row) {
        names[row]->setBuddy(required[row]);
        values->addWidget(names[row], row + 1, 0);
        values->addWidget(required[row], row + 1, 1);
        values->addWidget(actual[row], row + 1, 2);
    }
    values->setColumnMinimumWidth(3, 8);
    // Start and Stop stand side by side over rows 1 to 3, and Set lies below them across both
    // columns. Column 3 is only the gap.
    values->addWidget(but_start, 1, 4, 3, 1);
    values->addWidget(but_stop, 1, 5, 3, 1);
    values->addWidget(but_set, 4, 4, 1, 2);

    chk_llc1En = MakeCheck("chk_llc1En", QStringLiteral("LLC1 Enable"),
                           QStringLiteral("Enables/disable converter 1"));
    chk_llc2En = MakeCheck("chk_llc2En", QStringLiteral("LLC2 Enable"),
                           QStringLiteral("Enables/disable converter 2"));
    chk_sr1En =
        MakeCheck("chk_sr1En", QStringLiteral("SR1 Enable"),
                  QStringLiteral("(WARNING) Forces converter 1 synchronous rectifiers ON/OFF"));
    chk_sr2En =
        MakeCheck("chk_sr2En", QStringLiteral("SR2 Enable"),
                  QStringLiteral("(WARNING) Forces converter 2 synchronous rectifiers ON/OFF"));
    chk_autoSR = MakeCheck("chk_autoSR", QStringLiteral("Automatic SR"),
                           QStringLiteral("(WARNING) Synchronous rectifiers automatic control"));
    chk_flatched =
        MakeCheck("chk_flatched", QStringLiteral("Fault Latched"),
                  QStringLiteral("(WARNING) Faults latch the converter OFF until new RESET"));
    Label4 = MakeLabel("Label4", QStringLiteral("Output Cap."));
    cap_4mf = Named(new QRadioButton(QStringLiteral("4 mF")), "cap_4mf");
    cap_6mf = Named(new QRadioButton(QStringLiteral("6 mF")), "cap_6mf");
    cap_8mf = Named(new QRadioButton(QStringLiteral("8 mF")), "cap_8mf");
    // One choice is preset so that PlanSet finds a checked button. The three exclude one another
    // once the layout has given them the same parent.
    cap_6mf->setChecked(true);

    auto* choices = new QGridLayout;
    choices->addWidget(Label4, 0, 3);
    QCheckBox* checks[] = {chk_llc1En, chk_llc2En, chk_sr1En, chk_sr2En, chk_autoSR, chk_flatched};
    // Two boxes to a row below the heading: index 3, SR2, gives row 1 + 3 / 2 = 2 and column 3 % 2
    // = 1. Stage 1 thus stands on the left and stage 2 on the right, level with the capacitor
    // buttons.
    for (int i = 0; i < 6; ++i) {
        choices->addWidget(Look::MarkHolder(checks[i]), 1 + i / 2, i % 2);
    }
    choices->setColumnMinimumWidth(2, 8);
    choices->addWidget(cap_4mf, 1, 3);
    choices->addWidget(cap_6mf, 2, 3);
    choices->addWidget(cap_8mf, 3, 3);

    auto* box = new QVBoxLayout(set_box);
    box->addLayout(values);
    box->addSpacing(6);
    box->addLayout(choices);

    connect(but_set, &QPushButton::clicked, this, &TmainWindow::but_setClick);
    connect(but_start, &QPushButton::clicked, this, &TmainWindow::but_startClick);
    connect(but_stop, &QPushButton::clicked, this, &TmainWindow::but_stopClick);
    return set_box;
}

// Builds the read-only boxes that ShowValues fills. Each grid row holds two pairs of name and box,
// with column 2 as the gap between them.
QGroupBox* TmainWindow::buildMeasBox() {
    meas_box = Named(new QGroupBox(QStringLiteral(" Measured values ")), "meas_box");
    label_u1 = MakeLabel("label_u1", QStringLiteral("U1 [V]"));
    label_u2 = MakeLabel("label_u2", QStringLiteral("U2 [V]"));
    label_i11 = MakeLabel("label_i11", QStringLiteral("I11 [A]"));
    label_i12 = MakeLabel("label_i12", QStringLiteral("I12 [A]"));
    label_i21 = MakeLabel("label_i21", QStringLiteral("I21 [A]"));
    label_i22 = MakeLabel("label_i22", QStringLiteral("I22 [A]"));
    label_t1 = MakeLabel("label_t1", QStringLiteral("temp1 [°C]"));
    label_t2 = MakeLabel("label_t2", QStringLiteral("temp2 [°C]"));
    val_u1 = MakeShow("val_u1", QStringLiteral("Input voltage"), 6);
    val_u2 = MakeShow("val_u2", QStringLiteral("Output voltage"), 6);
    val_i11 = MakeShow("val_i11", QStringLiteral("Primary current converter 1"), 6);
    val_i12 = MakeShow("val_i12", QString(), 6);
    val_i21 = MakeShow("val_i21", QStringLiteral("Primary current converter 2"), 6);
    val_i22 = MakeShow("val_i22", QStringLiteral("Output current converter 2"), 6);
    val_t1 = MakeShow("val_t1", QStringLiteral("Temperature converter 1"), 6);
    val_t2 = MakeShow("val_t2", QStringLiteral("Temperature converter 2"), 6);
    // The same colours ShowOnline uses for a normal temperature and ShowOffline restores, so a red
    // box stands out as the exception.
    Look::SetBoxColours(val_t1, Look::White, Look::Black);
    Look::SetBoxColours(val_t2, Look::White, Look::Black);

    auto* grid = new QGridLayout(meas_box);
    QLabel* leftNames[] = {label_u1, label_i11, label_i21, label_t1};
    QLineEdit* leftBoxes[] = {val_u1, val_i11, val_i21, val_t1};
    QLabel* rightNames[] = {label_u2, label_i12, label_i22, label_t2};
    QLineEdit* rightBoxes[] = {val_u2, val_i12, val_i22, val_t2};
    for (int row = 0; row < 4; ++row) {
        grid->addWidget(leftNames[row], row, 0);
        grid->addWidget(leftBoxes[row], row, 1);
        grid->addWidget(rightNames[row], row, 3);
        grid->addWidget(rightBoxes[row], row, 4);
    }
    grid->setColumnMinimumWidth(2, 12);
    for (int row = 0; row < 4; ++row) {
        // Equal factors share the extra height evenly among the four rows; the constructor gives
        // this box all the spare height of its column.
        grid->setRowStretch(row, 1);
    }
    return meas_box;
}

// Starts in the same text and colours that ShowOffline sets. The version and serial number are
// filler until ShowValues writes the real ones.
QGroupBox* TmainWindow::buildDevBox() {
    dev_box = Named(new QGroupBox(QStringLiteral(" Device ")), "dev_box");
    dev_conn = Named(new QLineEdit(kOffline), "dev_conn");
    dev_conn->setReadOnly(true);
    dev_conn->setFocusPolicy(Qt::NoFocus);
    // Keeps the leading blanks on the left even where the application runs in a right-to-left
    // layout.
    dev_conn->setLayoutDirection(Qt::LeftToRight);
    // Left-aligned: the leading blanks centre the two words in the box.
    dev_conn->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Look::FitToChars(dev_conn, 12);
    Look::SetBoxColours(dev_conn, Look::Red, Look::White);
    dev_type = MakeLabel("dev_type", QStringLiteral("DC/DC Korvel"));
    Look::SetPointSize(dev_type, 12);

    version_box = Named(new QGroupBox(QStringLiteral(" Software version ")), "version_box");
    dev_sw_version = MakeLabel("dev_sw_version", QStringLiteral("V 0.00"));
    Look::SetPointSize(dev_sw_version, 10);
    (new QVBoxLayout(version_box))->addWidget(dev_sw_version);
    serial_box = Named(new QGroupBox(QStringLiteral(" Serial Number ")), "serial_box");
    dev_serial_number = MakeLabel("dev_serial_number", QStringLiteral("1234567890"));
    Look::SetPointSize(dev_serial_number, 10);
    (new QVBoxLayout(serial_box))->addWidget(dev_serial_number);

    // The indicator beside the type, the identity below: the box holds no
    // room that nothing fills (the notes stand in the status bar).
    auto* box = new QVBoxLayout(dev_box);
    auto* head = new QHBoxLayout;
    head->addWidget(dev_conn);
    head->addSpacing(12);
    head->addWidget(dev_type);
    head->addStretch(1);
    box->addLayout(head);
    auto* identity = new QHBoxLayout;
    identity->addWidget(version_box);
    identity->addWidget(serial_box);
    box->addLayout(identity);
    return dev_box;
}

// Builds the two register displays, one label to a bit. All labels have to exist before the tables
// are walked further down, because statusLabels, faultLabels and latchMarkers copy the member
// pointers as they are at the call.
QGroupBox* TmainWindow::buildActStateBox() {
    actState_box =
        Named(new QGroupBox(QStringLiteral(" Actual state of the device ")), "actState_box");
    status_box = Named(new QGroupBox(QStringLiteral(" Status Register ")), "status_box");
    fault_box = Named(new QGroupBox(QStringLiteral(" Fault Register ")), "fault_box");

    stat_aftst = MakeLabel("stat_aftst", QStringLiteral("After Start"));
    stat_stb = MakeLabel("stat_stb", QStringLiteral("Stand By"));
    stat_request = MakeLabel("stat_request", QStringLiteral("Run Request"));
    stat_running = MakeLabel("stat_running", QStringLiteral("Running"));
    stat_llc1en = MakeLabel("stat_llc1en", QStringLiteral("LLC1 Enabled"));
    stat_llc2en = MakeLabel("stat_llc2en", QStringLiteral("LLC2 Enabled"));
    stat_sr1en = MakeLabel("stat_sr1en", QStringLiteral("SR1 Enabled"));
    stat_sr2en = MakeLabel("stat_sr2en", QStringLiteral("SR2 Enabled"));
    stat_fanon = MakeLabel("stat_fanon", QStringLiteral("Fan On"));
    stat_autosr = MakeLabel("stat_autosr", QStringLiteral("Automatic SR"));
    stat_com = MakeLabel("stat_com", QStringLiteral("Service Communication"));
    stat_flatched = MakeLabel("stat_flatched", QStringLiteral("Fault Latched"));
    stat_loaded = MakeLabel("stat_loaded", QStringLiteral("Parameters Loaded"));
    stat_memfault = MakeLabel("stat_memfault", QStringLiteral("Memory Fault"));

    fault_i11oc = MakeLabel("fault_i11oc", QStringLiteral("I11 Over Current"));
    fault_i21oc = MakeLabel("fault_i21oc", QStringLiteral("I21 Over Current"));
    fault_i12oc = MakeLabel("fault_i12oc", QStringLiteral("I12 Over Current"));
    fault_i22oc = MakeLabel("fault_i22oc", QStringLiteral("I22 Over Current"));
    fault_u1 = MakeLabel("fault_u1", QStringLiteral("U1 Voltage Error"));
    fault_u2 = MakeLabel("fault_u2", QStringLiteral("U2 Voltage Error"));
    fault_com = MakeLabel("fault_com", QStringLiteral("Communication Error"));
    fault_temp = MakeLabel("fault_temp", QStringLiteral("Over Temperature"));
    fault_cap = MakeLabel("fault_cap", QStringLiteral("Capacitive Error"));
    fault_power = MakeLabel("fault_power", QStringLiteral("Over Power"));
    fault_open = MakeLabel("fault_open", QStringLiteral("Open Loop Error"));
    fault_afw = MakeLabel("fault_afw", QStringLiteral("After Fault Waiting"));

    // The markers in front of the fault names. There is one for each fault shown except After
    // Fault Waiting.
    const QString x = QStringLiteral(" X ");
    Lfault_i11oc = MakeLabel("Lfault_i11oc", x);
    Lfault_i21oc = MakeLabel("Lfault_i21oc", x);
    Lfault_i12oc = MakeLabel("Lfault_i12oc", x);
    Lfault_i22oc = MakeLabel("Lfault_i22oc", x);
    Lfault_u1 = MakeLabel("Lfault_u1", x);
    Lfault_u2 = MakeLabel("Lfault_u2", x);
    Lfault_com = MakeLabel("Lfault_com", x);
    Lfault_temp = MakeLabel("Lfault_temp", x);
    Lfault_cap = MakeLabel("Lfault_cap", x);
    Lfault_power = MakeLabel("Lfault_power", x);
    Lfault_open = MakeLabel("Lfault_open", x);

    const int pitch = Look::RowPitch(font());
    // One row per bit number, so that both boxes keep the bits level and the
    // bits not shown leave their rows empty.
    const auto rowOf = [](int32_t bit) {
        // Counts the shifts until only a 1 is left: 0x0008 goes 8, 4, 2, 1 and gives row 3. The
        // argument must be a positive mask of one bit; for 0 the loop would find no end.
        int row = 0;
        while ((bit >> row) != 1) {
            ++row;
        }
        return row;
    };
    auto* status = new QGridLayout(status_box);
    status->setVerticalSpacing(0);
    for (const BitLabel& b : statusLabels()) {
        // Blue marks a plain state and red a fault. Memory Fault is the one status bit that
        // reports a fault, so it gets the fault colour.
        Look::SetLabelColour(b.label, b.bit == STAT_MEMFAULT ? Look::Red : Look::Blue);
        status->addWidget(b.label, rowOf(b.bit), 0);
    }
    auto* fault = new QGridLayout(fault_box);
    fault->setVerticalSpacing(0);
    // The name goes into column 1 and its marker into column 0. Both get their row from the same
    // bit, which keeps them on one line.
    for (const BitLabel& b : faultLabels()) {
        Look::SetLabelColour(b.label, Look::Red);
        fault->addWidget(b.label, rowOf(b.bit), 1);
    }
    for (const BitLabel& b : latchMarkers()) {
        Look::SetLabelColour(b.label, Look::Red);
        SetBold(b.label, true);
        // The enabled state serves as the lamp: disabled is greyed and means unlit. Markers start
        // unlit, and ShowOnline lights them.
        b.label->setEnabled(false);
        fault->addWidget(b.label, rowOf(b.bit), 0);
    }
    // An empty grid row would shrink to nothing. The minimum height, given to all 16 bit positions
    // in both grids, keeps the gaps and makes equal bit numbers stand level.
    for (int row = 0; row < 16; ++row) {
        status->setRowMinimumHeight(row, pitch);
        fault->setRowMinimumHeight(row, pitch);
    }

    auto* box = new QHBoxLayout(actState_box);
    box->addWidget(status_box);
    box->addWidget(fault_box);
    return actState_box;
}

// Pairs each status label with its mask, for building and for display. The size in the type must
// match the list: a missing entry would leave a null label that the loops then use. The order is
// free, since the row comes from the bit.
std::array<TmainWindow::BitLabel, 14> TmainWindow::statusLabels() const {
    return {{{stat_aftst, STAT_AFTST},
             {stat_stb, STAT_STB},
             {stat_request, STAT_REQUEST},
             {stat_running, STAT_RUNNING},
             {stat_llc1en, STAT_LLC1EN},
             {stat_llc2en, STAT_LLC2EN},
             {stat_sr1en, STAT_SR1EN},
             {stat_sr2en, STAT_SR2EN},
             {stat_fanon, STAT_FANON},
             {stat_autosr, STAT_AUTOSR},
             {stat_com, STAT_COM},
             {stat_flatched, STAT_FLATCHED},
             {stat_loaded, STAT_LOADED},
             {stat_memfault, STAT_MEMFAULT}}};
}

// The fault counterpart of statusLabels. A label added here is coloured, placed and switched by
// the loops without further code.
std::array<TmainWindow::BitLabel, 12> TmainWindow::faultLabels() const {
    return {{{fault_i11oc, FAULT_I11OC},
             {fault_i21oc, FAULT_I21OC},
             {fault_i12oc, FAULT_I12OC},
             {fault_i22oc, FAULT_I22OC},
             {fault_u1, FAULT_U1},
             {fault_u2, FAULT_U2},
             {fault_com, FAULT_COM},
             {fault_temp, FAULT_TEMP},
             {fault_cap, FAULT_CAP},
             {fault_power, FAULT_POWER},
             {fault_open, FAULT_OPEN},
             {fault_afw, FAULT_AFW}}};
}

// One entry fewer than faultLabels: FAULT_AFW has no marker, so that state shows only while its
// bit is set.
std::array<TmainWindow::BitLabel, 11> TmainWindow::latchMarkers() const {
    return {{{Lfault_i11oc, FAULT_I11OC},
             {Lfault_i21oc, FAULT_I21OC},
             {Lfault_i12oc, FAULT_I12OC},
             {Lfault_i22oc, FAULT_I22OC},
             {Lfault_u1, FAULT_U1},
             {Lfault_u2, FAULT_U2},
             {Lfault_com, FAULT_COM},
             {Lfault_temp, FAULT_TEMP},
             {Lfault_cap, FAULT_CAP},
             {Lfault_power, FAULT_POWER},
             {Lfault_open, FAULT_OPEN}}};
}

// The boxes that ShowOffline clears and locks together. ShowMode handles the first five by mode,
// while chk_flatched is released by ShowOnline itself.
std::array<QCheckBox*, 6> TmainWindow::enableBoxes() const {
    return {chk_llc1En, chk_llc2En, chk_sr1En, chk_sr2En, chk_autoSR, chk_flatched};
}

// The order is a contract. PlanSet and but_setClick index their own arrays with it, failed_box is
// a position in it, and PlanSet takes the first two as setpoints and the last two as fuses.
std::array<QLineEdit*, 4> TmainWindow::requiredBoxes() const {
    return {set_u2, set_u2max, set_i1fuse, set_i2fuse};
}

// ---- Display ----------------------------------------------------------------------

void TmainWindow::ShowOnline() {
    // Draws the connected state from the record. It changes no text in the entry boxes, so
    // repeated calls do not disturb what the user is typing; the numbers are left to ShowRequired
    // and ShowValues.
    dev_conn->setText(kOnline);
    Look::SetBoxColours(dev_conn, Look::Lime, Look::Black);

    menu_connect->setText(QStringLiteral("Disconnect"));
    // The setting window may not exist yet. Its box_com is locked while the connection stands and
    // released by ShowOffline.
    if (settingWindow != nullptr) {
        settingWindow->but_con->setText(QStringLiteral("Disconnect"));
        settingWindow->box_com->setEnabled(false);
    }

    // Each label is enabled exactly while its bit is set, so a cleared bit greys it on the next
    // call.
    for (const BitLabel& b : statusLabels()) {
        b.label->setEnabled((GuiState.status_reg & b.bit) != 0);
    }
    for (const BitLabel& b : faultLabels()) {
        b.label->setEnabled((GuiState.fault_reg & b.bit) != 0);
    }
    // A marker lights with its fault and stays lit after the fault clears.
    for (const BitLabel& b : latchMarkers()) {
        // There is no else branch on purpose of the latch: the label itself is the memory. Only
        // clearLatchMarkers puts it out, called on Start, on Stop and when going offline.
        if ((GuiState.fault_reg & b.bit) != 0) {
            b.label->setEnabled(true);
        }
    }

    const auto temperature = [](QLineEdit* box, int celsius) {
        // The limit itself still counts as normal: 70 stays white, 71 turns red.
        if (celsius > 70) {
            Look::SetBoxColours(box, Look::Red, Look::White);
        } else {
            Look::SetBoxColours(box, Look::White, Look::Black);
        }
    };
    temperature(val_t1, GuiState.meas_t1);
    temperature(val_t2, GuiState.meas_t2);

    // Start is offered only in Stand By, whereas Stop is available throughout the connection.
    // but_startClick tests the bit again, as the record may have changed since this was drawn.
    but_start->setEnabled((GuiState.status_reg & STAT_STB) != 0);
    but_stop->setEnabled(true);
    but_set->setEnabled(true);
    for (QLineEdit* box : requiredBoxes()) {
        box->setEnabled(true);
    }

    menu_tools->setEnabled(true);
    // The title in the menu bar is the menu's action, so it is switched along with the menu.
    menu_tools->menuAction()->setEnabled(true);
    // The dead-time item is left out because it depends on the mode; ShowMode below decides about
    // it.
    for (QAction* a : {menu_serial, menu_calib, menu_clear, menu_save, menu_reset}) {
        a->setEnabled(true);
    }

    // Settles which check boxes are open. Coming from offline, where all were cleared and locked,
    // basic mode checks its preset boxes again here.
    ShowMode();

    // Not part of ShowMode: this choice is open to the user in both modes.
    chk_flatched->setEnabled(true);
    QRadioButton* caps[] = {cap_4mf, cap_6mf, cap_8mf};
    for (int i = 0; i < 3; ++i) {
        caps[i]->setEnabled(true);
        // Bold is what the converter uses; the checked one is what to send.
        SetBold(caps[i], GuiState.cap_actual == i);
    }
}

void TmainWindow::ShowOffline() {
    // The counterpart of ShowOnline: locks what needs a device and puts the warning colours back.
    // The texts in the required boxes stay as they are.
    dev_conn->setText(kOffline);
    Look::SetBoxColours(dev_conn, Look::Red, Look::White);

    menu_connect->setText(QStringLiteral("Connect"));
    if (settingWindow != nullptr) {
        settingWindow->but_con->setText(QStringLiteral("Connect"));
        settingWindow->box_com->setEnabled(true);
    }

    // The record was reset for the offline state before this call.
    for (const BitLabel& b : statusLabels()) {
        // Enabled does not mean a set bit here. Offline all names are shown in full colour, as a
        // legend.
        b.label->setEnabled(true);
    }
    for (const BitLabel& b : faultLabels()) {
        b.label->setEnabled(true);
    }
    // A fault latched during the last connection must not appear to belong to the next one.
    clearLatchMarkers();

    but_start->setEnabled(false);
    but_stop->setEnabled(false);
    but_set->setEnabled(false);
    for (QLineEdit* box : requiredBoxes()) {
        box->setEnabled(false);
    }
    // This puts the whole menu out of reach, including the mode, backup and restore items, which
    // the list below does not name.
    menu_tools->setEnabled(false);
    menu_tools->menuAction()->setEnabled(false);
    // Unlike the list in ShowOnline this one includes the dead-time item, which advanced mode may
    // have left enabled.
    for (QAction* a : {menu_serial, menu_calib, menu_clear, menu_save, menu_reset, menu_deadtime}) {
        a->setEnabled(false);
    }

    for (QCheckBox* box : enableBoxes()) {
        // The disabled state is also a signal: ShowMode takes a disabled LLC2 box to mean that
        // basic mode should check it anew.
        box->setEnabled(false);
        box->setChecked(false);
    }
    // Without this a box that was red when the connection ended would stay red.
    Look::SetBoxColours(val_t1, Look::White, Look::Black);
    Look::SetBoxColours(val_t2, Look::White, Look::Black);
    for (QRadioButton* r : {cap_4mf, cap_6mf, cap_8mf}) {
        r->setEnabled(false);
        SetBold(r, false); // with cap_actual back at 3 nothing is in use
    }
}

void TmainWindow::ShowRequired() {
    // Overwrites whatever the user has typed, which is why it is separate from ShowValues.
    // Hundredths become units: 4500 is shown as 45 A.
    set_u2->setText(ScaledText(GuiState.u2_required, 0.01));
    set_u2max->setText(ScaledText(GuiState.u2max_required, 0.01));
    set_i1fuse->setText(ScaledText(GuiState.i1fuse_required, 0.01));
    set_i2fuse->setText(ScaledText(GuiState.i2fuse_required, 0.01));
}

void TmainWindow::ShowValues() {
    // Copies the record into boxes and labels that only show, so it can run at any time without
    // touching the user's input.
    dev_sw_version->setText(VersionText(GuiState));
    dev_serial_number->setText(SerialText(GuiState));
    act_u2->setText(ScaledText(GuiState.u2_actual, 0.01));
    act_u2max->setText(ScaledText(GuiState.u2max_actual, 0.01));
    act_i1fuse->setText(ScaledText(GuiState.i1fuse_actual, 0.01));
    act_i2fuse->setText(ScaledText(GuiState.i2fuse_actual, 0.01));
    // The input voltage is kept in tenths, unlike the other scaled values here, which are in
    // hundredths: 4005 means 400.5 V.
    val_u1->setText(ScaledText(GuiState.meas_u1, 0.1));
    val_u2->setText(ScaledText(GuiState.meas_u2, 0.01));
    val_i11->setText(ScaledText(GuiState.meas_i11, 0.01));
    val_i12->setText(ScaledText(GuiState.meas_i12, 0.01));
    val_i21->setText(ScaledText(GuiState.meas_i21, 0.01));
    val_i22->setText(ScaledText(GuiState.meas_i22, 0.01));
    // Temperatures are whole degrees and need no scaling; ShowOnline compares the same numbers
    // with its limit.
    val_t1->setText(IntText(GuiState.meas_t1));
    val_t2->setText(IntText(GuiState.meas_t2));
}

void TmainWindow::ShowMode() {
    // Advanced mode only opens the boxes and leaves their marks alone, so the user starts from
    // what basic mode had set. Basic mode presets and locks all but LLC2 and Fault Latched.
    if (GuiState.advanced_mode == 1) {
        setWindowTitle(QStringLiteral("Korvel Graphical User Interface EXP"));
        menu_expert->setText(QStringLiteral("Basic mode"));
        menu_deadtime->setEnabled(true);
        for (QCheckBox* box : {chk_llc1En, chk_llc2En, chk_sr1En, chk_sr2En, chk_autoSR}) {
            box->setEnabled(true);
        }
        return;
    }
    // Locked boxes still count: PlanSet reads the mark whether or not the box is enabled, so Set
    // in basic mode sends stage 1 as on.
    chk_llc1En->setChecked(true);
    chk_llc1En->setEnabled(false);
    // Checked only when it was held disabled, so that the user's choice for
    // stage 2 survives the next calls.
    if (!chk_llc2En->isEnabled()) {
        chk_llc2En->setChecked(true);
    }
    // Makes the test above fail on the next call. After ShowOffline the box is checked once; if
    // the user then unchecks it, it stays unchecked.
    chk_llc2En->setEnabled(true);
    for (QCheckBox* box : {chk_sr1En, chk_sr2En, chk_autoSR}) {
        // Both rectifier choices and their automatic control are held on, so a Set from basic mode
        // sends all three as on.
        box->setChecked(true);
        box->setEnabled(false);
    }
    menu_deadtime->setEnabled(false);
    setWindowTitle(QStringLiteral("Korvel Graphical User Interface BASIC"));
    menu_expert->setText(QStringLiteral("Advanced mode"));
}

// ---- Timer and commands ------------------------------------------------------------

void TmainWindow::UseTransactions(Transactions* link) {
    // The pointer is borrowed: the caller must keep the object alive while it is in use. Null goes
    // back to serial_. link() is asked on each tick, so a change takes effect with the next one.
    link_ = link;
}

Transactions& TmainWindow::link() {
    return link_ != nullptr ? *link_ : serial_;
}

void TmainWindow::mainTimerTimer() {
    // Taken before the tick, which may change the flag; TellAboutTick receives it to compare the
    // state before with the state after.
    const bool wasOnline = GuiState.connected == 1;
    const TickResult r = PollingCycle_Tick(GuiState, link(), *this);
    TellAboutTick(r, wasOnline);
    AfterTick(r);
}

namespace {

// Pointers to members let the table exist without a window; PlanSet and but_setClick apply it to
// their own. The masks serve two records: the bit that reports a state in status_reg is also the
// one that requests it in enable_bits.
const std::pair<QCheckBox * TmainWindow::*, int32_t> kEnables[] = {
    {&TmainWindow::chk_llc1En, STAT_LLC1EN}, {&TmainWindow::chk_llc2En, STAT_LLC2EN},
    {&TmainWindow::chk_sr1En, STAT_SR1EN},   {&TmainWindow::chk_sr2En, STAT_SR2EN},
    {&TmainWindow::chk_autoSR, STAT_AUTOSR}, {&TmainWindow::chk_flatched, STAT_FLATCHED}};

QString OnOff(bool on) {
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// The index follows the order of the buttons: 0 gives 4 mF, 1 gives 6 mF and 2 gives 8 mF. Callers
// check the range first.
QString CapText(int index) {
    return QStringLiteral("%1 mF").arg(4 + 2 * index);
}

} // namespace

// Works out what Set would send and how that differs from the converter, and alters neither the
// record nor the form. but_setClick shows the result and then carries it out, so asking and
// refusing leave no trace.
TmainWindow::SetPlan TmainWindow::PlanSet() const {
    SetPlan plan;
    // These arrays follow the order of requiredBoxes, so one index names the same quantity in all
    // of them.
    const int* fields[] = {&GuiState.u2_required, &GuiState.u2max_required,
                           &GuiState.i1fuse_required, &GuiState.i2fuse_required};
    const int* actual[] = {&GuiState.u2_actual, &GuiState.u2max_actual, &GuiState.i1fuse_actual,
                           &GuiState.i2fuse_actual};
    const QLabel* names[] = {label_u2R, Label1, Label2, Label3};
    const auto boxes = requiredBoxes();
    for (size_t i = 0; i < boxes.size(); ++i) {
        int value = 0;
        // After the first failure the remaining boxes are not converted at all, since the test on
        // failed_box cuts the condition short.
        if (plan.failed_box < 0 && !TextToScaled(boxes[i]->text(), 100, value)) {
            plan.failed_box = static_cast<int>(i);
        }
        // Values before the failed box come from the form, the failed one and those after it from
        // the record. With the second box unreadable, only U2 is new.
        plan.values[i] = plan.failed_box < 0 ? value : *fields[i];
        if (static_cast<int>(i) == plan.failed_box) {
            plan.changes << QStringLiteral("%1: \"%2\" is no number; %3 is sent again")
                                .arg(names[i]->text(), boxes[i]->text(),
                                     ScaledText(*fields[i], 0.01));
        }
        // Setpoints and fuses are read by separate commands. Until the matching one has been
        // answered there is no actual value to compare with, so the line says so instead of
        // showing a false difference.
        const uint8_t code = i < 2 ? SC_GET_SETPOINTS : SC_GET_FUSES;
        if (!readSet.Has(code)) {
            plan.changes << QStringLiteral("%1: (not read yet) \u2192 %2")
                                .arg(names[i]->text(), ScaledText(plan.values[i], 0.01));
        } else if (plan.values[i] != *actual[i]) {
            plan.changes << QStringLiteral("%1: %2 \u2192 %3")
                                .arg(names[i]->text(), ScaledText(*actual[i], 0.01),
                                     ScaledText(plan.values[i], 0.01));
        }
    }

    // The same caution for the check boxes: without a status read, a cleared bit would look like
    // "off".
    const bool statusRead = readSet.Has(SC_GET_STATUS);
    // While the converter switches its rectifiers itself their bits follow
    // the load and say nothing about the setting.
    const bool autoSr = (GuiState.status_reg & STAT_AUTOSR) != 0;
    for (const auto& [member, bit] : kEnables) {
        const QCheckBox* box = this->*member;
        const bool on = box->isChecked();
        if (on) {
            plan.enable_bits |= bit;
        }
        // A difference is listed only when it tells something. With automatic control reported and
        // SR1 momentarily off, a checked SR1 box gets no line, yet its bit is still in enable_bits
        // and is sent.
        const bool was = (GuiState.status_reg & bit) != 0;
        if (!statusRead) {
            plan.changes
                << QStringLiteral("%1: (not read yet) \u2192 %2").arg(box->text(), OnOff(on));
        } else if (on != was && !(autoSr && (bit == STAT_SR1EN || bit == STAT_SR2EN))) {
            plan.changes
                << QStringLiteral("%1: %2 \u2192 %3").arg(box->text(), OnOff(was), OnOff(on));
        }
    }

    const QRadioButton* caps[] = {cap_4mf, cap_6mf, cap_8mf};
    // Takes the index of the checked button. If none is checked, plan.cap keeps its initial value,
    // which the code below reads as no choice when negative.
    for (int i = 0; i < 3; ++i) {
        if (caps[i]->isChecked()) {
            plan.cap = i;
            break;
        }
    }
    // Without a choice the value already required is sent again, so that is the one to compare.
    const int capSent = plan.cap >= 0 ? plan.cap : GuiState.cap_required;
    // Both indexes must lie in 0 to 2 before CapText may name them; an actual value of 3, nothing
    // known, gives no line. With 4 mF in use and 6 mF checked the line reads "Output Cap. 4 mF → 6
    // mF".
    if (readSet.Has(SC_GET_SETPOINTS) && capSent >= 0 && capSent <= 2 &&
        capSent != GuiState.cap_actual && GuiState.cap_actual >= 0 && GuiState.cap_actual <= 2) {
        plan.changes << QStringLiteral("%1 %2 \u2192 %3")
                            .arg(Label4->text(), CapText(GuiState.cap_actual), CapText(capSent));
    }

    // One stage is enough to avoid the warning. Basic mode holds LLC1 checked, so the case arises
    // in advanced mode.
    if ((plan.enable_bits & (STAT_LLC1EN | STAT_LLC2EN)) == 0) {
        plan.warning = QStringLiteral("Both stages will be switched off (LLC1 Enable and LLC2 "
                                      "Enable are not checked): the converter stops and cannot "
                                      "start until one of them is checked and set again.");
    }
    return plan;
}

// Puts the warning first, then the changes one to a line, with a blank line between the two parts.
// Having no changes is stated openly, because Set transmits even then.
QString TmainWindow::SetDetails(const SetPlan& plan) {
    QStringList parts;
    if (!plan.warning.isEmpty()) {
        parts << plan.warning;
    }
    if (plan.changes.isEmpty()) {
        parts << QStringLiteral("No value changes: the converter's values are sent again.");
    } else {
        parts << QStringLiteral("Changes (converter \u2192 new):\n") +
                     plan.changes.join(QLatin1Char('\n'));
    }
    return parts.join(QStringLiteral("\n\n"));
}

void TmainWindow::but_setClick() {
    // The plan is made once, before the question. The values stored afterwards are therefore the
    // ones the user saw, whatever happens to the form in between.
    const SetPlan plan = PlanSet();
    // Nothing has been written up to here, so a refusal leaves the record, the boxes and the
    // requests as they were.
    if (!Messages().Warning(this, MSG_OVERWRITE, SetDetails(plan))) {
        return;
    }
    int* fields[] = {&GuiState.u2_required, &GuiState.u2max_required, &GuiState.i1fuse_required,
                     &GuiState.i2fuse_required};
    const auto boxes = requiredBoxes();
    const QLabel* names[] = {label_u2R, Label1, Label2, Label3};
    for (size_t i = 0; i < boxes.size(); ++i) {
        // The same split as in PlanSet: with failed_box at 2 both voltages are stored, while both
        // fuse boxes are set back to the values in the record.
        if (plan.failed_box < 0 || static_cast<int>(i) < plan.failed_box) {
            *fields[i] = plan.values[i];
        } else {
            // This box or an earlier one did not convert: show what is kept.
            boxes[i]->setText(ScaledText(*fields[i], 0.01));
        }
    }
    // The failure does not stop the transfer; the message tells the user which box was the first
    // to be kept.
    if (plan.failed_box >= 0) {
        Tell(QStringLiteral("%1: the text is no number; it and the boxes below it keep their "
                            "values, sent again")
                 .arg(names[plan.failed_box]->text()));
    }

    // Set or cleared one at a time, so bits of enable_bits outside the table keep their value.
    for (const auto& [member, bit] : kEnables) {
        if ((plan.enable_bits & bit) != 0) {
            GuiState.enable_bits |= bit;
        } else {
            GuiState.enable_bits &= ~bit;
        }
    }
    if (plan.cap >= 0) {
        GuiState.cap_required = plan.cap;
    }

    // Added with OR so that requests still waiting are not lost. Both are raised even if nothing
    // changed, as SetDetails announces.
    GuiState.requests |= REQ_SETPOINT | REQ_LIMITS;
}

// Puts out the markers only, not the faults. One whose bit is still set in fault_reg lights again
// at the next ShowOnline.
void TmainWindow::clearLatchMarkers() {
    for (const BitLabel& b : latchMarkers()) {
        b.label->setEnabled(false);
    }
}

void TmainWindow::but_startClick() {
    clearLatchMarkers();
    // The button's state dates from the last drawing, so the current status decides. In any other
    // state the request is dropped instead of waiting, so the converter cannot start later by
    // surprise.
    if ((GuiState.status_reg & STAT_STB) != 0) {
        GuiState.requests |= REQ_START;
    } else {
        // A start not sent yet is withdrawn.
        GuiState.requests &= static_cast<uint16_t>(~REQ_START);
        Tell(QStringLiteral("Start not sent: the converter is not in Stand By"));
    }
}

void TmainWindow::but_stopClick() {
    clearLatchMarkers();
    // Raised without a look at the status, unlike Start: a stop is wanted in whatever state the
    // converter is.
    GuiState.requests |= REQ_STOP;
}

void TmainWindow::menu_settingClick() {
    Look::OpenDialog(settingWindow, nullptr);
}

void TmainWindow::menu_connectClick() {
    // Only flips the flag; no port is opened or closed here. The next tick finds the new value,
    // and the menu text changes when ShowOnline or ShowOffline runs.
    GuiState.connected = GuiState.connected == 0 ? 1 : 0;
}

void TmainWindow::menu_exitClick() {
    // Goes through closeEvent, so Exit and the window's own close button end the program the same
    // way.
    close();
}

void TmainWindow::menu_serialClick() {
    // Filled in at each opening, so text left from an earlier visit is replaced by the number now
    // in the record.
    serialWindow->newSerial->setText(SerialText(GuiState));
    Look::OpenDialog(serialWindow, this);
}

void TmainWindow::menu_expertClick() {
    // Going back to basic mode needs no dialog and shows at once. The way into advanced mode leads
    // through expertWindow.
    if (GuiState.advanced_mode == 1) {
        GuiState.advanced_mode = 0;
        ShowMode();
        return;
    }
    Look::OpenDialog(expertWindow, this);
}

void TmainWindow::menu_calibClick() {
    Look::OpenDialog(calibWindow, this);
}

void TmainWindow::menu_deadtimeClick() {
    // Read afresh, and let the dialog fill its boxes once from that read.
    GuiState.dt_read = 0;
    GuiState.dt_shown = 0;
    Look::OpenDialog(deadtimeWindow, nullptr);
}

void TmainWindow::menu_clearClick() {
    // Either bit is enough to refuse: a converter asked to run counts as running even if it has
    // not started yet.
    if ((GuiState.status_reg & (STAT_REQUEST | STAT_RUNNING)) != 0) {
        Tell(QStringLiteral("Clear parameters not sent: the converter runs; stop first"));
        return;
    }
    GuiState.requests |= REQ_CLEAR;
    GuiState.ident_read = 0; // the identity is read again after the clear
}

void TmainWindow::menu_saveClick() {
    // No test of the running state here, unlike Clear and Restart.
    GuiState.requests |= REQ_SAVE;
}

void TmainWindow::menu_resetClick() {
    // The same condition as for clearing parameters: neither a run request nor a running converter
    // may be present.
    if ((GuiState.status_reg & (STAT_REQUEST | STAT_RUNNING)) != 0) {
        Tell(QStringLiteral("Restart not sent: the converter runs; stop first"));
        return;
    }
    GuiState.requests |= REQ_RESTART;
}

void TmainWindow::menu_aboutClick() {
    Look::OpenDialog(aboutWindow, nullptr);
}

// Closes without a question, and sends no stop or save to the converter.
void TmainWindow::closeEvent(QCloseEvent* event) {
    // The dialogs are separate windows kept hidden; closing the main window
    // ends the program even while one of them is open.
    event->accept();
    QCoreApplication::quit();
}
