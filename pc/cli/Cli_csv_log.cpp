// CSV log of `watch`; see Cli_csv_log.h.
#include "Cli_csv_log.h"

#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_units.h"
#include "Korvel_GUI_fileWrite.h"

#include <QFileInfo>
#include <QStringList>

namespace {

const char* const HEADER = "time,t_s,status,fault,u1_V,u2_V,i11_A,i12_A,i21_A,i22_A,t1_C,t2_C,"
                           "u2_setpoint_V,u2_max_V,i1_fuse_A,i2_fuse_A,output_capacitance_mF\n";

} // namespace

CsvLog::CsvLog(const QString& path, bool overwrite) : file_(path) {
    stream_ = IsStreamPath(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (!stream_) {
        if (QFileInfo::exists(path) && !overwrite) {
            throw CliFailure{EXIT_USAGE,
                             QStringLiteral("--csv: %1 exists; give another name, or --force to "
                                            "overwrite it")
                                 .arg(path)};
        }
        mode |= overwrite ? QIODevice::Truncate : QIODevice::NewOnly;
    }
    if (!file_.open(mode)) {
        throw CliFailure{EXIT_FILE,
                         QStringLiteral("cannot write %1: %2").arg(path, file_.errorString())};
    }
    const QByteArray header(HEADER);
    if (!WriteAll(file_, header)) {
        const QString why = file_.errorString();
        file_.close();
        if (!stream_) {
            QFile::remove(path); // nothing of it is a log
        }
        throw CliFailure{EXIT_FILE, QStringLiteral("cannot write %1: %2").arg(path, why)};
    }
    good_size_ = header.size();
}

void CsvLog::failed() {
    const QString why = file_.errorString();
    if (!stream_) {
        // Shrinking needs no free space; what is left ends with a whole row.
        file_.resize(good_size_);
    }
    file_.close();
    throw CliFailure{EXIT_FILE, QStringLiteral("cannot write %1: %2; %3 rows written before")
                                    .arg(file_.fileName(), why)
                                    .arg(rows_)};
}

void CsvLog::row(const TGuiState& s, double seconds) {
    QStringList cells{IsoNow(), QString::number(seconds, 'f', 3),
                      QString::number(s.status_reg & 0xFFFF),
                      QString::number(s.fault_reg & 0xFFFF)};
    cells += ValueCells(s);
    // Unbuffered: a row is handed to the system whole and at once, so that a
    // log cut off by a power failure or a kill keeps every row before it.
    const QByteArray line = cells.join(QLatin1Char(',')).toUtf8() + '\n';
    if (!WriteAll(file_, line)) {
        failed();
    }
    good_size_ += line.size();
    ++rows_;
}

void CsvLog::close() {
    if (!file_.isOpen()) {
        return;
    }
    file_.close();
    if (file_.error() != QFileDevice::NoError) {
        throw CliFailure{EXIT_FILE, QStringLiteral("cannot write %1: %2; %3 rows written before")
                                        .arg(file_.fileName(), file_.errorString())
                                        .arg(rows_)};
    }
}
