// The live view; see Cli_watch.h.
//
// On a terminal the view is redrawn in place every tick; into a pipe or a
// file it prints one line per read rotation (1.6 s), so that a log of the
// output stays readable. The link is given up and taken up again as the
// service tool's user would: after going offline the view waits a second
// and connects again, for as long as it runs.
#include "Cli_watch.h"

#include "Cli_csv_log.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_settings.h"
#include "Cli_stop.h"
#include "Cli_units.h"
#include "Korvel_protocol.h"

#include <QElapsedTimer>
#include <QThread>

#include <memory>
#include <unistd.h>

namespace {

constexpr int TICK_MS = 200;
constexpr int RECONNECT_TICKS = 5; // one second offline before connecting again

QString screen(const TGuiState& s, const QString& port, const QString& note) {
    const auto V = [](int v, int scale) { return Shown(v, scale, QStringLiteral("V")); };
    const auto A = [](int v) { return Shown(v, SCALE_I, QStringLiteral("A")); };
    QString t;
    t += QStringLiteral("korvelctl watch %1   %2   %3   (Ctrl-C ends)\n")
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

} // namespace

int RunWatch(Session& session, const Invocation& inv) {
    double duration_s = -1;
    if (inv.has(QStringLiteral("duration"))) {
        const int ms =
            ParseScaled(inv.value(QStringLiteral("duration")), 1000, QStringLiteral("--duration"));
        if (ms <= 0) {
            throw CliFailure{EXIT_USAGE, QStringLiteral("--duration: must be above 0 s")};
        }
        duration_s = ms / 1000.0;
    }
    std::unique_ptr<CsvLog> csv;
    if (inv.has(QStringLiteral("csv"))) {
        csv = std::make_unique<CsvLog>(inv.value(QStringLiteral("csv")));
    }
    InstallStopSignals();
    const bool tty = isatty(STDOUT_FILENO) != 0;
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
    QString note;
    while (!StopRequested() && (duration_s < 0 || clock.elapsed() < duration_s * 1000)) {
        const TickResult r = PollingCycle_Tick(s, session.link(), view);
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
        }
        if (r.transaction && r.ok) {
            note.clear();
            ever_online = true;
            // Rows begin once every value has been read on this connection.
            complete = complete || (!r.write && r.code_or_type == SC_GET_FUSES);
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
        if (tty) {
            std::fputs("\x1b[H\x1b[J", stdout);
            std::fputs(screen(s, session.port(), note).toUtf8().constData(), stdout);
            std::fflush(stdout);
        } else if (r.transaction && !r.write && r.ok && r.code_or_type == SC_GET_FUSES) {
            Say(line(s, t));
        }
        next_ms += TICK_MS;
        const qint64 wait = next_ms - clock.elapsed();
        if (wait > 0) {
            QThread::msleep(static_cast<unsigned long>(wait));
        } else {
            next_ms = clock.elapsed(); // a slow tick does not make the next ones hurry
        }
    }
    if (csv) {
        Warn(QStringLiteral("%1 rows written to %2")
                 .arg(csv->rows())
                 .arg(inv.value(QStringLiteral("csv"))));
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
