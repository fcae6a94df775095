// Text and number conventions of the service tool's windows and client.
#include "Korvel_GUI_text.h"

#include <cmath>
#include <limits>

bool TruncScaled(double value, int scale, int& out) {
    if (!std::isfinite(value)) {
        return false;
    }
    const double s = scale;
    const double p = value * s;
    if (!std::isfinite(p)) {
        return false;
    }
    // p is the product rounded to the nearest double; e is the exact rest
    // (value × scale = p + e). Where p is not a whole number no whole number
    // can lie between p and the exact product (it would be a nearer double),
    // so truncating p is right. Where p is whole, the sign of e decides
    // whether the exact product lies just below or just above it.
    const double e = std::fma(value, s, -p);
    double t = std::trunc(p);
    if (t == p) {
        if (p > 0 && e < 0) {
            t -= 1;
        } else if (p < 0 && e > 0) {
            t += 1;
        } else if (p == 0 && e != 0) {
            t = 0; // a tiny product truncates to 0 from either side
        }
    }
    if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
        t > static_cast<double>(std::numeric_limits<int>::max())) {
        return false;
    }
    out = static_cast<int>(t);
    return true;
}

bool TextToScaled(const QString& text, int scale, int& out, const QLocale& locale) {
    QLocale loc = locale;
    // Group separators would make "1,5" in an English locale read as 15.
    loc.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = loc.toDouble(text.trimmed(), &ok);
    if (!ok) {
        return false;
    }
    return TruncScaled(v, scale, out);
}

QString ScaledText(int value, double scale, const QLocale& locale) {
    QLocale loc = locale;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(static_cast<double>(value) * scale, 'g', 15);
}

QString IntText(int value) {
    return QString::number(value);
}
