// Text and numbers of the client; see Cli_units.h.
#include "Cli_units.h"

#include "Cli_exit.h"
#include "Korvel_GUI_text.h"

#include <QLocale>

#include <algorithm>

namespace {

[[noreturn]] void bad(const QString& what, const QString& text, const QString& expected) {
    throw CliFailure{EXIT_USAGE, QStringLiteral("%1: '%2' is not %3").arg(what, text, expected)};
}

} // namespace

int ParseScaled(const QString& text, int scale, const QString& what) {
    int out = 0;
    if (TextToScaled(text, scale, out, QLocale::c())) {
        return out;
    }
    // A system language with a decimal comma: its own spelling too.
    if (QLocale::system().decimalPoint() != QStringLiteral(".") &&
        TextToScaled(text, scale, out, QLocale::system())) {
        return out;
    }
    bad(what, text, QStringLiteral("a number"));
}

int ParseInt(const QString& text, long long lo, long long hi, const QString& what) {
    bool ok = false;
    const long long v = text.trimmed().toLongLong(&ok, 10);
    if (!ok) {
        bad(what, text, QStringLiteral("a whole number"));
    }
    if (v < lo || v > hi) {
        bad(what, text, QStringLiteral("in the range %1 to %2").arg(lo).arg(hi));
    }
    return static_cast<int>(v);
}

bool ParseOnOff(const QString& text, const QString& what) {
    const QString t = text.trimmed().toLower();
    if (t == QStringLiteral("on") || t == QStringLiteral("1") || t == QStringLiteral("yes") ||
        t == QStringLiteral("true")) {
        return true;
    }
    if (t == QStringLiteral("off") || t == QStringLiteral("0") || t == QStringLiteral("no") ||
        t == QStringLiteral("false")) {
        return false;
    }
    bad(what, text, QStringLiteral("on or off"));
}

int ParseCapacitance(const QString& text) {
    const QString t = text.trimmed().toLower().remove(QStringLiteral("mf"));
    if (t == QStringLiteral("4")) {
        return 0;
    }
    if (t == QStringLiteral("6")) {
        return 1;
    }
    if (t == QStringLiteral("8")) {
        return 2;
    }
    bad(QStringLiteral("output capacitance"), text, QStringLiteral("4, 6 or 8 (mF)"));
}

int SaturateU16(int v) {
    return std::clamp(v, 0, 65535);
}
