// The advanced-mode password: a user setting kept only as a salted, slow hash.
//
// The setting lives in the user's settings (QSettings, organisation "Korvel",
// application "Korvel_GUI") under "advanced/": the PBKDF2-HMAC-SHA256 key of
// the password's UTF-8 bytes, its random salt and the iteration count. The
// program carries no clear password: until a password is set, the check runs
// against the salt and key of the factory password that ship with it.
//
// The comparison is exact and case-sensitive because the key is derived from
// the exact bytes typed. A password is 1 to 8 characters, as the entry box
// takes no more.
#pragma once

#include <QByteArray>
#include <QString>

namespace AdvancedPassword {

inline constexpr int MaxLength = 8;
inline constexpr int Iterations = 100000;

// True when `entry` is the password in the settings (or the factory one).
bool Check(const QString& entry);

// Stores `password` with a fresh salt. False (nothing stored) when it is
// empty or longer than MaxLength; `why` then says so.
bool Set(const QString& password, QString* why = nullptr);

// Back to the factory password: the stored hash is removed.
void Reset();

// True when a password of the user's own is stored.
bool IsSet();

// The key of `password` for `salt` and `iterations`.
QByteArray Derive(const QString& password, const QByteArray& salt, int iterations);

} // namespace AdvancedPassword
