// The service tool's additions against the scripted converter, tick by tick:
// the trend takes exactly the cycle's measurement reads, the CSV log has one
// row per successful read, the marks follow the difference between what the
// window holds and what the converter reports, the not-saved note follows
// the commands, the link comes back by itself after a restart, and a
// restore lists exactly the changed settings before it writes anything.
#include "gui_fixture.h"

#include "Korvel_GUI_csvLog.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_settingsDoc.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_trendWindow.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtCharts/QLineSeries>
#include <QtTest>

#include <algorithm>
#include <functional>

// Each test slot runs on windows, a converter and a message script of its own, which init builds
// and cleanup takes down. Time moves only through Tick: a test changes the converter's replies or
// queues answers, ticks, and then checks widgets, GuiState or the converter's records. One
// rotation of the read cycle takes eight ticks, so Tick(8) asks for each measurement once. Answers
// must be queued before the click that opens the box, since an empty script means Cancel, No or no
// file. Slots ending in _data supply the rows for the slot of the same name.
class AdditionsTest : public QObject {
    Q_OBJECT

  private:
    // Lives as long as the test object, so the settings folder is redirected before the first
    // init, and stored settings carry over from one test to the next.
    IsolatedSettings settings_;
    FakeConverter* fake_ = nullptr;
    ScriptedMessages* messages_ = nullptr;

    size_t ReadsOf(uint8_t code) const {
        // Counts reads asked for, including those that got no reply.
        return static_cast<size_t>(std::count(fake_->reads.begin(), fake_->reads.end(), code));
    }

    static QStringList Lines(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return {};
        }
        // Skipping empty parts drops the piece after the final newline, so the size is the header
        // plus the rows.
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Ticks until `done` or `limit` ticks; true when done.
    static bool TickUntil(const std::function<bool()>& done, int limit) {
        // The condition is checked before each tick and once more after the last, so at most limit
        // ticks run, and none if it already holds.
        for (int i = 0; i < limit; ++i) {
            if (done()) {
                return true;
            }
            Tick();
        }
        return done();
    }

  private slots:
    void init() {
        fake_ = new FakeConverter;
        messages_ = new ScriptedMessages;
        StartWindows(fake_, messages_);
        // The setting is kept in the shared file and some tests leave it off, so it is turned on
        // again here.
        settingWindow->chk_reconnect->setChecked(true);
    }
    void cleanup() {
        // The windows hold pointers to both objects, so they must be gone before these are
        // deleted.
        StopWindows();
        delete fake_;
        delete messages_;
    }

    // ---- Trend ----------------------------------------------------------------------

    void trendTakesEveryMeasurementReadAndNothingElse() {
        GoOnline();
        const TrendBuffer& b = trendWindow->buffer;
        // All reads are answered here, so samples and reads must match one for one; an extra
        // sample from another kind of read would show as a difference.
        QCOMPARE(b.Points(TR_U1).size(), ReadsOf(SC_GET_VOLTAGES));
        QCOMPARE(b.Points(TR_I11).size(), ReadsOf(SC_GET_STAGE1));
        QCOMPARE(b.Points(TR_T2).size(), ReadsOf(SC_GET_STAGE2));
        QVERIFY(b.Points(TR_U1).size() >= 1);
        // The expected values are the fixture's words after scaling: 4003 tenths of a volt, 5398
        // hundredths, 120 hundredths of an ampere, while the temperature 41 is taken as it is.
        QCOMPARE(b.Points(TR_U1).back().value, 400.3);
        QCOMPARE(b.Points(TR_U2).back().value, 53.98);
        QCOMPARE(b.Points(TR_I11).back().value, 1.2);
        QCOMPARE(b.Points(TR_I21).back().value, 0.35);
        QCOMPARE(b.Points(TR_T1).back().value, 41.0);
        QCOMPARE(b.Points(TR_I12).back().value, 12.5);
        QCOMPARE(b.Points(TR_T2).back().value, 38.0);

        // The next rotation adds the next values, signed as the cycle reads them.
        const size_t before = b.Points(TR_U1).size();
        // 0xFFF6 is -10 as a signed 16-bit word, and in hundredths of a volt that is -0.1 V.
        fake_->replies[SC_GET_VOLTAGES] = {3805, 0xFFF6, 0}; // 380.5 V, -0.1 V
        Tick(8);
        QCOMPARE(b.Points(TR_U1).size(), before + 1);
        QCOMPARE(b.Points(TR_U1).back().value, 380.5);
        QCOMPARE(b.Points(TR_U2).back().value, -0.1);
        // A failed read adds nothing (stage 2 may stay silent without a count).
        const size_t stage2 = b.Points(TR_I22).size();
        fake_->silentCodes.insert(SC_GET_STAGE2);
        Tick(8);
        QCOMPARE(b.Points(TR_I22).size(), stage2);
        // The stage 2 failure must not hold up the rest: voltages still give one sample for each
        // read.
        QCOMPARE(b.Points(TR_U1).size(), ReadsOf(SC_GET_VOLTAGES));
    }

