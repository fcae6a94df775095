// The main window through its widgets: the offline look at start, the
// rendering of the converter's registers and values online, and the commands
// of its buttons and menu, against a scripted converter. Every tick is the
// test's own call of the timer handler.
#include "gui_fixture.h"

#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_expertWindow.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

// Checks what the window shows and what it asks of the converter, always from the outside: widget
// properties, the shared GuiState and the record kept by the scripted converter. A test usually
// sets a reply or a status, goes online, ticks, and then looks at labels and boxes. A button or
// menu entry leaves a bit in GuiState.requests, and later ticks turn it into a write that shows up
// in the fake's sent list, so the number of ticks between two checks is part of what is tested.
// Tests with a _data partner run once per row, with the fixture built anew for each row.
class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    // A member rather than something made in init(), so it exists before the first windows are
    // started and lasts until the test object itself is destroyed.
    IsolatedSettings settings_;
    // Owned here as a raw pointer: made in init(), handed to the windows, deleted in cleanup().
    // The tests change its replies and status while the windows are using it.
    FakeConverter* fake_ = nullptr;
    // Same ownership as fake_. Its answers are what a question box returns; the warnings and
    // errors lists hold the texts for later checks.
    ScriptedMessages* messages_ = nullptr;

    // Texts of whatever carries a caption.
    static QString CaptionOf(QObject* o) {
        // Each cast gives null for a foreign type, so the chain falls through to the kind that
        // fits. Push buttons, check boxes and radio buttons all derive from QAbstractButton and
        // share one branch.
        if (auto* l = qobject_cast<QLabel*>(o)) {
            return l->text();
        }
        if (auto* e = qobject_cast<QLineEdit*>(o)) {
            return e->text();
        }
        if (auto* b = qobject_cast<QAbstractButton*>(o)) {
            return b->text();
        }
        if (auto* g = qobject_cast<QGroupBox*>(o)) {
            return g->title();
        }
        if (auto* a = qobject_cast<QAction*>(o)) {
            return Plain(a->text());
        }
        if (auto* m = qobject_cast<QMenu*>(o)) {
            return Plain(m->title());
        }
        // A visible marker instead of an empty string: a widget of an unhandled kind then fails
        // the caption comparison with a telling text.
        return QStringLiteral("<no caption>");
    }

    static bool Bold(QWidget* w) { return w->font().bold(); }

  private slots:
    // QtTest calls this before each test function and each data row, so registers, replies and the
    // record of one row do not leak into the next through these two objects.
    void init() {
        fake_ = new FakeConverter;
        messages_ = new ScriptedMessages;
        StartWindows(fake_, messages_);
    }
    // Runs after a failed test too. The windows are stopped before the deletes because they were
    // started with these two pointers and could otherwise still reach a destroyed object.
    void cleanup() {
        StopWindows();
        delete fake_;
        delete messages_;
    }

    // QtTest pairs this with the slot of the same name without _data. The column names and types
    // must match the QFETCH lines there, or the fetch aborts the test.
    void controlsCarryTheirCaptionsAndHints_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("hint");
        // The object name also serves as the row name, so a failure points to the widget. Captions
        // are decoded as UTF-8 because the temperature labels contain a degree sign; names and
        // hints are plain ASCII. Without a third argument the hint is empty, which for a widget
        // means that it must have no tooltip.
        const auto row = [](const char* n, const char* c, const char* h = "") {
            QTest::newRow(n) << QString::fromLatin1(n) << QString::fromUtf8(c)
                             << QString::fromLatin1(h);
        };
        row("set_box", " Settings and control ");
        row("meas_box", " Measured values ");
        row("dev_box", " Device ");
        row("actState_box", " Actual state of the device ");
        row("status_box", " Status Register ");
        row("fault_box", " Fault Register ");
        row("version_box", " Software version ");
        row("serial_box", " Serial Number ");
        row("Label10", "Required");
        row("Label11", "Actual");
        row("label_u2R", "U2 [V]");
        row("Label1", "U2_max [V]");
        row("Label2", "I1_fuse [A]");
        row("Label3", "I2_fuse [A]");
        row("set_u2", "54", "Voltage: 44V to 58V");
        row("set_u2max", "62", "Voltage: 44V to 62V");
        row("set_i1fuse", "9", "Current: 2.25A to 9A");
        row("set_i2fuse", "45", "Current: 25A to 50A");
        row("act_u2", "0");
        row("but_start", "Start");
        row("but_stop", "Stop");
        row("but_set", "Set", "Transfer parameters to controller memory");
        row("chk_llc1En", "LLC1 Enable", "Enables/disable converter 1");
        row("chk_llc2En", "LLC2 Enable", "Enables/disable converter 2");
        row("chk_sr1En", "SR1 Enable",
            "(WARNING) Forces converter 1 synchronous rectifiers ON/OFF");
        row("chk_sr2En", "SR2 Enable",
            "(WARNING) Forces converter 2 synchronous rectifiers ON/OFF");
        row("chk_autoSR", "Automatic SR", "(WARNING) Synchronous rectifiers automatic control");
        row("chk_flatched", "Fault Latched",
            "(WARNING) Faults latch the converter OFF until new RESET");
        row("Label4", "Output Cap.");
        row("cap_4mf", "4 mF");
        row("cap_6mf", "6 mF");
        row("cap_8mf", "8 mF");
        row("label_u1", "U1 [V]");
        row("label_t1", "temp1 [°C]");
        row("label_t2", "temp2 [°C]");
        row("val_u1", "0", "Input voltage");
        row("val_u2", "0", "Output voltage");
        row("val_i11", "0", "Primary current converter 1");
        row("val_i21", "0", "Primary current converter 2");
        row("val_i22", "0", "Output current converter 2");
        row("val_t1", "0", "Temperature converter 1");
        row("val_t2", "0", "Temperature converter 2");
        // The leading blanks belong to the caption; the online text has four of them instead of
        // three, and the comparisons are exact.
        row("dev_conn", "   OFFLINE");
        row("dev_type", "DC/DC Korvel");
        row("dev_sw_version", "V 0.00");
        // The text the form is created with. The first offline tick replaces it, which is why
        // offlineLookAtStart() expects a different string in the same box.
        row("dev_serial_number", "1234567890");
        row("stat_aftst", "After Start");
        row("stat_com", "Service Communication");
        row("stat_memfault", "Memory Fault");
        row("fault_i11oc", "I11 Over Current");
        row("fault_open", "Open Loop Error");
        row("fault_afw", "After Fault Waiting");
        row("Lfault_temp", " X ");
        row("menu_file", "File");
        row("menu_setting", "Setting");
        row("menu_connect", "Connect");
        row("menu_exit", "Exit");
        row("menu_tools", "Tools");
        row("menu_serial", "Serial number");
        row("menu_expert", "Advanced mode");
        row("menu_calib", "Calibration");
        row("menu_deadtime", "Dead-time setting");
        row("menu_clear", "Clear parameters");
        row("menu_save", "Save parameters");
        row("menu_reset", "Restart");
        row("menu_help", "Help");
        row("menu_about", "About");
    }
    // Before the first tick the form is as created.
    void controlsCarryTheirCaptionsAndHints() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QString, hint);
        // Looked up as a plain QObject because the rows mix widgets with menu actions, and a
        // QAction is not a QWidget.
        QObject* o = mainWindow->findChild<QObject*>(name);
        // QVERIFY2 leaves the function on failure, so a misspelt or renamed object is reported by
        // name and the null pointer is not used further down.
        QVERIFY2(o != nullptr, qPrintable(name));
        QCOMPARE(CaptionOf(o), caption);
        // Menu actions skip this check: QAction derives its tooltip from its text when none is
        // set, so the empty hint of those rows would not match.
        if (auto* w = qobject_cast<QWidget*>(o)) {
            QCOMPARE(w->toolTip(), hint);
        }
    }

    // Properties of the form as created; no tick has run, so nothing here depends on the
    // connection state.
    void fontsAndColoursOfTheForm() {
        QCOMPARE(mainWindow->dev_type->font().pointSize(), 12);
        QCOMPARE(mainWindow->dev_sw_version->font().pointSize(), 10);
        QCOMPARE(mainWindow->dev_serial_number->font().pointSize(), 10);
        QCOMPARE(mainWindow->set_u2->font().pointSize(), 8);
        QCOMPARE(Look::LabelColour(mainWindow->stat_aftst), Look::Blue);
        QCOMPARE(Look::LabelColour(mainWindow->stat_memfault), Look::Red);
        QCOMPARE(Look::LabelColour(mainWindow->fault_afw), Look::Red);
        QCOMPARE(Look::LabelColour(mainWindow->Lfault_i11oc), Look::Red);
        QVERIFY(Bold(mainWindow->Lfault_open));
        QVERIFY(!mainWindow->Lfault_open->isEnabled());
        // Boxes that only show are read-only and no tab stops; typed ones right-aligned.
        for (QLineEdit* box :
             {mainWindow->act_u2, mainWindow->val_u1, mainWindow->val_t2, mainWindow->dev_conn}) {
            QVERIFY(box->isReadOnly());
            QCOMPARE(box->focusPolicy(), Qt::NoFocus);
        }
        QVERIFY(mainWindow->set_i2fuse->alignment() & Qt::AlignRight);
        QVERIFY(mainWindow->cap_6mf->isChecked());
        // Milliseconds. The tests do not wait for this timer, so the period has to be checked as a
        // property.
        QCOMPARE(mainWindow->mainTimer->interval(), 200);
        QVERIFY(!mainWindow->menu_connect->shortcut().isEmpty());
        QCOMPARE(mainWindow->menu_connect->shortcut(), QKeySequence(Qt::ALT | Qt::Key_C));
    }

    void offlineLookAtStart() {
        Tick();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"));
        QCOMPARE(Look::BoxBackground(mainWindow->dev_conn), Look::Red);
        QCOMPARE(Look::BoxText(mainWindow->dev_conn), Look::White);
        QVERIFY(mainWindow->windowTitle().endsWith(QStringLiteral("BASIC")));
        QCOMPARE(mainWindow->windowTitle(),
                 QStringLiteral("Korvel Graphical User Interface BASIC"));
        // Offline, status and fault labels are all enabled, in contrast to online, where a label
        // is enabled only while its bit is set. Only the latch markers are dark.
        for (const auto& b : mainWindow->statusLabels()) {
            QVERIFY2(b.label->isEnabled(), qPrintable(b.label->objectName()));
        }
        for (const auto& b : mainWindow->faultLabels()) {
            QVERIFY2(b.label->isEnabled(), qPrintable(b.label->objectName()));
        }
        for (const auto& b : mainWindow->latchMarkers()) {
            QVERIFY(!b.label->isEnabled());
        }
        for (QPushButton* b : {mainWindow->but_start, mainWindow->but_stop, mainWindow->but_set}) {
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        }
        // A menu is greyed through its menuAction(). The entries inside are checked one by one as
        // well, since their own enabled state is set apart from that of the menu.
        QVERIFY(!mainWindow->menu_tools->menuAction()->isEnabled());
        for (QAction* a :
             {mainWindow->menu_serial, mainWindow->menu_calib, mainWindow->menu_clear,
              mainWindow->menu_save, mainWindow->menu_reset, mainWindow->menu_deadtime}) {
            QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
        }
        // These stay usable offline: the link can be set up and opened from here, and the program
        // information read.
        QVERIFY(mainWindow->menu_file->menuAction()->isEnabled());
        QVERIFY(mainWindow->menu_setting->isEnabled());
        QVERIFY(mainWindow->menu_about->isEnabled());
        // Same order as requiredBoxes(): U2, U2_max, I1_fuse, I2_fuse. The loop pairs them by
        // index, so a change of order there has to be made here too.
        const QStringList required{QStringLiteral("54"), QStringLiteral("62"), QStringLiteral("9"),
                                   QStringLiteral("45")};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(mainWindow->requiredBoxes()[i]->text(), required[i]);
            QVERIFY(!mainWindow->requiredBoxes()[i]->isEnabled());
        }
        for (QLineEdit* box : {mainWindow->act_u2, mainWindow->act_u2max, mainWindow->act_i1fuse,
                               mainWindow->act_i2fuse, mainWindow->val_u1, mainWindow->val_u2,
                               mainWindow->val_i11, mainWindow->val_i12, mainWindow->val_i21,
                               mainWindow->val_i22, mainWindow->val_t1, mainWindow->val_t2}) {
            QCOMPARE(box->text(), QStringLiteral("0"));
        }
        QCOMPARE(mainWindow->dev_sw_version->text(), QStringLiteral("V 0.00"));
        QCOMPARE(mainWindow->dev_serial_number->text(), QStringLiteral("abcdefgh"));
        // Offline the enable boxes are cleared as well as greyed. goingOnlineShowsTheConverter()
        // expects them to be set again once the link is up.
        for (QCheckBox* c : mainWindow->enableBoxes()) {
            QVERIFY(!c->isEnabled());
            QVERIFY(!c->isChecked());
        }
        for (QRadioButton* r : {mainWindow->cap_4mf, mainWindow->cap_6mf, mainWindow->cap_8mf}) {
            QVERIFY(!r->isEnabled());
        }
        QCOMPARE(Plain(mainWindow->menu_connect->text()), QStringLiteral("Connect"));
        QVERIFY(fake_->log.empty()); // offline: no transaction at all
    }

    void goingOnlineShowsTheConverter() {
        GoOnline();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"));
        QCOMPARE(Look::BoxBackground(mainWindow->dev_conn), Look::Lime);
        QCOMPARE(Look::BoxText(mainWindow->dev_conn), Look::Black);
        QCOMPARE(Plain(mainWindow->menu_connect->text()), QStringLiteral("Disconnect"));
        QCOMPARE(settingWindow->but_con->text(), QStringLiteral("Disconnect"));
        // The port choice is locked while connected; the setting window follows the same state as
        // the main window.
        QVERIFY(!settingWindow->box_com->isEnabled());
        // The serial number is padded to eight digits and the version word is read as hundredths:
        // 123 gives 00000123 and 107 gives V 1.07.
        QCOMPARE(mainWindow->dev_serial_number->text(), QStringLiteral("00000123"));
        QCOMPARE(mainWindow->dev_sw_version->text(), QStringLiteral("V 1.07"));
        QCOMPARE(mainWindow->val_u1->text(), QStringLiteral("400.3"));
        QCOMPARE(mainWindow->val_u2->text(), QStringLiteral("53.98"));
        QCOMPARE(mainWindow->val_i11->text(), QStringLiteral("1.2"));
        QCOMPARE(mainWindow->val_i21->text(), QStringLiteral("0.35"));
        QCOMPARE(mainWindow->val_i12->text(), QStringLiteral("12.5"));
        QCOMPARE(mainWindow->val_t1->text(), QStringLiteral("41"));
        QCOMPARE(mainWindow->val_t2->text(), QStringLiteral("38"));
        QCOMPARE(mainWindow->act_u2->text(), QStringLiteral("54"));
        QCOMPARE(mainWindow->act_i1fuse->text(), QStringLiteral("9"));
        QCOMPARE(mainWindow->act_i2fuse->text(), QStringLiteral("45"));
        QVERIFY(mainWindow->but_start->isEnabled()); // stand-by
        QVERIFY(mainWindow->but_stop->isEnabled());
        QVERIFY(mainWindow->but_set->isEnabled());
        QVERIFY(mainWindow->set_u2->isEnabled());
        QVERIFY(mainWindow->menu_tools->menuAction()->isEnabled());
        QVERIFY(mainWindow->menu_calib->isEnabled());
        QVERIFY(!mainWindow->menu_deadtime->isEnabled()); // basic mode
        // Basic mode: stage 1 and the rectifiers held on, stage 2 and the latch free.
        for (QCheckBox* c : {mainWindow->chk_llc1En, mainWindow->chk_sr1En, mainWindow->chk_sr2En,
                             mainWindow->chk_autoSR}) {
            QVERIFY(c->isChecked());
            QVERIFY(!c->isEnabled());
        }
        QVERIFY(mainWindow->chk_llc2En->isChecked());
        QVERIFY(mainWindow->chk_llc2En->isEnabled());
        QVERIFY(mainWindow->chk_flatched->isEnabled());
        QVERIFY(!mainWindow->chk_flatched->isChecked());
        // The identity and dead-time values were read once, first.
        QCOMPARE(fake_->log.at(0), int(SC_GET_SERIAL));
        QCOMPARE(fake_->log.at(1), int(SC_GET_DEADTIME));
        // Counts the reads over all the ticks GoOnline() made. Asking for the identity in every
        // polling round would show here as a count above one.
        QCOMPARE(std::count(fake_->reads.begin(), fake_->reads.end(), SC_GET_SERIAL), 1);
    }

    // The array index is the bit number and nullptr marks a bit without a label, which gets no
    // row. That leaves 14 status rows (bits 12 and 13 are skipped) and 12 fault rows (bits 11 to
    // 14 are skipped).
    void registerBitsLightTheirLabels_data() {
        QTest::addColumn<bool>("fault");
        QTest::addColumn<int>("bit");
        QTest::addColumn<QString>("label");
        const char* stat[] = {"stat_aftst",  "stat_stb",    "stat_request", "stat_running",
                              "stat_llc1en", "stat_llc2en", "stat_sr1en",   "stat_sr2en",
                              "stat_fanon",  "stat_autosr", "stat_com",     "stat_flatched",
                              nullptr,       nullptr,       "stat_loaded",  "stat_memfault"};
        const char* fault[] = {"fault_i11oc", "fault_i21oc", "fault_i12oc", "fault_i22oc",
                               "fault_u1",    "fault_u2",    "fault_com",   "fault_temp",
                               "fault_cap",   "fault_power", "fault_open",  nullptr,
                               nullptr,       nullptr,       nullptr,       "fault_afw"};
        for (int bit = 0; bit < 16; ++bit) {
            if (stat[bit] != nullptr) {
                QTest::addRow("status %d", bit) << false << bit << QString::fromLatin1(stat[bit]);
            }
            if (fault[bit] != nullptr) {
                QTest::addRow("fault %d", bit) << true << bit << QString::fromLatin1(fault[bit]);
            }
        }
    }
    // One bit set: its label alone is lit in its box; the other box is dark.
    void registerBitsLightTheirLabels() {
        QFETCH(bool, fault);
        QFETCH(int, bit);
        QFETCH(QString, label);
        // The bit goes into one register and the other is zero, so a label wired to the wrong
        // register is caught. Fault row 5, for example, sets status 0 and fault 32 and expects
        // fault_u2 alone.
        fake_->setStatus(fault ? 0 : (1 << bit), fault ? (1 << bit) : 0);
        GoOnline();
        Tick(); // the values read are shown at the start of the next tick
        for (const auto& b : mainWindow->statusLabels()) {
            QCOMPARE(b.label->isEnabled(), !fault && b.label->objectName() == label);
        }
        for (const auto& b : mainWindow->faultLabels()) {
            QCOMPARE(b.label->isEnabled(), fault && b.label->objectName() == label);
        }
        for (const auto& b : mainWindow->latchMarkers()) {
            // A marker's bit member holds the mask, not the bit number, hence the shift: row 5
            // compares with 32. In the status rows no marker may be lit.
            QCOMPARE(b.label->isEnabled(), fault && b.bit == (1 << bit));
        }
    }

    // A fault label follows the register as last read, while its marker remembers that the fault
    // occurred. The test goes through the three ways to clear a marker: Stop, Start and the loss
    // of the link.
    void latchMarkersStayUntilStartOrStop() {
        fake_->setStatus(STAT_STB, FAULT_I12OC | FAULT_TEMP | FAULT_AFW);
        GoOnline();
        QVERIFY(mainWindow->Lfault_i12oc->isEnabled());
        QVERIFY(mainWindow->Lfault_temp->isEnabled());
        QVERIFY(!mainWindow->Lfault_u1->isEnabled());
        // The faults clear: their labels grey, the markers stay.
        fake_->setStatus(STAT_STB, 0);
        // Several ticks, because the registers are read in turn with other values and the cleared
        // status has to come round before the labels can change.
        Tick(9);
        QVERIFY(!mainWindow->fault_i12oc->isEnabled());
        QVERIFY(!mainWindow->fault_afw->isEnabled());
        QVERIFY(mainWindow->Lfault_i12oc->isEnabled());
        QVERIFY(mainWindow->Lfault_temp->isEnabled());
        // Stop clears them at once, before any command goes out.
        const size_t before = fake_->sent.size();
        QTest::mouseClick(mainWindow->but_stop, Qt::LeftButton);
        QVERIFY(!mainWindow->Lfault_i12oc->isEnabled());
        QVERIFY(!mainWindow->Lfault_temp->isEnabled());
        // No tick has run since the click, so nothing can have been sent: the markers are cleared
        // by the click handler itself, and the stop is merely noted as a request for a later tick.
        QCOMPARE(fake_->sent.size(), before);
        QVERIFY(GuiState.requests & REQ_STOP);
        // Lit again by a new fault, cleared by Start.
        fake_->setStatus(STAT_STB, FAULT_U2);
        Tick(10);
        QVERIFY(mainWindow->Lfault_u2->isEnabled());
        QTest::mouseClick(mainWindow->but_start, Qt::LeftButton);
        QVERIFY(!mainWindow->Lfault_u2->isEnabled());
        // And by the link going down.
        Tick(10);
        // The fake still reports FAULT_U2, so polling lights the marker again after Start cleared
        // it. Clearing a marker does not acknowledge the fault in the converter.
        QVERIFY(mainWindow->Lfault_u2->isEnabled());
        GuiState.connected = 0;
        Tick();
        QVERIFY(!mainWindow->Lfault_u2->isEnabled());
    }

    void temperatureColours_data() {
        QTest::addColumn<int>("word");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("hot");
        // 70 and 71 pin the limit: red begins above 70, not at it.
        QTest::newRow("70 is normal") << 70 << "70" << false;
        QTest::newRow("71 is hot") << 71 << "71" << true;
        // The word is a 16-bit two's complement number: 65531 - 65536 = -5. Taken as unsigned it
        // would show 65531 and turn red.
        QTest::newRow("-5 is cold") << 65531 << "-5" << false;
        QTest::newRow("120") << 120 << "120" << true;
    }
    void temperatureColours() {
        QFETCH(int, word);
        QFETCH(QString, shown);
        QFETCH(bool, hot);
        // The third word of each stage reply is the temperature. Both stages get the same word so
        // that one loop can check both boxes.
        fake_->replies[SC_GET_STAGE1][2] = word;
        fake_->replies[SC_GET_STAGE2][2] = word;
        GoOnline();
        Tick();
        for (QLineEdit* box : {mainWindow->val_t1, mainWindow->val_t2}) {
            QCOMPARE(box->text(), shown);
            QCOMPARE(Look::BoxBackground(box), hot ? Look::Red : Look::White);
            QCOMPARE(Look::BoxText(box), hot ? Look::White : Look::Black);
        }
        // Offline both are white again.
        GuiState.connected = 0;
        Tick();
        QCOMPARE(Look::BoxBackground(mainWindow->val_t1), Look::White);
        QCOMPARE(Look::BoxText(mainWindow->val_t2), Look::Black);
    }

    void capacitanceInUseIsBold_data() {
        QTest::addColumn<int>("index");
        QTest::newRow("4 mF") << 0;
        QTest::newRow("6 mF") << 1;
        QTest::newRow("8 mF") << 2;
        // Index 3 matches none of the three buttons, so no caption may be bold.
        QTest::newRow("none") << 3;
    }
    void capacitanceInUseIsBold() {
        QFETCH(int, index);
        fake_->replies[SC_GET_SETPOINTS][2] = index;
        GoOnline();
        mainWindow->cap_8mf->setChecked(true); // the user's choice does not matter
        Tick();
        QRadioButton* caps[] = {mainWindow->cap_4mf, mainWindow->cap_6mf, mainWindow->cap_8mf};
        for (int i = 0; i < 3; ++i) {
            // Bold tells the capacitance the converter reports, the checked button what the user
            // wants to send. They are independent: in the 4 mF row cap_4mf is bold while cap_8mf
            // stays checked.
            QCOMPARE(Bold(caps[i]), i == index);
            QVERIFY(caps[i]->isEnabled());
        }
        QVERIFY(mainWindow->cap_8mf->isChecked());
        GuiState.connected = 0;
        Tick();
        for (QRadioButton* r : caps) {
            QVERIFY(!Bold(r));
        }
    }

    void setWithCancelChangesNothing() {
        GoOnline();
        mainWindow->set_u2->setText(QStringLiteral("50"));
        // The answer is queued before the click, since the question is asked inside the click
        // handler and needs its reply there.
        messages_->answers = {false};
        QTest::mouseClick(mainWindow->but_set, Qt::LeftButton);
        QCOMPARE(messages_->warnings,
                 QStringList{QStringLiteral("Controller values will be overwritten.")});
        // Set points are held in hundredths, so 5400 is the 54 V from before. The typed 50 must
        // not have reached the state.
        QCOMPARE(GuiState.u2_required, 5400);
        QCOMPARE(GuiState.requests, uint16_t(0));
        QCOMPARE(GuiState.enable_bits, 0);
        // Enough ticks to prepare and send a write if one had been requested despite the cancel.
        Tick(3);
        QVERIFY(fake_->sent.empty());
    }

    void setWithOkSendsSetPointsThenLimits() {
        GoOnline();
        // Values chosen to differ from the start values where the conversion matters; 54.1 and 2.3
        // have no exact binary form.
        mainWindow->set_u2->setText(QStringLiteral("54.1"));
        mainWindow->set_u2max->setText(QStringLiteral("62"));
        mainWindow->set_i1fuse->setText(QStringLiteral("2.3"));
        mainWindow->set_i2fuse->setText(QStringLiteral("45"));
        mainWindow->cap_4mf->setChecked(true);
        mainWindow->chk_flatched->setChecked(true);
        messages_->answers = {true};
        QTest::mouseClick(mainWindow->but_set, Qt::LeftButton);
        QCOMPARE(GuiState.u2_required, 5410);
        QCOMPARE(GuiState.u2max_required, 6200);
        // 229, not 230: in double arithmetic 2.3 * 100 comes out just below 230, and dropping the
        // fraction leaves 229. Rounding in the conversion would break this line, the SC_LIMITS
        // check and the 2.29 expected in the actual box.
        QCOMPARE(GuiState.i1fuse_required, 229);
        QCOMPARE(GuiState.i2fuse_required, 4500);
        // The capacitance is kept as the index of its button: 0 for 4 mF, 1 for 6 mF, 2 for 8 mF.
        QCOMPARE(GuiState.cap_required, 0);
        QCOMPARE(GuiState.enable_bits,
                 STAT_LLC1EN | STAT_LLC2EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR | STAT_FLATCHED);
        QCOMPARE(GuiState.requests, uint16_t(REQ_SETPOINT | REQ_LIMITS));

        // Drops what going online left in the log, so the size check after the next tick counts
        // that tick alone.
        fake_->log.clear();
        Tick(); // reads, and prepares the first write
        // One transaction per tick: the tick that prepares the write still carries out a read. An
        // entry below 1000 is what this check accepts as a read.
        QCOMPARE(fake_->log.size(), size_t(1));
        QVERIFY(fake_->log[0] < 1000);
        Tick(); // SC_SETPOINTS
        Tick(); // SC_LIMITS
        QCOMPARE(fake_->sent.size(), size_t(2));
        QCOMPARE(fake_->sent[0].type, SC_SETPOINTS);
        QCOMPARE(fake_->sent[0].w1, 5410);
        QCOMPARE(fake_->sent[0].w2, 6200);
        QCOMPARE(fake_->sent[0].w3, 0);
        QCOMPARE(fake_->sent[1].type, SC_LIMITS);
        // The six enable bits of the mask checked above, by their register positions: bits 4 to 7
        // give 0x00F0, bit 9 gives 0x0200 and bit 11 gives 0x0800, together 0x0AF0.
        QCOMPARE(fake_->sent[1].w1, 0x0AF0);
        QCOMPARE(fake_->sent[1].w2, 229);
        QCOMPARE(fake_->sent[1].w3, 4500);
        // What the converter keeps shows in the actual boxes after the next reads.
        Tick(10);
        QCOMPARE(mainWindow->act_u2->text(), QStringLiteral("54.1"));
        QCOMPARE(mainWindow->act_i1fuse->text(), QStringLiteral("2.29"));
        QVERIFY(Bold(mainWindow->cap_4mf));
    }

    // The boxes are converted from top to bottom and the first bad text ends it. U2 is already
    // taken; U2_max and the boxes after it keep their former values and are rewritten from them.
    void setConversionErrorRewritesLaterBoxes() {
        GoOnline();
        mainWindow->set_u2->setText(QStringLiteral("50"));
        mainWindow->set_u2max->setText(QStringLiteral("6x"));
        mainWindow->set_i1fuse->setText(QStringLiteral("7"));
        mainWindow->set_i2fuse->setText(QStringLiteral(""));
        mainWindow->chk_llc2En->setChecked(false);
        messages_->answers = {true};
        mainWindow->but_set->click();
        QCOMPARE(GuiState.u2_required, 5000);
        QCOMPARE(GuiState.u2max_required, 6200);
        // The 7 typed here is a valid number but comes after the bad box, so it is dropped and the
        // former 9 A stays.
        QCOMPARE(GuiState.i1fuse_required, 900);
        QCOMPARE(GuiState.i2fuse_required, 4500);
        QCOMPARE(mainWindow->set_u2->text(), QStringLiteral("50"));
        QCOMPARE(mainWindow->set_u2max->text(), QStringLiteral("62"));
        QCOMPARE(mainWindow->set_i1fuse->text(), QStringLiteral("9"));
        QCOMPARE(mainWindow->set_i2fuse->text(), QStringLiteral("45"));
        // Enables and both commands still go out.
        QCOMPARE(GuiState.enable_bits, STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR);
        QCOMPARE(GuiState.requests, uint16_t(REQ_SETPOINT | REQ_LIMITS));
        // The user gets no message about the bad text; the rewritten boxes are the only sign of
        // it.
        QVERIFY(messages_->errors.isEmpty());
    }

    // The 44V to 58V in the hint of set_u2 is information for the user, not a limit the window
    // applies: 70 goes out as 7000.
    void outOfRangeValuesAreSentAsEntered() {
        GoOnline();
        mainWindow->set_u2->setText(QStringLiteral("70"));
        messages_->answers = {true};
        mainWindow->but_set->click();
        Tick(2);
        QCOMPARE(fake_->sent.at(0).w1, 7000);
    }

    // Start looks at the status at the moment of the click. A click outside stand-by not only asks
    // for nothing but also withdraws a start still waiting to be sent.
    void startOnlyFromStandBy() {
        GoOnline();
        QVERIFY(mainWindow->but_start->isEnabled());
        mainWindow->but_start->click();
        QVERIFY(GuiState.requests & REQ_START);
        // The converter leaves stand-by before the start went out.
        GuiState.status_reg = STAT_RUNNING | STAT_REQUEST;
        // There must be no tick before this click: the button is still enabled from the last
        // rendering, so the handler runs and has to judge the new status itself.
        mainWindow->but_start->click();
        QVERIFY(!(GuiState.requests & REQ_START));
        fake_->setStatus(STAT_RUNNING | STAT_REQUEST);
        Tick(10);
        QVERIFY(!mainWindow->but_start->isEnabled());
        // Goes through all that was sent, to show that the withdrawn start did not slip out during
        // the ten ticks.
        for (const auto& s : fake_->sent) {
            QVERIFY(!(s.type == SC_CODE && s.w1 == SC_START));
        }
    }

    void startAndStopSendTheirCodes() {
        GoOnline();
        mainWindow->but_start->click();
        // The first tick prepares the write, the second sends it. A request made between ticks
        // therefore needs two of them to reach the converter.
        Tick(2);
        QCOMPARE(fake_->sent.size(), size_t(1));
        QCOMPARE(fake_->sent[0].type, SC_CODE);
        QCOMPARE(fake_->sent[0].w1, int(SC_START));
        mainWindow->but_stop->click();
        Tick(2);
        QCOMPARE(fake_->sent.size(), size_t(2));
        QCOMPARE(fake_->sent[1].w1, int(SC_STOP));
    }

    void restartAndClearRefusedWhileRunning_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("taken");
        // Either bit alone is enough to refuse, so each has its own row; stand-by is not required,
        // as the row with status 0 shows.
        QTest::newRow("running") << int(STAT_RUNNING) << false;
        QTest::newRow("run requested") << int(STAT_REQUEST) << false;
        QTest::newRow("stand-by") << int(STAT_STB) << true;
        QTest::newRow("stopped") << 0 << true;
    }
    void restartAndClearRefusedWhileRunning() {
        QFETCH(int, status);
        QFETCH(bool, taken);
        fake_->setStatus(status);
        GoOnline();
        // Makes sure the status under test has been read and the identity is known, since the
        // handlers decide on GuiState and not on the fake.
        QCOMPARE(GuiState.status_reg, status);
        QCOMPARE(GuiState.ident_read, 1);
        mainWindow->menu_reset->trigger();
        QCOMPARE(bool(GuiState.requests & REQ_RESTART), taken);
        mainWindow->menu_clear->trigger();
        QCOMPARE(bool(GuiState.requests & REQ_CLEAR), taken);
        // An accepted clear marks the identity as unread, because the converter's stored values
        // may change with it; a refused one must leave it alone.
        QCOMPARE(GuiState.ident_read, taken ? 0 : 1);
        // Save is always asked for; the converter decides.
        mainWindow->menu_save->trigger();
        QVERIFY(GuiState.requests & REQ_SAVE);
    }

    // The converter does not acknowledge a restart: the write repeats until
    // the failure limit takes the window offline.
    void restartEndsInOffline() {
        GoOnline();
        mainWindow->menu_reset->trigger();
        Tick(); // prepares the write
        // Five unanswered writes are tolerated and the sixth takes the link down, so exactly six
        // copies end up in the sent list.
        for (int i = 0; i < 5; ++i) {
            Tick();
            QCOMPARE(GuiState.connected, 1);
        }
        Tick();
        QCOMPARE(GuiState.connected, 0);
        QCOMPARE(fake_->sent.size(), size_t(6));
        // The link state is dropped at the end of the tick that failed; the box shows it on the
        // following one.
        Tick();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"));
    }

    void clearReadsTheIdentityAgain() {
        fake_->setStatus(STAT_STB);
        GoOnline();
        QCOMPARE(mainWindow->dev_serial_number->text(), QStringLiteral("00000123"));
        // Changed before the clear is triggered. The identity is otherwise read once per
        // connection, so the new number can appear only through the second read that the clear
        // asks for.
        fake_->replies[SC_GET_SERIAL] = {0, 777, 108}; // defaults after the clear
        mainWindow->menu_clear->trigger();
        Tick(12);
        QCOMPARE(fake_->sent.at(0).w1, int(SC_DEFAULTS));
        QCOMPARE(mainWindow->dev_serial_number->text(), QStringLiteral("00000777"));
        QCOMPARE(mainWindow->dev_sw_version->text(), QStringLiteral("V 1.08"));
    }

    void advancedModeFreesControlsAndBasicHoldsThem() {
        GoOnline();
        // Set directly, without going through the dialog that menu_expert opens in basic mode.
        GuiState.advanced_mode = 1;
        Tick();
        QCOMPARE(mainWindow->windowTitle(), QStringLiteral("Korvel Graphical User Interface EXP"));
        QCOMPARE(mainWindow->menu_expert->text(), QStringLiteral("Basic mode"));
        QVERIFY(mainWindow->menu_deadtime->isEnabled());
        for (QCheckBox* c : {mainWindow->chk_llc1En, mainWindow->chk_llc2En, mainWindow->chk_sr1En,
                             mainWindow->chk_sr2En, mainWindow->chk_autoSR}) {
            QVERIFY(c->isEnabled());
            QVERIFY(c->isChecked()); // untouched
        }
        // Both boxes are cleared in advanced mode to tell them apart afterwards: basic mode forces
        // the rectifier back on but leaves stage 2 to the user.
        mainWindow->chk_sr2En->setChecked(false);
        mainWindow->chk_llc2En->setChecked(false);
        // "Basic mode" returns at once, without a question.
        mainWindow->menu_expert->trigger();
        // No tick since the trigger: title, menu text and check boxes are brought up to date by
        // the handler itself.
        QCOMPARE(GuiState.advanced_mode, 0);
        QCOMPARE(mainWindow->windowTitle(),
                 QStringLiteral("Korvel Graphical User Interface BASIC"));
        QCOMPARE(mainWindow->menu_expert->text(), QStringLiteral("Advanced mode"));
        QVERIFY(!mainWindow->menu_deadtime->isEnabled());
        QVERIFY(mainWindow->chk_sr2En->isChecked());
        QVERIFY(!mainWindow->chk_sr2En->isEnabled());
        // The user's stage-2 choice survives the next ticks.
        QVERIFY(!mainWindow->chk_llc2En->isChecked());
        Tick(3);
        QVERIFY(!mainWindow->chk_llc2En->isChecked());
        QVERIFY(mainWindow->chk_llc2En->isEnabled());
        QVERIFY(messages_->warnings.isEmpty());
    }

    // Losing the link greys the dead-time entry but keeps the mode, so the user need not enable it
    // again after reconnecting.
    void advancedModeSurvivesTheLinkGoingDown() {
        GoOnline();
        GuiState.advanced_mode = 1;
        Tick();
        GuiState.connected = 0;
        Tick();
        QVERIFY(!mainWindow->menu_deadtime->isEnabled());
        GoOnline();
        QVERIFY(mainWindow->windowTitle().endsWith(QStringLiteral("EXP")));
    }

    void connectTogglesFromMenuAndKeyboard() {
        Tick();
        mainWindow->menu_connect->trigger();
        // The trigger changes the state at once; the box shows it only after the next tick.
        QCOMPARE(GuiState.connected, 1);
        Tick();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"));
        mainWindow->menu_connect->trigger();
        QCOMPARE(GuiState.connected, 0);
        Tick();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"));
        // Alt+C from the keyboard.
        mainWindow->show();
        // Qt delivers a window shortcut only to the active window, so the key press has to wait
        // for activation.
        QVERIFY(QTest::qWaitForWindowActive(mainWindow));
        QTest::keyClick(mainWindow, Qt::Key_C, Qt::AltModifier);
        QCOMPARE(GuiState.connected, 1);
    }

    void failingLinkGoesOfflineAfterSixFailures() {
        Tick();
        // Connected is set by hand rather than through GoOnline(), so the ticks counted below
        // start with the first failure.
        fake_->silent = true;
        GuiState.connected = 1;
        for (int i = 0; i < 5; ++i) {
            Tick();
            QCOMPARE(GuiState.connected, 1);
        }
        Tick();
        QCOMPARE(GuiState.connected, 0);
        // Every one of them asked for the identity.
        QCOMPARE(fake_->reads, std::vector<uint8_t>(6, SC_GET_SERIAL));
    }

    void keyboardOrderFollowsTheForm() {
        mainWindow->show();
        GoOnline();
        QWidget* expected[] = {mainWindow->set_u2,       mainWindow->set_u2max,
                               mainWindow->set_i1fuse,   mainWindow->set_i2fuse,
                               mainWindow->but_start,    mainWindow->but_stop,
                               mainWindow->but_set,      mainWindow->chk_llc2En,
                               mainWindow->chk_flatched, mainWindow->cap_4mf};
        // Disabled check boxes (held in basic mode) are skipped by Tab.
        QVERIFY(QTest::qWaitForWindowActive(mainWindow));
        mainWindow->set_u2->setFocus();
        // Focus may arrive a little after setFocus(), so this line retries. The Tab walk starts
        // from here, which is why the loop begins at index 1.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(mainWindow->set_u2));
        for (size_t i = 1; i < std::size(expected); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            // Names are compared instead of pointers so that a failure tells which widget received
            // the focus.
            QCOMPARE(QApplication::focusWidget()->objectName(), expected[i]->objectName());
        }
    }

    void dialogsOpenModelessOnTopAndOnlyHide_data() {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("caption");
        QTest::newRow("setting") << "menu_setting"
                                 << "settingWindow"
                                 << "Setting";
        QTest::newRow("serial") << "menu_serial"
                                << "serialWindow"
                                << "Serial number setting";
        QTest::newRow("expert") << "menu_expert"
                                << "expertWindow"
                                << "Advanced options enable";
        QTest::newRow("calib") << "menu_calib"
                               << "calibWindow"
                               << "Calibration";
        QTest::newRow("deadtime") << "menu_deadtime"
                                  << "deadtimeWindow"
                                  << "Dead Time setting";
        QTest::newRow("about") << "menu_about"
                               << "aboutWindow"
                               << "About";
    }
    // Closing must only hide a dialog. The global pointers are used again on the next opening, so
    // a dialog that deleted itself on close would leave them dangling.
    void dialogsOpenModelessOnTopAndOnlyHide() {
        QFETCH(QString, menu);
        QFETCH(QString, dialog);
        QFETCH(QString, caption);
        QWidget* windows[] = {settingWindow, serialWindow,   expertWindow,
                              calibWindow,   deadtimeWindow, aboutWindow};
        QWidget* w = nullptr;
        for (QWidget* c : windows) {
            if (c->objectName() == dialog) {
                w = c;
            }
        }
        QVERIFY(w != nullptr);
        QCOMPARE(w->windowTitle(), caption);
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        GoOnline();
        // The dead-time entry is enabled in advanced mode alone, so all rows run in it except the
        // expert one: there the same menu entry would return to basic mode instead of opening its
        // dialog.
        GuiState.advanced_mode = 1;
        Tick();
        if (menu == QStringLiteral("menu_expert")) {
            GuiState.advanced_mode = 0; // opened only from basic mode
            Tick();
        }
        mainWindow->findChild<QAction*>(menu)->trigger();
        QVERIFY(w->isVisible());
        QVERIFY(!w->isModal());
        QVERIFY(w->isEnabled());
        QVERIFY(mainWindow->isEnabled()); // the main window stays usable
        w->close();
        QVERIFY(!w->isVisible());
        QCOMPARE(mainWindow->findChild<QAction*>(menu) != nullptr, true);
        // Still the same instance, opened again.
        mainWindow->findChild<QAction*>(menu)->trigger();
        QVERIFY(w->isVisible());
    }

    void serialDialogOpensWithTheNumberShown() {
        // The reply is spelt out so the expected text does not rest on the fake's defaults: second
        // word 123, shown with eight digits as in the main window.
        fake_->replies[SC_GET_SERIAL] = {0, 123, 107};
        GoOnline();
        mainWindow->menu_serial->trigger();
        QCOMPARE(serialWindow->newSerial->text(), QStringLiteral("00000123"));
    }

    void deadtimeMenuAsksForAFreshRead() {
        GoOnline();
        GuiState.advanced_mode = 1;
        Tick();
        QCOMPARE(GuiState.dt_read, 1);
        // Raised by hand so that the zero expected below proves the handler reset it. With both
        // flags at 0 the values are due to be read and shown again.
        GuiState.dt_shown = 1;
        mainWindow->menu_deadtime->trigger();
        QCOMPARE(GuiState.dt_read, 0);
        QCOMPARE(GuiState.dt_shown, 0);
    }

    void exitClosesTheMainWindow() {
        // Shown first, as a window that was never visible would pass the check without Exit doing
        // anything.
        mainWindow->show();
        mainWindow->menu_exit->trigger();
        QVERIFY(!mainWindow->isVisible());
    }
};

// Supplies main() with the application object that widgets need and runs the private slots as
// tests. The .moc include after it is required because a class with Q_OBJECT is defined in this
// source and not in a header.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
