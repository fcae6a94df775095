// The live view; see Cli_watch.h.
//
// On a terminal the view is redrawn in place every tick, with the keys that
// drive the converter on its last line; into a pipe or a file it prints one
// line per read rotation (1.6 s), so that a log of the output stays
// readable. The link is given up and taken up again as the
// service tool's user would: after going offline the view waits a second
// and connects again, for as long as it runs.
#include "Cli_watch.h"

#include "Cli_csv_log.h"
#include "Cli_exit.h"
#include "Cli_keyboard.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_settings.h"
#include "Cli_stop.h"
#include "Cli_units.h"
#include "Korvel_protocol.h"
#include "Korvel_registers.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unistd.h>

namespace {

constexpr int TICK_MS = 200;
constexpr int RECONNECT_TICKS = 5; // one second offline before connecting again

QString screen(const TGuiState& s, const QString& port, const QString& note) {
    const auto V = [](int v, int scale) { return Shown(v, scale, QStringLiteral("V")); };
    const auto A = [](int v) { return Shown(v, SCALE_I, QStringLiteral("A")); };
    QString t;
    t += QStringLiteral("korvelctl watch %1   %2   %3\n")
             .arg(port, s.connected != 0 ? QStringLiteral("ONLINE") : QStringLiteral("OFFLINE"),
                  IsoNow().mid(11, 8));
    t += QStringLiteral("Device     serial %1   software %2\n").arg(SerialText(s), VersionText(s));
    t += QStringLiteral("State      %1\n").arg(StateSummary(s.status_reg, s.fault_reg));
    t += QStringLiteral("Measured   U1 %1   U2 %2\n")
             .arg(V(s.meas_u1, SCALE_U1), V(s.meas_u2, SCALE_U2));
    t += QStringLiteral("           I11 %1   I12 %2   I21 %3   I22 %4\n")
             .arg(A(s.meas_i11), A(s.meas_i12), A(s.meas_i21), A(s.meas_i22));
    t += QStringLiteral("           temp1 %1 °C   temp2 %2 °C\n").arg(s.meas_t1).arg(s.meas_t2);
    t += QStringLiteral("Settings   U2 %1 (max %2)   I1 fuse %3   I2 fuse %4   Co %5\n")
             .arg(V(s.u2_actual, SCALE_U2), V(s.u2max_actual, SCALE_U2), A(s.i1fuse_actual),
                  A(s.i2fuse_actual), ShownSetting(S_CAP, s.cap_actual));
    t += QStringLiteral("Status     %1  %2\n")
             .arg(Hex16(s.status_reg), SetBitCaptions(s.status_reg, false));
    t += QStringLiteral("Faults     %1  %2\n")
             .arg(Hex16(s.fault_reg), SetBitCaptions(s.fault_reg, true));
    if (!note.isEmpty()) {
        t += note + QLatin1Char('\n');
    }
    return t;
}

QString line(const TGuiState& s, double seconds) {
    return QStringLiteral(
               "%1 s  %2  U1 %3 V  U2 %4 V  I12 %5 A  I22 %6 A  T %7/%8 C  status %9  faults %10")
        .arg(QString::number(seconds, 'f', 1), StateSummary(s.status_reg, s.fault_reg),
             ShownNumber(s.meas_u1, SCALE_U1), ShownNumber(s.meas_u2, SCALE_U2),
             ShownNumber(s.meas_i12, SCALE_I), ShownNumber(s.meas_i22, SCALE_I),
             QString::number(s.meas_t1), QString::number(s.meas_t2), Hex16(s.status_reg))
        .arg(SetBitCaptions(s.fault_reg, true));
}

// The keys of the live view on a terminal: start, stop and a new U2
// set-point go out through the cycle's requests, as the window's buttons
// send them, so that a headless run can be driven from the view alone.
class WatchKeys {
  public:
    explicit WatchKeys(bool enabled) : keyboard_(enabled ? new RawKeyboard(true) : nullptr) {}
    bool enabled() const { return keyboard_ && keyboard_->active(); }
    bool quit() const { return quit_; }

