// Text and numbers of the client; see Cli_units.h.
#include "Cli_units.h"

#include "Cli_exit.h"
#include "Korvel_GUI_text.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Never returns, which is why the parsers below can end in a call to it without a return
// statement.
[[noreturn]] void bad(const QString& what, const QString& text, const QString& expected) {
    throw CliFailure{EXIT_USAGE, QStringLiteral("%1: '%2' is not %3").arg(what, text, expected)};
}

} // namespace

// The point is tried first on every machine, so a script's "1.5" at scale 10 is 15 whatever the
// language. The system's spelling is only a second attempt. `scale` must be above 0.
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
    // Both attempts failed; this only picks the message. A readable number was out of range, and
    // at scale 10 the limit shown is 6553.5.
    bool number = false;
    QLocale::c().toDouble(text.trimmed(), &number);
    if (number) {
        bad(what, text,
            QStringLiteral("in the range a frame can carry (0 to %1)")
                .arg(ScaledText(65535, 1.0 / scale, QLocale::c())));
    }
    bad(what, text, QStringLiteral("a number"));
}

qint64 ParseDuration(const QString& text, const QString& what) {
    QString num = text.trimmed();
    double ms_per_unit = 1000.0;
    const struct {
        const char* suffix;
        double ms;
    } units[] = {{"min", 60000.0}, {"ms", 1.0}, {"us", 0.001}, {"s", 1000.0}};
    // "s" must come last: tried earlier, it would turn "250ms" into "250m", which is no number.
    // The length test keeps a bare unit from becoming an empty number.
    for (const auto& u : units) {
        if (num.endsWith(QLatin1String(u.suffix)) && num.size() > int(std::strlen(u.suffix))) {
            num.chop(int(std::strlen(u.suffix)));
            ms_per_unit = u.ms;
            break;
        }
    }
    bool ok = false;
    const double v = QLocale::c().toDouble(num.trimmed(), &ok);
    const QString expected = QStringLiteral("a time (seconds, or with a unit: 250ms, 1.5s, 2min)");
    if (!ok || !std::isfinite(v)) {
        bad(what, text, expected);
    }
    const double ms = v * ms_per_unit;
    if (ms <= 0) {
        throw CliFailure{EXIT_USAGE, QStringLiteral("%1: must be above 0 s").arg(what)};
    }
    if (ms < 1.0 || ms > 1e12) {
        bad(what, text, QStringLiteral("a time from 1 ms to 31 years"));
    }
    // Fractions of a millisecond are dropped: "1500us" is 1.5 ms and returns 1.
    return static_cast<qint64>(ms);
}

// `lo` and `hi` must fit into an int, because the result is narrowed after the range check. Digits
// too long for 64 bits are reported as no whole number.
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

// Case and outer blanks do not matter. Empty text matches neither list and throws.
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

// Returns the index the converter stores, not the capacitance: "6mF" becomes "6" and gives 1.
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

// 70000 becomes 65535 and -5 becomes 0, where a plain cast would wrap to 4464 and 65531.
int SaturateU16(int v) {
    return std::clamp(v, 0, 65535);
}
