// CSV log of the cycle's reads; see Korvel_GUI_csvLog.h.
#include "Korvel_GUI_csvLog.h"

#include "Korvel_GUI_bitNames.h"
#include "Korvel_GUI_fileWrite.h"
#include "Korvel_GUI_units.h"
#include "Korvel_protocol.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// Writes polling results as CSV rows through one unbuffered file. Start ends an earlier log, picks
// a free name and writes the header; Record then adds a row per successful read, and Stop closes
// the file. The open state of file_ is what marks a log as active. good_size_ holds the length up
// to the last whole row, which Record cuts the file back to when a write fails.
QString ReadName(uint8_t code) {
    switch (code) {
    case SC_GET_STATUS:
        return QStringLiteral("status");
    case SC_GET_VOLTAGES:
        return QStringLiteral("voltages");
    case SC_GET_STAGE1:
        return QStringLiteral("stage1");
    case SC_GET_STAGE2:
        return QStringLiteral("stage2");
    case SC_GET_SETPOINTS:
        return QStringLiteral("setpoints");
    case SC_GET_FUSES:
        return QStringLiteral("fuses");
    case SC_GET_SERIAL:
        return QStringLiteral("serial");
    case SC_GET_DEADTIME:
        return QStringLiteral("deadtime");
    default:
        return QString::number(code);
    }
}

// The set bits' names joined by '|' (no separator a CSV reader splits on).
QString BitsText(int word, const std::vector<BitName>& names) {
    // With STAT_STB and STAT_RUNNING set the cell reads STAT_STB|STAT_RUNNING; a word with no
    // named bit set gives an empty cell.
    QStringList set;
    for (const BitName& b : names) {
        if ((word & b.mask) != 0) {
            set << QString::fromLatin1(b.symbol);
        }
    }
    return set.join(QLatin1Char('|'));
}

QString Stamp(const QDateTime& t) {
    // Converting to a fixed offset makes the ISO text carry that offset; a plain local time would
    // be written without one.
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace

QString TCsvLog::Header() {
    return QStringLiteral(
        "time,t_s,read,status,fault,status_bits,fault_bits,u1_V,u2_V,i11_A,i12_A,i21_A,i22_A,"
        "t1_C,t2_C,u2_setpoint_V,u2_max_V,i1_fuse_A,i2_fuse_A,output_capacitance_mF,"
        "serial_number,software_version,deadtime_co_pF,deadtime_lm_uH,deadtime_offset_ns");
}

bool TCsvLog::Start(const QString& folder, const QDateTime& now, QString& error) {
    // file_ has to be closed before it takes a new name, so a start during a running log ends that
    // log.
    Stop();
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) {
        error = QStringLiteral("The folder %1 does not exist.").arg(folder);
        return false;
    }
    const QString base =
        QStringLiteral("korvel-%1").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QString name = dir.filePath(base + QStringLiteral(".csv"));
    for (int n = 2; QFileInfo::exists(name); ++n) {
        name = dir.filePath(QStringLiteral("%1-%2.csv").arg(base).arg(n));
    }
    file_.setFileName(name);
    // NewOnly: a file that appeared since the check is not overwritten.
    // Unbuffered: every write reaches the system at once, and its failure is
    // that write's result.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        error = QStringLiteral("Cannot write %1: %2").arg(name, file_.errorString());
        return false;
    }
    started_ = now;
    rows_ = 0;
    const QByteArray header = (Header() + QLatin1Char('\n')).toUtf8();
    if (!WriteAll(file_, header)) {
        error = QStringLiteral("Cannot write %1: %2").arg(name, file_.errorString());
        file_.close();
        QFile::remove(name); // nothing of it is a log
        return false;
    }
    good_size_ = header.size();
    return true;
}

// Leaves rows_ and the file name alone, so rows() and path() still describe the log after it is
// closed.
bool TCsvLog::Stop(QString* error) {
    if (!file_.isOpen()) {
        return true;
    }
    const bool flushed = file_.flush();
    file_.close();
    if (!flushed || file_.error() != QFileDevice::NoError) {
        if (error != nullptr) {
            *error = QStringLiteral("The CSV log %1 could not be completed: %2")
                         .arg(file_.fileName(), file_.errorString());
        }
        return false;
    }
    return true;
}

bool TCsvLog::Record(const TickResult& r, const TGuiState& s, const QDateTime& now,
                     QString& error) {
    // True here means that nothing went wrong, not that a row was written.
    if (!active() || !r.transaction || r.write || !r.ok) {
        return true;
    }
    // These 7 cells, those of ValueCells and the 5 after them must match Header() in order and
    // number: its 25 columns leave 13 for ValueCells. A read 1600 ms after the start gets 1.600 as
    // t_s, and the mask shows a register word of -1 as 65535.
    QStringList cells{
        Stamp(now),
        QString::number(started_.msecsTo(now) / 1000.0, 'f', 3),
        ReadName(r.code_or_type),
        QString::number(s.status_reg & 0xFFFF),
        QString::number(s.fault_reg & 0xFFFF),
        BitsText(s.status_reg, StatusBitNames()),
        BitsText(s.fault_reg, FaultBitNames()),
    };
    cells += ValueCells(s);
    cells += QStringList{
        QString::number(s.serial_number), ShownNumber(s.sw_version, 100),
        QString::number(s.co_actual),     QString::number(s.lm_actual),
        QString::number(s.offset_actual),
    };
    const QByteArray line = cells.join(QLatin1Char(',')).toUtf8() + '\n';
    if (!WriteAll(file_, line)) {
        // The reason is put together before resize and Stop, which may replace the file's error
        // text.
        error = QStringLiteral("Cannot write %1: %2; the log is stopped after %3 rows.")
                    .arg(file_.fileName(), file_.errorString())
                    .arg(rows_);
        // A part of the row may have gone out: the file ends with the last
        // whole row again (shrinking a file needs no free space).
        file_.resize(good_size_);
        Stop();
        return false;
    }
    // Counted in UTF-8 bytes, newline included, because resize works in bytes.
    good_size_ += line.size();
    ++rows_;
    return true;
}
