// The settings record and its JSON document; see Korvel_GUI_settingsDoc.h.
#include "Korvel_GUI_settingsDoc.h"

#include "Korvel_GUI_text.h"
#include "Korvel_GUI_units.h"
#include "Korvel_registers.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace {

// Moves the converter's settings between the polling record, an array of optional integers and a
// JSON document. One field table drives the conversions: its kind, scale, status bit and range
// decide how a value is shown, written, checked and read back. Reading is strict and stops at the
// first fault by throwing, which the public reader turns into false and an error line. An empty
// entry means "not given" throughout: it is left out of documents and comparisons, and is filled
// from the converter's present values when the required values are loaded.
constexpr const char* FORMAT_NAME = "korvel-settings";
constexpr int FORMAT_VERSION = 1;

// The first thing wrong with a document, as one line for people.
struct DocumentError {
    QString text;
};

[[noreturn]] void bad(const QString& file, const QString& what) {
    throw DocumentError{QStringLiteral("%1: %2").arg(file, what)};
}

} // namespace

const std::array<SettingField, SETTING_COUNT>& SettingFields() {
    // The rows must stay in the order of SettingIndex, because both are used with the same index.
    // The enable loops also rely on the bit fields standing together from S_LLC1 to S_LATCH.
    static const std::array<SettingField, SETTING_COUNT> fields{{
        {"u2_setpoint_V", "U2 set-point", KIND_SCALED, SCALE_U2, "V", 0, 0, 65535},
        {"u2_max_V", "U2 maximum", KIND_SCALED, SCALE_U2, "V", 0, 0, 65535},
        {"i1_fuse_A", "I1 fuse", KIND_SCALED, SCALE_I, "A", 0, 0, 65535},
        {"i2_fuse_A", "I2 fuse", KIND_SCALED, SCALE_I, "A", 0, 0, 65535},
        {"output_capacitance_mF", "output capacitance", KIND_CAP, 1, "mF", 0, 0, 2},
        {"llc1_enable", "LLC1 enable", KIND_BIT, 1, "", STAT_LLC1EN, 0, 1},
        {"llc2_enable", "LLC2 enable", KIND_BIT, 1, "", STAT_LLC2EN, 0, 1},
        {"sr1_enable", "SR1 enable", KIND_BIT, 1, "", STAT_SR1EN, 0, 1},
        {"sr2_enable", "SR2 enable", KIND_BIT, 1, "", STAT_SR2EN, 0, 1},
        {"auto_sr", "automatic SR", KIND_BIT, 1, "", STAT_AUTOSR, 0, 1},
        {"fault_latch", "fault latch", KIND_BIT, 1, "", STAT_FLATCHED, 0, 1},
        {"serial_number", "serial number", KIND_INT, 1, "", 0, 0, 2147483647LL},
        {"deadtime_co_pF", "dead-time Co", KIND_INT, 1, "pF", 0, 0, 65535},
        {"deadtime_lm_uH", "dead-time Lm", KIND_INT, 1, "uH", 0, 0, 65535},
        {"deadtime_offset_ns", "dead-time offset", KIND_INT, 1, "ns", 0, -32768, 32767},
    }};
    return fields;
}

Settings SettingsFromState(const TGuiState& s) {
    Settings v;
    v[S_U2] = s.u2_actual;
    v[S_U2MAX] = s.u2max_actual;
    v[S_I1FUSE] = s.i1fuse_actual;
    v[S_I2FUSE] = s.i2fuse_actual;
    v[S_CAP] = s.cap_actual;
    for (int i = S_LLC1; i <= S_LATCH; ++i) {
        // Normalised to 0 or 1, so that values from the record compare equal to those parsed from
        // a document's true and false.
        v[i] = (s.status_reg & SettingFields()[i].bit) != 0 ? 1 : 0;
    }
    v[S_SERIAL] = s.serial_number;
    v[S_CO] = s.co_actual;
    v[S_LM] = s.lm_actual;
    v[S_OFFSET] = s.offset_actual;
    return v;
}

QString ShownSetting(int i, int value) {
    const SettingField& f = SettingFields()[i];
    switch (f.kind) {
    case KIND_SCALED:
        return Shown(value, f.scale, QString::fromUtf8(f.unit));
    case KIND_CAP:
        // A result of 0 stands for an index without a known capacitance, so the index itself is
        // shown instead.
        return CapacitanceMf(value) != 0 ? QStringLiteral("%1 mF").arg(CapacitanceMf(value))
                                         : QStringLiteral("unknown (index %1)").arg(value);
    case KIND_BIT:
        return value != 0 ? QStringLiteral("on") : QStringLiteral("off");
    case KIND_INT:
        break;
    }
    const QString unit = QString::fromUtf8(f.unit) == QStringLiteral("uH")
                             ? QStringLiteral("µH")
                             : QString::fromUtf8(f.unit);
    return unit.isEmpty() ? IntText(value) : IntText(value) + QLatin1Char(' ') + unit;
}

