// Values as a person writes and reads them (V, A, pF, µH, ns) and the
// converter's integers behind them.
//
// Typed values go through the service tool's text convention (TextToScaled:
// exact product with the scale, truncated), so the client stores exactly
// what the windows would for the same text. The client reads and writes the
// point as decimal separator whatever the machine's language, because its
// words end up in scripts and logs; a comma is still accepted where the
// system's language uses it.
//
// The scales and the text of stored values are shared with the windows
// (Korvel_GUI_units.h); what throws a usage failure stays here.
#pragma once

#include "Korvel_GUI_units.h"

#include <QString>

// Typed text to the stored integer; throws a usage failure naming `what`
// when the text is no number, or a number too large for any frame (a number
// the frame carries but the converter does not take is its clamp's to
// decide).
int ParseScaled(const QString& text, int scale, const QString& what);

// A time as the simulator takes it: seconds, or a number with a unit (250ms,
// 1.5s, 20us; also 2min). Milliseconds above 0; throws a usage failure
// naming `what` otherwise.
qint64 ParseDuration(const QString& text, const QString& what);

// An integer in the range lo..hi; throws a usage failure otherwise.
int ParseInt(const QString& text, long long lo, long long hi, const QString& what);

// "on"/"off" and their usual spellings.
bool ParseOnOff(const QString& text, const QString& what);

// The output capacitance: 4, 6 or 8 (mF) to the index 0, 1, 2.
int ParseCapacitance(const QString& text);

// Saturates to the range of an unsigned 16-bit word: a value the word
// cannot carry goes out as the nearest one it can, and the converter's own
// clamp then decides what it keeps.
int SaturateU16(int v);
