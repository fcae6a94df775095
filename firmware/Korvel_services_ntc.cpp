// Thermistor table: whole degrees Celsius for every value of the upper 8 bits
// of a thermistor reading, computed once at start-up.
//
// Divider: the thermistor is the lower leg, the upper leg equals its 25 degC
// resistance, fed from 5 V and read against 3.3 V full scale, so the supply is
// 255 * 5 / 3.3 = 4250/11 counts and R/R25 = n / (4250/11 - n). B-parameter
// model, B = 3988 K, T0 = 298 K.
#include "Korvel_services.h"
#include "Korvel_state.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr double kSupplyCounts = 386.3636363636364; // the double nearest to 4250/11
constexpr double kBeta = 3988.0;
constexpr double kBetaT0 = 1188424.0; // 3988 * 298
constexpr double kT0 = 298.0;
constexpr double kKelvin = 273.0;
// A reading below one count (a shorted thermistor) reads this much above the
// hottest computed value, far enough to trip the over-temperature protection.
constexpr int32_t kShortedMargin = 10;

} // namespace

void Table_setting() {
    // Each operation is rounded on its own and in this order, so that every
    // build of the table agrees to the last degree.
    for (int32_t n = 1; n < NTC_TABLE_SIZE; ++n) {
        double q = kSupplyCounts / static_cast<double>(n);
        q = q - 1.0;
        double l = std::log(q); // ln(R25/R)
        l = 0.0 - l;
        l = l * kT0;
        l = l + kBeta;
        double v = kBetaT0 / l;
        v = v - kKelvin;
        Adc_NTCtable[n] = static_cast<int32_t>(v); // toward zero
    }
    Adc_NTCtable[0] = Adc_NTCtable[1] + kShortedMargin;
}
