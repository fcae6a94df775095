// CSV log of `watch`; see Cli_csv_log.h.
#include "Cli_csv_log.h"

#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_units.h"

#include <QStringList>

namespace {

const char* const HEADER = "time,t_s,status,fault,u1_V,u2_V,i11_A,i12_A,i21_A,i22_A,t1_C,t2_C,"
                           "u2_setpoint_V,u2_max_V,i1_fuse_A,i2_fuse_A,output_capacitance_mF\n";

} // namespace

CsvLog::CsvLog(const QString& path) : file_(path) {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        throw CliFailure{EXIT_USAGE,
                         QStringLiteral("cannot write %1: %2").arg(path, file_.errorString())};
    }
    file_.write(HEADER);
    file_.flush();
}

void CsvLog::row(const TGuiState& s, double seconds) {
    QStringList cells{IsoNow(), QString::number(seconds, 'f', 3),
                      QString::number(s.status_reg & 0xFFFF),
                      QString::number(s.fault_reg & 0xFFFF)};
    cells += ValueCells(s);
    file_.write(cells.join(QLatin1Char(',')).toUtf8() + '\n');
    // Flushed per row: a log that is cut off by a power failure or a kill
    // keeps everything up to its last row.
    file_.flush();
    ++rows_;
}
