// The advanced-mode password: the dialog by OK and by Enter, its refusals,
// and the setting behind it (a salted PBKDF2 key in the user's settings,
// never the password itself), including the program's --set-password.
#include "gui_fixture.h"

#include "Korvel_GUI_expertWindow.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_password.h"
#include "Korvel_GUI_state.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

namespace {
// The password accepted while no own one is stored. It has exactly eight characters, the field's
// maximum, and the refused entries are mostly variations of it.
const QString kFactory = QStringLiteral("tulbrask");
}

class PasswordTest : public QObject {
    Q_OBJECT

  private:
    IsolatedSettings settings_;
    // Both doubles are made afresh in init() and deleted in cleanup(), so an error message
    // recorded by one test can't be counted in the next.
    FakeConverter* fake_ = nullptr;
    ScriptedMessages* messages_ = nullptr;

    // Puts the program online and opens the dialog through the menu action, as a user would. A
    // failed check in here returns from this helper only; the calling test still goes on, already
    // marked as failed.
    void OpenDialog() {
        GoOnline();
        mainWindow->menu_expert->trigger();
        QVERIFY(expertWindow->isVisible());
    }

    // Runs the program with `args`, `input` on its standard input and the
    // test's settings folder as its configuration home.
    int RunProgram(const QStringList& args, const QByteArray& input, QByteArray* err = nullptr) {
        // The result is the program's exit code, or a negative number when there is none: -1 if it
        // did not start, -2 if it ran for more than 60 seconds, -3 if it crashed. In the first two
        // cases `err` is left untouched.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child must use the same settings folder as this process; otherwise the tests could
        // not see what it stored, and it would write to the real user's settings.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), settings_.folder());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KORVEL_GUI_EXE), args);
        if (!p.waitForStarted()) {
            return -1;
        }
        p.write(input);
        // Closing the channel gives the program an end of file after `input`, so a read for more
        // returns instead of waiting until the timeout.
        p.closeWriteChannel();
        if (!p.waitForFinished(60000)) {
            p.kill();
            return -2;
        }
        if (err != nullptr) {
            *err = p.readAllStandardError();
        }
        // exitCode() means something only after a normal exit, so the exit status is looked at
        // first.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
    }

  private slots:
    // Qt Test calls this before every test function and every data row, so each starts from the
    // factory password and new windows.
    void init() {
        AdvancedPassword::Reset();
        fake_ = new FakeConverter;
        messages_ = new ScriptedMessages;
        StartWindows(fake_, messages_);
    }
    // Runs after failed tests too. The windows were given pointers to both doubles, so they are
    // stopped before these are deleted.
    void cleanup() {
        StopWindows();
        delete fake_;
        delete messages_;
        AdvancedPassword::Reset();
    }

    void formAsCreated() {
        QCOMPARE(expertWindow->windowTitle(), QStringLiteral("Advanced options enable"));
        QCOMPARE(expertWindow->Label1->text(), QStringLiteral("Password (8 characters)"));
        // The asterisks are the field's real text, not just how it is displayed. Pressing OK
        // without typing therefore submits them as a password, which wrongPasswords() covers with
        // its first row.
        QCOMPARE(expertWindow->tf_expert_key->text(), QStringLiteral("********"));
        QCOMPARE(expertWindow->tf_expert_key->maxLength(), 8);
        QCOMPARE(expertWindow->tf_expert_key->echoMode(), QLineEdit::Password);
        QCOMPARE(expertWindow->tf_expert_key->toolTip(), QStringLiteral("Read user manual"));
        QCOMPARE(expertWindow->tf_expert_key->font().pointSize(), 14);
        QCOMPARE(expertWindow->b_ok->text(), QStringLiteral("OK"));
        QCOMPARE(expertWindow->closeButton->text(), QStringLiteral("Cancel"));
        QVERIFY(!(expertWindow->windowFlags() & Qt::WindowCloseButtonHint));
    }

    void rightPasswordByOk() {
        OpenDialog();
        expertWindow->tf_expert_key->setText(kFactory);
        QTest::mouseClick(expertWindow->b_ok, Qt::LeftButton);
        QCOMPARE(GuiState.advanced_mode, 1);
        QVERIFY(!expertWindow->isVisible());
        QVERIFY(messages_->errors.isEmpty());
        // The mode has already changed with the click; the title and the menu text are compared
        // only after a tick.
        Tick();
        QCOMPARE(mainWindow->windowTitle(), QStringLiteral("Korvel Graphical User Interface EXP"));
        QCOMPARE(mainWindow->menu_expert->text(), QStringLiteral("Basic mode"));
    }

