// cos(2 pi x) at 257 points over one period, for the plant's ripple: the
// host's double-precision plant and the emulated image's single-precision one
// interpolate the same table, each in its own number type.
//
// The table is computed by the compiler (a Taylor series on -pi..pi, in
// double, then converted), so that no start-up code or guard is needed, also
// in the emulator image.
#pragma once

#include "Korvel_plant_llc.h" // PI

#include <array>
#include <cstddef>

namespace plant {

namespace cos_detail {

constexpr double taylor_cos(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= -x * x / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

} // namespace cos_detail

template <class T>
inline constexpr std::array<T, 257> COS_TABLE_OF = [] {
    std::array<T, 257> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double x = 2.0 * PI * static_cast<double>(i) / 256.0;
        t[i] = static_cast<T>(cos_detail::taylor_cos(x > PI ? x - 2.0 * PI : x));
    }
    return t;
}();

} // namespace plant
