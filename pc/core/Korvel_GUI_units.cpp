// Units and the text of stored values; see Korvel_GUI_units.h.
#include "Korvel_GUI_units.h"

#include "Korvel_GUI_text.h"

#include <QLocale>

int CapacitanceMf(int index) {
    return index >= 0 && index <= 2 ? 4 + 2 * index : 0;
}

QString ShownNumber(int stored, int scale) {
    if (scale == 1) {
        return IntText(stored);
    }
    return ScaledText(stored, 1.0 / scale, QLocale::c());
}

QString Shown(int stored, int scale, const QString& unit) {
    return ShownNumber(stored, scale) + QLatin1Char(' ') + unit;
}