    // Waits up to `ms` for keys and acts on them; true when one came.
    bool serve(TGuiState& s, bool status_read, bool values_read, qint64 ms) {
        bool any = false;
        if (deferred_ != 0 && status_read && s.connected != 0) {
            const int c = deferred_;
            deferred_ = 0;
            key(c, s, status_read, values_read);
            any = true;
        }
        QElapsedTimer t;
        t.start();
        do {
            const int c =
                RawKeyboard::ReadKey(static_cast<int>(std::max<qint64>(0, ms - t.elapsed())));
            if (c == -2) {
                quit_ = true; // the terminal is gone
                return true;
            }
            if (c >= 0) {
                key(c, s, status_read, values_read);
                any = true;
            }
        } while (!quit_ && t.elapsed() < ms && !StopRequested());
        return any;
    }

    // After a tick: the answer to a command the keys sent.
    void after(const TickResult& r) {
        if (r.transaction && r.write && !sent_.isEmpty()) {
            note_ = sent_ + (r.ok ? QStringLiteral(": accepted")
                                  : QStringLiteral(": not accepted (no valid acknowledge)"));
            sent_.clear();
        }
    }

    QString bottom() const {
        QString t;
        if (!note_.isEmpty()) {
            t += note_ + QLatin1Char('\n');
        }
        if (editing_) {
            return t +
                   QStringLiteral("U2 set-point in V: %1_   (Enter sends, Esc cancels)").arg(text_);
        }
        return t + QStringLiteral("keys: s start  x stop  u U2 set-point  +/- U2 by 0.5 V  "
                                  "q quit   (Ctrl-C ends with status 130)");
    }

  private:
    void send(TGuiState& s, uint16_t bit, const QString& what) {
        s.requests = static_cast<uint16_t>(s.requests | bit);
        sent_ = what;
        note_ = what + QStringLiteral(": sent");
    }

    void setU2(TGuiState& s, int u2) {
        Settings want;
        want[S_U2] = SaturateU16(u2);
        LoadRequired(s, SettingsFromState(s), want);
        send(s, REQ_SETPOINT,
             QStringLiteral("U2 set-point %1").arg(ShownSetting(S_U2, *want[S_U2])));
    }

    void key(int c, TGuiState& s, bool status_read, bool values_read) {
        if (editing_) {
            if (c == '\r' || c == '\n') {
                editing_ = false;
                try {
                    setU2(s, ParseScaled(text_, SettingFields()[S_U2].scale,
                                         QStringLiteral("U2 set-point")));
                } catch (const CliFailure& f) {
                    note_ = f.message;
                }
            } else if (c == 0x1b) {
                editing_ = false;
                note_.clear();
            } else if (c == 0x7f || c == 0x08) {
                text_.chop(1);
            } else if (std::isprint(c) != 0 && text_.size() < 12) {
                text_ += QLatin1Char(static_cast<char>(c));
            }
            return;
        }
        // Start and stop need the state; a new set-point needs every value
        // the set-point frame carries besides it.
        const bool online = s.connected != 0 && status_read;
        const bool complete = online && values_read;
        switch (c) {
        case 'q':
        case 'Q':
            quit_ = true;
            return;
        case 's':
            if (!online) {
                deferred_ = c; // acted on once the state is read
                note_ = QStringLiteral("start: waiting for the converter's state");
            } else if ((s.status_reg & STAT_STB) == 0) {
                note_ = QStringLiteral("start: the converter starts only from stand-by; it is: %1")
                            .arg(StateSummary(s.status_reg, s.fault_reg));
            } else {
                send(s, REQ_START, QStringLiteral("start"));
            }
            return;
        case 'x':
            if (online) {
                send(s, REQ_STOP, QStringLiteral("stop"));
            } else {
                deferred_ = c;
                note_ = QStringLiteral("stop: waiting for the converter's state");
            }
            return;
        case 'u':
            if (complete) {
                editing_ = true;
                text_.clear();
            } else {
                note_ = QStringLiteral("U2 set-point: wait until every value is read");
            }
            return;
        case '+':
        case '-':
            if (complete) {
                setU2(s, s.u2_actual + (c == '+' ? 50 : -50));
            }
            return;
        default:
            note_ = QStringLiteral("'%1' is no key of the view").arg(QString(QChar(c)));
            return;
        }
    }

    std::unique_ptr<RawKeyboard> keyboard_;
    int deferred_ = 0; // start or stop typed before the state was read
    bool quit_ = false;
    bool editing_ = false;
    QString text_;
    QString note_;
    QString sent_;
};

} // namespace