    void rightPasswordByEnterAlone() {
        OpenDialog();
        // The test is about the keyboard alone, so the window has to be active before focus is
        // examined.
        QVERIFY(QTest::qWaitForWindowActive(expertWindow));
        // QCOMPARE wants both sides to be of one type, hence the cast to QWidget*.
        QCOMPARE(expertWindow->focusWidget(), static_cast<QWidget*>(expertWindow->tf_expert_key));
        // The initial text is selected: typing replaces it.
        QTest::keyClicks(expertWindow->tf_expert_key, kFactory);
        // Without the selection this would fail: the field already holds eight of its eight
        // characters and would take no more, so the asterisks would remain.
        QCOMPARE(expertWindow->tf_expert_key->text(), kFactory);
        QTest::keyClick(expertWindow->tf_expert_key, Qt::Key_Return);
        QCOMPARE(GuiState.advanced_mode, 1);
        QVERIFY(!expertWindow->isVisible());
        QVERIFY(messages_->errors.isEmpty()); // checked once, not again by a default button
    }

    // Each row is a near miss that a laxer comparison might let through: one ignoring case, one
    // matching only the beginning, or one checking just the length, as "tulbras " also has eight
    // characters.
    void wrongPasswords_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("unchanged mask text") << "********";
        QTest::newRow("capitals") << "TULBRASK";
        QTest::newRow("one capital") << "Tulbrask";
        QTest::newRow("prefix") << "tulbras";
        QTest::newRow("trailing blank") << "tulbras ";
        QTest::newRow("empty") << "";
    }
    void wrongPasswords() {
        QFETCH(QString, entry);
        OpenDialog();
        expertWindow->tf_expert_key->setText(entry);
        // Key_Enter is the keypad's key, while rightPasswordByEnterAlone() sends Key_Return, so
        // both keys are covered.
        QTest::keyClick(expertWindow->tf_expert_key, Qt::Key_Enter);
        QCOMPARE(GuiState.advanced_mode, 0);
        // Comparing the whole list also shows that the message came exactly once. A refusal closes
        // the dialog just as success does.
        QCOMPARE(messages_->errors,
                 QStringList{QStringLiteral("Wrong password. Read the user manual.")});
        QVERIFY(!expertWindow->isVisible());
        Tick();
        QVERIFY(mainWindow->windowTitle().endsWith(QStringLiteral("BASIC")));
    }

    void cancelLeavesTheMode() {
        OpenDialog();
        // The right password is entered on purpose: if Cancel checked the entry at all, the mode
        // would change.
        expertWindow->tf_expert_key->setText(kFactory);
        expertWindow->closeButton->click();
        QCOMPARE(GuiState.advanced_mode, 0);
        QVERIFY(!expertWindow->isVisible());
        QVERIFY(messages_->errors.isEmpty());
    }

    void reopeningKeepsTheEntryWithTheFocus() {
        OpenDialog();
        expertWindow->tf_expert_key->setText(QStringLiteral("abc"));
        // "abc" is refused, which closes the dialog and leaves basic mode on, so the same menu
        // action opens it again.
        expertWindow->b_ok->click();
        mainWindow->menu_expert->trigger();
        QVERIFY(QTest::qWaitForWindowActive(expertWindow));
        QCOMPARE(expertWindow->tf_expert_key->text(), QStringLiteral("abc"));
        QCOMPARE(expertWindow->focusWidget(), static_cast<QWidget*>(expertWindow->tf_expert_key));
    }

    void aChangedPasswordReplacesTheFactoryOne() {
        QVERIFY(!AdvancedPassword::IsSet());
        // Six characters are enough; eight is the upper limit, not a required length.
        QVERIFY(AdvancedPassword::Set(QStringLiteral("Neu-42")));
        QVERIFY(AdvancedPassword::IsSet());
        QVERIFY(!AdvancedPassword::Check(kFactory));
        QVERIFY(AdvancedPassword::Check(QStringLiteral("Neu-42")));
        QVERIFY(!AdvancedPassword::Check(QStringLiteral("neu-42")));
        OpenDialog();
        expertWindow->tf_expert_key->setText(QStringLiteral("Neu-42"));
        expertWindow->b_ok->click();
        QCOMPARE(GuiState.advanced_mode, 1);
        // Dropping the stored password brings the factory one back into force.
        AdvancedPassword::Reset();
        QVERIFY(AdvancedPassword::Check(kFactory));
    }

    void storedAsSaltedKeyNeverInClear() {
        QVERIFY(AdvancedPassword::Set(QStringLiteral("geheim1")));
        const QByteArray first = settings_.fileBytes();
        // An empty file would pass the next check without proving anything.
        QVERIFY(!first.isEmpty());
        QVERIFY(!first.contains("geheim1"));
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        const QByteArray salt = QByteArray::fromBase64(s.value("advanced/salt").toByteArray());
        const QByteArray key = QByteArray::fromBase64(s.value("advanced/key").toByteArray());
        QCOMPARE(salt.size(), 16);
        QCOMPARE(s.value("advanced/iterations").toInt(), AdvancedPassword::Iterations);
        // Deriving the key again from the stored salt and iteration count must give the stored
        // key, so the settings hold all that a later check needs besides the password.
        QCOMPARE(key, AdvancedPassword::Derive(QStringLiteral("geheim1"), salt,
                                               AdvancedPassword::Iterations));
        // The same password again gets a new salt and so another key.
        QVERIFY(AdvancedPassword::Set(QStringLiteral("geheim1")));
        // Makes `s` take in what the second Set() wrote before the values are compared with the
        // earlier ones.
        s.sync();
        QVERIFY(QByteArray::fromBase64(s.value("advanced/salt").toByteArray()) != salt);
        QVERIFY(QByteArray::fromBase64(s.value("advanced/key").toByteArray()) != key);
        QVERIFY(AdvancedPassword::Check(QStringLiteral("geheim1")));
    }

    // Known PBKDF2-HMAC-SHA256 output (the standard's test vector), so the
    // key is the standard function and not something that merely looks like it.
    void keyIsStandardPbkdf2() {
        QCOMPARE(AdvancedPassword::Derive(QStringLiteral("password"), "salt", 1).toHex(),
                 QByteArray("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
    }

    // The two entries lie just outside the accepted lengths of one to eight characters.
    void badPasswordsAreNotStored_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("empty") << "";
        QTest::newRow("nine characters") << "123456789";
    }
    void badPasswordsAreNotStored() {
        QFETCH(QString, password);
        QString why;
        QVERIFY(!AdvancedPassword::Set(password, &why));
        QVERIFY(!why.isEmpty());
        // A refused password must leave no trace, so the factory one still opens the mode.
        QVERIFY(!AdvancedPassword::IsSet());
        QVERIFY(AdvancedPassword::Check(kFactory));
    }

    void damagedSettingOpensNothing() {
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        // Eight Base64 characters carry at most six bytes, too few for the 16-byte salt or the
        // 32-byte key.
        s.setValue("advanced/salt", QByteArray("c2FsdA=="));
        s.setValue("advanced/key", QByteArray("c2hvcnQ="));
        s.sync();
        // A damaged entry must not count as "nothing stored", or spoiling the settings would bring
        // the factory password back.
        QVERIFY(!AdvancedPassword::Check(kFactory));
        QVERIFY(!AdvancedPassword::Check(QString()));
    }

    void programSetsThePasswordFromStandardInput() {
        QByteArray err;
        // The line end finishes the entry and is not part of it: nine bytes are sent, and the
        // eight before the newline are what Check() accepts below.
        QCOMPARE(RunProgram({QStringLiteral("--set-password")}, "Abc.1234\n", &err), 0);
        QVERIFY2(err.contains("changed"), err.constData());
        QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
        // Another process changed the file, so this one has to read it again before asking
        // AdvancedPassword.
        s.sync();
        QVERIFY(AdvancedPassword::IsSet());
        QVERIFY(AdvancedPassword::Check(QStringLiteral("Abc.1234")));
        QVERIFY(!AdvancedPassword::Check(kFactory));
        QVERIFY(!settings_.fileBytes().contains("Abc.1234"));
        // Too long: refused, the old one stays.
        QVERIFY(RunProgram({QStringLiteral("--set-password")}, "123456789\n") != 0);
        s.sync();
        QVERIFY(AdvancedPassword::Check(QStringLiteral("Abc.1234")));
        QCOMPARE(RunProgram({QStringLiteral("--reset-password")}, ""), 0);
        s.sync();
        QVERIFY(AdvancedPassword::Check(kFactory));
    }

    void programHelpAndVersion() {
        QProcess p;
        p.start(QStringLiteral(KORVEL_GUI_EXE), {QStringLiteral("--version")});
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(p.readAllStandardOutput().contains("1.04"));
        // One QProcess can be started again here because the first run has finished.
        p.start(QStringLiteral(KORVEL_GUI_EXE), {QStringLiteral("--help")});
        QVERIFY(p.waitForFinished(30000));
        const QByteArray help = p.readAllStandardOutput();
        for (const char* option : {"--port", "--connect", "--set-password", "--version"}) {
            // Passing the option as the message makes a failure name the one that is absent from
            // the help.
            QVERIFY2(help.contains(option), option);
        }
    }
};

QTEST_MAIN(PasswordTest)
#include "test_password.moc"
