// The client's conversation with the converter; see Cli_session.h.
#include "Cli_session.h"

#include "Cli_exit.h"
#include "Korvel_protocol.h"
#include "Korvel_registers.h"

#include <QThread>

namespace {

// Free port between two transactions of a one-shot command: another
// program waiting for the port tries it every few milliseconds.
constexpr int MIN_GAP_MS = 40;
// Distance of the status reads while waiting; well inside the converter's
// one-second service-link guard.
constexpr int WAIT_POLL_MS = 200;

// The length is tested first, so a short reply is turned down before its bytes are looked at. The
// checksum has to match as well: a damaged frame counts as a failed transaction, not as a refusal.
bool isRefusal(const TransactionInfo& t) {
    return t.reply_bytes == SC_FRAME_LEN && t.reply[0] == SC_ACK && t.reply[1] == SC_REFUSED &&
           t.reply[2] == SC_REFUSED && Sc_Checksum(t.reply) == t.reply[7];
}

} // namespace

// state_ is declared before link_ in the class and is therefore constructed when link_ receives
// it. Keep that order.
Session::Session(const QString& port) : link_(state_) {
    state_.com_port = port;
}

void Session::connect() {
    state_.connected = 0;
    // Called directly and not through tick(), which throws whenever the link is down after a
    // cycle.
    PollingCycle_Tick(state_, link_, null_view_); // the offline tick resets the record
    state_.connected = 1;
    // Failures from an earlier connection must not count towards the limit of the new one.
    state_.fail_count = 0;
    state_.fail_count_at_wrap = 0;
}

// The gap runs from the end of the last transaction: 15 ms after it, this sleeps another 25 ms.
// Before the first transaction the timer has not been started, hence the flag.
void Session::pace() {
    if (any_transaction_) {
        const qint64 left = MIN_GAP_MS - since_last_.elapsed();
        if (left > 0) {
            QThread::msleep(static_cast<unsigned long>(left));
        }
    }
}

// A port error is reported first, because then the converter was never reached. The count is
// FAIL_LIMIT + 1 since the link is given up only when the limit is exceeded.
CliFailure Session::linkFailure(const QString& doing) const {
    const TransactionInfo& t = link_.last();
    if (t.port_failed) {
        return {EXIT_LINK,
                QStringLiteral("cannot use the port %1: %2").arg(state_.com_port, t.port_error)};
    }
    return {EXIT_LINK,
            QStringLiteral("the converter on %1 does not answer%2 (no valid reply within "
                           "the 45 ms read window, %3 times)")
                .arg(state_.com_port, doing.isEmpty() ? QString() : QStringLiteral(" ") + doing)
                .arg(FAIL_LIMIT + 1)};
}

TickResult Session::tick(DisplayView& view) {
    pace();
    // Noted before the cycle runs, because the cycle may change it while taking the link down.
    const bool was_pending = state_.write_pending == 1;
    QElapsedTimer started;
    started.start();
    const TickResult r = PollingCycle_Tick(state_, link_, view);
    if (r.transaction) {
        since_last_.start();
        any_transaction_ = true;
    }
    // Tested before the link state, so that a refusal is reported as one even if the same
    // transaction also brought the link down.
    if (r.transaction && r.write && !r.ok && isRefusal(link_.last())) {
        throw CliFailure{EXIT_REFUSED,
                         QStringLiteral("the converter refused the command (frame type %1): "
                                        "it answered with the refusal 174")
                             .arg(r.code_or_type)};
    }
    if (state_.connected == 0) {
        if (link_.last().port_failed) {
            throw linkFailure(QString());
        }
        throw linkFailure(was_pending ? QStringLiteral("to the command") : QString());
    }
    return r;
}

// A call may begin in the middle of a rotation. Reaching the wrap then proves nothing, so the end
// counts only after a good status read in this call. A dead link ends the loop through the
// exception from tick().
void Session::readAll() {
    bool saw_status = false;
    for (;;) {
        const TickResult r = tick(null_view_);
        if (r.transaction && !r.write && r.ok && r.code_or_type == SC_GET_STATUS) {
            saw_status = true;
        }
        if (saw_status && state_.poll_step >= POLL_WRAP) {
            return;
        }
    }
}