    void trendWindowDrawsPausesAndHidesTraces() {
        mainWindow->menu_trend->trigger(); // available offline too
        QVERIFY(trendWindow->isVisible());
        GoOnline();
        // The chart is fed from the buffer, so while it is not paused both hold the same number of
        // points.
        QCOMPARE(qsizetype(trendWindow->series[TR_U1]->count()),
                 qsizetype(trendWindow->buffer.Points(TR_U1).size()));
        QCOMPARE(trendWindow->series[TR_U1]->points().last().y(), 400.3);

        trendWindow->but_pause->click();
        QVERIFY(trendWindow->paused());
        QCOMPARE(trendWindow->but_pause->text(), QStringLiteral("Resume"));
        const qsizetype frozen = trendWindow->series[TR_U1]->count();
        // Two whole rotations, so the buffer surely gains voltage samples while the chart must
        // not.
        Tick(16);
        QCOMPARE(trendWindow->series[TR_U1]->count(), frozen);              // the picture holds
        QVERIFY(trendWindow->buffer.Points(TR_U1).size() > size_t(frozen)); // samples go on
        trendWindow->but_pause->click();
        // Resume has to draw the samples taken during the pause as well, not only the ones that
        // follow.
        QCOMPARE(qsizetype(trendWindow->series[TR_U1]->count()),
                 qsizetype(trendWindow->buffer.Points(TR_U1).size()));

        trendWindow->chk_trace[TR_U2]->setChecked(false);
        QVERIFY(!trendWindow->series[TR_U2]->isVisible());
        QVERIFY(trendWindow->series[TR_U1]->isVisible());
        trendWindow->chk_trace[TR_U2]->setChecked(true);
        QVERIFY(trendWindow->series[TR_U2]->isVisible());
    }

