// The whole program against the simulated converter on a pseudo-terminal:
// the real windows, their real timers and the serial transactions. Connect,
// see ONLINE and the converter's values, change the set-point and see the
// converter report it back, write a serial number and read the dead-time
// model. Waits are bounded generously so that a sanitized build keeps up;
// nothing here measures time.
#include "gui_fixture.h"

#include "Korvel_GUI_app.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_state.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

class WithSimTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    QTemporaryDir dir_;
    QProcess sim_;
    QString port_;

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        sim_.setProcessChannelMode(QProcess::SeparateChannels);
        sim_.start(QStringLiteral(KORVEL_SIM_EXE),
                   {QStringLiteral("--flash"), dir_.filePath(QStringLiteral("flash.bin"))});
        QVERIFY(sim_.waitForStarted());
        // The first line the simulator prints is its port.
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

    void connectShowChangeSetPointSerialAndDeadTime() {
        ScriptedMessages messages;
        StartWindows(nullptr, &messages, /*stopTimers=*/false); // the serial link
        ChoosePort(port_);
        QCOMPARE(GuiState.com_port, port_);
        mainWindow->mainTimerTimer(); // starts offline, as the program does
        mainWindow->show();
        mainWindow->menu_connect->trigger();

        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_conn->text(), QStringLiteral("    ONLINE"),
                                  10000);
        // The identity and a whole rotation of values.
        QTRY_VERIFY_WITH_TIMEOUT(GuiState.ident_read == 1 && GuiState.u2max_actual != 0, 20000);
        QVERIFY(mainWindow->dev_sw_version->text() != QStringLiteral("V 0.00"));
        QVERIFY(mainWindow->dev_serial_number->text() != QStringLiteral("abcdefgh"));
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->val_u1->text().toDouble() > 300.0, 20000);
        QCOMPARE(mainWindow->act_u2max->text(), QStringLiteral("62"));
        QVERIFY(mainWindow->stat_com->isEnabled()); // the converter has heard a PC
        QVERIFY(mainWindow->stat_loaded->isEnabled());

        // A new set-point goes out and comes back from the converter.
        mainWindow->set_u2->setText(QStringLiteral("50.5"));
        messages.answers = {true};
        QTest::mouseClick(mainWindow->but_set, Qt::LeftButton);
        QCOMPARE(GuiState.u2_required, 5050);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->act_u2->text(), QStringLiteral("50.5"), 20000);
        QCOMPARE(GuiState.connected, 1);

        // A serial number, shown after the converter's own re-read.
        mainWindow->menu_serial->trigger();
        serialWindow->newSerial->setText(QStringLiteral("12345678"));
        serialWindow->setButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_serial_number->text(), QStringLiteral("12345678"),
                                  20000);

        // The dead-time model of a converter on its factory values.
        GuiState.advanced_mode = 1;
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->menu_deadtime->isEnabled(), 5000);
        deadtimeWindow->val_co->setText(QStringLiteral("?"));
        mainWindow->menu_deadtime->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(deadtimeWindow->val_co->text(), QStringLiteral("1200"), 20000);
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("62"));
        QCOMPARE(deadtimeWindow->val_offset->text(), QStringLiteral("100"));

        // Disconnect: offline at once on the next tick; the dialog hides.
        mainWindow->menu_connect->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!deadtimeWindow->isVisible(), 5000);
        StopWindows();
    }
};

QTEST_MAIN(WithSimTest)
#include "test_with_sim.moc"
