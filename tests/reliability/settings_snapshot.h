// The converter's settings and calibration as the firmware holds them, in
// one comparable record: what a fault must never change and what a start
// after a power cut must bring back whole (the old table, the new one or the
// factory defaults), never a mix.
#pragma once

#include "Korvel_state.h"

#include <array>
#include <cstdint>
#include <string>

namespace reliability {

struct Settings {
    static constexpr size_t N = 20;
    std::array<int32_t, N> v{};

    static Settings now() {
        Settings s;
        s.v = {SerialNumber,        Offset_U1,
               Offset_U2,           Offset_I11,
               Offset_I12,          Offset_I21,
               Offset_I22,          U2_reqCom,
               U2_maximal,          I1_fuse,
               I2_fuseFast,         I2_fuseSlow,
               I2_limitH,           I2_limitL,
               AutoDeadTime_Co,     AutoDeadTime_Lm,
               AutoDeadTime_offset, AutoDeadTime_gain,
               Output_cap,          Status_register & STAT_USER_MASK};
        return s;
    }
    bool operator==(const Settings&) const = default;

    static const char* name(size_t i) {
        static const char* const names[N] = {
            "SerialNumber",        "Offset_U1",         "Offset_U2",       "Offset_I11",
            "Offset_I12",          "Offset_I21",        "Offset_I22",      "U2_reqCom",
            "U2_maximal",          "I1_fuse",           "I2_fuseFast",     "I2_fuseSlow",
            "I2_limitH",           "I2_limitL",         "AutoDeadTime_Co", "AutoDeadTime_Lm",
            "AutoDeadTime_offset", "AutoDeadTime_gain", "Output_cap",      "user bits"};
        return names[i];
    }
    // The first difference, "U2_reqCom 5400 -> 5000", or "".
    std::string diff(const Settings& to) const {
        for (size_t i = 0; i < N; ++i) {
            if (v[i] != to.v[i]) {
                return std::string(name(i)) + " " + std::to_string(v[i]) + " -> " +
                       std::to_string(to.v[i]);
            }
        }
        return "";
    }
};

} // namespace reliability
