// Writing steps; see Cli_write.h.
#include "Cli_write.h"

#include "Cli_output.h"
#include "Korvel_registers.h"

namespace {

// Turns wanted settings into write requests on a session, and a save into a request, a restart and
// a fresh read. WriteSettings first combines the wanted values with the present ones in the
// session's state, which the requests that follow rely on. SaveAndReload ends in RefuseBusy, which
// throws, before it asks a busy converter for anything.
bool anyOf(const Settings& s, std::initializer_list<int> fields) {
    for (int i : fields) {
        if (s[i]) {
            return true;
        }
    }
    return false;
}

} // namespace

void WriteSettings(Session& session, const Settings& sent, const Settings& have) {
    LoadRequired(session.state(), have, sent);
    if (anyOf(sent, {S_U2, S_U2MAX, S_CAP})) {
        session.request(REQ_SETPOINT);
    }
    // One request covers the whole group: with just S_LLC1 and S_CO given, REQ_LIMITS and then
    // REQ_DEADTIME go out, and the set-point and serial requests are skipped.
    if (anyOf(sent, {S_I1FUSE, S_I2FUSE, S_LLC1, S_LLC2, S_SR1, S_SR2, S_AUTOSR, S_LATCH})) {
        session.request(REQ_LIMITS);
    }
    if (sent[S_SERIAL]) {
        session.request(REQ_SERIAL);
    }
    if (anyOf(sent, {S_CO, S_LM, S_OFFSET})) {
        session.request(REQ_DEADTIME);
    }
    session.rereadIdentity();
}

void RefuseBusy(Session& session, const QString& what) {
    throw CliFailure{
        EXIT_REFUSED,
        QStringLiteral("refused: %1 only while the converter is idle (no run "
                       "request, not running); its state: %2. Stop it first "
                       "('korvelctl stop').")
            .arg(what, StateSummary(session.state().status_reg, session.state().fault_reg))};
}

void SaveAndReload(Session& session) {
    if (!session.idle()) {
        RefuseBusy(session, QStringLiteral("the parameters can be saved"));
    }
    session.waitStartupOver();
    // Must be taken before the request, because waitForRestart is given the status from before the
    // save.
    const int before = session.state().status_reg;
    session.request(REQ_SAVE);
    session.waitForRestart(RESTART_TIMEOUT_MS, before);
    session.readAll();
    // Tested after readAll, so that the bit comes from the restarted converter.
    if ((session.state().status_reg & STAT_MEMFAULT) != 0) {
        throw CliFailure{EXIT_MISMATCH,
                         QStringLiteral("the save failed: after its restart the converter found "
                                        "no good parameter page in its flash (memory-fault bit "
                                        "set) and runs on its factory defaults; the values it "
                                        "held before the save are not kept. Write them again "
                                        "(korvelctl restore BACKUP) once the flash takes them.")};
    }
}
