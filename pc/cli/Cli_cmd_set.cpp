// `set`, `serial`, `deadtime`: writes of settings. Each reads the converter
// first, so that every field not given keeps the converter's present value,
// writes through the cycle's requests, reads back and reports every value
// the converter holds differently from what was asked (its clamp).
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"
#include "Cli_settings.h"
#include "Cli_units.h"
#include "Cli_write.h"
#include "Korvel_registers.h"

namespace {

// Both members are indexed by the S_ constants, and an empty entry means the option was not given.
// They differ only where a scaled value exceeds 16 bits: 70000 stays 70000 in asked while sent is
// limited to the frame's range, so the read-back still shows the user a difference.
struct Asked {
    Settings asked; // as the user gave them
    Settings sent;  // what the frame can carry
};

void askScaled(const Invocation& inv, const char* option, int index, Asked& a) {
    const QString name = QString::fromLatin1(option);
    if (!inv.has(name)) {
        return;
    }
    const int v =
        ParseScaled(inv.value(name), SettingFields()[index].scale, QStringLiteral("--") + name);
    a.asked[index] = v;
    a.sent[index] = SaturateU16(v);
}

void askBit(const Invocation& inv, const char* option, int index, Asked& a) {
    const QString name = QString::fromLatin1(option);
    if (inv.has(name)) {
        // Both members get the same 1 or 0, since a switch needs no limiting. "off" stores a 0,
        // which still counts as given.
        a.asked[index] = a.sent[index] =
            ParseOnOff(inv.value(name), QStringLiteral("--") + name) ? 1 : 0;
    }
}

// Writes the asked fields, reads back, prints what the converter holds now
// and returns the exit status.
int writeAndVerify(Session& session, const Asked& a, const Settings& have) {
    // The present values go along because the requests carry more than the asked fields; have
    // fills the entries that are empty in sent.
    WriteSettings(session, a.sent, have);
    // The comparison below needs values read after the write; the state from before it would hide
    // a clamp.
    session.readAll();
    const Settings now = SettingsFromState(session.state());
    for (int i = 0; i < SETTING_COUNT; ++i) {
        if (a.asked[i]) {
            Say(QStringLiteral("%1: %2").arg(QString::fromUtf8(SettingFields()[i].label),
                                             ShownSetting(i, *now[i])));
        }
    }
    // Compares with asked, not sent, so that a value cut to 16 bits is reported as well as one the
    // converter clamped.
    const QStringList off = SettingDifferences(a.asked, now, QStringLiteral("asked"),
                                               QStringLiteral("the converter holds"), now);
    if (!off.isEmpty()) {
        QString hint;
        // value_or(0) keeps the hint away when --llc2 was not given. With `--llc2 on` while LLC1
        // is off, both enables read back 0 and the hint explains why.
        if (a.asked[S_LLC2].value_or(0) != 0 && now[S_LLC2] == 0 && now[S_LLC1] == 0) {
            hint = QStringLiteral(
                "\n(stage 2 runs only with stage 1: the converter clears the LLC2 enable "
                "while LLC1 is off)");
        }
        Warn(QStringLiteral("korvelctl: the converter accepted the values but holds other ones "
                            "(out of its range, clamped):\n  ") +
             off.join(QStringLiteral("\n  ")) + hint);
        return EXIT_MISMATCH;
    }
    return EXIT_OK;
}

} // namespace

int Cmd_Set(const Invocation& inv) {
    Asked a;
    // All options are parsed before the session opens, so a bad value ends the command without any
    // exchange with the converter.
    askScaled(inv, "u2", S_U2, a);
    askScaled(inv, "u2max", S_U2MAX, a);
    askScaled(inv, "i1fuse", S_I1FUSE, a);
    askScaled(inv, "i2fuse", S_I2FUSE, a);
    if (inv.has(QStringLiteral("cap"))) {
        a.asked[S_CAP] = a.sent[S_CAP] = ParseCapacitance(inv.value(QStringLiteral("cap")));
    }
    askBit(inv, "llc1", S_LLC1, a);
    askBit(inv, "llc2", S_LLC2, a);
    askBit(inv, "sr1", S_SR1, a);
    askBit(inv, "sr2", S_SR2, a);
    askBit(inv, "autosr", S_AUTOSR, a);
    askBit(inv, "latch", S_LATCH, a);
    bool any = false;
    for (const auto& v : a.asked) {
        // Tests for presence, not for a non-zero value: `set --llc1 off` is a valid request.
        any = any || v.has_value();
    }
    if (!any) {
        throw CliFailure{EXIT_USAGE, QStringLiteral("set: nothing to set; give at least one option "
                                                    "(korvelctl set --help)")};
    }
    Session session(inv.port);
    session.connect();
    session.readAll();
    const Settings have = SettingsFromState(session.state());
    // Asking for the capacitance the converter already has is allowed while it runs; only a change
    // needs it idle.
    if (a.sent[S_CAP] && *a.sent[S_CAP] != *have[S_CAP] && !session.idle()) {
        RefuseBusy(session, QStringLiteral("the output capacitance can be changed"));
    }
    return writeAndVerify(session, a, have);
}

int Cmd_Serial(const Invocation& inv) {
    Asked a;
    if (!inv.args.isEmpty()) {
        // The range here is wider than the 0..99999999 the help names. 100000000 is sent, and a
        // different number read back ends in EXIT_MISMATCH.
        a.asked[S_SERIAL] = a.sent[S_SERIAL] =
            ParseInt(inv.args[0], 0, 2147483647LL, QStringLiteral("serial number"));
    }
    Session session(inv.port);
    session.connect();
    session.readAll();
    // Tests for presence, so `serial 0` writes zero instead of showing the number.
    if (!a.asked[S_SERIAL]) {
        Say(QString::number(session.state().serial_number));
        return EXIT_OK;
    }
    return writeAndVerify(session, a, SettingsFromState(session.state()));
}

int Cmd_Deadtime(const Invocation& inv) {
    Asked a;
    // Takes whole numbers within the field's own lo..hi, so unlike askScaled it needs no separate
    // limited value for sent.
    const auto ask = [&](const char* option, int index) {
        const QString name = QString::fromLatin1(option);
        if (inv.has(name)) {
            const SettingField& f = SettingFields()[index];
            a.asked[index] = a.sent[index] =
                ParseInt(inv.value(name), f.lo, f.hi, QStringLiteral("--") + name);
        }
    };
    ask("co", S_CO);
    ask("lm", S_LM);
    ask("offset", S_OFFSET);
    Session session(inv.port);
    session.connect();
    session.readAll();
    const TGuiState& s = session.state();
    if (!a.asked[S_CO] && !a.asked[S_LM] && !a.asked[S_OFFSET]) {
        Say(QStringLiteral("Co %1 pF   Lm %2 µH   offset %3 ns")
                .arg(s.co_actual)
                .arg(s.lm_actual)
                .arg(s.offset_actual));
        return EXIT_OK;
    }
    // Comes after the display branch, so the model can be shown while the converter runs. Unlike
    // the capacitance in Cmd_Set, even unchanged values need it idle.
    if (!session.idle()) {
        RefuseBusy(session, QStringLiteral("the dead-time model can be written"));
    }
    return writeAndVerify(session, a, SettingsFromState(s));
}