int RunWatch(Session& session, const Invocation& inv) {
    double duration_s = -1;
    if (inv.has(QStringLiteral("duration"))) {
        duration_s =
            ParseDuration(inv.value(QStringLiteral("duration")), QStringLiteral("--duration")) /
            1000.0;
    }
    std::unique_ptr<CsvLog> csv;
    if (inv.has(QStringLiteral("csv"))) {
        csv = std::make_unique<CsvLog>(inv.value(QStringLiteral("csv")),
                                       inv.has(QStringLiteral("force")));
    }
    InstallStopSignals();
    const bool tty = isatty(STDOUT_FILENO) != 0;
    WatchKeys keys(tty && isatty(STDIN_FILENO) != 0);
    TGuiState& s = session.state();
    if (s.connected == 0) {
        session.connect();
    }
    NullView view;
    QElapsedTimer clock;
    clock.start();
    qint64 next_ms = 0;
    int offline_ticks = 0;
    bool ever_online = false;
    bool complete = false;
    bool status_read = false;
    QString note;
    const auto draw = [&]() {
        if (!tty) {
            return;
        }
        QString text = screen(s, session.port(), note);
        if (keys.enabled()) {
            text += keys.bottom() + QLatin1Char('\n');
        }
        std::fputs("\x1b[H\x1b[J", stdout);
        std::fputs(text.toUtf8().constData(), stdout);
        std::fflush(stdout);
    };
    while (!StopRequested() && !keys.quit() &&
           (duration_s < 0 || clock.elapsed() < duration_s * 1000)) {
        const TickResult r = PollingCycle_Tick(s, session.link(), view);
        keys.after(r);
        const double t = clock.elapsed() / 1000.0;
        if (r.offline) {
            if (++offline_ticks >= RECONNECT_TICKS) {
                offline_ticks = 0;
                s.connected = 1; // connect again, as the user would
            }
        } else {
            offline_ticks = 0;
        }
        if (r.offline) {
            complete = false;
            status_read = false;
        }
        if (r.transaction && r.ok) {
            note.clear();
            ever_online = true;
            // Rows begin once every value has been read on this connection.
            complete = complete || (!r.write && r.code_or_type == SC_GET_FUSES);
            status_read = status_read || (!r.write && r.code_or_type == SC_GET_STATUS);
            if (!r.write && complete && csv) {
                csv->row(s, t);
            }
        }
        if (r.went_offline || (s.connected == 0 && note.isEmpty())) {
            note = session.linkFailure(QString()).message + QStringLiteral("; trying again");
            if (!tty) {
                Warn(QStringLiteral("%1 s  OFFLINE: %2").arg(QString::number(t, 'f', 1), note));
            }
        }
        draw();
        if (!tty && r.transaction && !r.write && r.ok && r.code_or_type == SC_GET_FUSES) {
            Say(line(s, t));
        }
        next_ms += TICK_MS;
        qint64 wait = next_ms - clock.elapsed();
        if (keys.enabled()) {
            // Keys are answered at once; the tick keeps its 200 ms.
            while (wait > 0 && !keys.quit() && !StopRequested()) {
                if (keys.serve(s, status_read, complete, wait)) {
                    draw();
                }
                wait = next_ms - clock.elapsed();
            }
        } else if (wait > 0) {
            QThread::msleep(static_cast<unsigned long>(wait));
        }
        if (wait <= 0 && next_ms < clock.elapsed()) {
            next_ms = clock.elapsed(); // a slow tick does not make the next ones hurry
        }
    }
    if (csv) {
        csv->close();
        Warn(QStringLiteral("%1 rows written to %2")
                 .arg(csv->rows())
                 .arg(inv.value(QStringLiteral("csv"))));
    }
    if (StopRequested()) {
        return StopExitCode();
    }
    if (s.connected == 0 || !ever_online) {
        const CliFailure f = session.linkFailure(QString());
        throw CliFailure{EXIT_LINK,
                         ever_online ? QStringLiteral("the link was down at the end: ") + f.message
                                     : f.message};
    }
    return EXIT_OK;
}

int Cmd_Watch(const Invocation& inv) {
    Session session(inv.port);
    return RunWatch(session, inv);
}