QByteArray WriteSettingsDocument(const Settings& s, const QString& software) {
    QJsonObject settings;
    for (int i = 0; i < SETTING_COUNT; ++i) {
        // An empty field gets no key at all, so reading the document back leaves it empty again
        // instead of turning it into 0.
        if (!s[i]) {
            continue;
        }
        const SettingField& f = SettingFields()[i];
        const int v = *s[i];
        const QString key = QString::fromLatin1(f.key);
        switch (f.kind) {
        case KIND_SCALED:
            // A quotient is the double nearest the decimal value, which
            // prints as that decimal in the shortest form.
            settings.insert(key, static_cast<double>(v) / f.scale);
            break;
        case KIND_CAP:
            settings.insert(key, CapacitanceMf(v));
            break;
        case KIND_BIT:
            settings.insert(key, v != 0);
            break;
        case KIND_INT:
            settings.insert(key, v);
            break;
        }
    }
    QJsonObject doc;
    doc.insert(QStringLiteral("format"), QString::fromLatin1(FORMAT_NAME));
    doc.insert(QStringLiteral("format_version"), FORMAT_VERSION);
    // The explicit offset makes the ISO text carry the difference from UTC; a plain local time
    // would be written without one.
    doc.insert(QStringLiteral("written"),
               QDateTime::currentDateTime()
                   .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                   .toString(Qt::ISODate));
    doc.insert(QStringLiteral("software_version"), software);
    doc.insert(QStringLiteral("settings"), settings);
    return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

namespace {

// The checks throw to leave at the first fault from any depth; the one
// caller below turns that into a result, so nothing escapes this file.
Settings parse(const QByteArray& bytes, const QString& file) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (doc.isNull()) {
        bad(file, QStringLiteral("not a JSON document (%1 at byte %2)")
                      .arg(err.errorString())
                      .arg(err.offset));
    }
    if (!doc.isObject()) {
        bad(file, QStringLiteral("not a settings document (the top is no object)"));
    }
    const QJsonObject top = doc.object();
    if (top.value(QStringLiteral("format")).toString() != QLatin1String(FORMAT_NAME)) {
        bad(file, QStringLiteral("not a settings document (\"format\" is not \"%1\")")
                      .arg(QLatin1String(FORMAT_NAME)));
    }
    // A missing, non-numeric or fractional version becomes -1 and fails here like a wrong number
    // does.
    if (top.value(QStringLiteral("format_version")).toInt(-1) != FORMAT_VERSION) {
        bad(file, QStringLiteral("format_version %1 is not the one this client reads (%2)")
                      .arg(top.value(QStringLiteral("format_version")).toVariant().toString())
                      .arg(FORMAT_VERSION));
    }
    // Unknown top-level keys are refused as well, so a new key written by WriteSettingsDocument
    // must also be added to this list or its own files will no longer load.
    for (auto it = top.begin(); it != top.end(); ++it) {
        static const QStringList known{
            QStringLiteral("format"), QStringLiteral("format_version"), QStringLiteral("written"),
            QStringLiteral("software_version"), QStringLiteral("settings")};
        if (!known.contains(it.key())) {
            bad(file, QStringLiteral("unknown key \"%1\"").arg(it.key()));
        }
    }
    if (!top.value(QStringLiteral("settings")).isObject()) {
        bad(file, QStringLiteral("\"settings\" is missing or not an object"));
    }
    const QJsonObject obj = top.value(QStringLiteral("settings")).toObject();
    Settings s;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        int index = -1;
        for (int i = 0; i < SETTING_COUNT; ++i) {
            if (it.key() == QLatin1String(SettingFields()[i].key)) {
                index = i;
            }
        }
        if (index < 0) {
            bad(file, QStringLiteral("unknown setting \"%1\"").arg(it.key()));
        }
        const SettingField& f = SettingFields()[index];
        const QJsonValue v = it.value();
        // Never returns, because `bad` throws. The code after each check relies on that: past the
        // number check, for instance, `v` is known to be a number.
        const auto where = [&](const QString& what) {
            bad(file, QStringLiteral("\"%1\": %2").arg(it.key(), what));
        };
        if (f.kind == KIND_BIT) {
            if (!v.isBool()) {
                where(QStringLiteral("must be true or false"));
            }
            s[index] = v.toBool() ? 1 : 0;
            continue;
        }
        if (!v.isDouble()) {
            where(QStringLiteral("must be a number"));
        }
        const double d = v.toDouble();
        if (f.kind == KIND_CAP) {
            // Only these three values pass, so the formula below gives exactly 0, 1 or 2: for 6
            // mF, (6 - 4) / 2 is index 1.
            if (d != 4 && d != 6 && d != 8) {
                where(QStringLiteral("must be 4, 6 or 8"));
            }
            s[index] = static_cast<int>((d - 4) / 2);
            continue;
        }
        const double scaled = d * f.scale;
        // Rounding absorbs the error of the binary product, and the distance from the step then
        // tells that error from a real fraction. With a scale of 100, 2.3 comes out a hair below
        // 230 and is accepted as 230, while 2.345 gives 234.5, half a step off, and is refused.
        const double step = std::nearbyint(scaled);
        // The finite check is needed because an overflowed product is infinite: infinity minus
        // infinity is NaN, and NaN > 1e-6 is false, so the distance test alone would let it pass.
        if (!std::isfinite(scaled) || std::fabs(scaled - step) > 1e-6) {
            where(f.scale == 1 ? QStringLiteral("must be a whole number")
                               : QStringLiteral("must be a multiple of %1 %2")
                                     .arg(ShownNumber(1, f.scale), QString::fromUtf8(f.unit)));
        }
        // Compared as doubles before the cast below, since converting a double that does not fit
        // an int is undefined. The limits are in stored units, so they are scaled back for the
        // message.
        if (step < static_cast<double>(f.lo) || step > static_cast<double>(f.hi)) {
            where(QStringLiteral("%1 is outside what the converter can be sent (%2 to %3)")
                      .arg(v.toVariant().toString(), ShownNumber(static_cast<int>(f.lo), f.scale),
                           ShownNumber(static_cast<int>(f.hi), f.scale)));
        }
        s[index] = static_cast<int>(step);
    }
    return s;
}

} // namespace