    void trendKeepsTheLastTenMinutesOnly() {
        TrendBuffer b;
        // Record is called directly with a hand-made result and hand-made times, so ten minutes of
        // data need no waiting.
        TGuiState s;
        TickResult r;
        r.transaction = true;
        r.ok = true;
        r.code_or_type = SC_GET_VOLTAGES;
        const qint64 t0 = 1'000'000'000;
        for (int i = 0; i <= 20; ++i) {
            s.meas_u1 = i;
            b.Record(r, s, t0 + i * 60'000); // one a minute
        }
        // The last sample is at minute 20. Minute 10 is exactly ten minutes older and is still
        // kept, while minute 9 is dropped, which leaves 11 points.
        QCOMPARE(b.Points(TR_U1).size(), size_t(11)); // minutes 10 to 20
        QCOMPARE(b.Points(TR_U1).front().ms, t0 + 10 * 60'000);
        r.write = true; // a write's result is no sample
        // Only write differs from the accepted calls above, so the refusal can come from nothing
        // else.
        QVERIFY(!b.Record(r, s, t0 + 21 * 60'000));
    }

    // ---- CSV log --------------------------------------------------------------------

    void csvLogHasARowForEverySuccessfulRead() {
        QTemporaryDir dir;
        messages_->folders = {dir.path()};
        mainWindow->menu_csvlog->trigger();
        QVERIFY(mainWindow->csvLog.active());
        QCOMPARE(mainWindow->menu_csvlog->text(), QStringLiteral("Stop CSV log"));
        QVERIFY(mainWindow->csvLog.path().startsWith(dir.path()));

        // Set before going online, so no stage 2 read succeeds while the log is open.
        fake_->silentCodes.insert(SC_GET_STAGE2); // a failed read makes no row
        GoOnline();
        mainWindow->set_u2->setText(QStringLiteral("50"));
        // The one Warning that Set raises is answered with OK; without this entry it would count
        // as Cancel and nothing would be sent.
        messages_->answers = {true};
        mainWindow->but_setClick();
        Tick(10); // two writes make no rows
        mainWindow->menu_csvlog->trigger();
        QVERIFY(!mainWindow->csvLog.active());
        QCOMPARE(mainWindow->menu_csvlog->text(), QStringLiteral("Start CSV log..."));
        // The expected count is taken before the next ticks add more reads. Unanswered stage 2
        // reads are in the record but have no row, so they are taken off.
        const size_t reads = fake_->reads.size() - ReadsOf(SC_GET_STAGE2);
        Tick(8); // stopped: no more rows

        const QStringList lines = Lines(mainWindow->csvLog.path());
        QCOMPARE(lines.first(), TCsvLog::Header());
        QCOMPARE(size_t(lines.size() - 1), reads);
        QCOMPARE(mainWindow->csvLog.rows(), int(reads));
        const QStringList head = TCsvLog::Header().split(QLatin1Char(','));
        // Cells are found by column name, so the checks do not depend on the order of the columns.
        const auto cell = [&](const QString& row, const char* column) {
            return row.split(QLatin1Char(',')).at(head.indexOf(QString::fromLatin1(column)));
        };
        QStringList kinds;
        for (const QString& row : lines.mid(1)) {
            QCOMPARE(row.split(QLatin1Char(',')).size(), head.size());
            kinds << cell(row, "read");
        }
        // The serial number is the first thing read after connecting, so it also makes the first
        // row.
        QCOMPARE(kinds.first(), QStringLiteral("serial"));
        QVERIFY(!kinds.contains(QStringLiteral("stage2")));
        const QString serial = lines.at(1);
        QCOMPARE(cell(serial, "serial_number"), QStringLiteral("123"));
        QCOMPARE(cell(serial, "software_version"), QStringLiteral("1.07"));
        QVERIFY(QDateTime::fromString(cell(serial, "time"), Qt::ISODateWithMs).isValid());
        // kinds has no entry for the header, so its index is one less than the line's index.
        const QString volts = lines.at(1 + kinds.indexOf(QStringLiteral("voltages")));
        QCOMPARE(cell(volts, "u1_V"), QStringLiteral("400.3"));
        QCOMPARE(cell(volts, "u2_V"), QStringLiteral("53.98"));
        // Split at the bar so that the whole flag name must match, not just a part of a longer
        // one.
        QVERIFY(cell(volts, "status_bits").split(QLatin1Char('|')).contains("STAT_STB"));
        // The set-point read after the write shows the new value.
        QCOMPARE(cell(lines.last(), "u2_setpoint_V"), QStringLiteral("50"));
    }

    void csvLogNeedsAFolder() {
        // No folder is queued, so the chooser returns an empty string, as when the user cancels.
        mainWindow->menu_csvlog->trigger(); // cancelled: no folder
        QVERIFY(!mainWindow->csvLog.active());
        QVERIFY(messages_->errors.isEmpty());
        messages_->folders = {QStringLiteral("/nonexistent/korvel-logs")};
        mainWindow->menu_csvlog->trigger();
        QVERIFY(!mainWindow->csvLog.active());
        // Said in the status bar, not in a box.
        QVERIFY(messages_->errors.isEmpty());
        QVERIFY(mainWindow->told().contains(QStringLiteral("/nonexistent/korvel-logs")));
    }

    // ---- Marks and the not-saved note -----------------------------------------------

    void marksFollowTheDifferenceToTheConverter() {
        Tick();
        for (QWidget* w :
             std::initializer_list<QWidget*>{mainWindow->set_u2, mainWindow->chk_llc2En}) {
            QVERIFY(!Look::IsMarked(w)); // offline: nothing to compare with
        }
        GoOnline();
        // The scripted converter has stage 2 off; basic mode holds the box on.
        QVERIFY(Look::IsMarked(mainWindow->chk_llc2En));
        QVERIFY(!Look::IsMarked(mainWindow->chk_llc1En));
        QVERIFY(!Look::IsMarked(mainWindow->chk_flatched));
        // Automatic SR: the rectifier bits follow the load, no mark.
        QVERIFY(!Look::IsMarked(mainWindow->chk_sr2En));
        // These boxes were filled from the converter's own replies, so none may differ yet.
        for (QLineEdit* box : mainWindow->requiredBoxes()) {
            QVERIFY2(!Look::IsMarked(box), qPrintable(box->objectName()));
        }
        QCOMPARE(Look::BoxBackground(mainWindow->set_u2) == Look::Unsaved, false);

        mainWindow->set_u2->setText(QStringLiteral("50"));
        // The second character is the letter O. Text that cannot be read as a number has to be
        // marked too, not passed over as having no value to compare.
        mainWindow->set_i2fuse->setText(QStringLiteral("4O")); // no number
        mainWindow->chk_flatched->setChecked(true);
        Tick();
        QVERIFY(Look::IsMarked(mainWindow->set_u2));
        QCOMPARE(Look::BoxBackground(mainWindow->set_u2), Look::Unsaved);
        QVERIFY(Look::IsMarked(mainWindow->set_i2fuse));
        QVERIFY(!Look::IsMarked(mainWindow->set_u2max));
        QVERIFY(Look::IsMarked(mainWindow->chk_flatched));
        // The note is about values the converter holds but has not saved; edits that are only in
        // the boxes do not bring it up.
        QCOMPARE(mainWindow->dev_unsaved->text(), QString());

        // Set sends them; once the converter reports them the marks go.
        mainWindow->set_i2fuse->setText(QStringLiteral("40"));
        messages_->answers = {true};
        mainWindow->but_setClick();
        // The note comes once the converter reports a changed value.
        Tick(13);
        QCOMPARE(mainWindow->dev_unsaved->text(), QStringLiteral("Not saved to flash"));
        for (QWidget* w :
             std::initializer_list<QWidget*>{mainWindow->set_u2, mainWindow->set_i2fuse,
                                             mainWindow->chk_flatched, mainWindow->chk_llc2En}) {
            QVERIFY2(!Look::IsMarked(w), qPrintable(w->objectName()));
        }
        QVERIFY(mainWindow->set_u2->palette().color(QPalette::Base) != Look::Unsaved);

        // Offline: no marks, and the note stays (the converter still holds them).
        mainWindow->set_u2->setText(QStringLiteral("49"));
        Tick();
        QVERIFY(Look::IsMarked(mainWindow->set_u2));
        GuiState.connected = 0;
        Tick();
        QVERIFY(!Look::IsMarked(mainWindow->set_u2));
        QCOMPARE(mainWindow->dev_unsaved->text(), QStringLiteral("Not saved to flash"));
    }

    void notSavedNoteFollowsTheCommands_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("unsavedAfter");
        const int idle = STAT_STB | STAT_AUTOSR;
        // A save or a restart clears the note when the converter is idle. A save while running and
        // a start both leave it, because the values are then still unsaved.
        QTest::newRow("save while idle") << "menu_save" << idle << false;
        QTest::newRow("save while running") << "menu_save" << (STAT_RUNNING | STAT_AUTOSR) << true;
        QTest::newRow("restart while idle") << "menu_reset" << idle << false;
        QTest::newRow("start") << "but_start" << idle << true;
    }
    void notSavedNoteFollowsTheCommands() {
        QFETCH(QString, command);
        QFETCH(int, status);
        QFETCH(bool, unsavedAfter);
        // Keeps the reconnect out of the restart row, so the ticks after the command show only the
        // command's effect on the note.
        settingWindow->chk_reconnect->setChecked(false);
        fake_->setStatus(status);
        GoOnline();
        QCOMPARE(mainWindow->dev_unsaved->text(), QString());
        // Differs from the converter's 54 V, so the Set below really changes a value and the
        // unsaved state can be checked before the command.
        mainWindow->set_u2->setText(QStringLiteral("50"));
        messages_->answers = {true};
        mainWindow->but_setClick();
        Tick(12);
        QVERIFY(mainWindow->flashState.unsaved());
        if (command == QStringLiteral("but_start")) {
            mainWindow->but_startClick();
        } else if (command == QStringLiteral("menu_save")) {
            // The request bit is set directly, so the same path serves the idle and the running
            // row.
            GuiState.requests |= REQ_SAVE; // the menu item, also while running
        } else {
            mainWindow->menu_resetClick();
        }
        Tick(3);
        QCOMPARE(mainWindow->flashState.unsaved(), unsavedAfter);
        // The label has to agree with flashState: text while something is unsaved, empty
        // otherwise.
        QCOMPARE(mainWindow->dev_unsaved->text().isEmpty(), !unsavedAfter);
    }

    // ---- Reconnect ------------------------------------------------------------------

    void restartGoesOfflineAndComesBackByItself() {
        fake_->setStatus(STAT_STB | STAT_AUTOSR);
        GoOnline();
        mainWindow->menu_reset->trigger();
        // The fake gives no answer to the restart command, and that takes the link down even
        // though it still answers reads.
        QVERIFY(TickUntil([] { return GuiState.connected == 0; }, 10));
        Tick(); // the offline look, as without the setting
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"));
        QCOMPARE(mainWindow->reconnect.phase(), TReconnect::WAITING);
        const size_t reads = fake_->reads.size();
        QVERIFY(TickUntil([] { return GuiState.connected == 1; }, 4));
        // Since reads are answered, the first probe succeeds, and the link must come back after
        // exactly one.
        QCOMPARE(fake_->reads.size(), reads + 1); // one status probe
        QCOMPARE(fake_->reads.back(), uint8_t(SC_GET_STATUS));
        // The identity, the dead time and the measurements are read again after the link returns,
        // as on a first connection, and only then is the reconnect checked to be idle.
        Tick(12);
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"));
        QCOMPARE(GuiState.ident_read, 1);
        QCOMPARE(mainWindow->reconnect.phase(), TReconnect::IDLE);
    }

    void saveThatSilencesTheConverterReconnectsWhenItAnswers() {
        fake_->setStatus(STAT_STB | STAT_AUTOSR);
        GoOnline();
        mainWindow->menu_save->trigger();
        Tick(2); // prepared, sent and accepted
        QCOMPARE(fake_->sent.back().w1, int(SC_SAVE));
        // Silenced only after the save was accepted; a silent converter would have refused the
        // save itself, and this test is about a restart that follows an accepted one.
        fake_->silent = true; // restarting
        QVERIFY(TickUntil([] { return GuiState.connected == 0; }, 10));
        // Waiting must outlast failed probes: after twenty ticks without an answer the link is
        // still down, but the next answered probe brings it back.
        Tick(20); // probes go unanswered
        QCOMPARE(GuiState.connected, 0);
        fake_->silent = false;
        QVERIFY(TickUntil([] { return GuiState.connected == 1; }, 3));
    }

    void noReconnectWhenTurnedOffOrDisconnectedByHand_data() {
        QTest::addColumn<bool>("settingOn");
        // The first row never starts waiting because the setting is off. In the second the setting
        // is on and a save has gone out, but the user's own disconnect must win.
        QTest::newRow("setting off") << false;
        QTest::newRow("user disconnects after a save") << true;
    }
    void noReconnectWhenTurnedOffOrDisconnectedByHand() {
        QFETCH(bool, settingOn);
        settingWindow->chk_reconnect->setChecked(settingOn);
        fake_->setStatus(STAT_STB | STAT_AUTOSR);
        GoOnline();
        if (settingOn) {
            mainWindow->menu_save->trigger();
            Tick(2);
            mainWindow->menu_connect->trigger(); // Disconnect
        } else {
            mainWindow->menu_reset->trigger();
        }
        QVERIFY(TickUntil([] { return GuiState.connected == 0; }, 10));
        const size_t reads = fake_->reads.size();
        // Ten times the four ticks within which the restart test sees the link return, so a
        // reconnect that was still waiting would show up here.
        Tick(40);
        QCOMPARE(GuiState.connected, 0);
        QCOMPARE(fake_->reads.size(), reads); // not even a probe
    }

    void reconnectSettingIsKept() {
        // init left the box on, so this is a real change. The file is read straight after each
        // click, which shows the setting is stored at once and not when the program closes.
        settingWindow->chk_reconnect->setChecked(false);
        QVERIFY(settings_.fileBytes().contains("reconnectAfterRestart=false"));
        settingWindow->chk_reconnect->setChecked(true);
        QVERIFY(settings_.fileBytes().contains("reconnectAfterRestart=true"));
    }

    // ---- Backup and restore ---------------------------------------------------------

    void backupWritesTheClientsDocument() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("b.json"));
        Tick();
        GuiState.connected = 1;
        // The serial number comes first and the dead time after it, so stopping here leaves the
        // settings incomplete.
        Tick(2); // identity read, dead time not yet
        messages_->files = {path};
        mainWindow->menu_backupClick();
        // Not all read: nothing asked, nothing written, and the status bar says why.
        QVERIFY(messages_->infos.isEmpty());
        QVERIFY(mainWindow->told().contains(QStringLiteral("not all read")));
        // The path is still queued, which proves the file box was never opened; the second backup
        // below uses it.
        QCOMPARE(messages_->files.size(), 1);
        QVERIFY(!QFile::exists(path));
        // Together with the two ticks above this makes eleven, the same number GoOnline uses to
        // read everything.
        Tick(9);
        mainWindow->menu_backupClick();
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        Settings back;
        QString why;
        // Read back through the program's own reader, so the test checks the document's meaning
        // and not its layout.
        QVERIFY2(ReadSettingsDocument(f.readAll(), path, back, why), qPrintable(why));
        QCOMPARE(back, SettingsFromState(GuiState));
        // The document is read back into the converter's units, so 54 V is 5400 here.
        QCOMPARE(*back[S_U2], 5400);
        QCOMPARE(*back[S_SERIAL], 123);
        QCOMPARE(*back[S_CO], 1200);
    }

    void restoreListsExactlyTheChangedSettingsAndWritesOnlyAfterOk() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("r.json"));
        fake_->setStatus(STAT_STB | STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR);
        GuiState.advanced_mode = 1;
        GoOnline();
        // Starting from what the converter holds means only the four entries edited below can
        // differ, and three of them must be listed.
        Settings file = SettingsFromState(GuiState);
        file[S_U2] = 5000;
        file[S_LATCH] = 1;
        file[S_SERIAL] = 777;
        file[S_SR1] = 0; // automatic SR: not a difference
        {
            // The inner block closes the file, and so flushes it, before the restore opens the
            // same path.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(WriteSettingsDocument(file, QStringLiteral("1.07")));
        }
        const size_t sent = fake_->sent.size();
        messages_->files = {path};
        messages_->confirmAnswers = {false};
        mainWindow->menu_restoreClick();
        QCOMPARE(messages_->changeLists.size(), 1);
        const QStringList changes = messages_->changeLists.first();
        QCOMPARE(changes.size(), 3);
        QVERIFY(changes.at(0).startsWith(
            QStringLiteral("U2 set-point (u2_setpoint_V): converter 54 V, file 50 V")));
        QVERIFY(changes.at(1).startsWith(QStringLiteral("fault latch (fault_latch)")));
        QVERIFY(changes.at(2).startsWith(QStringLiteral("serial number (serial_number)")));
        // After Cancel no request may be left behind, or the next ticks would send it.
        QCOMPARE(GuiState.requests, uint16_t(0));
        Tick(8);
        QCOMPARE(fake_->sent.size(), sent); // Cancel: nothing written
        QVERIFY(messages_->questions.isEmpty());

