// The service tool's entry: options, the seven windows, the message loop.
//
// Options that need no window (help, version, the password commands) run
// before any display is opened, so that they work on a machine without one.
#include "Korvel_GUI_app.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_password.h"
#include "Korvel_GUI_state.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QScreen>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace {

bool NeedsNoWindow(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* o : {"--set-password", "--reset-password", "--help", "-h", "--help-all",
                              "--version", "-v", "-?"}) {
            if (std::strcmp(argv[i], o) == 0) {
                return true;
            }
        }
    }
    return false;
}

// One line from standard input, without its line end. On a terminal the
// typed characters are not echoed.
bool ReadSecretLine(const char* prompt, std::string& line) {
#ifdef Q_OS_UNIX
    const bool tty = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (tty) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
#else
    std::fprintf(stderr, "%s", prompt);
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
#endif
    if (ok && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return ok;
}

bool StdinIsTerminal() {
#ifdef Q_OS_UNIX
    return isatty(STDIN_FILENO) != 0;
#else
    return true;
#endif
}

int SetPassword() {
    std::string first;
    if (!ReadSecretLine("New advanced-mode password: ", first)) {
        std::fprintf(stderr, "Korvel_GUI: no password on standard input\n");
        return 1;
    }
    if (StdinIsTerminal()) {
        std::string again;
        if (!ReadSecretLine("Repeat it: ", again) || again != first) {
            std::fprintf(stderr, "Korvel_GUI: the two entries differ; nothing changed\n");
            return 1;
        }
    }
    QString why;
    if (!AdvancedPassword::Set(QString::fromStdString(first), &why)) {
        std::fprintf(stderr, "Korvel_GUI: %s; nothing changed\n", qPrintable(why));
        return 1;
    }
    std::fprintf(stderr, "Korvel_GUI: advanced-mode password changed\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::unique_ptr<QCoreApplication> app;
    if (NeedsNoWindow(argc, argv)) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        app = std::make_unique<QApplication>(argc, argv);
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvel_GUI"));
    QCoreApplication::setApplicationVersion(UiVersion());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Service tool for the Korvel DC/DC converter: polls the converter on a serial port "
        "every 200 ms, shows its state and changes its settings."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption port(QStringList{QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("Serial port to use (a device path or COMn)."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption connectOpt(
        QStringList{QStringLiteral("c"), QStringLiteral("connect")},
        QStringLiteral("Start online: connect to the port at once."));
    const QCommandLineOption setPassword(
        QStringLiteral("set-password"),
        QStringLiteral("Read a new advanced-mode password (1 to 8 characters) from standard "
                       "input, store its salted hash in the user's settings and exit."));
    const QCommandLineOption resetPassword(
        QStringLiteral("reset-password"),
        QStringLiteral("Go back to the factory advanced-mode password and exit."));
    parser.addOption(port);
    parser.addOption(connectOpt);
    parser.addOption(setPassword);
    parser.addOption(resetPassword);
    parser.process(*app);

    if (parser.isSet(setPassword)) {
        return SetPassword();
    }
    if (parser.isSet(resetPassword)) {
        AdvancedPassword::Reset();
        std::fprintf(stderr, "Korvel_GUI: factory advanced-mode password in use\n");
        return 0;
    }

    QApplication::setWindowIcon(QIcon(QStringLiteral(":/korvel/korvel_icon.png")));
    // The windows' face for everything that is a window of its own: menus,
    // hints, the two message boxes.
    QApplication::setFont(Look::Font());
    CreateWindows();
    if (parser.isSet(port)) {
        ChoosePort(parser.value(port));
    }
    // The first tick is offline, as when the user connects by hand: the
    // window starts from the offline look whatever the options.
    mainWindow->mainTimerTimer();
    if (parser.isSet(connectOpt)) {
        GuiState.connected = 1;
    }
    // Centred on the screen, at the size of its content.
    mainWindow->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mainWindow->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mainWindow->move(frame.topLeft());
    }
    mainWindow->show();
    int status = 1;
    try {
        status = app->exec();
    } catch (const std::exception& e) {
        // Nothing of the tool throws; a library that does ends the program
        // with its message rather than silently.
        std::fprintf(stderr, "Korvel_GUI: %s\n", e.what());
    }
    DestroyWindows();
    return status;
}
