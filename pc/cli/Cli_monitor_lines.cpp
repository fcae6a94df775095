// Monitor characters and value lines; see Cli_monitor_lines.h.
#include "Cli_monitor_lines.h"

#include "Cli_output.h"
#include "Cli_units.h"

namespace {

// One sign, five digit characters and the closing carriage return: 1 + 5 + 1.
constexpr int LINE_LEN = 7;

} // namespace

// The table is built on the first call and stays unchanged until the program ends, so pointers
// into it remain valid. The order inside a key's value list matters: it must be the order in which
// the monitor sends the lines, because that order is all that ties a line to its name. An empty
// list means that no value line is expected for the key.
const std::vector<MonitorKey>& MonitorKeys() {
    static const std::vector<MonitorKey> keys{
        {'+', "stage-1 period + 1 tick (up to 1500)", {}},
        {'-', "stage-1 period - 1 tick (down to 480)", {}},
        {'1', "toggle LLC1 enable", {}},
        {'2', "toggle LLC2 enable", {}},
        {'3', "toggle SR1 enable", {}},
        {'4', "toggle SR2 enable", {}},
        {'6', "toggle automatic SR", {}},
        {'c', "show SR1 off delay", {{"SR1_off_delay", 1, "ticks"}}},
        {'d', "SR1 off delay - 1 tick", {}},
        {'e', "SR1 off delay + 1 tick", {}},
        {'f', "SR1 on maximum - 1 tick", {}},
        {'i',
         "show the four currents",
         {{"I11", SCALE_I, "A"},
          {"I12", SCALE_I, "A"},
          {"I21", SCALE_I, "A"},
          {"I22", SCALE_I, "A"}}},
        {'k', "show the stage balance limit", {{"Mept_BalanceLimit", 1, ""}}},
        {'l', "show the stage-1 period", {{"LLC1_period", 1, "ticks"}}},
        {'o',
         "show the status and fault registers",
         {{"Status_register", 0, ""}, {"Fault_register", 0, ""}}},
        {'p', "show the temperatures", {{"T1", 1, "°C"}, {"T2", 1, "°C"}}},
        {'q', "start or stop", {}},
        {'r', "SR1 on maximum + 1 tick", {}},
        {'s', "SR1 on delay - 1 tick", {}},
        {'u', "show U1 and U2", {{"U1", SCALE_U1, "V"}, {"U2", SCALE_U2, "V"}}},
        {'v', "show SR1 on maximum", {{"SR1_on_max", 1, "ticks"}}},
        {'w', "SR1 on delay + 1 tick", {}},
        {'x', "show SR1 on delay", {{"SR1_on_delay", 1, "ticks"}}},
    };
    return keys;
}

// The match is exact, so upper case does not find a lower-case key. An unknown character gives
// nullptr, which sent() takes as nothing to expect.
const MonitorKey* FindMonitorKey(char c) {
    for (const MonitorKey& k : MonitorKeys()) {
        if (k.key == c) {
            return &k;
        }
    }
    return nullptr;
}

// Call this once for each character, in sending order, before the answer is fed in; otherwise
// feed() reports the values without a name. Sending 'i' queues four names, '+' none.
void MonitorDecoder::sent(char key) {
    if (const MonitorKey* k = FindMonitorKey(key)) {
        for (const MonitorValue& v : k->values) {
            expected_.push_back(v);
        }
    }
}

// `value` is written only on success. The length test comes first because the fixed indexes below
// rely on all seven bytes being there.
bool MonitorDecoder::decode(const QByteArray& line, int& value) {
    if (line.size() != LINE_LEN || line[6] != '\r' || (line[0] != ' ' && line[0] != '-')) {
        return false;
    }
    // The first digit carries the ten-thousands, and for a larger magnitude
    // a character above '9'; the other four are plain digits.
    const int top = static_cast<unsigned char>(line[1]) - '0';
    // Only the lower end is checked, since characters above '9' are valid here.
    if (top < 0) {
        return false;
    }
    // " 02350\r" gives 2350. With ':' as the first digit character, top is 10, so " :0000\r" gives
    // 100000.
    int v = top;
    for (int i = 2; i <= 5; ++i) {
        const int d = line[i] - '0';
        if (d < 0 || d > 9) {
            return false;
        }
        v = v * 10 + d;
    }
    value = line[0] == '-' ? -v : v;
    return true;
}

QString MonitorDecoder::describe(const MonitorValue* what, int value) {
    if (what == nullptr) {
        return QStringLiteral("value %1").arg(value);
    }
    const QString name = QString::fromLatin1(what->name);
    // Scale 0 marks a register word. It must be handled before any scaling, which would divide by
    // it.
    if (what->scale == 0) {
        const bool fault = name.startsWith(QStringLiteral("Fault"));
        return QStringLiteral("%1 %2 (%3: %4)")
            .arg(name)
            .arg(value)
            .arg(Hex16(value), SetBitCaptions(value, fault));
    }
    const QString unit = QString::fromUtf8(what->unit);
    if (what->scale == 1) {
        return unit.isEmpty() ? QStringLiteral("%1 %2").arg(name).arg(value)
                              : QStringLiteral("%1 %2 %3").arg(name).arg(value).arg(unit);
    }
    return QStringLiteral("%1 %2 (%3)").arg(name).arg(value).arg(Shown(value, what->scale, unit));
}

std::vector<QString> MonitorDecoder::feed(const QByteArray& bytes) {
    std::vector<QString> out;
    buffer_.append(bytes);
    for (;;) {
        const qsizetype cr = buffer_.indexOf('\r');
        if (cr < 0) {
            // No line can be longer than LINE_LEN: what piles up without a
            // carriage return is noise.
            if (buffer_.size() > LINE_LEN) {
                // Keeping the last seven bytes, and not dropping all of them, preserves a line
                // that has only partly arrived.
                buffer_.remove(0, buffer_.size() - LINE_LEN);
            }
            return out;
        }
        const QByteArray line = buffer_.left(cr + 1);
        buffer_.remove(0, cr + 1);
        int value = 0;
        // Noise in front of a line is cut off by decoding only its last seven bytes. The message
        // for an unreadable line still shows everything received.
        const QByteArray tail = line.size() >= LINE_LEN ? line.right(LINE_LEN) : line;
        if (!decode(tail, value)) {
            out.push_back(
                QStringLiteral("unreadable line: %1").arg(QString::fromLatin1(line.toHex(' '))));
            continue;
        }
        // A value that nobody asked for is still reported, only without a name. Unreadable lines
        // never get here and so use up no expected name.
        if (expected_.empty()) {
            out.push_back(describe(nullptr, value));
        } else {
            out.push_back(describe(&expected_.front(), value));
            expected_.pop_front();
        }
    }
}
