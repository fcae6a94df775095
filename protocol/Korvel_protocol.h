// Service protocol between the converter firmware and the PC service tool.
//
// One frame is 8 bytes: type, three little-endian 16-bit words W1, W2, W3 and
// the sum of bytes 0..6 modulo 256. Both ends build and check frames with the
// helpers below; they allocate nothing and are usable in the firmware.
#pragma once

#include <cstdint>

// ---- Frame types -----------------------------------------------------------
// PC -> firmware
inline constexpr uint8_t SC_CODE = 1;      // read request or action, code in bytes 1 and 2
inline constexpr uint8_t SC_SETPOINTS = 2; // U2 set-point, U2 maximum, output capacitance
inline constexpr uint8_t SC_LIMITS = 3;    // enable bits, I1 fuse, I2 fuse
inline constexpr uint8_t SC_SERIAL = 4;    // serial number
inline constexpr uint8_t SC_DEADTIME = 5;  // dead-time model
// firmware -> PC
inline constexpr uint8_t SC_ACK = 81;
inline constexpr uint8_t SC_R_STATUS = 82;
inline constexpr uint8_t SC_R_VOLTAGES = 83;
inline constexpr uint8_t SC_R_STAGE1 = 84;
inline constexpr uint8_t SC_R_STAGE2 = 85;
inline constexpr uint8_t SC_R_SETPOINTS = 86;
inline constexpr uint8_t SC_R_FUSES = 87;
inline constexpr uint8_t SC_R_SERIAL = 88;
inline constexpr uint8_t SC_R_DEADTIME = 89;

// ---- Codes of SC_CODE frames ---------------------------------------------------
inline constexpr uint8_t SC_GET_STATUS = 160;
inline constexpr uint8_t SC_GET_VOLTAGES = 161;
inline constexpr uint8_t SC_GET_STAGE1 = 162;
inline constexpr uint8_t SC_GET_STAGE2 = 163;
inline constexpr uint8_t SC_GET_SETPOINTS = 164;
inline constexpr uint8_t SC_GET_FUSES = 165;
inline constexpr uint8_t SC_GET_SERIAL = 166;
inline constexpr uint8_t SC_START = 167;
inline constexpr uint8_t SC_STOP = 168;
inline constexpr uint8_t SC_RESTART = 169;
inline constexpr uint8_t SC_DEFAULTS = 170;
inline constexpr uint8_t SC_SAVE = 171;
inline constexpr uint8_t SC_CLEAR_LOAD_FLAGS = 172;
inline constexpr uint8_t SC_ACCEPTED = 173; // acknowledge payload, refused as a request code
inline constexpr uint8_t SC_REFUSED = 174;  // acknowledge payload, refused as a request code
inline constexpr uint8_t SC_GET_DEADTIME = 175;
inline constexpr uint8_t SC_CAL_U1 = 176;
inline constexpr uint8_t SC_CAL_U2 = 177;
inline constexpr uint8_t SC_CAL_I11 = 178;
inline constexpr uint8_t SC_CAL_I12 = 179;
inline constexpr uint8_t SC_CAL_I21 = 180;
inline constexpr uint8_t SC_CAL_I22 = 181;

inline constexpr uint8_t SC_CODE_FIRST = SC_GET_STATUS;
inline constexpr uint8_t SC_CODE_LAST = SC_CAL_I22;

inline constexpr int SC_FRAME_LEN = 8;

// ---- Frame ---------------------------------------------------------------------
struct ScFrame {
    uint8_t b[SC_FRAME_LEN];

    constexpr uint8_t type() const { return b[0]; }
    // Word i (1..3) as the unsigned 16-bit value it carries.
    constexpr uint16_t word(int i) const {
        return static_cast<uint16_t>(b[2 * i - 1] | (b[2 * i] << 8));
    }
    // Word i read as a two's-complement 16-bit number.
    constexpr int16_t sword(int i) const { return static_cast<int16_t>(word(i)); }
};

// Low 8 bits of the sum of bytes 0..6.
constexpr uint8_t Sc_Checksum(const uint8_t* bytes) {
    uint32_t s = 0;
    for (int i = 0; i < SC_FRAME_LEN - 1; ++i) {
        s += bytes[i];
    }
    return static_cast<uint8_t>(s & 0xFFu);
}

constexpr bool Sc_SumOk(const ScFrame& f) { return Sc_Checksum(f.b) == f.b[7]; }

// A frame with three words; the sum is filled in.
constexpr ScFrame Sc_Make(uint8_t type, uint16_t w1, uint16_t w2, uint16_t w3) {
    ScFrame f{{type, static_cast<uint8_t>(w1 & 0xFFu), static_cast<uint8_t>(w1 >> 8),
               static_cast<uint8_t>(w2 & 0xFFu), static_cast<uint8_t>(w2 >> 8),
               static_cast<uint8_t>(w3 & 0xFFu), static_cast<uint8_t>(w3 >> 8), 0}};
    f.b[7] = Sc_Checksum(f.b);
    return f;
}

// An SC_CODE request: the code stands in bytes 1 and 2 (a high byte of the
// caller's value is dropped), the argument in W2, W3 is 0.
constexpr ScFrame Sc_MakeCode(uint16_t code, uint16_t arg = 0) {
    const uint8_t c = static_cast<uint8_t>(code & 0xFFu);
    return Sc_Make(SC_CODE, static_cast<uint16_t>(c | (c << 8)), arg, 0);
}

// A firmware acknowledge: SC_ACCEPTED or SC_REFUSED in bytes 1 and 2.
constexpr ScFrame Sc_MakeAck(bool accepted) {
    const uint8_t a = accepted ? SC_ACCEPTED : SC_REFUSED;
    return Sc_Make(SC_ACK, static_cast<uint16_t>(a | (a << 8)), 0, 0);
}

// The data reply type that answers a read code, or 0 when the code is no read.
constexpr uint8_t Sc_ReplyTypeFor(uint8_t code) {
    if (code >= SC_GET_STATUS && code <= SC_GET_SERIAL) {
        return static_cast<uint8_t>(SC_R_STATUS + (code - SC_GET_STATUS));
    }
    if (code == SC_GET_DEADTIME) {
        return SC_R_DEADTIME;
    }
    return 0;
}

// What the PC requires of a data reply to a read code.
constexpr bool Sc_IsValidReply(const ScFrame& f, uint8_t code) {
    const uint8_t t = Sc_ReplyTypeFor(code);
    return t != 0 && f.b[0] == t && Sc_SumOk(f);
}

// What the PC requires of an acknowledge before it counts as an acceptance;
// bytes 5 and 6 are not looked at.
constexpr bool Sc_IsAcceptance(const ScFrame& f) {
    return f.b[0] == SC_ACK && Sc_SumOk(f) && f.b[1] == f.b[2] && f.b[3] == 0 && f.b[4] == 0 &&
           f.b[1] == SC_ACCEPTED;
}

// Serial numbers travel as two words: W1 bits 16..31, W2 bits 0..15.
constexpr uint16_t Sc_SerialHigh(uint32_t n) { return static_cast<uint16_t>(n >> 16); }
constexpr uint16_t Sc_SerialLow(uint32_t n) { return static_cast<uint16_t>(n & 0xFFFFu); }
constexpr int32_t Sc_SerialJoin(uint16_t w1, uint16_t w2) {
    return static_cast<int32_t>((static_cast<uint32_t>(w1) << 16) | w2);
}
