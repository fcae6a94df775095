// `start`, `stop`, `restart`, `clear`, `save`: the actions. Where the
// converter would acknowledge a command and then ignore it (start outside
// stand-by, clear, save or restart while it runs), the client tests the
// state first and reports a refusal instead of sending a command that does
// nothing; afterwards it reads the converter again to show that the action
// took effect.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_watch.h"
#include "Cli_write.h"
#include "Korvel_protocol.h"
#include "Korvel_registers.h"

#include <QElapsedTimer>

namespace {

constexpr int32_t STAGE_ENABLES = STAT_LLC1EN | STAT_LLC2EN;

QString stateOf(Session& s) {
    return StateSummary(s.state().status_reg, s.state().fault_reg);
}

void connected(Session& s) {
    s.connect();
    s.readAll();
}

const char* const WATCH_NOTE =
    "note: a converter that has been talked to stops with a communication fault 1 s after the last "
    "exchange; keep 'korvelctl watch' (or the service tool) running, or use 'start --watch'";

// Longest wait for stand-by: the start-up delay is 1 s, a fault's release
// 2 s and the wait after it another 2 s.
constexpr int STANDBY_WAIT_MS = 6000;

// States that pass by themselves: the start-up delay after a restart, and
// the wait after a fault that has cleared (a service link that fell silent
// for a second leaves one behind). `start` waits them out, talking all the
// while, instead of refusing.
bool passing(const TGuiState& s) {
    const int faults = s.fault_reg & FAULT_ANY & ~FAULT_COM;
    return faults == 0 && (s.status_reg & STAGE_ENABLES) != 0 &&
           (s.status_reg & STAT_LOADED) != 0 &&
           ((s.status_reg & STAT_AFTST) == 0 || (s.fault_reg & (FAULT_AFW | FAULT_COM)) != 0);
}

} // namespace

int Cmd_Start(const Invocation& inv) {
    Session s(inv.port);
    connected(s);
    QElapsedTimer waited;
    waited.start();
    while ((s.state().status_reg & (STAT_STB | STAT_REQUEST | STAT_RUNNING)) == 0 &&
           passing(s.state()) && waited.elapsed() < STANDBY_WAIT_MS) {
        s.readAll();
    }
    const int st = s.state().status_reg;
    if ((st & (STAT_REQUEST | STAT_RUNNING)) != 0) {
        Say(QStringLiteral("the converter already has a run request (%1)").arg(stateOf(s)));
    } else if ((st & STAT_STB) == 0) {
        QString why;
        if ((s.state().fault_reg & FAULT_ANY) != 0) {
            why = QStringLiteral("; faults: ") +
                  SetBitCaptions(s.state().fault_reg & FAULT_ANY, true);
        } else if ((st & STAGE_ENABLES) == 0) {
            why = QStringLiteral("; no stage is enabled ('korvelctl set --llc1 on')");
        } else if ((st & STAT_LOADED) == 0) {
            why = QStringLiteral("; its parameters are not loaded");
        } else if ((s.state().fault_reg & FAULT_AFW) != 0 || (st & STAT_AFTST) == 0) {
            why = QStringLiteral("; it did not reach stand-by within %1 s")
                      .arg(STANDBY_WAIT_MS / 1000);
        }
        throw CliFailure{EXIT_REFUSED,
                         QStringLiteral("refused: the converter starts only from stand-by; "
                                        "its state: %1%2")
                             .arg(stateOf(s), why)};
    } else {
        s.request(REQ_START);
        s.readAll();
        if ((s.state().status_reg & (STAT_REQUEST | STAT_RUNNING)) == 0) {
            throw CliFailure{EXIT_REFUSED,
                             QStringLiteral("the converter acknowledged the start but did not "
                                            "take the run request; its state: %1")
                                 .arg(stateOf(s))};
        }
        Say(QStringLiteral("run requested; state: %1").arg(stateOf(s)));
    }
    if (inv.has(QStringLiteral("watch"))) {
        return RunWatch(s, inv);
    }
    Warn(QString::fromLatin1(WATCH_NOTE));
    return EXIT_OK;
}

int Cmd_Stop(const Invocation& inv) {
    Session s(inv.port);
    connected(s);
    s.request(REQ_STOP);
    s.readAll();
    if ((s.state().status_reg & STAT_REQUEST) != 0) {
        throw CliFailure{EXIT_REFUSED,
                         QStringLiteral("the converter acknowledged the stop but still has a "
                                        "run request")};
    }
    Say(QStringLiteral("stopped; state: %1").arg(stateOf(s)));
    return EXIT_OK;
}

int Cmd_Restart(const Invocation& inv) {
    Session s(inv.port);
    connected(s);
    if (!s.idle()) {
        RefuseBusy(s, QStringLiteral("the controller restarts"));
    }
    // The restart is never answered, so it does not go through the cycle's
    // requests (which would repeat it until the link is given up): one
    // frame, and then the wait for the converter to come back.
    s.waitStartupOver();
    const int before = s.state().status_reg;
    s.link().SendCommand(SC_CODE, SC_RESTART, 0, 0);
    if (s.link().last().port_failed) {
        throw s.linkFailure(QString());
    }
    s.waitForRestart(RESTART_TIMEOUT_MS, before);
    s.readAll();
    Say(QStringLiteral("restarted; state: %1").arg(stateOf(s)));
    return EXIT_OK;
}

int Cmd_Clear(const Invocation& inv) {
    Session s(inv.port);
    connected(s);
    if (!s.idle()) {
        RefuseBusy(s, QStringLiteral("the parameters can be cleared"));
    }
    s.request(REQ_CLEAR);
    s.rereadIdentity();
    s.readAll();
    const Settings now = SettingsFromState(s.state());
    for (int i = 0; i < SETTING_COUNT; ++i) {
        Say(QStringLiteral("%1: %2").arg(QString::fromUtf8(SettingFields()[i].label),
                                         ShownSetting(i, *now[i])));
    }
    Warn(QStringLiteral(
        "the factory defaults are in the converter's working memory; 'korvelctl save' "
        "stores them"));
    return EXIT_OK;
}

int Cmd_Save(const Invocation& inv) {
    Session s(inv.port);
    connected(s);
    const Settings before = SettingsFromState(s.state());
    SaveAndReload(s);
    const Settings after = SettingsFromState(s.state());
    const QStringList lost = SettingDifferences(before, after, QStringLiteral("before the save"),
                                                QStringLiteral("after the restart"), after);
    if (!lost.isEmpty()) {
        Warn(QStringLiteral("korvelctl: the converter does not hold what was saved:\n  ") +
             lost.join(QStringLiteral("\n  ")));
        return EXIT_MISMATCH;
    }
    Say(QStringLiteral("saved; after its restart the converter holds the saved settings (%1)")
            .arg(stateOf(s)));
    return EXIT_OK;
}
