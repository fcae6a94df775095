// The service tool's CSV log: one row for every successful read of the
// polling cycle, with every value the record holds at that moment.
//
// A row names the read that produced it, so that a reader can tell fresh
// values from carried ones (the rotation reads each value every 1.6 s, the
// identity and the dead-time values once per connection). Times are the wall
// clock in ISO 8601 with milliseconds and the local offset, and the seconds
// since the log began, as in the command-line client's log, so that both
// line up with other instruments and plot without parsing dates. The
// register words are given as numbers and as the names of their set bits.
//
// Each log is a new file in the folder the user chose, named after the time
// it began, so that starting a log never overwrites an earlier one. Rows are
// flushed one by one: a log cut off by a crash keeps every row up to the end.
// Every write and the close are checked, and `rows()` counts only rows that
// reached the file: a row that could not be written whole is cut off again,
// so that the file ends with the last complete row.
#pragma once

#include "Korvel_GUI_poll.h"

#include <QDateTime>
#include <QFile>
#include <QString>

class TCsvLog {
  public:
    // Opens korvel-YYYYMMDD-HHMMSS.csv (with -2, -3 ... when taken) in
    // `folder` and writes the header. False, with the reason, when it cannot.
    bool Start(const QString& folder, const QDateTime& now, QString& error);
    // Closes the log. False, with the reason in `error` when given, when its
    // last bytes could not be written out (a full disk shows at the flush or
    // the close).
    bool Stop(QString* error = nullptr);
    bool Stop(QString& error) { return Stop(&error); }
    bool active() const { return file_.isOpen(); }
    QString path() const { return file_.fileName(); }
    int rows() const { return rows_; }

    // One row for a successful read; nothing for writes, failures and
    // offline ticks. False when the row could not be written (the log is
    // then stopped, the reason in `error`).
    bool Record(const TickResult& r, const TGuiState& s, const QDateTime& now, QString& error);

    static QString Header();

  private:
    QFile file_;
    QDateTime started_;
    int rows_ = 0;
    qint64 good_size_ = 0; // bytes up to the end of the last complete row
};
