// The converter's settings as one record and as a small JSON document: what
// the client's `backup` writes, `diff` compares and `restore` writes back,
// and what the windows' "Back up settings" and "Restore settings" use, so
// that a file from one is read by the other.
//
// The document holds the values in the units a person reads (V, A, mF, pF,
// µH, ns) under keys that name the unit, flat, one key per setting, so that
// it can be read and edited by hand and compared with a plain text diff. A
// document may leave settings out (they keep the converter's values); it may
// not carry keys the client does not know, because a mistyped key would
// otherwise be silently ignored on a production line.
//
// Numbers in the document are taken to the nearest step of the converter's
// unit and must lie on a step: the document is written by the client with
// the shortest text that reads back to the same double, so "2.3" in a file
// means 230 (10 mA steps), not the 229 that typing it would give, and a
// backup restores exactly what it saved. Calibration offsets cannot be read
// over the service link and are therefore not part of the document.
#pragma once

#include "Korvel_GUI_state.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

enum SettingKind { KIND_SCALED, KIND_CAP, KIND_BIT, KIND_INT };

struct SettingField {
    const char* key;   // document key
    const char* label; // for people
    SettingKind kind;
    int scale; // KIND_SCALED: stored = value × scale
    const char* unit;
    int32_t bit;      // KIND_BIT: the Status_register bit
    long long lo, hi; // what the frame can carry
};

inline constexpr int SETTING_COUNT = 15;
const std::array<SettingField, SETTING_COUNT>& SettingFields();

// One value per field in the converter's integers (the cap as its index,
// a bit as 0 or 1); a field left out of a document is empty.
using Settings = std::array<std::optional<int>, SETTING_COUNT>;

enum SettingIndex {
    S_U2,
    S_U2MAX,
    S_I1FUSE,
    S_I2FUSE,
    S_CAP,
    S_LLC1,
    S_LLC2,
    S_SR1,
    S_SR2,
    S_AUTOSR,
    S_LATCH,
    S_SERIAL,
    S_CO,
    S_LM,
    S_OFFSET,
};

// What the record holds as read from the converter (after a full rotation
// with the identity and dead-time values).
Settings SettingsFromState(const TGuiState& s);

// The value of field i for people: "54 V", "on", "6 mF".
QString ShownSetting(int i, int value);

// The document; `software` is the converter's version text, for the reader.
QByteArray WriteSettingsDocument(const Settings& s, const QString& software);
// False, with one line naming the file and the key in `error`, when the
// document cannot be used; `out` is then untouched.
bool ReadSettingsDocument(const QByteArray& bytes, const QString& file, Settings& out,
                          QString& error);

// Fields that decide more than a setting and only the advanced mode may
// change (stage 1, the rectifiers, the dead-time model).
bool AdvancedOnlySetting(int index);

// One line per field given in both whose values differ. The SR enables are
// left out while `converter` (the converter's present settings) has
// automatic SR on: the converter then switches them itself by load, and a
// difference says nothing about what was written or saved.
QStringList SettingDifferences(const Settings& have, const Settings& wanted,
                               const QString& have_name, const QString& wanted_name,
                               const Settings& converter);

// The record's required values for writing `wanted`; fields left out keep
// the converter's present values from `have`.
void LoadRequired(TGuiState& s, const Settings& have, const Settings& wanted);
