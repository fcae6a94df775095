// Text and JSON output of the client; see Cli_output.h.
#include "Cli_output.h"

#include "Cli_settings.h"
#include "Cli_units.h"
#include "Korvel_GUI_bitNames.h"
#include "Korvel_GUI_text.h"
#include "Korvel_registers.h"

#include <QDateTime>
#include <QJsonArray>

#include <cstdio>

// Turns converter state and register words into text and JSON, and writes finished text to the two
// output streams. The status report and the JSON object are built from the same TGuiState record
// and share StateSummary for the operating state, so both forms name it alike. Register words are
// decoded through the fault or status bit table, picked by a `fault` flag that has to match the
// word passed in. The builders only return their result; printing is a separate step, which adds
// the final line break and flushes, so that a reader on a pipe sees each message at once.
void Say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Warn(const QString& text) {
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The mask keeps the low 16 bits, so a negative int shows as its word: -2 becomes 0xFFFE and 174
// becomes 0x00AE. Upper case is applied to the digits alone, which leaves the "0x" prefix in lower
// case.
QString Hex16(int word) {
    return QStringLiteral("0x") +
           QStringLiteral("%1")
               .arg(static_cast<unsigned>(word) & 0xFFFFu, 4, 16, QLatin1Char('0'))
               .toUpper();
}

// The captions follow the order of the table, not the order of the bits. A bit without a table
// entry adds nothing, so callers print the hexadecimal word next to this list.
QString SetBitCaptions(int word, bool fault) {
    QStringList set;
    for (const BitName& b : fault ? FaultBitNames() : StatusBitNames()) {
        if ((word & b.mask) != 0) {
            set << QString::fromLatin1(b.caption);
        }
    }
    return set.isEmpty() ? QStringLiteral("none") : set.join(QStringLiteral(", "));
}

// The order of the tests is the priority: the first match wins, and a fault hides whatever the
// status word says. With both STAT_REQUEST and STAT_RUNNING set the answer is "running", because
// that test comes first.
QString StateSummary(int status, int fault) {
    if ((fault & FAULT_ANY) != 0) {
        return QStringLiteral("fault");
    }
    if ((fault & FAULT_AFW) != 0) {
        return QStringLiteral("waiting after a fault");
    }
    if ((status & STAT_RUNNING) != 0) {
        return QStringLiteral("running");
    }
    if ((status & STAT_REQUEST) != 0) {
        return QStringLiteral("run requested");
    }
    if ((status & STAT_STB) != 0) {
        return QStringLiteral("stand-by");
    }
    // This bit works the other way round: it is clear during the start-up delay and set once the
    // delay is over.
    if ((status & STAT_AFTST) == 0) {
        return QStringLiteral("start-up delay");
    }
    return QStringLiteral("stopped");
}

namespace {

// Lists every table entry, set or not. The negative width pads the caption on the right to 22
// characters, so the symbols line up. Each line ends in a line break, the last one too.
QString bitLines(int word, bool fault) {
    QString text;
    for (const BitName& b : fault ? FaultBitNames() : StatusBitNames()) {
        text += QStringLiteral("    [%1] %2 %3\n")
                    .arg((word & b.mask) != 0 ? QLatin1Char('x') : QLatin1Char(' '))
                    .arg(QString::fromLatin1(b.caption), -22)
                    .arg(QString::fromLatin1(b.symbol));
    }
    return text;
}

QJsonObject bitsJson(int word, bool fault) {
    QJsonObject o;
    // Masked so that a negative int still appears as a word from 0 to 65535.
    o.insert(QStringLiteral("word"), word & 0xFFFF);
    QJsonObject bits;
    for (const BitName& b : fault ? FaultBitNames() : StatusBitNames()) {
        bits.insert(QString::fromLatin1(b.symbol), (word & b.mask) != 0);
    }
    o.insert(QStringLiteral("bits"), bits);
    // The set bits by the same identifiers as "bits", so that a program can
    // look one list up in the other; the captions are the text output's.
    QJsonArray set;
    for (const BitName& b : fault ? FaultBitNames() : StatusBitNames()) {
        if ((word & b.mask) != 0) {
            set.append(QString::fromLatin1(b.symbol));
        }
    }
    o.insert(QStringLiteral("set"), set);
    return o;
}

// The cast comes before the division, which would otherwise drop the fraction: 1234 at scale 10
// gives 123.4, not 123. The scale must not be 0.
double exact(int stored, int scale) {
    return static_cast<double>(stored) / scale;
}

} // namespace

// Formats the record as it stands and reads nothing from the converter, so the caller has to
// complete a read rotation first. Most values are passed to arg() as strings in one call, which
// replaces all the markers in a single pass; a percent sign in the port name is then not taken for
// a marker.
QString StatusText(const TGuiState& s, const QString& port) {
    const auto V = [](int v, int scale) { return Shown(v, scale, QStringLiteral("V")); };
    const auto A = [](int v) { return Shown(v, SCALE_I, QStringLiteral("A")); };
    QString t;
    t += QStringLiteral("Converter on %1: %2\n").arg(port, StateSummary(s.status_reg, s.fault_reg));
    t += QStringLiteral("  Serial number     %1\n").arg(SerialText(s));
    t += QStringLiteral("  Software version  %1\n").arg(VersionText(s));
    t += QStringLiteral("Measured\n");
    t += QStringLiteral("  U1 %1   U2 %2\n").arg(V(s.meas_u1, SCALE_U1), V(s.meas_u2, SCALE_U2));
    t += QStringLiteral("  I11 %1   I12 %2   I21 %3   I22 %4\n")
             .arg(A(s.meas_i11), A(s.meas_i12), A(s.meas_i21), A(s.meas_i22));
    t +=
        QStringLiteral("  temp1 %1 °C   temp2 %2 °C\n").arg(IntText(s.meas_t1), IntText(s.meas_t2));
    t += QStringLiteral("Settings\n");
    t += QStringLiteral("  U2 set-point %1   U2 maximum %2\n")
             .arg(V(s.u2_actual, SCALE_U2), V(s.u2max_actual, SCALE_U2));
    t += QStringLiteral("  I1 fuse %1   I2 fuse %2\n").arg(A(s.i1fuse_actual), A(s.i2fuse_actual));
    t += QStringLiteral("  output capacitance %1\n").arg(ShownSetting(S_CAP, s.cap_actual));
    t += QStringLiteral("  dead-time model: Co %1 pF   Lm %2 µH   offset %3 ns\n")
             .arg(IntText(s.co_actual), IntText(s.lm_actual), IntText(s.offset_actual));
    t += QStringLiteral("Status register %1\n").arg(Hex16(s.status_reg));
    t += bitLines(s.status_reg, false);
    t += QStringLiteral("Fault register %1\n").arg(Hex16(s.fault_reg));
    t += bitLines(s.fault_reg, true);
    // Removes the line break left by the last bit line, since Say() adds its own.
    t.chop(1);
    return t;
}

// Physical values are plain numbers with the unit in the key, so a program needs neither the
// scales nor any text parsing. Renaming a key breaks the scripts that read it.
QJsonObject StatusJson(const TGuiState& s, const QString& port) {
    QJsonObject o;
    o.insert(QStringLiteral("port"), port);
    o.insert(QStringLiteral("state"), StateSummary(s.status_reg, s.fault_reg));
    o.insert(QStringLiteral("serial_number"), s.serial_number);
    // Skips the first two characters of the version text, which the text report prints in full.
    o.insert(QStringLiteral("software_version"), VersionText(s).mid(2));
    o.insert(QStringLiteral("status"), bitsJson(s.status_reg, false));
    o.insert(QStringLiteral("fault"), bitsJson(s.fault_reg, true));
    QJsonObject m;
    m.insert(QStringLiteral("u1_V"), exact(s.meas_u1, SCALE_U1));
    m.insert(QStringLiteral("u2_V"), exact(s.meas_u2, SCALE_U2));
    m.insert(QStringLiteral("i11_A"), exact(s.meas_i11, SCALE_I));
    m.insert(QStringLiteral("i12_A"), exact(s.meas_i12, SCALE_I));
    m.insert(QStringLiteral("i21_A"), exact(s.meas_i21, SCALE_I));
    m.insert(QStringLiteral("i22_A"), exact(s.meas_i22, SCALE_I));
    m.insert(QStringLiteral("t1_C"), s.meas_t1);
    m.insert(QStringLiteral("t2_C"), s.meas_t2);
    o.insert(QStringLiteral("measured"), m);
    QJsonObject set;
    set.insert(QStringLiteral("u2_setpoint_V"), exact(s.u2_actual, SCALE_U2));
    set.insert(QStringLiteral("u2_max_V"), exact(s.u2max_actual, SCALE_U2));
    set.insert(QStringLiteral("i1_fuse_A"), exact(s.i1fuse_actual, SCALE_I));
    set.insert(QStringLiteral("i2_fuse_A"), exact(s.i2fuse_actual, SCALE_I));
    // The record holds an index here, not a capacitance, so it is converted instead of divided by
    // a scale.
    set.insert(QStringLiteral("output_capacitance_mF"), CapacitanceMf(s.cap_actual));
    set.insert(QStringLiteral("deadtime_co_pF"), s.co_actual);
    set.insert(QStringLiteral("deadtime_lm_uH"), s.lm_actual);
    set.insert(QStringLiteral("deadtime_offset_ns"), s.offset_actual);
    o.insert(QStringLiteral("settings"), set);
    return o;
}

QString IsoNow() {
    const QDateTime now = QDateTime::currentDateTime();
    // Qt writes no offset for a plain local time. Converting to a fixed offset keeps the clock
    // reading and adds a suffix such as +02:00, so log times stay unambiguous when the clocks
    // change.
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}