        messages_->files = {path};
        messages_->confirmAnswers = {true};
        // The Question decides whether the restored values are also saved; Yes adds REQ_SAVE to
        // the three write requests.
        messages_->questionAnswers = {true};
        mainWindow->menu_restoreClick();
        QCOMPARE(GuiState.requests, uint16_t(REQ_SETPOINT | REQ_LIMITS | REQ_SERIAL | REQ_SAVE));
        // The restore also fills the boxes, so the window shows the file's values and not the old
        // ones.
        QCOMPARE(mainWindow->set_u2->text(), QStringLiteral("50"));
        QVERIFY(mainWindow->chk_flatched->isChecked());
        Tick(6);
        QCOMPARE(fake_->sent.size(), sent + 4);
        QCOMPARE(fake_->sent.at(sent).type, uint8_t(SC_SETPOINTS));
        QCOMPARE(fake_->sent.at(sent).w1, 5000);
        QCOMPARE(fake_->sent.at(sent + 1).type, uint8_t(SC_LIMITS));
        QVERIFY(fake_->sent.at(sent + 1).w1 & STAT_FLATCHED);
        QCOMPARE(fake_->sent.at(sent + 2).type, uint8_t(SC_SERIAL));
        QCOMPARE(fake_->sent.at(sent + 2).w2, 777);
        // The save must follow the other three writes, or it would store the converter's values
        // from before the restore.
        QCOMPARE(fake_->sent.at(sent + 3).w1, int(SC_SAVE)); // the save goes last
        Tick(12);
        // Shown only once the serial number has been read back from the converter, padded to eight
        // digits.
        QCOMPARE(mainWindow->dev_serial_number->text(), QStringLiteral("00000777"));

