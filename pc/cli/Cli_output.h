// What the client prints: the converter's state as text for people and as
// JSON for programs, register words decoded bit by bit, the time stamps of
// the logs, and the two output streams.
#pragma once

#include "Korvel_GUI_state.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Standard output and standard error, UTF-8, flushed per call.
void Say(const QString& text);
void Warn(const QString& text);

// The set bits' captions, comma-separated ("none" when no bit is set).
QString SetBitCaptions(int word, bool fault);
// A word in hexadecimal as 0x0000.
QString Hex16(int word);
// The operating state in a few words, from the status and fault words.
QString StateSummary(int status, int fault);

// The full status report (`status`), every bit on its own line.
QString StatusText(const TGuiState& s, const QString& port);
// The same as a JSON object (`status --json`).
QJsonObject StatusJson(const TGuiState& s, const QString& port);

// Now in ISO 8601 with milliseconds and the local offset from UTC.
QString IsoNow();
