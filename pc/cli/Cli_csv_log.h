// The CSV log of `watch --csv`: one row per successful read, every value the
// cycle holds at that moment, stamped with the wall-clock time (ISO 8601,
// milliseconds, local offset) and the seconds since the log began, so that a
// log can be lined up with other instruments and plotted without parsing
// dates.
#pragma once

#include "Korvel_GUI_state.h"

#include <QFile>
#include <QString>

class CsvLog {
  public:
    // Throws a usage failure when the file cannot be written.
    explicit CsvLog(const QString& path);
    void row(const TGuiState& s, double seconds);
    int rows() const { return rows_; }

  private:
    QFile file_;
    int rows_ = 0;
};