        // The converter now holds the file: nothing to change.
        messages_->files = {path};
        mainWindow->menu_restoreClick();
        // ConfirmChanges records its list before it answers, so an unchanged count means the box
        // did not appear at all.
        QCOMPARE(messages_->changeLists.size(), 2); // no third list to confirm
        QVERIFY(messages_->infos.last().contains(QStringLiteral("already holds")));
    }

    void restoreInBasicModeLeavesTheAdvancedSettingsOut() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("basic.json"));
        GoOnline();
        // GoOnline leaves the window in basic mode, so of the three edits below only the fuse may
        // be restored.
        Settings file = SettingsFromState(GuiState);
        file[S_CO] = 900;     // advanced only
        file[S_AUTOSR] = 0;   // advanced only
        file[S_I1FUSE] = 800; // free in basic mode
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(WriteSettingsDocument(file, QStringLiteral("1.07")));
        }
        messages_->files = {path};
        messages_->confirmAnswers = {true};
        mainWindow->menu_restoreClick();
        QCOMPARE(messages_->changeLists.first().size(), 1);
        QVERIFY(messages_->changeLists.first().first().contains(QStringLiteral("i1_fuse_A")));
        // Settings that are left out are not dropped silently: the text above the list names them.
        QVERIFY(messages_->confirmTexts.first().contains(QStringLiteral("deadtime_co_pF")));
        QVERIFY(messages_->confirmTexts.first().contains(QStringLiteral("auto_sr")));
        QCOMPARE(GuiState.requests, uint16_t(REQ_LIMITS)); // no save: the question was No
        Tick(2);
        // The held enables go out on, as a Set in basic mode sends them.
        const int held = STAT_LLC1EN | STAT_SR1EN | STAT_SR2EN | STAT_AUTOSR;
        QCOMPARE(fake_->sent.back().type, uint8_t(SC_LIMITS));
        // All four bits are on although the file has automatic SR off, so the file's value for an
        // advanced setting did not reach the converter.
        QCOMPARE(fake_->sent.back().w1 & held, held);
        QCOMPARE(fake_->sent.back().w2, 800);
    }

    void restoreRefusesABadDocument() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bad.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The header fields are as expected, so the unknown name is what has to stop the restore.
        f.write(R"({"format": "korvel-settings", "format_version": 1, "settings": {"u2": 50}})");
        // The QFile stays in scope, so without this close the text could still be in its buffer
        // when the restore reads the file.
        f.close();
        GoOnline();
        messages_->files = {path};
        mainWindow->menu_restoreClick();
        QCOMPARE(messages_->errors.size(), 1);
        QVERIFY(messages_->errors.first().contains(QStringLiteral("unknown setting \"u2\"")));
        // The document is refused as a whole: no list is offered and nothing is requested.
        QVERIFY(messages_->changeLists.isEmpty());
        QCOMPARE(GuiState.requests, uint16_t(0));
    }
};

// Creates the QApplication before the test object, which the widgets need. The moc file is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(AdditionsTest)
#include "test_additions.moc"
