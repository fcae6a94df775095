// Service transactions on a serial port, one port session per call.
#include "Korvel_GUI_transactions.h"

#include "Korvel_protocol.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Qt reports a port that another program has locked (its lock file, or the
// exclusive mode of the terminal), a lock file it could not make and a port
// the user may not open all as a permission error; only the system's
// "permission denied" is certainly none of the first two.
bool mayBeLocked(const QSerialPort& port) {
    if (port.error() != QSerialPort::PermissionError) {
        return false;
    }
    const QString text = port.errorString();
    return text != QString::fromLocal8Bit(std::strerror(EACCES)) &&
           text != QString::fromLocal8Bit(std::strerror(EPERM));
}

// Whether another program holds the port: the terminal is in exclusive use,
// or the lock file Qt makes for it exists (in the first of the usual lock
// folders that has it; the name is the port's with '/' as '_'). A lock file
// that could not be made (a full disk) is no other program.
bool heldByAnother(const QSerialPort& port) {
    if (port.errorString() == QString::fromLocal8Bit(std::strerror(EBUSY))) {
        return true;
    }
    QString name = port.portName();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* folder : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                               "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        if (QFileInfo::exists(QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name)) {
            return true;
        }
    }
    return false;
}

// Pause between two tries of a locked port: short against the 40 ms a
// one-shot command of the client leaves the port free between two of its
// transactions, so that a waiting program gets in there.
constexpr unsigned long BUSY_RETRY_MS = 1;

} // namespace

SerialTransactions::SerialTransactions(TGuiState& state, SerialSettings settings)
    : state_(state), settings_(settings) {}

void SerialTransactions::transact(const uint8_t request[8]) {
    last_ = TransactionInfo{};
    const auto fail = [&](const QSerialPort& port) {
        // A failing port call drops the link; the transaction goes on so that
        // its outcome is decided by the reply test alone.
        state_.connected = 0;
        if (!last_.port_failed) {
            last_.port_failed = true;
            last_.port_error = port.errorString();
        }
    };

    QSerialPort port;
    port.setPortName(state_.com_port);
    QElapsedTimer busy;
    busy.start();
    while (!port.open(QIODevice::ReadWrite)) {
        if (mayBeLocked(port) && busy.elapsed() < settings_.busy_wait_ms) {
            QThread::msleep(BUSY_RETRY_MS);
            continue;
        }
        fail(port);
        if (mayBeLocked(port) && heldByAnother(port)) {
            last_.port_busy = true;
            last_.port_error = QString::fromLatin1(PORT_BUSY_TEXT);
        }
        // Every further call on a port that is not open fails as well and
        // could read nothing: the result is already decided.
        return;
    }
    if (!port.setBaudRate(settings_.baud) || !port.setDataBits(QSerialPort::Data8) ||
        !port.setParity(QSerialPort::NoParity) || !port.setStopBits(QSerialPort::OneStop) ||
        !port.setFlowControl(QSerialPort::NoFlowControl)) {
        fail(port);
    }
    // A pseudo-terminal keeps what its peer sent while the port was closed
    // (a COM port's driver drops it): a reply that came after the previous
    // transaction's window would otherwise pass for the start of this reply.
    if (!port.clear(QSerialPort::Input)) {
        fail(port);
    }

    QElapsedTimer clock; // monotonic
    clock.start();
    const qint64 written = port.write(reinterpret_cast<const char*>(request), SC_FRAME_LEN);
    if (written != SC_FRAME_LEN || !port.waitForBytesWritten(settings_.read_total_ms)) {
        // waitForBytesWritten is false also when everything went out at once.
        if (written != SC_FRAME_LEN || port.bytesToWrite() > 0) {
            fail(port);
        }
    }

    // The read: at most read_total_ms from its start, and no more than
    // read_gap_ms of silence between two bytes.
    QElapsedTimer total;
    total.start();
    QElapsedTimer gap;
    gap.start();
    while (last_.reply_bytes < SC_FRAME_LEN) {
        if (port.bytesAvailable() == 0) {
            const qint64 left_total = settings_.read_total_ms - total.elapsed();
            const qint64 left_gap = settings_.read_gap_ms - gap.elapsed();
            const qint64 wait = std::min(left_total, left_gap);
            if (wait <= 0) {
                // The limits are checked on this thread's clock: held up
                // past them, it would give up on bytes that came in time
                // without ever looking. One look without waiting first.
                if (port.waitForReadyRead(0) && port.bytesAvailable() > 0) {
                    continue;
                }
                break;
            }
            if (!port.waitForReadyRead(static_cast<int>(wait))) {
                if (port.error() != QSerialPort::NoError &&
                    port.error() != QSerialPort::TimeoutError) {
                    fail(port);
                    break;
                }
                continue; // time-out: the loop checks the limits again
            }
        }
        const qint64 n = port.read(reinterpret_cast<char*>(last_.reply) + last_.reply_bytes,
                                   SC_FRAME_LEN - last_.reply_bytes);
        if (n < 0) {
            fail(port);
            break;
        }
        if (n > 0) {
            last_.reply_bytes += static_cast<int>(n);
            gap.restart();
        }
    }
    if (last_.reply_bytes < SC_FRAME_LEN) {
        last_.gave_up_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    }
    last_.write_to_result_us = clock.nsecsElapsed() / 1000;
    port.close();
}

bool ReplyValues(uint8_t code, const uint8_t reply[8], int values[3]) {
    ScFrame f{};
    std::memcpy(f.b, reply, SC_FRAME_LEN);
    if (!Sc_IsValidReply(f, code)) {
        return false;
    }
    values[0] = f.word(1);
    values[1] = f.word(2);
    values[2] = f.word(3);
    return true;
}

bool ReplyAccepted(const uint8_t reply[8]) {
    ScFrame f{};
    std::memcpy(f.b, reply, SC_FRAME_LEN);
    return Sc_IsAcceptance(f);
}

void CommandRequest(uint8_t type, int w1, int w2, int w3, uint8_t out[8]) {
    const auto low = [](int v) {
        return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
    };
    ScFrame req = Sc_Make(type, low(w1), low(w2), low(w3));
    if (type == SC_CODE) {
        // A code frame carries the code's low byte twice; the high byte of
        // the caller's value is dropped.
        req.b[2] = req.b[1];
        req.b[7] = Sc_Checksum(req.b);
    }
    std::memcpy(out, req.b, SC_FRAME_LEN);
}

bool SerialTransactions::ReadValues(uint8_t code, int values[3]) {
    const ScFrame req = Sc_MakeCode(code);
    transact(req.b);
    return ReplyValues(code, last_.reply, values);
}

bool SerialTransactions::SendCommand(uint8_t type, int w1, int w2, int w3) {
    uint8_t req[SC_FRAME_LEN];
    CommandRequest(type, w1, w2, w3, req);
    transact(req);
    return ReplyAccepted(last_.reply);
}
