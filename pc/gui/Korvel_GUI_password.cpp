// PBKDF2 check and storage of the advanced-mode password.
#include "Korvel_GUI_password.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSettings>

namespace AdvancedPassword {

namespace {

// Salt and key of the factory password, PBKDF2-HMAC-SHA256 with Iterations.
constexpr char kFactorySalt[] = "c3237c985ab9a044733b9cddab464c25";
constexpr char kFactoryKey[] = "4f27bf1a647b0c0a4a8f4863de1dcca131396ce9ebbf38a08f92a21cdfc7187f";

// In bytes. Check refuses a stored key of any other length, so changing this makes passwords
// already stored unusable.
constexpr int kKeyLength = 32;
constexpr int kSaltLength = 16;

const QString kSalt = QStringLiteral("advanced/salt");
const QString kKey = QStringLiteral("advanced/key");
const QString kIterations = QStringLiteral("advanced/iterations");

QSettings UserSettings() {
    return QSettings(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
}

// Every byte is looked at whatever the first difference, so the time of a
// refusal says nothing about how much of the key matched.
bool SameKey(const QByteArray& a, const QByteArray& b) {
    // Must come first, as the loop below indexes both arrays by the size of `a`.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // A differing bit, once set, stays set: 0x41 against 0x43 leaves 0x02, and no later equal
        // byte clears it.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace

QByteArray Derive(const QString& password, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, kKeyLength);
}

bool IsSet() {
    QSettings s = UserSettings();
    // The same two keys decide in Check whether the stored password applies, so both tests must
    // change together.
    return s.contains(kKey) && s.contains(kSalt);
}

bool Check(const QString& entry) {
    // Refused before the slow derivation. The size counts UTF-16 units, not bytes: eight letters
    // "ä" pass, though they derive from 16 bytes.
    if (entry.isEmpty() || entry.size() > MaxLength) {
        return false;
    }
    // The factory pair is the starting point and is replaced as a whole below, so a salt is never
    // combined with the key of another password.
    QByteArray salt = QByteArray::fromHex(kFactorySalt);
    QByteArray key = QByteArray::fromHex(kFactoryKey);
    int iterations = Iterations;
    QSettings s = UserSettings();
    if (s.contains(kKey) && s.contains(kSalt)) {
        salt = QByteArray::fromBase64(s.value(kSalt).toByteArray());
        key = QByteArray::fromBase64(s.value(kKey).toByteArray());
        // A missing count falls back to the constant; text that is no number becomes 0 and is
        // refused by the test below.
        iterations = s.value(kIterations, Iterations).toInt();
        if (salt.isEmpty() || key.size() != kKeyLength || iterations < 1) {
            return false; // a damaged setting opens nothing
        }
    }
    return SameKey(Derive(entry, salt, iterations), key);
}

bool Set(const QString& password, QString* why) {
    if (password.isEmpty() || password.size() > MaxLength) {
        if (why != nullptr) {
            *why = QStringLiteral("the password must have 1 to %1 characters").arg(MaxLength);
        }
        return false;
    }
    // The buffer starts with undefined content; the next line fills all of it from the system's
    // generator.
    QByteArray salt(kSaltLength, Qt::Uninitialized);
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    QSettings s = UserSettings();
    s.setValue(kSalt, salt.toBase64());
    s.setValue(kKey, Derive(password, salt, Iterations).toBase64());
    // Stored beside the key so that passwords already set still check if the constant is changed
    // later.
    s.setValue(kIterations, Iterations);
    // Forces the write now; otherwise a failure would not yet show in the status read next.
    s.sync();
    if (s.status() != QSettings::NoError) {
        if (why != nullptr) {
            *why = QStringLiteral("the settings file %1 cannot be written").arg(s.fileName());
        }
        return false;
    }
    return true;
}

void Reset() {
    QSettings s = UserSettings();
    // Removes the whole group, salt, key and count together, after which IsSet is false and Check
    // uses the factory pair.
    s.remove(QStringLiteral("advanced"));
    s.sync();
}

} // namespace AdvancedPassword
