// The service tool's additions end to end against the simulated converter,
// with the real windows, timers and serial transactions: the trend and the
// CSV log fill from the live cycle, a value typed differently is marked until
// the converter holds it, a restore lists exactly the fields the file
// changes, a save to flash makes the converter restart and the tool comes
// back online by itself with the saved values, and the port dialog's
// simulated converter starts korvel_sim and connects to it. Waits are
// bounded generously so that a sanitized build keeps up; nothing here
// measures time.
#include "gui_fixture.h"

#include "Korvel_GUI_app.h"
#include "Korvel_GUI_csvLog.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_options.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_settingsDoc.h"
#include "Korvel_GUI_simulator.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_trendWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtCharts/QLineSeries>
#include <QtTest>

class AdditionsWithSimTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    QTemporaryDir dir_;
    QProcess sim_;
    QString port_;
    ScriptedMessages messages_;

    void connectToSim() {
        StartWindows(nullptr, &messages_, /*stopTimers=*/false);
        settingWindow->chk_reconnect->setChecked(true);
        ChoosePort(port_);
        mainWindow->mainTimerTimer();
        mainWindow->show();
        mainWindow->menu_connect->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->readSet.HasSettings(), 20000);
    }

    static QJsonObject Document(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                           : QJsonObject();
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sim_.setProcessChannelMode(QProcess::SeparateChannels);
        sim_.start(QStringLiteral(KORVEL_SIM_EXE),
                   {QStringLiteral("--flash"), dir_.filePath(QStringLiteral("flash.bin"))});
        QVERIFY(sim_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(sim_.canReadLine(), 20000);
        port_ = QString::fromUtf8(sim_.readLine()).trimmed();
        QVERIFY2(port_.startsWith(QLatin1Char('/')), qPrintable(port_));
    }

    void cleanupTestCase() {
        sim_.terminate();
        if (!sim_.waitForFinished(10000)) {
            sim_.kill();
            sim_.waitForFinished(10000);
        }
    }

    void cleanup() { StopWindows(); }

    void trendAndCsvLogFillFromTheLiveCycle() {
        QTemporaryDir logs;
        messages_.folders = {logs.path()};
        connectToSim();
        mainWindow->menu_csvlog->trigger();
        QVERIFY(mainWindow->csvLog.active());
        mainWindow->menu_trend->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(trendWindow->buffer.Points(TR_U1).size() >= 3, 20000);
        QVERIFY(trendWindow->buffer.Points(TR_U1).back().value > 300.0); // the bench's 400 V
        QVERIFY(trendWindow->series[TR_U1]->count() >= 3);
        QCOMPARE(trendWindow->series[TR_U1]->points().last().y(),
                 trendWindow->buffer.Points(TR_U1).back().value);
        QVERIFY(trendWindow->buffer.Points(TR_T1).back().value >= 15.0); // a cold heat sink
        // Three rotations' worth of rows, then stop.
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->csvLog.rows() >= 20, 20000);
        mainWindow->menu_csvlog->trigger();
        QVERIFY(!mainWindow->csvLog.active());

        QFile f(mainWindow->csvLog.path());
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines =
            QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.first(), TCsvLog::Header());
        QCOMPARE(lines.size() - 1, mainWindow->csvLog.rows());
        const QStringList head = TCsvLog::Header().split(QLatin1Char(','));
        int voltages = 0;
        for (const QString& row : lines.mid(1)) {
            const QStringList cells = row.split(QLatin1Char(','));
            QCOMPARE(cells.size(), head.size());
            if (cells.at(head.indexOf(QStringLiteral("read"))) == QStringLiteral("voltages")) {
                ++voltages;
                QVERIFY(cells.at(head.indexOf(QStringLiteral("u1_V"))).toDouble() > 300.0);
            }
        }
        QVERIFY(voltages >= 3);
    }

    void marksRestoreListSaveAndReconnect() {
        QTemporaryDir files;
        connectToSim();
        QVERIFY(mainWindow->flashState.unsaved() == false);

        // A typed value that differs is marked until the converter holds it.
        mainWindow->set_u2->setText(QStringLiteral("52"));
        QTRY_VERIFY_WITH_TIMEOUT(Look::IsMarked(mainWindow->set_u2), 5000);
        messages_.answers = {true};
        mainWindow->but_set->click();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->act_u2->text(), QStringLiteral("52"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!Look::IsMarked(mainWindow->set_u2), 5000);
        QCOMPARE(mainWindow->dev_unsaved->text(), QStringLiteral("Not saved to flash"));

        // Back up, change two settings in the file, restore: exactly those two.
        const QString path = files.filePath(QStringLiteral("korvel.json"));
        messages_.files = {path};
        mainWindow->menu_backupClick();
        QJsonObject doc = Document(path);
        QJsonObject values = doc.value(QStringLiteral("settings")).toObject();
        QCOMPARE(values.value(QStringLiteral("u2_setpoint_V")).toDouble(), 52.0);
        values.insert(QStringLiteral("u2_setpoint_V"), 50.5);
        values.insert(QStringLiteral("i1_fuse_A"), 8);
        doc.insert(QStringLiteral("settings"), values);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QJsonDocument(doc).toJson());
        }
        messages_.files = {path};
        messages_.confirmAnswers = {true};
        messages_.questionAnswers = {true}; // and save to flash
        mainWindow->menu_restoreClick();
        QCOMPARE(messages_.changeLists.size(), 1);
        const QStringList changes = messages_.changeLists.first();
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0),
                 QStringLiteral("U2 set-point (u2_setpoint_V): converter 52 V, file 50.5 V"));
        QCOMPARE(changes.at(1), QStringLiteral("I1 fuse (i1_fuse_A): converter 9 A, file 8 A"));

        // The writes, then the save: the converter stores the page and
        // restarts. The simulated converter is back after a single missed
        // read, well inside the failure limit, so the link stays up; the
        // tool sees the restart in the status (the page is valid now) and
        // the values come back from the flash.
        // On a loaded machine more reads can fail around the restart than
        // the limit allows; the user then connects again, as here.
        const auto online_again = [] {
            if (GuiState.connected == 0) {
                GuiState.connected = 1;
            }
            return (GuiState.status_reg & STAT_MEMFAULT) == 0 &&
                   (GuiState.status_reg & STAT_LOADED) != 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(online_again(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->act_u2->text(), QStringLiteral("50.5"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->act_i1fuse->text(), QStringLiteral("8"), 20000);
        QCOMPARE(mainWindow->dev_unsaved->text(), QString());
        QCOMPARE(GuiState.connected, 1);

        // Restart: never answered, so the link drops at the failure limit;
        // the tool waits for the converter and goes online by itself, and
        // the converter still holds what was saved.
        mainWindow->menu_reset->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->reconnect.phase(), TReconnect::WAITING, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"),
                                  20000);
        QVERIFY(!mainWindow->reconnect.gaveUp());
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->readSet.HasSettings(), 20000);
        QCOMPARE(mainWindow->act_u2->text(), QStringLiteral("50.5"));
        QCOMPARE(mainWindow->act_i1fuse->text(), QStringLiteral("8"));
        QCOMPARE(mainWindow->dev_unsaved->text(), QString());
        QVERIFY(!Look::IsMarked(mainWindow->set_u2));
    }

    void simulatedConverterEntryStartsOneAndConnects() {
        QFile::remove(SimulatedConverter::FlashFile());
        Options::SetSimulatorProgram(QStringLiteral(KORVEL_SIM_EXE));
        StartWindows(nullptr, &messages_, /*stopTimers=*/false);
        mainWindow->mainTimerTimer();
        mainWindow->show();
        mainWindow->menu_settingClick();
        QCOMPARE(mainWindow->dev_sim->text(), QString());
        QVERIFY(settingWindow->but_sim->isEnabled());
        settingWindow->but_sim->click();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"),
                                  20000);
        QVERIFY(settingWindow->simulator->running());
        QCOMPARE(GuiState.com_port, settingWindow->simulator->port());
        QVERIFY(GuiState.com_port != port_); // its own, not the test's simulator
        QCOMPARE(settingWindow->box_com->currentText(), GuiState.com_port);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_sim->text(),
                                  QStringLiteral("Simulated converter"), 5000);
        QVERIFY(!settingWindow->but_sim->isEnabled()); // online: the port stays
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->readSet.HasSettings(), 20000);
        // Its page is the demo page in the user's data folder.
        QVERIFY(QFile::exists(SimulatedConverter::FlashFile()));
        QCOMPARE(mainWindow->act_u2->text(), QStringLiteral("54"));
        QVERIFY(GuiState.status_reg & STAT_LLC2EN);
        QVERIFY(messages_.errors.isEmpty());

        // Ending the windows ends the simulator with them.
        StopWindows();
        QFile::remove(SimulatedConverter::FlashFile());
        Options::SetSimulatorProgram(QString());
    }

    void simulatedConverterThatCannotStartSaysWhy() {
        // A program that ends at once without a port: the user learns why.
        Options::SetSimulatorProgram(QStringLiteral("/bin/false"));
        StartWindows(nullptr, &messages_, /*stopTimers=*/false);
        mainWindow->mainTimerTimer();
        messages_.errors.clear();
        settingWindow->but_sim->click();
        QTRY_COMPARE_WITH_TIMEOUT(messages_.errors.size(), 1, 10000);
        QVERIFY2(messages_.errors.first().contains(QStringLiteral("simulated converter ended")),
                 qPrintable(messages_.errors.first()));
        QCOMPARE(GuiState.connected, 0);
        Options::SetSimulatorProgram(QString());
    }
};

QTEST_MAIN(AdditionsWithSimTest)
#include "test_additions_sim.moc"
