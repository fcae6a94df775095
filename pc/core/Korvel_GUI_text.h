// How the service tool turns typed text into the converter's integers and
// integers back into text.
//
// A typed number is multiplied by its field's scale and truncated toward
// zero, and the product is taken exactly before the truncation: "2.3" at scale
// 100 gives 229 because the double nearest 2.3 lies just below it, while
// "54.1" gives 5410. Rounding the product to double first would give 230, and
// an 80-bit long double is not on every platform, so the exact product is
// formed from the rounded product and its rounding error (a fused
// multiply-add gives the error exactly).
//
// Both directions use the system's decimal separator unless a locale is
// given; the tests pass one so that they do not depend on the machine.
#pragma once

#include <QLocale>
#include <QString>

// Text to stored integer: optional sign, digits with the locale's decimal
// separator, optional exponent; surrounding blanks are allowed. False (and
// `out` untouched) for anything else, the empty text, an infinite value or a
// product that does not fit a 32-bit integer.
bool TextToScaled(const QString& text, int scale, int& out,
                  const QLocale& locale = QLocale::system());

// The exact truncation of value × scale toward zero, or false when it does
// not fit a 32-bit integer (or the value is not finite).
bool TruncScaled(double value, int scale, int& out);

// A stored integer times its scale (0.1, 0.01) in the general format: up to
// 15 significant digits, no trailing zeros, the locale's decimal separator.
// 5400 at 0.01 gives "54", 5432 gives "54.32", 225 gives "2.25".
QString ScaledText(int value, double scale, const QLocale& locale = QLocale::system());

// An integer as plain signed decimal.
QString IntText(int value);