bool ReadSettingsDocument(const QByteArray& bytes, const QString& file, Settings& out,
                          QString& error) {
    try {
        // `parse` fills a record of its own and the assignment happens only once it returns, which
        // is why a fault half way through leaves `out` as it was.
        out = parse(bytes, file);
        return true;
    } catch (const DocumentError& e) {
        error = e.text;
        return false;
    }
}

bool AdvancedOnlySetting(int index) {
    // Every index not listed, including one outside the table, counts as an ordinary setting, so a
    // new advanced field has to be added here.
    switch (index) {
    case S_LLC1:
    case S_SR1:
    case S_SR2:
    case S_AUTOSR:
    case S_CO:
    case S_LM:
    case S_OFFSET:
        return true;
    default:
        return false;
    }
}

QStringList SettingDifferences(const Settings& have, const Settings& wanted,
                               const QString& have_name, const QString& wanted_name,
                               const Settings& converter) {
    QStringList lines;
    for (int i = 0; i < SETTING_COUNT; ++i) {
        // A field missing on either side is no difference, so a partial document is compared only
        // on what it gives.
        if (!wanted[i] || !have[i] || *wanted[i] == *have[i]) {
            continue;
        }
        // An empty automatic SR entry counts as off, and the SR enables are then compared like
        // other fields.
        if ((i == S_SR1 || i == S_SR2) && converter[S_AUTOSR].value_or(0) != 0) {
            continue; // the converter sets these itself while automatic SR is on
        }
        lines << QStringLiteral("%1 (%2): %3 %4, %5 %6")
                     .arg(QString::fromUtf8(SettingFields()[i].label),
                          QString::fromLatin1(SettingFields()[i].key), have_name,
                          ShownSetting(i, *have[i]), wanted_name, ShownSetting(i, *wanted[i]));
    }
    return lines;
}

void LoadRequired(TGuiState& s, const Settings& have, const Settings& wanted) {
    // A given 0 still wins over the present value, because the test is whether the entry exists,
    // not whether it is non-zero. Only a field empty on both sides becomes 0.
    const auto pick = [&](int i) { return wanted[i] ? *wanted[i] : have[i].value_or(0); };
    s.u2_required = pick(S_U2);
    s.u2max_required = pick(S_U2MAX);
    s.i1fuse_required = pick(S_I1FUSE);
    s.i2fuse_required = pick(S_I2FUSE);
    s.cap_required = pick(S_CAP);
    int bits = 0;
    // All six enable bits are rebuilt from scratch, so a document that names only one still keeps
    // the other five as `have` holds them.
    for (int i = S_LLC1; i <= S_LATCH; ++i) {
        if (pick(i) != 0) {
            bits |= SettingFields()[i].bit;
        }
    }
    s.enable_bits = bits;
    s.new_serial = pick(S_SERIAL);
    s.co_required = pick(S_CO);
    s.lm_required = pick(S_LM);
    s.offset_required = pick(S_OFFSET);
}
