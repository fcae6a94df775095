// What the service tool tells its user, against the scripted converter: the
// Set confirmation names every value that changes (the enable bits
// included) and says in words when both stages would go off; the status bar,
// there from the start, says why nothing happened (a port that cannot be
// opened, a link that dropped, a refused or ignored command, a box that is
// no number, a backup that could not be written); the not-saved note comes
// only after a Set that changed a value; the About window hides links that
// nobody set; the port list starts at the last port used; unlit labels are
// readable; the trend's plots line up and U2's scale does not go below zero.
#include "gui_fixture.h"

#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_linkLabel.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_options.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_trendWindow.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <QtTest>

// Drives the tool's windows as a user would and reads the result from the status bar, the scripted
// message boxes and GuiState. Qt Test runs init and cleanup round every test function and every
// data row, so each row starts with new windows, a new converter script and an empty message
// record. A test first scripts fake_, then calls GoOnline, acts on a widget, and calls Tick where
// the effect comes with the polling. A new test should script the replies before GoOnline and its
// answers before the click that asks.
class FeedbackTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    // Both objects are owned here through raw pointers: made in init, handed to the windows by
    // StartWindows, and deleted in cleanup once the windows are stopped. Tests that restart the
    // windows pass the same two objects again.
    FakeConverter* fake_ = nullptr;
    ScriptedMessages* messages_ = nullptr;

    // The amber mark is drawn by the widget round the check box, not by the box itself, so the
    // drawing tests look at the parent.
    static QWidget* Holder(QCheckBox* box) { return box->parentWidget(); }
    // The holder as drawn: its corner (the frame) and a point just inside.
    static std::pair<QColor, QColor> Drawn(QWidget* holder) {
        // grab renders the widget into a pixmap, so the colours are those really painted. The
        // first pixel is the corner and belongs to the frame; the second is one pixel in from the
        // left edge at half height, which is field only as long as the frame is one pixel wide.
        const QImage image = holder->grab().toImage();
        return {image.pixelColor(0, 0), image.pixelColor(1, image.height() / 2)};
    }

  private slots:
    void init() {
        fake_ = new FakeConverter;
        messages_ = new ScriptedMessages;
        StartWindows(fake_, messages_);
        // Reconnecting is switched off so that a test which loses the link or cannot open the port
        // can compare GuiState.connected with 0 afterwards.
        settingWindow->chk_reconnect->setChecked(false);
    }
    // Qt Test calls this after a failed test too. The windows stop first because they were given
    // both objects; deleting those earlier would leave the windows with dangling pointers.
    void cleanup() {
        StopWindows();
        delete fake_;
        delete messages_;
        // Ports and links that a test stored must not reach the next one, which may count on there
        // being none.
        QSettings(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI")).clear();
    }

    // ---- Set confirmation -----------------------------------------------------------

    void confirmationListsEveryChange_data() {
        QTest::addColumn<QString>("box");        // required box to type into
        QTest::addColumn<QString>("text");       // what is typed
        QTest::addColumn<int>("i2fuse");         // the converter's I2_fuse
        QTest::addColumn<int>("extraStatus");    // status bits the converter adds
        QTest::addColumn<bool>("latch");         // chk_flatched checked
        QTest::addColumn<QStringList>("lines");  // each must be in the details
        QTest::addColumn<QStringList>("absent"); // none may be
        // Rows that are not about stage 2 let the converter report it on already. The basic mode
        // asks for stage 2, so without this bit an LLC2 line would turn up in every such list.
        const int stage2 = STAT_LLC2EN;
        // The scripted converter: stage 2 off, 54/62/9/45, 6 mF.
        QTest::newRow("typed U2 beside the factory fuse")
            << "set_u2"
            << "50" << 5000 << stage2 << false
            << QStringList{"U2 [V]: 54 \u2192 50", "I2_fuse [A]: 50 \u2192 45"}
            << QStringList{"U2_max", "I1_fuse", "LLC2", "No value changes"};
        // U2 is typed as the 54 the converter already has, so it must not be listed; the one
        // change is the enable bit, which the status lacks here.
        QTest::newRow("basic mode switches stage 2 on")
            << "set_u2"
            << "54" << 4500 << 0 << false << QStringList{"LLC2 Enable: off \u2192 on"}
            << QStringList{"U2 [V]", "LLC1", "Both stages"};
        QTest::newRow("fault latch")
            << "set_u2"
            << "54" << 4500 << stage2 << true << QStringList{"Fault Latched: off \u2192 on"}
            << QStringList{"LLC2", "U2 [V]"};
        // The arrow stands in every change line, so its absence shows that no change at all is
        // listed.
        QTest::newRow("nothing changes")
            << "set_u2"
            << "54" << 4500 << stage2 << false << QStringList{"No value changes"}
            << QStringList{"\u2192"};
        // The box falls back to the converter's 62, so nothing would change. Still the plain "No
        // value changes" must not appear, because the user did type something and has to learn
        // that it was not taken.
        QTest::newRow("no number")
            << "set_u2max"
            << "6x2" << 4500 << stage2 << false
            << QStringList{"U2_max [V]: \"6x2\" is no number; 62 is sent again"}
            << QStringList{"No value changes"};
    }
    void confirmationListsEveryChange() {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(int, i2fuse);
        QFETCH(int, extraStatus);
        QFETCH(bool, latch);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        // Index 2 of the fuses reply is I2_fuse. The script is altered before GoOnline so that
        // these values are the ones read when the link comes up.
        fake_->replies[SC_GET_FUSES][2] = i2fuse;
        fake_->replies[SC_GET_STATUS][0] |= extraStatus;
        GoOnline();
        mainWindow->findChild<QLineEdit*>(box)->setText(text);
        mainWindow->chk_flatched->setChecked(latch);
        // Taken after the typing and before the click, so the comparisons below show the effect of
        // the cancelled Set alone: no request bit added and the required U2 left as it was.
        const int requestsBefore = GuiState.requests;
        const int u2Before = GuiState.u2_required;

        // Cancel: the box was shown with its list, nothing changes.
        messages_->answers = {false};
        mainWindow->but_set->click();
        QCOMPARE(messages_->warnings, QStringList{MSG_OVERWRITE});
        // value(0) gives an empty string when there is no entry, where an index would abort the
        // run.
        const QString details = messages_->warningDetails.value(0);
        for (const QString& line : lines) {
            QVERIFY2(details.contains(line), qPrintable(details));
        }
        for (const QString& word : absent) {
            QVERIFY2(!details.contains(word), qPrintable(details));
        }
        QCOMPARE(int(GuiState.requests), requestsBefore);
        QCOMPARE(GuiState.u2_required, u2Before);
        QVERIFY(messages_->errors.isEmpty() && messages_->infos.isEmpty());
    }

    void advancedModeAfterReconnectSaysBothStagesGoOff() {
        // Set before the link comes up, because the case under test is coming online with the
        // advanced mode already on. The check boxes then keep their unchecked state although the
        // converter has stage 1 on.
        GuiState.advanced_mode = 1;
        GoOnline();
        // Offline unchecked the enables; the advanced mode leaves them so.
        QVERIFY(!mainWindow->chk_llc1En->isChecked());
        QVERIFY(!mainWindow->chk_llc2En->isChecked());
        messages_->answers = {true};
        mainWindow->but_setClick();
        const QString details = messages_->warningDetails.value(0);
        QVERIFY2(details.startsWith(QStringLiteral("Both stages will be switched off")),
                 qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral("LLC1 Enable: on \u2192 off")),
                 qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral("Automatic SR: on \u2192 off")),
                 qPrintable(details));
        // The confirmed Set really carries what the warning said: neither stage bit is left in the
        // bits to be sent.
        QCOMPARE(GuiState.enable_bits & (STAT_LLC1EN | STAT_LLC2EN), 0);

        // With stage 1 checked again the words go.
        mainWindow->chk_llc1En->setChecked(true);
        messages_->answers = {false};
        mainWindow->but_setClick();
        // The details are collected over the whole test, so entry 0 belongs to the first Set and
        // entry 1 to this one.
        QVERIFY(!messages_->warningDetails.value(1).contains(QStringLiteral("Both stages")));
    }

    void differingCheckBoxIsMarkedVisiblyAndExplained() {
        GuiState.advanced_mode = 1;
        GoOnline();
        QCheckBox* box = mainWindow->chk_llc1En; // unchecked, the converter has it on
        QWidget* holder = Holder(box);
        QVERIFY(holder != nullptr && holder->property("markHolder").toBool());
        // Measured while the box is marked and compared at the end when it is not. A mark that
        // altered the size hint would make the layout jump whenever a box is ticked.
        const QSize size = holder->sizeHint();
        QVERIFY(Look::IsMarked(box));
        // Drawn: a dark amber frame round an amber field.
        QCOMPARE(Drawn(holder).first, Look::UnsavedFrame);
        QCOMPARE(Drawn(holder).second, Look::Unsaved);
        // Seen against the window, not only in a property.
        QVERIFY(Look::Contrast(Look::UnsavedFrame, mainWindow->palette().color(QPalette::Window)) >=
                3.0);
        QVERIFY(box->toolTip().startsWith(QStringLiteral("Enables/disable converter 1")));
        QVERIFY2(box->toolTip().contains(QStringLiteral("Amber: differs from what the converter "
                                                        "reports (the converter has it on)")),
                 qPrintable(box->toolTip()));

        box->setChecked(true);
        // The check box now agrees with the converter, but the mark is looked at only after a tick
        // has given the window the chance to compare the two again.
        Tick();
        QVERIFY(!Look::IsMarked(box));
        QVERIFY(Drawn(holder).first != Look::UnsavedFrame);
        QVERIFY(Drawn(holder).second != Look::Unsaved);
        // Exact equality, not startsWith: the amber explanation has to be taken off again, leaving
        // the original tooltip.
        QCOMPARE(box->toolTip(), QStringLiteral("Enables/disable converter 1"));
        QCOMPARE(holder->sizeHint(), size); // the mark never changes a size
    }

    // ---- Status bar -----------------------------------------------------------------

    void statusBarIsThereFromTheStartAndKeepsTheSize() {
        mainWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(mainWindow));
        QVERIFY(mainWindow->status_bar->isVisible());
        QVERIFY(!mainWindow->status_bar->isSizeGripEnabled());
        // Taken once the window is exposed, since the size before that may not be the one the
        // layout and the window system settle on.
        const QSize before = mainWindow->size();
        Tick();
        mainWindow->Tell(QStringLiteral("A message as long as the ones the tool gives"));
        // Layout changes are posted as events. Without running them here, a message that widens
        // the window would not have done so yet and the comparison would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(mainWindow->size(), before);
        QCOMPARE(mainWindow->told(),
                 QStringLiteral("A message as long as the ones the tool gives"));
        // The menus in the window's 8 points.
        for (QMenu* m : {mainWindow->menu_file, mainWindow->menu_tools, mainWindow->menu_view,
                         mainWindow->menu_help}) {
            QCOMPARE(m->font().pointSize(), mainWindow->font().pointSize());
        }
        QCOMPARE(mainWindow->font().pointSize(), 8);
    }

    void portThatCannotBeOpenedIsNamedWithTheSystemsWords() {
        QTemporaryDir dir;
        // The folder exists but the file in it does not, so opening fails with the system's own
        // error text, and no real device on the machine is touched.
        const QString port = dir.filePath(QStringLiteral("no-such-tty"));
        mainWindow->UseTransactions(nullptr); // the real serial port
        GuiState.com_port = port;
        Tick();
        // Setting connected to 1 asks for a connection; the following tick tries to open the port
        // and puts the flag back to 0 when that fails.
        GuiState.connected = 1;
        Tick();
        QCOMPARE(GuiState.connected, 0);
        const QString said = mainWindow->told();
        QVERIFY2(said.startsWith(QStringLiteral("Cannot open ") + port + QStringLiteral(": ")),
                 qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("No such file")), qPrintable(said));
        QVERIFY(messages_->errors.isEmpty());
        Tick(3); // offline ticks keep the reason in view
        QCOMPARE(mainWindow->told(), said);
    }

    void whyNothingHappened_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("words");
        // The two states differ in STAT_STB against STAT_REQUEST and STAT_RUNNING. Stand-by is
        // what Start needs, and running is what makes Save, Restart and Clear come to nothing.
        const int idle = STAT_AFTST | STAT_STB | STAT_LLC1EN | STAT_AUTOSR | STAT_LOADED;
        const int running = STAT_AFTST | STAT_REQUEST | STAT_RUNNING | STAT_LLC1EN | STAT_AUTOSR;
        QTest::newRow("link dropped")
            << "silence" << idle << QStringList{"The link dropped", "offline"};
        QTest::newRow("start refused")
            << "refused start" << idle
            << QStringList{"Start not accepted by the converter", "try 1", "sent again"};
        // An empty word list means that the status bar must be empty at the end: the refusal
        // message has to go once the repeated command is taken.
        QTest::newRow("start refused, then taken") << "refused start once" << idle << QStringList{};
        QTest::newRow("save ignored while running")
            << "save" << running << QStringList{"Save parameters ignored", "stop first"};
        QTest::newRow("save while idle says nothing") << "save" << idle << QStringList{};
        QTest::newRow("restart while running")
            << "restart" << running << QStringList{"Restart not sent", "stop first"};
        QTest::newRow("clear while running")
            << "clear" << running << QStringList{"Clear parameters not sent", "stop first"};
        // The idle state with just the stand-by bit removed, so that bit alone accounts for the
        // refusal.
        QTest::newRow("start outside stand-by")
            << "start" << (idle & ~STAT_STB) << QStringList{"Start not sent", "Stand By"};
        QTest::newRow("box is no number")
            << "no number" << idle << QStringList{"I1_fuse [A]", "no number"};
        QTest::newRow("serial number is no number")
            << "serial" << idle << QStringList{"Serial number", "nothing written"};
        QTest::newRow("dead-time box is no number")
            << "deadtime" << idle << QStringList{"Dead-time values", "nothing sent"};
    }
    void whyNothingHappened() {
        QFETCH(QString, action);
        QFETCH(int, status);
        QFETCH(QStringList, words);
        fake_->setStatus(status);
        GoOnline();
        // Going online may leave a message of its own. Clearing it makes sure that the words found
        // below come from the action, and that the rows expecting silence can pass.
        mainWindow->status_bar->clearMessage();
        if (action == QStringLiteral("silence")) {
            fake_->silent = true;
            Tick(8);
            QCOMPARE(GuiState.connected, 0);
        } else if (action == QStringLiteral("refused start")) {
            fake_->refusedCommands.insert(SC_START);
            mainWindow->but_startClick();
            Tick(2);
        } else if (action == QStringLiteral("refused start once")) {
            fake_->refusedCommands.insert(SC_START);
            mainWindow->but_startClick();
            Tick(2);
            QVERIFY(mainWindow->told().contains(QStringLiteral("try 1")));
            // The converter takes the command from now on. Nobody clicks again, so write_pending
            // falling to 0 shows that the tool repeated the Start by itself.
            fake_->refusedCommands.clear();
            Tick();
            QCOMPARE(GuiState.write_pending, 0);
        } else if (action == QStringLiteral("save")) {
            mainWindow->menu_save->trigger();
            // Save has to go through the converter before its outcome is known, hence the ticks.
            // Restart and Clear are turned down in the tool, so their message is expected straight
            // after the trigger.
            Tick(2);
        } else if (action == QStringLiteral("restart")) {
            mainWindow->menu_reset->trigger();
        } else if (action == QStringLiteral("clear")) {
            mainWindow->menu_clear->trigger();
        } else if (action == QStringLiteral("start")) {
            mainWindow->but_startClick();
        } else if (action == QStringLiteral("serial")) {
            mainWindow->menu_serial->trigger();
            serialWindow->newSerial->setText(QStringLiteral("12a"));
            serialWindow->setButtonClick();
            // No request bit is set, so the bad text was stopped before anything was queued for
            // the converter.
            QCOMPARE(int(GuiState.requests & REQ_SERIAL), 0);
        } else if (action == QStringLiteral("deadtime")) {
            deadtimeWindow->val_lm->setText(QStringLiteral("6 2"));
            // The scripted answer is yes, so if nothing is sent it is because of the bad number
            // and not because the user declined.
            messages_->answers = {true};
            deadtimeWindow->setButtonClick();
            QCOMPARE(int(GuiState.requests & REQ_DEADTIME), 0);
        } else {
            mainWindow->set_i1fuse->setText(QStringLiteral("9x5"));
            messages_->answers = {true};
            mainWindow->but_setClick();
            // After the Set the box shows the converter's 9 again, so the text on screen matches
            // what was sent.
            QCOMPARE(mainWindow->set_i1fuse->text(), QStringLiteral("9")); // rewritten
        }
        const QString said = mainWindow->told();
        if (words.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
        }
        for (const QString& w : words) {
            QVERIFY2(said.contains(w), qPrintable(said));
        }
        // Never a box.
        QVERIFY(messages_->errors.isEmpty() && messages_->infos.isEmpty());
    }

    void backupThatCannotBeWrittenIsSaidNotBoxed_data() {
        QTest::addColumn<QString>("path");
        // The two rows fail at different points: with the folder missing the file cannot be
        // opened, while /dev/full on Linux opens normally and then fails each write as if the disk
        // were full.
        QTest::newRow("missing folder") << "/nonexistent-korvel/b.json";
        QTest::newRow("full device") << "/dev/full";
    }
    void backupThatCannotBeWrittenIsSaidNotBoxed() {
        QFETCH(QString, path);
        const bool device = QFileInfo(path).exists();
        // A regular file under that name would accept the data, and the row would then fail for no
        // fault of the tool.
        if (device && QFileInfo(path).isFile()) {
            QSKIP("no full device here");
        }
        GoOnline();
        // The path that the scripted file dialog hands back.
        messages_->files = {path};
        mainWindow->menu_backupClick();
        // Written in place: the device is still a device, not a file renamed over it.
        QCOMPARE(QFileInfo(path).isFile(), false);
        QVERIFY2(mainWindow->told().startsWith(QStringLiteral("Backup not written: ") + path),
                 qPrintable(mainWindow->told()));
        QVERIFY(!mainWindow->told().contains(QStringLiteral("settings written")));
        QVERIFY(messages_->errors.isEmpty());
    }

    // ---- Not saved to flash ---------------------------------------------------------

    void notSavedOnlyAfterAChangedValue_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("unsaved");
        QTest::newRow("the converter's own values") << "none" << false;
        QTest::newRow("U2") << "u2" << true;
        QTest::newRow("I2_fuse") << "i2fuse" << true;
        QTest::newRow("fault latch") << "latch" << true;
        QTest::newRow("capacitance") << "cap" << true;
    }
    void notSavedOnlyAfterAChangedValue() {
        QFETCH(QString, change);
        QFETCH(bool, unsaved);
        // Otherwise the basic mode would switch stage 2 on with the first Set. That is a changed
        // value, and the row in which nothing changes would be reported as not saved.
        fake_->replies[SC_GET_STATUS][0] |= STAT_LLC2EN; // as the basic mode sends it
        GoOnline();
        if (change == QStringLiteral("u2")) {
            mainWindow->set_u2->setText(QStringLiteral("52"));
        } else if (change == QStringLiteral("i2fuse")) {
            mainWindow->set_i2fuse->setText(QStringLiteral("40"));
        } else if (change == QStringLiteral("latch")) {
            mainWindow->chk_flatched->setChecked(true);
        } else if (change == QStringLiteral("cap")) {
            mainWindow->cap_4mf->setChecked(true);
        }
        messages_->answers = {true};
        mainWindow->but_setClick();
        Tick(12); // both writes and a whole rotation that reads them back
        QCOMPARE(fake_->sent.size(), size_t(2));
        QCOMPARE(mainWindow->flashState.unsaved(), unsaved);
        // The note and the state behind it must agree: the label has text exactly when there is
        // something unsaved.
        QCOMPARE(mainWindow->dev_unsaved->text().isEmpty(), !unsaved);
        // Sending the same values again changes nothing either way.
        messages_->answers = {true};
        mainWindow->but_setClick();
        Tick(12);
        QCOMPARE(mainWindow->flashState.unsaved(), unsaved);
    }

    // ---- About and the port list ----------------------------------------------------

    void aboutHidesLinksNobodySet() {
        // isHidden tells whether the widget itself was hidden, so it works although the About
        // window is not open; isVisible would be false for all of them.
        QVERIFY(aboutWindow->Label1->isHidden());
        QVERIFY(aboutWindow->Label2->isHidden());
        QVERIFY(aboutWindow->Image2->isHidden());
        QVERIFY(!aboutWindow->Label9->isHidden());
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        s.setValue(QStringLiteral("about/makerUrl"), QStringLiteral("https://maker.test/"));
        // Written out before the windows are restarted, as the links are picked up when the
        // windows are built.
        s.sync();
        StopWindows();
        StartWindows(fake_, messages_);
        QVERIFY(!aboutWindow->Label1->isHidden());
        QCOMPARE(aboutWindow->Label1->text(), QStringLiteral("https://maker.test/"));
        // Only the maker's address was set, so the other link stays hidden: each one depends on
        // its own setting.
        QVERIFY(aboutWindow->Label2->isHidden());
        QVERIFY(aboutWindow->Image1->isHidden());
    }

    void portListStartsWithTheLastPortUsed() {
#ifdef Q_OS_WIN
        QSKIP("Windows keeps COM1 to COM9");
#endif
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("ttyA"));
        const QString b = dir.filePath(QStringLiteral("ttyB"));
        // Never created. It stands for a port that was used once and has since been unplugged.
        const QString gone = dir.filePath(QStringLiteral("ttyGone"));
        for (const QString& p : {a, b}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The simulator's link in the data folder.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        QVERIFY(QDir().mkpath(data + QStringLiteral("/korvel")));
        const QString link = data + QStringLiteral("/korvel/tty");
        {
            QFile f(link);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        Options::RememberPort(gone);
        Options::RememberPort(a);
        Options::RememberPort(b);
        Options::RememberPort(b); // once only
        // Latest first, and the repeated b appears once. The parentheses keep the commas of the
        // braced list from splitting the macro's arguments.
        QCOMPARE(Options::RecentPorts(), (QStringList{b, a, gone}));

        StopWindows();
        StartWindows(fake_, messages_);
        // The first choice after a restart is b, the port remembered last.
        QCOMPARE(GuiState.com_port, b);
        QCOMPARE(settingWindow->box_com->currentText(), b);
        const QStringList ports = TsettingWindow::SystemPorts();
        QVERIFY(ports.size() >= 3);
        // Remembered ports that still exist come first in their order, then the link in the data
        // folder. The vanished port stays in the memory but is not offered.
        QCOMPARE(ports.mid(0, 3), (QStringList{b, a, link}));
        QVERIFY(!ports.contains(gone));
        QVERIFY(!ports.contains(QStringLiteral("COM1")));
        // This file lies outside the temporary folder and would otherwise remain for later tests.
        QFile::remove(link);

        // A port on which the converter answered goes first.
        GuiState.com_port = a;
        GoOnline();
        // Answering on a moves it ahead of b, although b was remembered later.
        QCOMPARE(Options::RecentPorts().first(), a);
    }

    void noRecentPortAndNoSystemPortStartsWithoutCom1() {
#ifdef Q_OS_WIN
        QSKIP("Windows keeps COM1 to COM9");
#endif
        QVERIFY(GuiState.com_port != QStringLiteral("COM1"));
        QCOMPARE(GuiState.com_port, TsettingWindow::FirstPort());
    }

    // ---- Colours and the trend ------------------------------------------------------

    void unlitLabelsAreReadableAndUnlikeLitOnes() {
        const QColor background(0xE9, 0xE9, 0xE9);
        std::vector<QLabel*> labels;
        for (const auto& b : mainWindow->statusLabels()) {
            labels.push_back(b.label);
        }
        for (const auto& b : mainWindow->faultLabels()) {
            labels.push_back(b.label);
        }
        for (const auto& b : mainWindow->latchMarkers()) {
            labels.push_back(b.label);
        }
        for (QLabel* l : labels) {
            // Lit and unlit are the Active and Disabled groups of the same palette, so both can be
            // checked without bringing the converter into every state.
            const QColor lit = l->palette().color(QPalette::Active, QPalette::WindowText);
            const QColor unlit = l->palette().color(QPalette::Disabled, QPalette::WindowText);
            const QColor under = l->palette().color(QPalette::Disabled, QPalette::Window);
            QVERIFY2(Look::Contrast(unlit, background) >= 3.0, qPrintable(l->objectName()));
            QVERIFY2(Look::Contrast(unlit, under) >= 3.0, qPrintable(l->objectName()));
            // Lit is a colour, unlit a grey: told apart by hue, not only by shade.
            QVERIFY(lit.hsvSaturation() > 200);
            QCOMPARE(unlit.hsvSaturation(), 0);
        }
        // The formula itself: black on white is 21:1, the old grey 1.5:1.
        QCOMPARE(qRound(Look::Contrast(Look::Black, Look::White)), 21);
        // Multiplied by ten to keep one decimal through the rounding: about 1.53 becomes 15.
        QCOMPARE(qRound(Look::Contrast(QColor(0xBE, 0xBE, 0xBE), background) * 10), 15);
    }

    void trendPlotsLineUpAndU2StartsAtZero() {
        mainWindow->menu_trend->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(trendWindow));
        TGuiState s;
        TickResult r;
        r.transaction = true;
        r.ok = true;
        // The times lie in the past: six samples one second apart end at t0 + 5000, and the redraw
        // at t0 + 6000 comes after the last of them.
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 20000;
        // Hundredths of a volt, so 5400 is drawn as 54. The zeros at the start are what would pull
        // an axis with a margin below zero.
        const int u2[] = {0, 0, 4600, 5200, 5400, 5400};
        for (int i = 0; i < 6; ++i) {
            s.meas_u1 = 4000;
            s.meas_u2 = u2[i];
            s.meas_i11 = 3 * i;
            s.meas_i12 = 1000 * i;
            s.meas_t1 = 25;
            s.meas_t2 = 38;
            // Record is told by the code which reading has just arrived, so every sample is passed
            // once for each of the three readings that carry the values.
            for (uint8_t code : {SC_GET_VOLTAGES, SC_GET_STAGE1, SC_GET_STAGE2}) {
                r.code_or_type = code;
                trendWindow->Record(r, s, t0 + 1000 * i);
            }
        }
        trendWindow->Redraw(t0 + 6000);
        const auto axis = [](QChartView* v, Qt::Alignment side) {
            // The side is turned into a position in the list of vertical axes: the left one must
            // have been added to the chart first, the right one second.
            return qobject_cast<QValueAxis*>(
                v->chart()->axes(Qt::Vertical).at(side == Qt::AlignLeft ? 0 : 1));
        };
        QValueAxis* u2Axis = axis(trendWindow->chart_voltage, Qt::AlignRight);
        QCOMPARE(u2Axis->min(), 0.0);
        QVERIFY(u2Axis->max() >= 54.0);
        // Redrawing does not let the scale drift.
        for (int i = 0; i < 5; ++i) {
            // Same data and same time, so the range should stay put. A scale worked out from its
            // own previous limits would grow with each call and leave the band of 54 to 70.
            trendWindow->Redraw(t0 + 6000);
        }
        QVERIFY2(u2Axis->max() >= 54.0 && u2Axis->max() <= 70.0,
                 qPrintable(QString::number(u2Axis->max())));
        QVERIFY(axis(trendWindow->chart_current, Qt::AlignLeft)->min() >= 0.0);
        const QChartView* views[] = {trendWindow->chart_voltage, trendWindow->chart_current,
                                     trendWindow->chart_temperature};
        // The plot area is empty until the chart has been laid out, and empty areas would count as
        // lined up. QTRY_VERIFY runs the event loop until the condition holds or its time is over.
        QTRY_VERIFY(!views[2]->chart()->plotArea().isEmpty());
        // Compares one edge of every plot with that of the voltage chart and allows less than one
        // pixel of difference, as the areas are in fractions of a pixel.
        const auto lined = [&](bool left) {
            for (const QChartView* v : views) {
                const QRectF a = v->chart()->plotArea();
                const QRectF b = views[0]->chart()->plotArea();
                if (std::abs((left ? a.left() : a.right()) - (left ? b.left() : b.right())) >= 1) {
                    return false;
                }
            }
            return true;
        };
        QTRY_VERIFY(lined(true));
        QTRY_VERIFY(lined(false));
    }
};

// Supplies main with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FeedbackTest)
#include "test_feedback.moc"
