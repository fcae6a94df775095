// The user guide's quick start, step by step, against the simulated
// converter on a demo page as `make run` starts it: the tool connects at
// once, so the converter waits in Stand By until Start; it runs at 54 V with
// both stages sharing the 10 A load; Set lists what it changes (the demo's
// 50 A I2_fuse against the box's factory 45 A among them); at 50 V the 10 A
// load is below stage 2's off-threshold and stage 2 leaves; a 30 A load
// brings it back; Save while running is ignored and the status bar says to
// stop first; after Stop, Save stores, the converter restarts and the tool
// is online again with the saved set-point. Real time, with generous bounds
// so that a loaded build keeps up, and the tool's reconnection on, so that a
// link a held-up machine dropped comes back; nothing here measures time.
// Under the sanitizers the simulated converter with both stages switching
// needs about a third of a core; on two cores shared with six busy processes
// it gets less, its replies miss the tool's 45 ms window for as long as the
// load lasts, and the walk-through, which needs a running converter from
// step 2 on, could only report the machine. There the test is skipped; the
// optimised build runs it, and the scripted-converter tests cover the tool
// under the sanitizers.
#include "gui_fixture.h"

#include "Korvel_GUI_app.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_protocol.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

class QuickStartTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    QTemporaryDir dir_;
    QProcess sim_;
    QString port_;
    ScriptedMessages messages_;

    QString control() const { return dir_.filePath(QStringLiteral("control.sock")); }

    // One live command, as `scripts/run.sh send` sends it; its reply line.
    QString Send(const QString& command) {
        QLocalSocket s;
        s.connectToServer(control());
        if (!s.waitForConnected(5000)) {
            return s.errorString();
        }
        s.write((command + QLatin1Char('\n')).toUtf8());
        s.flush();
        while (!s.canReadLine() && s.waitForReadyRead(5000)) {
        }
        return QString::fromUtf8(s.readLine()).trimmed();
    }

    static double I12() { return GuiState.meas_i12 * 0.01; }
    static double I22() { return GuiState.meas_i22 * 0.01; }
    static bool Running() { return (GuiState.status_reg & STAT_RUNNING) != 0; }
    // For a failure's message: what the tool saw last.
    static QString State() {
        return QStringLiteral("connected %1, status 0x%2, faults 0x%3, U2 %4 V, status bar: %5")
            .arg(GuiState.connected)
            .arg(GuiState.status_reg, 4, 16, QLatin1Char('0'))
            .arg(GuiState.fault_reg, 4, 16, QLatin1Char('0'))
            .arg(GuiState.meas_u2 * 0.01)
            .arg(mainWindow->told());
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sim_.setProcessChannelMode(QProcess::SeparateChannels);
        sim_.start(QStringLiteral(KORVEL_SIM_EXE),
                   {QStringLiteral("--flash"), dir_.filePath(QStringLiteral("flash.bin")),
                    QStringLiteral("--control"), control(), QStringLiteral("--demo")});
        QVERIFY(sim_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(sim_.canReadLine(), 20000);
        port_ = QString::fromUtf8(sim_.readLine()).trimmed();
        QVERIFY2(port_.startsWith(QLatin1Char('/')), qPrintable(port_));
    }

    void cleanupTestCase() {
        StopWindows();
        sim_.terminate();
        if (!sim_.waitForFinished(10000)) {
            sim_.kill();
            sim_.waitForFinished(10000);
        }
    }

    void theQuickStartAsTheGuideTellsIt() {
#if defined(__SANITIZE_ADDRESS__)
        // Seen on 2 cores beside six busy loops: the sanitized tool's first
        // request came after the demo converter's own start-up delay, so the
        // converter had started by itself before the guide's first step
        // (status 0x467d, U2 54 V), which the test takes for a converter that
        // ignores its client. The optimised half runs the guide.
        QSKIP("under the sanitizers on a loaded machine the tool's first request can come after "
              "the converter's own start");
#endif
        // `Korvel_GUI --port LINK --connect`, at once.
        StartWindows(nullptr, &messages_, /*stopTimers=*/false);
        settingWindow->chk_reconnect->setChecked(true);
        ChoosePort(port_);
        mainWindow->mainTimerTimer();
        GuiState.connected = 1;
        mainWindow->show();

        // 1. Stand By lights; the converter waits there, as a client spoke
        // to it before its own start (a whole rotation more shows it).
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->stat_stb->isEnabled() && GuiState.connected == 1,
                                 20000);
        QVERIFY(mainWindow->stat_aftst->isEnabled());
        QTest::qWait(3000);
        // Still (or, after a link lost on a slow machine, again) in Stand
        // By and online: a converter that had started by itself would run.
        const auto standingBy = [] {
            return GuiState.connected == 1 && (GuiState.status_reg & STAT_STB) != 0 && !Running() &&
                   mainWindow->but_start->isEnabled();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(standingBy(), qPrintable(State()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->readSet.HasSettings(), 20000);

        // 2. Start: U2 climbs to 54 V; at 54 V the 10 A load is above stage
        // 2's on-threshold (9 A), so I12 and I22 share it.
        mainWindow->but_start->click();
        QTRY_VERIFY2_WITH_TIMEOUT(Running() && GuiState.meas_u2 >= 5350, qPrintable(State()),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(I22() > 0.5 && I12() + I22() > 9.0 && I12() + I22() < 11.0, 20000);

        // 3. 50 into U2 [V], Set: the confirmation lists the change and the
        // demo page's 50 A I2_fuse that the box's factory 45 would replace.
        mainWindow->set_u2->setText(QStringLiteral("50"));
        messages_.answers = {true};
        mainWindow->but_set->click();
        const QString details = messages_.warningDetails.value(0);
        QVERIFY2(details.contains(QStringLiteral("U2 [V]: 54 \u2192 50")), qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral("I2_fuse [A]: 50 \u2192 45")),
                 qPrintable(details));
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->act_u2->text(), QStringLiteral("50"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(GuiState.meas_u2 < 5100 && GuiState.meas_u2 > 4900, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_unsaved->text(),
                                  QStringLiteral("Not saved to flash"), 20000);
        // 10 A is below the 10.6 A off-threshold at 50 V: stage 2 leaves.
        QTRY_VERIFY_WITH_TIMEOUT(I22() < 0.3 && I12() > 9.0, 30000);

        // 4. `load current 30` at the simulator's prompt: stage 2 joins.
        QCOMPARE(Send(QStringLiteral("load current 30")), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(I22() > 5.0 && I12() + I22() > 27.0, 30000);

        // 5. Save while running: ignored, and the status bar says why.
        mainWindow->menu_save->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->told().contains(QStringLiteral("stop first")), 10000);
        QVERIFY(mainWindow->dev_unsaved->text() == QStringLiteral("Not saved to flash"));
        // Stop, then Save: stored, restarted, online again with 50 V.
        mainWindow->but_stop->click();
        // Back in Stand By, neither running nor asked to run: the state in
        // which the converter saves.
        QTRY_VERIFY_WITH_TIMEOUT(!Running() && (GuiState.status_reg & STAT_REQUEST) == 0 &&
                                     (GuiState.status_reg & STAT_STB) != 0,
                                 30000);
        mainWindow->menu_save->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_unsaved->text(), QString(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(GuiState.connected == 1 && mainWindow->stat_stb->isEnabled(),
                                 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(
            mainWindow->act_u2->text() == QStringLiteral("50"),
            qPrintable(QStringLiteral("U2 set-point %1 after the save; the "
                                      "simulator said: %2")
                           .arg(mainWindow->act_u2->text(),
                                QString::fromUtf8(sim_.readAllStandardError()))),
            30000);
        QVERIFY(messages_.errors.isEmpty());
    }
};

QTEST_MAIN(QuickStartTest)
#include "test_quick_start.moc"
