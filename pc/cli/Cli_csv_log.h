// The CSV log of `watch --csv`: one row per successful read, every value the
// cycle holds at that moment, stamped with the wall-clock time (ISO 8601,
// milliseconds, local offset) and the seconds since the log began, so that a
// log can be lined up with other instruments and plotted without parsing
// dates.
//
// An existing file is not overwritten unless the user says so (--force): a
// log of an earlier run is a measurement that cannot be taken again, and a
// mistyped name must not cost it. A device or a pipe (/dev/stdout, a FIFO)
// is written into as it is. Every write is checked and `rows()` counts only
// rows that reached the file; a row that could not be written whole is cut
// off again, so that the file ends with the last complete row.
#pragma once

#include "Korvel_GUI_state.h"

#include <QFile>
#include <QString>

class CsvLog {
  public:
    // Throws the file failure when the file cannot be created or its header
    // written, and a usage failure when it exists and `overwrite` is false.
    CsvLog(const QString& path, bool overwrite);
    // Throws the file failure, naming the rows that were written, when the
    // row cannot be written; the log is closed then.
    void row(const TGuiState& s, double seconds);
    // Closes the log; throws the file failure when the close reports one.
    void close();
    int rows() const { return rows_; }

  private:
    [[noreturn]] void failed();

    QFile file_;
    int rows_ = 0;
    qint64 good_size_ = 0;
    bool stream_ = false;
};
