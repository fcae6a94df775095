// The converter's units as people read them (V, A, mF) and the integers on
// the wire behind them, for every program that shows or stores settings.
//
// The service tool's windows and the command-line client print settings in
// the same words and write the same settings documents, so the scales and
// the text of a stored value live here, once, without widgets. The decimal
// point is always a point: these texts end up in files and scripts that must
// read the same on every machine. Typing a value is the windows' text
// convention (Korvel_GUI_text.h) and stays there.
#pragma once

#include <QString>
#include <QStringList>

struct TGuiState;

// Scales of the converter's units: the stored integer is value × scale.
inline constexpr int SCALE_U1 = 10;  // 0.1 V
inline constexpr int SCALE_U2 = 100; // 10 mV
inline constexpr int SCALE_I = 100;  // 10 mA
inline constexpr int SCALE_ONE = 1;  // °C, pF, µH, ns, serial number

// Output-capacitance index to mF; 0 for an index the converter does not know.
int CapacitanceMf(int index);

// A stored integer in its unit for people: "54.32 V".
QString Shown(int stored, int scale, const QString& unit);
// The same without the unit.
QString ShownNumber(int stored, int scale);

// The measurements and the actual set-points of a record in the order both
// CSV logs (the windows' and the client's) write them: U1, U2, I11, I12,
// I21, I22 [V, A], T1, T2 [degC], U2 set-point, U2 max, I1 fuse, I2 fuse,
// output capacitance [mF].
QStringList ValueCells(const TGuiState& s);
