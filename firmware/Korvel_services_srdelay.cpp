// SR turn-on and turn-off delays of a stage from the characterisation tables.
//
// Each delay is the table element at the row of the switching frequency and
// the column of the output current, plus one increment along the frequency and
// one along the current, both taken from that same element (not a bilinear
// interpolation). At the last row and column the increment in that direction
// is 0, so the delay holds the edge value; below 80 kHz and 5 A the first row
// and column are extrapolated. The arithmetic is double precision in a fixed
// order, so that a whole-number result truncates the same way on every build.
#include "Korvel_services_calc.h"
#include "Korvel_state.h"

namespace {

constexpr int32_t kLastRow = SR_TABLE_ROWS - 1;
constexpr int32_t kLastCol = SR_TABLE_COLS - 1;
constexpr int32_t kFirstRowKhz = 80;
constexpr int32_t kRowStepKhz = 10;
constexpr int32_t kColStep = 500; // 5 A in 10 mA

int32_t limit(int32_t value, int32_t low, int32_t high) {
    if (value < low) {
        return low;
    }
    if (value > high) {
        return high;
    }
    return value;
}

// Truncation toward zero. Out of the 32-bit range the core's conversion
// saturates; the host does so explicitly, where a plain conversion would be
// undefined. The tables keep real results far inside.
int32_t to_ticks(double value) {
    if (value >= 2147483648.0) {
        return INT32_MAX;
    }
    if (value <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Indices and offsets of one operating point.
struct Point {
    int32_t row, col;           // base element
    int32_t next_row, next_col; // neighbours for the two increments
    int32_t khz_above;          // kHz above the row's frequency
    int32_t current_above;      // 10 mA above the column's current
};

int32_t delay(const int32_t* table, const Point& p) {
    const int32_t base = table[p.row * SR_TABLE_COLS + p.col];
    const int32_t d_freq = table[p.next_row * SR_TABLE_COLS + p.col] - base;
    const int32_t d_current = table[p.row * SR_TABLE_COLS + p.next_col] - base;
    double value = static_cast<double>(d_freq) * static_cast<double>(p.khz_above);
    value = value * 17.0;
    value = value / 170.0;
    value = value + static_cast<double>(base);
    double step = static_cast<double>(d_current) * static_cast<double>(p.current_above);
    step = step * 5.0;
    step = step / 2500.0;
    value = value + step;
    return to_ticks(value);
}

} // namespace

SrDelays SR_Delay_Calc(int32_t period, int32_t current) {
    // A period of 0 exists only before the tick has first run.
    const int32_t khz = period != 0 ? 120000 / period : 0;

    Point p{};
    p.row = limit((khz - kFirstRowKhz) / kRowStepKhz, 0, kLastRow);
    p.khz_above = khz - kFirstRowKhz - kRowStepKhz * p.row;
    // The current is a tick measurement, bounded by its scaling; the wrapping
    // subtraction only keeps a word out of range defined on the host.
    p.col = limit(Wrap_Sub(current, kColStep) / kColStep, 0, kLastCol);
    p.current_above = Wrap_Sub(current, kColStep * (p.col + 1));
    p.next_row = p.row >= kLastRow - 1 ? kLastRow : p.row + 1;
    p.next_col = p.col >= kLastCol - 1 ? kLastCol : p.col + 1;

    return SrDelays{delay(Ton_delay_table, p), delay(Toff_delay_table, p)};
}
