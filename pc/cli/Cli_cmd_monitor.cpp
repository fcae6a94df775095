// `monitor`: a terminal for the converter's serial-bus monitor mode.
//
// Unlike the service protocol the monitor is a conversation on an open line,
// so the port stays open for the whole session. Typed keys go out as they
// are (the monitor ignores what it does not know); value lines come back as
// numbers with the name of what they answer. On a terminal the keyboard is
// switched to single keys without echo and restored at the end; with
// --keys, or with keys piped in, the keys are sent one after another, each
// once the lines it asked for have come (or a short wait has passed), so
// that the monitor's 32-byte output ring never overflows.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_keyboard.h"
#include "Cli_monitor_lines.h"
#include "Cli_output.h"
#include "Cli_stop.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>

#include <csignal>
#include <unistd.h>

namespace {

// Longest wait for the lines a key asked for: the longest answer (four
// lines, 28 bytes) needs 29 ms on the line; the rest is slack for the
// converter's main loop and the host.
constexpr int ANSWER_WAIT_MS = 500;
// A key without an answer: time for the monitor to take it before the next.
constexpr int KEY_GAP_MS = 30;

QString keyHelp() {
    QString t = QStringLiteral("Monitor keys:\n");
    for (const MonitorKey& k : MonitorKeys()) {
        t +=
            QStringLiteral("  %1  %2\n").arg(QLatin1Char(k.key)).arg(QString::fromLatin1(k.action));
    }
    return t;
}

class MonitorLine {
  public:
    explicit MonitorLine(const QString& path) {
        port_.setPortName(path);
        if (!port_.open(QIODevice::ReadWrite)) {
            throw CliFailure{
                EXIT_LINK,
                QStringLiteral("cannot use the port %1: %2").arg(path, port_.errorString())};
        }
        port_.setBaudRate(9600);
        port_.setDataBits(QSerialPort::Data8);
        port_.setParity(QSerialPort::NoParity);
        port_.setStopBits(QSerialPort::OneStop);
        port_.setFlowControl(QSerialPort::NoFlowControl);
        port_.clear(QSerialPort::Input);
    }

    void send(char c) {
        port_.write(&c, 1);
        port_.waitForBytesWritten(100);
        decoder_.sent(c);
        if (const MonitorKey* k = FindMonitorKey(c); k != nullptr && k->values.empty()) {
            Say(QStringLiteral("'%1': %2").arg(QLatin1Char(c)).arg(QString::fromLatin1(k->action)));
        }
    }

    // Reads for up to `ms` and prints the finished lines; returns how many.
    int pump(int ms) {
        int lines = 0;
        if (port_.bytesAvailable() > 0 || port_.waitForReadyRead(ms)) {
            for (const QString& l : decoder_.feed(port_.readAll())) {
                Say(l);
                ++lines;
            }
        }
        return lines;
    }

    MonitorDecoder& decoder() { return decoder_; }

  private:
    QSerialPort port_;
    MonitorDecoder decoder_;
};

int sendKeys(MonitorLine& line, const QByteArray& keys) {
    int unanswered = 0;
    int answered = 0;
    for (char c : keys) {
        if (StopRequested()) {
            break;
        }
        if (c == '\n' || c == '\r') {
            continue;
        }
        line.send(c);
        QElapsedTimer t;
        t.start();
        const int wait = line.decoder().pending() > 0 ? ANSWER_WAIT_MS : KEY_GAP_MS;
        while (t.elapsed() < wait && (line.decoder().pending() > 0 || wait == KEY_GAP_MS)) {
            answered += line.pump(10);
        }
        if (line.decoder().pending() > 0) {
            unanswered += line.decoder().pending();
            line.decoder().forget();
        }
    }
    answered += line.pump(100);
    if (StopRequested()) {
        return StopExitCode();
    }
    if (unanswered > 0 && answered == 0) {
        throw CliFailure{
            EXIT_LINK, QStringLiteral("no value lines came back: the converter does not answer in "
                                      "monitor mode (is it in service mode, or switched off?)")};
    }
    if (unanswered > 0) {
        Warn(QStringLiteral("korvelctl: %1 expected value line(s) did not come").arg(unanswered));
    }
    return EXIT_OK;
}

int interactive(MonitorLine& line) {
    Warn(keyHelp() + QStringLiteral("Q, Ctrl-C or Ctrl-D ends the session."));
    RawKeyboard keyboard(false);
    for (;;) {
        if (StopRequested()) {
            return StopExitCode();
        }
        const int c = RawKeyboard::ReadKey(0);
        if (c == 0x03) {
            RequestStop(SIGINT); // the key stands for the signal
            continue;
        }
        if (c == -2 || c == 'Q' || c == 0x04) {
            return EXIT_OK;
        }
        if (c >= 0) {
            line.send(static_cast<char>(c));
        }
        line.pump(20);
    }
}

// Keys given in advance are checked before the port is touched: a key the
// monitor does not know would be ignored by it without a word.
void checkKeys(const QByteArray& keys, const QString& from) {
    QString unknown;
    for (char c : keys) {
        if (c != '\n' && c != '\r' && FindMonitorKey(c) == nullptr &&
            !unknown.contains(QLatin1Char(c))) {
            unknown += QLatin1Char(c);
        }
    }
    if (!unknown.isEmpty()) {
        QString known;
        for (const MonitorKey& k : MonitorKeys()) {
            known += QLatin1Char(k.key);
        }
        throw CliFailure{
            EXIT_USAGE,
            QStringLiteral("%1: '%2' %3 no monitor key (the keys: %4; "
                           "'korvelctl monitor --help')")
                .arg(from, unknown,
                     unknown.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), known)};
    }
}

} // namespace

int Cmd_Monitor(const Invocation& inv) {
    QByteArray keys;
    const bool scripted = inv.has(QStringLiteral("keys")) || isatty(STDIN_FILENO) == 0;
    if (inv.has(QStringLiteral("keys"))) {
        keys = inv.value(QStringLiteral("keys")).toLatin1();
        checkKeys(keys, QStringLiteral("--keys"));
    } else if (scripted) {
        QFile in;
        in.open(stdin, QIODevice::ReadOnly);
        keys = in.readAll();
        checkKeys(keys, QStringLiteral("standard input"));
    }
    MonitorLine line(inv.port);
    InstallStopSignals();
    return scripted ? sendKeys(line, keys) : interactive(line);
}
