// Units and the text of stored values; see Korvel_GUI_units.h.
#include "Korvel_GUI_units.h"

#include "Korvel_GUI_state.h"

#include "Korvel_GUI_text.h"

#include <QLocale>

// Converts stored integers to display text, with ValueCells assembling a whole log row through
// ShownNumber and CapacitanceMf. Capacitance indexes 0, 1 and 2 give 4, 6 and 8 mF.
int CapacitanceMf(int index) {
    return index >= 0 && index <= 2 ? 4 + 2 * index : 0;
}

QString ShownNumber(int stored, int scale) {
    if (scale == 1) {
        return IntText(stored);
    }
    // ScaledText multiplies, hence the reciprocal; scale must not be 0. The C locale fixes the
    // decimal point.
    return ScaledText(stored, 1.0 / scale, QLocale::c());
}

QString Shown(int stored, int scale, const QString& unit) {
    return ShownNumber(stored, scale) + QLatin1Char(' ') + unit;
}

QStringList ValueCells(const TGuiState& s) {
    // Cells have no names, so their order is the format: I12 comes before I21, unlike in the
    // record.
    return {ShownNumber(s.meas_u1, SCALE_U1),
            ShownNumber(s.meas_u2, SCALE_U2),
            ShownNumber(s.meas_i11, SCALE_I),
            ShownNumber(s.meas_i12, SCALE_I),
            ShownNumber(s.meas_i21, SCALE_I),
            ShownNumber(s.meas_i22, SCALE_I),
            QString::number(s.meas_t1),
            QString::number(s.meas_t2),
            ShownNumber(s.u2_actual, SCALE_U2),
            ShownNumber(s.u2max_actual, SCALE_U2),
            ShownNumber(s.i1fuse_actual, SCALE_I),
            ShownNumber(s.i2fuse_actual, SCALE_I),
            QString::number(CapacitanceMf(s.cap_actual))};
}
