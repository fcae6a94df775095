// The six dialogs through their widgets and timers (less the password, which
// has its own program): calibration, dead time, serial number, COM port and
// About, each talking to the scripted converter only through request bits
// that the polling cycle serves.
#include "gui_fixture.h"

#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_linkLabel.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_protocol.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

// Takes the URLs that the About window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    // Kept in the order of the calls, so a test can match each entry to the click that caused it.
    QList<QUrl> opened;
  public slots:
    // QDesktopServices finds this method by its name through the meta-object system, so it has to
    // remain a slot named open that takes a QUrl.
    void open(const QUrl& url) { opened << url; }
};

// Qt Test runs init and cleanup around every test function and every data row, so no request bit,
// typed text or sent frame carries over. Most tests call the dialogs' timer handlers and Tick()
// themselves, which makes the number of polling steps between two checks exact.
class DialogsTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    // Created in init and deleted in cleanup. aboutShowsVersionsAndOpensLinks restarts the windows
    // in mid-test and hands them the same two objects again.
    FakeConverter* fake_ = nullptr;
    ScriptedMessages* messages_ = nullptr;

    // The commands sent since `from`.
    std::vector<FakeConverter::Sent> SentSince(size_t from) const {
        // Returns a copy, so the result stays valid when later ticks append to sent. The caller
        // takes `from` from sent.size() beforehand; a value beyond the current size would give an
        // invalid range.
        return {fake_->sent.begin() + static_cast<std::ptrdiff_t>(from), fake_->sent.end()};
    }

  private slots:
    // The converter and the message script must exist first, because StartWindows takes both
    // pointers.
    void init() {
        fake_ = new FakeConverter;
        messages_ = new ScriptedMessages;
        StartWindows(fake_, messages_);
    }
    // The windows were given both pointers, so they are stopped before the two objects are
    // deleted.
    void cleanup() {
        StopWindows();
        delete fake_;
        delete messages_;
    }

    // ---- Calibration ------------------------------------------------------------

    void calibrationFormAsCreated() {
        QCOMPARE(calibWindow->windowTitle(), QStringLiteral("Calibration"));
        QCOMPARE(calibWindow->vcbox->title(), QStringLiteral(" Voltage and current calibration "));
        QCOMPARE(calibWindow->calib_calbut->text(), QStringLiteral("Calibrate"));
        QCOMPARE(calibWindow->cancel_calbut->text(), QStringLiteral("Cancel"));
        QCOMPARE(calibWindow->label_i22->text(), QStringLiteral("I22 [A]"));
        QCOMPARE(calibWindow->Label_on1->text(), QStringLiteral("ON"));
        // isHidden() holds for a child only if it was hidden explicitly. A test of !isVisible()
        // would pass for any label here, as the dialog itself has not been shown.
        QVERIFY(calibWindow->Label_value1->isHidden());
        QCOMPARE(calibWindow->calb_tmr->interval(), 30);
        for (const auto& c : calibWindow->channels()) {
            QCOMPARE(c.cal->text(), QStringLiteral("0"));
            // alignment() also carries the vertical flag, so the horizontal one is picked out by
            // mask rather than compared.
            QVERIFY(c.cal->alignment() & Qt::AlignRight);
        }
    }

    // One click raises a request bit for each ticked channel, and the polling cycle then serves
    // them one at a time. Both references are in hundredths: 48.5 becomes 4850 and 12.5 becomes
    // 1250.
    void calibrateTickedChannelsOnePerTick() {
        GoOnline();
        mainWindow->menu_calib->trigger();
        // The button's enabled state is worked out in the dialog's timer handler, so the handler
        // has to run before the button can be clicked.
        calibWindow->calb_tmrTimer();
        QVERIFY(calibWindow->calib_calbut->isEnabled());
        calibWindow->on_u2->setChecked(true);
        calibWindow->cal_u2->setText(QStringLiteral("48.5"));
        calibWindow->on_i12->setChecked(true);
        calibWindow->cal_i12->setText(QStringLiteral("12.5"));
        QTest::mouseClick(calibWindow->calib_calbut, Qt::LeftButton);
        QCOMPARE(GuiState.calref_u2, 4850);
        QCOMPARE(GuiState.calref_i12, 1250);
        QCOMPARE(GuiState.requests, uint16_t(REQ_CAL_U2 | REQ_CAL_I12));
        QVERIFY(calibWindow->isVisible()); // the dialog stays open
        QVERIFY(messages_->warnings.isEmpty());
        // Both request bits are still waiting, which is what greys the button.
        calibWindow->calb_tmrTimer();
        QVERIFY(!calibWindow->calib_calbut->isEnabled());

        // The mark is taken after the click, so everything from here on stems from the two
        // requests. Two commands need three ticks: the first tick only prepares, the second and
        // third each send one.
        const size_t from = fake_->sent.size();
        Tick(); // prepares SC_CAL_U2
        QVERIFY(SentSince(from).empty());
        Tick();
        Tick();
        const auto sent = SentSince(from);
        QCOMPARE(sent.size(), size_t(2));
        // Both calibrations travel as the same frame type: w1 tells the channel, w2 holds the
        // scaled reference and w3 stays 0.
        QCOMPARE(sent[0].type, SC_CODE);
        QCOMPARE(sent[0].w1, int(SC_CAL_U2));
        QCOMPARE(sent[0].w2, 4850);
        QCOMPARE(sent[0].w3, 0);
        QCOMPARE(sent[1].w1, int(SC_CAL_I12));
        QCOMPARE(sent[1].w2, 1250);
        // Greyed until the last requested channel was taken.
        calibWindow->calb_tmrTimer();
        QVERIFY(calibWindow->calib_calbut->isEnabled());
    }

    // U1 is scaled by 10 and the other channels listed here by 100. The fraction is cut off, not
    // rounded: 48.3 and 2.3 have no exact binary form, so they are expected as 4829 and 229 rather
    // than 4830 and 230. Rounding in the conversion would break these two rows.
    void calibrationScales_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("reference");
        QTest::newRow("U1 230.5") << 0 << "230.5" << 2305;
        QTest::newRow("U2 48.3") << 1 << "48.3" << 4829;
        QTest::newRow("I11 2.3") << 2 << "2.3" << 229;
        // A negative current is accepted and keeps its sign in the stored reference.
        QTest::newRow("I22 -1.5") << 5 << "-1.5" << -150;
    }
    void calibrationScales() {
        QFETCH(int, channel);
        QFETCH(QString, entry);
        QFETCH(int, reference);
        GoOnline();
        // The index follows the order of channels(): 0 is U1, 1 is U2, 2 is I11 and 5 is I22.
        // Reordering that list would make the rows test the wrong channel.
        const auto c = calibWindow->channels()[static_cast<size_t>(channel)];
        c.on->setChecked(true);
        c.cal->setText(entry);
        calibWindow->calib_calbutClick();
        QCOMPARE(*c.reference, reference);
        QCOMPARE(GuiState.requests, c.request);
        // One tick prepares the command and the next sends it.
        Tick(2);
        // Only the low 16 bits are compared, so it does not matter whether the fake stores the
        // word signed or unsigned: -150 is 0xFF6A either way.
        QCOMPARE(fake_->sent.back().w2 & 0xFFFF, reference & 0xFFFF);
    }

    // A click without a ticked channel is no error; it leaves no request behind, and so the button
    // is not greyed.
    void calibrateWithNothingTicked() {
        GoOnline();
        calibWindow->calib_calbutClick();
        QCOMPARE(GuiState.requests, uint16_t(0));
        calibWindow->calb_tmrTimer();
        QVERIFY(calibWindow->calib_calbut->isEnabled());
    }

    // Each click sets the calibration bits anew from the ticks instead of adding to them. No tick
    // runs between the two clicks, so the I21 request is still waiting and can be withdrawn.
    void untickingWithdrawsAWaitingCalibration() {
        GoOnline();
        calibWindow->on_u1->setChecked(true);
        calibWindow->on_i21->setChecked(true);
        calibWindow->calib_calbutClick();
        QCOMPARE(GuiState.requests, uint16_t(REQ_CAL_U1 | REQ_CAL_I21));
        calibWindow->on_i21->setChecked(false);
        calibWindow->calib_calbutClick();
        QCOMPARE(GuiState.requests, uint16_t(REQ_CAL_U1));
        // Four ticks are more than two commands need, so a leftover I21 request would show up as a
        // second frame.
        Tick(4);
        QCOMPARE(fake_->sent.size(), size_t(1));
        QCOMPARE(fake_->sent[0].w1, int(SC_CAL_U1));
    }

    // The channels are converted in order and the first bad entry stops the run. U1 and U2 before
    // it are taken over, while I11 and what follows keep their stored references.
    void calibrationConversionErrorKeepsReferences() {
        GoOnline();
        // A value other than the initial 0 shows that the reference was left alone and not merely
        // reset.
        GuiState.calref_i12 = 777;
        for (const auto& c : calibWindow->channels()) {
            c.on->setChecked(true);
        }
        calibWindow->cal_u1->setText(QStringLiteral("230"));
        calibWindow->cal_u2->setText(QStringLiteral("48"));
        calibWindow->cal_i11->setText(QStringLiteral("1,5x"));
        calibWindow->cal_i12->setText(QStringLiteral("3"));
        calibWindow->calib_calbutClick();
        QCOMPARE(GuiState.calref_u1, 2300);
        QCOMPARE(GuiState.calref_u2, 4800);
        QCOMPARE(GuiState.calref_i11, 0);
        QCOMPARE(GuiState.calref_i12, 777);
        QCOMPARE(calibWindow->cal_i11->text(), QStringLiteral("0"));
        // The valid entry "3" is lost: after the error the field is rewritten from the kept
        // reference, 777 / 100 = 7.77.
        QCOMPARE(calibWindow->cal_i12->text(), QStringLiteral("7.77"));
        // Only the channels taken before the error are calibrated.
        QCOMPARE(GuiState.requests, uint16_t(REQ_CAL_U1 | REQ_CAL_U2));
    }

    // Cancel also prepares the next opening: it unticks the channels and replaces the entries with
    // the present readings, a starting point for small corrections.
    void calibrationCancelFillsInTheMeasurements() {
        GoOnline();
        mainWindow->menu_calib->trigger();
        calibWindow->on_u1->setChecked(true);
        calibWindow->cancel_calbut->click();
        QVERIFY(!calibWindow->isVisible());
        QVERIFY(!calibWindow->on_u1->isChecked());
        // Greyed by Cancel itself, as the timer handler has not been called since; the next run of
        // the handler decides again.
        QVERIFY(!calibWindow->calib_calbut->isEnabled());
        QCOMPARE(calibWindow->cal_u1->text(), QStringLiteral("400.3"));
        QCOMPARE(calibWindow->cal_u2->text(), QStringLiteral("53.98"));
        QCOMPARE(calibWindow->cal_i12->text(), QStringLiteral("12.5"));
    }

    // With the dialog's own timer running: pulling the link hides it and
    // unticks everything; references survive.
    void calibrationHidesWhenTheLinkDrops() {
        GoOnline();
        mainWindow->menu_calib->trigger();
        calibWindow->on_i22->setChecked(true);
        calibWindow->cal_i22->setText(QStringLiteral("5"));
        calibWindow->calib_calbutClick();
        calibWindow->calb_tmr->start();
        // At an interval of 30 ms the handler runs about three times in this wait, which shows
        // that the dialog stays open as long as the link is up.
        QTest::qWait(100);
        QVERIFY(calibWindow->isVisible());
        // No Tick has run since the click, so the I22 request is still waiting when the link goes.
        // It must be dropped and not sent after a later reconnect.
        GuiState.connected = 0;
        Tick();
        QTRY_VERIFY(!calibWindow->isVisible());
        QVERIFY(!calibWindow->on_i22->isChecked());
        QCOMPARE(calibWindow->cal_i22->text(), QStringLiteral("0"));
        // The typed 5 A was stored as 500 by the click; the field is cleared but the reference is
        // not.
        QCOMPARE(GuiState.calref_i22, 500);
        QCOMPARE(GuiState.requests, uint16_t(0));
    }

    // ---- Dead time --------------------------------------------------------------

    void deadtimeFormAsCreated() {
        QCOMPARE(deadtimeWindow->windowTitle(), QStringLiteral("Dead Time setting"));
        QCOMPARE(deadtimeWindow->val_co->text(), QStringLiteral("1200"));
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("62"));
        QCOMPARE(deadtimeWindow->val_offset->text(), QStringLiteral("100"));
        QCOMPARE(deadtimeWindow->val_co->toolTip(),
                 QStringLiteral("Primary side MOSFET output capacitance"));
        QCOMPARE(deadtimeWindow->val_lm->toolTip(),
                 QStringLiteral("Transformer magnetizing inductance"));
        QCOMPARE(deadtimeWindow->val_offset->toolTip(),
                 QStringLiteral("Constant dead time offset"));
        QCOMPARE(deadtimeWindow->Label2->text(), QStringLiteral("Lm [uH]"));
        QCOMPARE(deadtimeWindow->Label3->text(), QStringLiteral("Offset time [ns]"));
        QCOMPARE(deadtimeWindow->relButton->toolTip(),
                 QStringLiteral("Load values from controller memory"));
        QCOMPARE(deadtimeWindow->setButton->toolTip(),
                 QStringLiteral("Transfer parameters to controller memory"));
        // Without a title bar button the user leaves through closeButton.
        QVERIFY(!(deadtimeWindow->windowFlags() & Qt::WindowCloseButtonHint));
        QCOMPARE(deadtimeWindow->deadtime_tmr->interval(), 30);
    }

    void deadtimeOpensWithTheConverterValues() {
        // The three words are Co, Lm and offset, in the order in which the dialog shows them.
        fake_->replies[SC_GET_DEADTIME] = {1500, 70, 80};
        GoOnline();
        GuiState.advanced_mode = 1;
        Tick();
        mainWindow->menu_deadtime->trigger();
        // Until the first read has arrived the handler must leave the preset values in place.
        deadtimeWindow->deadtime_tmrTimer(); // nothing read yet
        QCOMPARE(deadtimeWindow->val_co->text(), QStringLiteral("1200"));
        Tick(10); // the rotation reaches step 7
        deadtimeWindow->deadtime_tmrTimer();
        QCOMPARE(deadtimeWindow->val_co->text(), QStringLiteral("1500"));
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("70"));
        QCOMPARE(deadtimeWindow->val_offset->text(), QStringLiteral("80"));
        // This flag records that the values read have been put into the fields. It keeps later
        // runs of the handler from overwriting what is being typed.
        QCOMPARE(GuiState.dt_shown, 1);
        // Filled once per read: what the user types stays.
        deadtimeWindow->val_lm->setText(QStringLiteral("99"));
        Tick(8);
        deadtimeWindow->deadtime_tmrTimer();
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("99"));
    }

    // Fractions are cut off (62.9 becomes 62) and a negative offset is allowed. On the wire the
    // offset is a 16-bit two's complement word: -20 is 65536 - 20 = 65516, or 0xFFEC.
    void deadtimeSetSendsTruncatedAndNegativeValues() {
        GoOnline();
        deadtimeWindow->show();
        deadtimeWindow->val_co->setText(QStringLiteral("1200"));
        deadtimeWindow->val_lm->setText(QStringLiteral("62.9"));
        deadtimeWindow->val_offset->setText(QStringLiteral("-20"));
        // The answer has to be queued before the click, because the confirmation is asked while
        // the click is being handled.
        messages_->answers = {true};
        QTest::mouseClick(deadtimeWindow->setButton, Qt::LeftButton);
        QCOMPARE(messages_->warnings,
                 QStringList{QStringLiteral("Controller values will be overwritten.")});
        QCOMPARE(GuiState.co_required, 1200);
        QCOMPARE(GuiState.lm_required, 62);
        QCOMPARE(GuiState.offset_required, -20);
        QVERIFY(deadtimeWindow->isVisible());
        const size_t from = fake_->sent.size();
        Tick();
        QVERIFY(SentSince(from).empty());
        Tick(); // the second tick after the click
        QCOMPARE(SentSince(from).size(), size_t(1));
        const auto s = fake_->sent.back();
        QCOMPARE(s.type, SC_DEADTIME);
        QCOMPARE(s.w2, 62);
        QCOMPARE(s.w3 & 0xFFFF, 0xFFEC);
        // Reload reads the values back; -20 comes back as -20.
        deadtimeWindow->val_offset->setText(QStringLiteral("5"));
        deadtimeWindow->relButton->click();
        // Clearing dt_read is how Reload asks for a new read; the cycle does it when the rotation
        // gets there, hence the ten ticks below.
        QCOMPARE(GuiState.dt_read, 0);
        Tick(10);
        deadtimeWindow->deadtime_tmrTimer();
        // The word 0xFFEC has to be sign-extended on the way back; read as unsigned it would show
        // 65516.
        QCOMPARE(GuiState.offset_actual, -20);
        QCOMPARE(deadtimeWindow->val_offset->text(), QStringLiteral("-20"));
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("62"));
    }

    // A refused confirmation must stop the click before the entries are converted, so even the
    // required values stay untouched.
    void deadtimeCancelSendsNothing() {
        GoOnline();
        deadtimeWindow->val_lm->setText(QStringLiteral("30"));
        messages_->answers = {false};
        deadtimeWindow->setButton->click();
        QCOMPARE(GuiState.lm_required, 0);
        QCOMPARE(GuiState.requests, uint16_t(0));
        // A command goes out on the second tick after a click, so three ticks are enough to show
        // that none is coming.
        Tick(3);
        QVERIFY(fake_->sent.empty());
    }

    // The fields are converted in the order Co, Lm, offset, and "lm" stops the run. Co is already
    // taken over, yet nothing is requested: the three values go out in one frame, unlike
    // calibration, where the channels before the error are still sent.
    void deadtimeConversionErrorRewritesAndSendsNothing() {
        GoOnline();
        GuiState.offset_required = 40;
        deadtimeWindow->val_co->setText(QStringLiteral("1100"));
        deadtimeWindow->val_lm->setText(QStringLiteral("lm"));
        deadtimeWindow->val_offset->setText(QStringLiteral("90"));
        messages_->answers = {true};
        deadtimeWindow->setButtonClick();
        QCOMPARE(GuiState.co_required, 1100);
        QCOMPARE(GuiState.lm_required, 0);
        QCOMPARE(GuiState.offset_required, 40);
        QCOMPARE(deadtimeWindow->val_lm->text(), QStringLiteral("0"));
        // The valid 90 was never reached, so the field falls back to the stored 40.
        QCOMPARE(deadtimeWindow->val_offset->text(), QStringLiteral("40"));
        QVERIFY(!(GuiState.requests & REQ_DEADTIME));
    }

    void deadtimeHidesOfflineAndReadsAgainAfterReconnect() {
        GoOnline();
        GuiState.advanced_mode = 1;
        Tick();
        mainWindow->menu_deadtime->trigger();
        QVERIFY(deadtimeWindow->isVisible());
        // Closing only hides the window, and the menu entry brings the same one back.
        deadtimeWindow->closeButton->click();
        QVERIFY(!deadtimeWindow->isVisible());
        mainWindow->menu_deadtime->trigger();
        GuiState.connected = 0;
        Tick();
        deadtimeWindow->deadtime_tmrTimer();
        QVERIFY(!deadtimeWindow->isVisible());
        // A lost link also discards the values read, since the converter may hold others by the
        // time it is back.
        QCOMPARE(GuiState.dt_read, 0);
        QCOMPARE(GuiState.co_actual, 0);
        // Counting from here separates the read after the reconnect from those of the first
        // connection; exactly one more is expected.
        const auto before = std::count(fake_->reads.begin(), fake_->reads.end(), SC_GET_DEADTIME);
        GoOnline();
        QCOMPARE(std::count(fake_->reads.begin(), fake_->reads.end(), SC_GET_DEADTIME), before + 1);
    }

    // ---- Serial number ----------------------------------------------------------

    void serialFormAsCreated() {
        QCOMPARE(serialWindow->windowTitle(), QStringLiteral("Serial number setting"));
        QCOMPARE(serialWindow->Label1->text(), QStringLiteral("Serial number (8 digits)"));
        QCOMPARE(serialWindow->newSerial->text(), QStringLiteral("12345678"));
        QCOMPARE(serialWindow->newSerial->font().pointSize(), 14);
        QCOMPARE(serialWindow->serial_tmr->interval(), 30);
        QVERIFY(!(serialWindow->windowFlags() & Qt::WindowCloseButtonHint));
    }

    // An accepted number is split into two 16-bit words: 12345678 = 188 * 65536 + 24910. The range
    // is 0 to 99999999, and a fraction is cut off. In the refused rows the converter keeps 123, so
    // that is what the main window goes on showing.
    void serialNumbers_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<int>("high");
        QTest::addColumn<int>("low");
        QTest::addColumn<QString>("shown");
        QTest::newRow("12345678") << "12345678" << true << 188 << 24910 << "12345678";
        QTest::newRow("42.9") << "42.9" << true << 0 << 42 << "00000042";
        QTest::newRow("99999999") << "99999999" << true << 1525 << 57599 << "99999999";
        QTest::newRow("0") << "0" << true << 0 << 0 << "00000000";
        QTest::newRow("100000000") << "100000000" << false << 0 << 0 << "00000123";
        QTest::newRow("-1") << "-1" << false << 0 << 0 << "00000123";
        QTest::newRow("beyond 32 bits") << "5000000000" << false << 0 << 0 << "00000123";
        QTest::newRow("not a number") << "12a" << false << 0 << 0 << "00000123";
    }
    void serialNumbers() {
        QFETCH(QString, entry);
        QFETCH(bool, sent);
        QFETCH(int, high);
        QFETCH(int, low);
        QFETCH(QString, shown);
        GoOnline();
        mainWindow->menu_serial->trigger();
        // The dialog opens with the converter's present number, padded to eight digits.
        QCOMPARE(serialWindow->newSerial->text(), QStringLiteral("00000123"));
        serialWindow->newSerial->setText(entry);
        QTest::mouseClick(serialWindow->setButton, Qt::LeftButton);
        QVERIFY(!serialWindow->isVisible()); // closes in every case
        QCOMPARE(bool(GuiState.requests & REQ_SERIAL), sent);
        // An accepted number clears ident_read so that the cycle reads the identity again; a
        // refused one leaves the earlier read valid.
        QCOMPARE(GuiState.ident_read, sent ? 0 : 1);
        // Long enough both to send the frame and to read the identity back, as the label checked
        // at the end shows what the converter reports.
        Tick(12);
        const auto serialFrames =
            std::count_if(fake_->sent.begin(), fake_->sent.end(),
                          [](const FakeConverter::Sent& s) { return s.type == SC_SERIAL; });
        QCOMPARE(serialFrames, sent ? 1 : 0);
        if (sent) {
            // The result can be dereferenced without a check, because a failed count above would
            // already have left the test function.
            const auto s =
                *std::find_if(fake_->sent.begin(), fake_->sent.end(),
                              [](const FakeConverter::Sent& x) { return x.type == SC_SERIAL; });
            QCOMPARE(s.w1, high);
            QCOMPARE(s.w2, low);
            QCOMPARE(s.w3, 0);
        }
        QCOMPARE(mainWindow->dev_serial_number->text(), shown);
    }

    // After a failed conversion the field gets the last accepted number, here without padding:
    // "55", not "00000055".
    void serialDialogNotANumberShowsTheKeptNumber() {
        GoOnline();
        GuiState.new_serial = 55;
        serialWindow->newSerial->setText(QStringLiteral("x"));
        serialWindow->setButtonClick();
        QCOMPARE(serialWindow->newSerial->text(), QStringLiteral("55"));
        QCOMPARE(GuiState.new_serial, 55);
    }

    void serialDialogHidesOffline() {
        GoOnline();
        mainWindow->menu_serial->trigger();
        serialWindow->serial_tmrTimer();
        QVERIFY(serialWindow->isVisible());
        GuiState.connected = 0;
        // This handler looks at the connection flag itself, so the dialog hides without a polling
        // tick in between.
        serialWindow->serial_tmrTimer();
        QVERIFY(!serialWindow->isVisible());
        serialWindow->show();
        serialWindow->closeButton->click();
        QVERIFY(!serialWindow->isVisible());
    }

    // ---- COM port ---------------------------------------------------------------

    void windowsListHasNineComPorts() {
        // The list is fixed and does not depend on the system, so it can be checked on any
        // platform.
        const QStringList items = TsettingWindow::WindowsPorts();
        QCOMPARE(items.size(), 9);
        QCOMPARE(items.first(), QStringLiteral("COM1"));
        QCOMPARE(items.at(2), QStringLiteral("COM3"));
        QCOMPARE(items.last(), QStringLiteral("COM9"));
    }

    void settingFormAsCreated() {
        QCOMPARE(settingWindow->windowTitle(), QStringLiteral("Setting"));
        QCOMPARE(settingWindow->Label1->text(), QStringLiteral("COM port"));
        QVERIFY(settingWindow->box_com->isEditable());
#ifdef Q_OS_WIN
        QCOMPARE(settingWindow->box_com->currentText(), QStringLiteral("COM1"));
#else
        // No COM1 here: the tool starts on the first port it can offer.
        QCOMPARE(settingWindow->box_com->currentText(), TsettingWindow::FirstPort());
        QCOMPARE(GuiState.com_port, TsettingWindow::FirstPort());
#endif
        QCOMPARE(settingWindow->but_con->text(), QStringLiteral("Connect"));
        QCOMPARE(settingWindow->but_close->text(), QStringLiteral("Close"));
        // Unlike the calibration-time dialogs that lack it, this one can also be closed from its
        // title bar.
        QVERIFY(settingWindow->windowFlags() & Qt::WindowCloseButtonHint);
    }

    void typedPathBecomesThePort() {
        mainWindow->menu_setting->trigger();
        settingWindow->box_com->setFocus();
        // With the old text selected the first key replaces it; otherwise the path would be added
        // to the port already shown.
        settingWindow->box_com->lineEdit()->selectAll();
        QTest::keyClicks(settingWindow->box_com->lineEdit(), QStringLiteral("/dev/pts/7"));
        QCOMPARE(GuiState.com_port, QStringLiteral("/dev/pts/7"));
        // Enter neither adds an item nor toggles the link.
        QTest::keyClick(settingWindow->box_com->lineEdit(), Qt::Key_Return);
        // In a dialog Enter can press a default button, here possibly Connect, and an editable
        // combo box by default adds the typed text to its list. Neither may happen.
        QCOMPARE(GuiState.connected, 0);
        QCOMPARE(settingWindow->box_com->findText(QStringLiteral("/dev/pts/7")), -1);
        // The list holds the system's ports; choosing one takes it.
        const QStringList ports = TsettingWindow::SystemPorts();
        QCOMPARE(settingWindow->box_com->count(), ports.size());
        // A machine without serial ports gives an empty list, and then there is nothing to choose.
        if (!ports.isEmpty()) {
            settingWindow->box_com->setCurrentIndex(ports.size() - 1);
            QCOMPARE(GuiState.com_port, ports.last());
        }
    }

    // The button only flips the connection flag; its text and the lock on the port box follow on
    // the next tick. The port cannot be changed while the link is up.
    void connectButtonTogglesAndCloseKeepsTheLink() {
        Tick();
        mainWindow->menu_setting->trigger();
        QTest::mouseClick(settingWindow->but_con, Qt::LeftButton);
        QCOMPARE(GuiState.connected, 1);
        Tick();
        QCOMPARE(settingWindow->but_con->text(), QStringLiteral("Disconnect"));
        QVERIFY(!settingWindow->box_com->isEnabled());
        settingWindow->but_close->click();
        QVERIFY(!settingWindow->isVisible());
        Tick();
        QCOMPARE(GuiState.connected, 1);
        // click() also works on a button in a hidden window, so the dialog need not be opened
        // again.
        settingWindow->but_con->click();
        Tick();
        QCOMPARE(mainWindow->dev_conn->text(), QStringLiteral("   OFFLINE"));
        QCOMPARE(settingWindow->but_con->text(), QStringLiteral("Connect"));
        QVERIFY(settingWindow->box_com->isEnabled());
    }

    // ---- About ------------------------------------------------------------------

    void aboutShowsVersionsAndOpensLinks() {
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        s.setValue(QStringLiteral("about/makerUrl"), QStringLiteral("https://maker.test/"));
        s.setValue(QStringLiteral("about/chipUrl"), QStringLiteral("https://chip.test/"));
        // Writes the values out, so that the settings object used by the windows finds them.
        s.sync();
        // init has already created the windows, and the addresses are taken up at creation, so a
        // restart is needed for the new ones to show.
        StopWindows();
        StartWindows(fake_, messages_);
        // The labels hold the addresses by now, so the clicks below still open them although the
        // entries are gone.
        s.remove(QStringLiteral("about"));
        QCOMPARE(aboutWindow->windowTitle(), QStringLiteral("About"));
        QCOMPARE(aboutWindow->SwVersion->text(), QStringLiteral("1.04"));
        QCOMPARE(aboutWindow->ComVersion->text(), QStringLiteral("1.04"));
        QCOMPARE(aboutWindow->Label9->text(), QStringLiteral("Korvel GUI"));
        QCOMPARE(aboutWindow->Label9->font().pointSize(), 12);
        QCOMPARE(aboutWindow->SwVersion->font().pointSize(), 10);
        QCOMPARE(aboutWindow->Label3->text(), QStringLiteral("User interface version"));
        QCOMPARE(aboutWindow->Label4->text(), QStringLiteral("Communication protocol version"));
        QVERIFY(!aboutWindow->Image1->pixmap().isNull());
        QVERIFY(!aboutWindow->Image2->pixmap().isNull());
        QVERIFY(aboutWindow->Image1->hasScaledContents());
        QVERIFY(!(aboutWindow->windowFlags() & Qt::WindowCloseButtonHint));
        QCOMPARE(Look::LabelColour(aboutWindow->Label1), Look::Blue);
        QCOMPARE(aboutWindow->Label1->cursor().shape(), Qt::PointingHandCursor);

        UrlCatcher catcher;
        // Sends https addresses to the catcher; without it the clicks would start the desktop's
        // browser.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        mainWindow->menu_about->trigger();
        QTest::mouseClick(aboutWindow->Label1, Qt::LeftButton);
        QTest::mouseClick(aboutWindow->Label2, Qt::LeftButton);
        // The link must work from the keyboard too: with the focus on the label, Space counts as a
        // click and gives the third address.
        aboutWindow->Label1->setFocus();
        QTest::keyClick(aboutWindow->Label1, Qt::Key_Space);
        // Removed before the checks, since a failing one returns at once and would leave the
        // handler pointing at a destroyed catcher.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.opened.size(), 3);
        QCOMPARE(catcher.opened[0], QUrl(QStringLiteral("https://maker.test/")));
        QCOMPARE(catcher.opened[1], QUrl(QStringLiteral("https://chip.test/")));
        QCOMPARE(aboutWindow->Label1->text(), QStringLiteral("https://maker.test/"));
        aboutWindow->but_ok->click();
        QVERIFY(!aboutWindow->isVisible());
    }

    void aboutAddressesComeFromTheSettings() {
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        s.setValue(QStringLiteral("about/makerUrl"), QStringLiteral("https://maker.test/"));
        s.setValue(QStringLiteral("about/chipUrl"), QStringLiteral("https://chip.test/"));
        s.sync();
        StopWindows();
        StartWindows(fake_, messages_);
        QCOMPARE(aboutWindow->Label1->text(), QStringLiteral("https://maker.test/"));
        QCOMPARE(aboutWindow->Label2->text(), QStringLiteral("https://chip.test/"));
        s.remove(QStringLiteral("about"));
    }
};

// Supplies main() with a QApplication, which widgets need, and runs the private slots as tests.
QTEST_MAIN(DialogsTest)
#include "test_dialogs.moc"