// Only clears the two marks; the reading happens in later ticks, for example in readAll().
void Session::rereadIdentity() {
    state_.ident_read = 0;
    state_.dt_read = 0;
}

// `bit` must have exactly one bit set, or the search below finds no match. 0x0004 gives index 2.
void Session::request(uint16_t bit) {
    state_.requests = static_cast<uint16_t>(state_.requests | bit);
    WriteCommand wanted;
    int index = 0;
    while ((1u << index) != bit) {
        ++index;
    }
    // Worked out beforehand to learn the frame type by which the finished write is recognised.
    CommandForRequest(state_, index, wanted);
    bool taken = false;
    for (;;) {
        const TickResult r = tick(null_view_);
        // This test stands before the one that sets `taken`, so a write finishing in the very tick
        // that loads the request is not mistaken for it.
        if (taken && r.write && r.ok && r.code_or_type == wanted.type) {
            return;
        }
        if ((state_.requests & bit) == 0) {
            taken = true; // loaded at the end of this tick, sent on a later one
        }
    }
}

// Running out of time is no error here: the method just returns. The clock is checked between
// rotations, so the wait can last one rotation longer.
void Session::waitStartupOver() {
    // The delay is 1 s; the rest is room for a loaded machine.
    constexpr int STARTUP_WAIT_MS = 3000;
    QElapsedTimer clock;
    clock.start();
    while ((state_.status_reg & STAT_AFTST) == 0 && clock.elapsed() < STARTUP_WAIT_MS) {
        readAll();
    }
}

// Judges the last status word read, so it is only as fresh as the latest rotation.
bool Session::idle() const {
    return (state_.status_reg & (STAT_REQUEST | STAT_RUNNING)) == 0;
}

void Session::waitForRestart(int timeout_ms, int before) {
    QElapsedTimer clock;
    clock.start();
    bool restarted = false;
    // The start-up delay counts only once it has been seen over: a command
    // given during the delay must not pass for its restart.
    bool delay_over = (before & STAT_AFTST) != 0;
    while (clock.elapsed() < timeout_ms) {
        pace();
        QElapsedTimer started;
        started.start();
        int v[3] = {0, 0, 0};
        // Reads over the link directly, because the polling cycle would count the silence of a
        // restarting converter as failures and give up the link.
        const bool ok = link_.ReadValues(SC_GET_STATUS, v);
        since_last_.start();
        any_transaction_ = true;
        if (link_.last().port_failed && !link_.last().port_busy) {
            throw linkFailure(QString());
        }
        if (ok) {
            // Once seen, a restart stays noted, so the loop can go on waiting for the parameters.
            // If `before` shows the delay still running, a clear STAT_AFTST proves nothing until
            // one read has shown it set.
            if ((v[0] & STAT_COM) == 0 || (v[0] & STAT_LOADED) == 0 ||
                (delay_over && (v[0] & STAT_AFTST) == 0)) {
                restarted = true;
            }
            delay_over = delay_over || (v[0] & STAT_AFTST) != 0;
            if (restarted && (v[0] & STAT_LOADED) != 0) {
                connect();
                return;
            }
        }
        // Counted from the start of the read: after a read of 45 ms, 155 ms remain.
        const qint64 left = WAIT_POLL_MS - started.elapsed();
        if (left > 0) {
            QThread::msleep(static_cast<unsigned long>(left));
        }
    }
    throw CliFailure{EXIT_LINK,
                     restarted ? QStringLiteral("the converter on %1 restarted but did not load "
                                                "its parameters within %2 s")
                                     .arg(state_.com_port)
                                     .arg(timeout_ms / 1000)
                               : QStringLiteral("the converter on %1 did not restart within %2 s")
                                     .arg(state_.com_port)
                                     .arg(timeout_ms / 1000)};
}
