// The serial-bus monitor's side of the line as the client sees it: which
// character does what, which value lines it answers with, and the decoding
// of those lines (a sign, five digit characters, a carriage return) into
// numbers.
//
// The lines carry no names; the monitor answers the characters in the order
// they were sent, so the client keeps a queue of the names it expects and
// gives each arriving value the next one.
#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <vector>

struct MonitorValue {
    const char* name;
    int scale;        // 0: a register word, shown in hexadecimal and by bits
    const char* unit; // for scale > 0
};

struct MonitorKey {
    char key;
    const char* action; // what it does, for the help and the echo
    std::vector<MonitorValue> values;
};

const std::vector<MonitorKey>& MonitorKeys();
const MonitorKey* FindMonitorKey(char c);

class MonitorDecoder {
  public:
    // Expect the lines that `key` answers with.
    void sent(char key);
    // Bytes from the line; returns the finished lines, each as "name value".
    std::vector<QString> feed(const QByteArray& bytes);
    // Lines still expected.
    int pending() const { return static_cast<int>(expected_.size()); }
    void forget() { expected_.clear(); }

    // One value line to its number, or false when the bytes are no value
    // line (wrong length, sign or digit characters).
    static bool decode(const QByteArray& line, int& value);
    static QString describe(const MonitorValue* what, int value);

  private:
    QByteArray buffer_;
    std::deque<MonitorValue> expected_;
};
