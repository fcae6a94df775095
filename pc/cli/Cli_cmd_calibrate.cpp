// `calibrate CHANNEL REFERENCE`: one of the six measurements against an
// external reference. The converter moves the channel's offset so that the
// filtered value reads the reference, within the offset's limit; the client
// reads the value before and after and reports when the limit kept it from
// getting there.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_units.h"

#include <QThread>

#include <cstdlib>

namespace {

struct Channel {
    const char* name;
    const char* unit;
    int scale;
    int limit; // of the offset, in the channel's steps
    uint16_t request;
    int TGuiState::*measured;
    int TGuiState::*reference;
};

const Channel CHANNELS[] = {
    {"u1", "V", SCALE_U1, 150, REQ_CAL_U1, &TGuiState::meas_u1, &TGuiState::calref_u1},
    {"u2", "V", SCALE_U2, 400, REQ_CAL_U2, &TGuiState::meas_u2, &TGuiState::calref_u2},
    {"i11", "A", SCALE_I, 200, REQ_CAL_I11, &TGuiState::meas_i11, &TGuiState::calref_i11},
    {"i12", "A", SCALE_I, 400, REQ_CAL_I12, &TGuiState::meas_i12, &TGuiState::calref_i12},
    {"i21", "A", SCALE_I, 200, REQ_CAL_I21, &TGuiState::meas_i21, &TGuiState::calref_i21},
    {"i22", "A", SCALE_I, 400, REQ_CAL_I22, &TGuiState::meas_i22, &TGuiState::calref_i22},
};

// A filtered measurement settles within a few milliseconds of the new
// offset; this wait leaves room for that and for a noisy value.
constexpr int SETTLE_MS = 100;
// Distance from the reference, in the channel's steps, that still counts as
// reached: the measurement itself moves by a step or two.
constexpr int REACHED_STEPS = 3;

} // namespace

int Cmd_Calibrate(const Invocation& inv) {
    const QString name = inv.args[0].toLower();
    const Channel* ch = nullptr;
    for (const Channel& c : CHANNELS) {
        if (name == QLatin1String(c.name)) {
            ch = &c;
        }
    }
    if (ch == nullptr) {
        throw CliFailure{
            EXIT_USAGE,
            QStringLiteral("calibrate: unknown channel '%1' (u1, u2, i11, i12, i21, i22)")
                .arg(inv.args[0])};
    }
    const QString unit = QString::fromLatin1(ch->unit);
    const int ref = ParseScaled(inv.args[1], ch->scale, QStringLiteral("reference"));
    if (ref < -32768 || ref > 32767) {
        throw CliFailure{
            EXIT_USAGE,
            QStringLiteral("reference: %1 is outside what the frame carries (%2 to %3)")
                .arg(inv.args[1], Shown(-32768, ch->scale, unit), Shown(32767, ch->scale, unit))};
    }
    Session s(inv.port);
    s.connect();
    s.readAll();
    const int before = s.state().*(ch->measured);
    s.state().*(ch->reference) = ref;
    s.request(ch->request);
    QThread::msleep(SETTLE_MS);
    s.readAll();
    const int after = s.state().*(ch->measured);
    const QString upper = name.toUpper();
    Say(QStringLiteral("%1: read %2 before, reference %3, reads %4 now")
            .arg(upper, Shown(before, ch->scale, unit), Shown(ref, ch->scale, unit),
                 Shown(after, ch->scale, unit)));
    if (std::abs(after - ref) > REACHED_STEPS) {
        Warn(QStringLiteral(
                 "korvelctl: %1 does not read the reference: its calibration offset is limited to "
                 "±%2, and the correction needed was %3")
                 .arg(upper, Shown(ch->limit, ch->scale, unit),
                      Shown(ref - before, ch->scale, unit)));
        return EXIT_MISMATCH;
    }
    return EXIT_OK;
}
