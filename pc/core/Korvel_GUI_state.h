// The service tool's one shared record and the few rules that act on it alone.
//
// Every window, the polling cycle and the command-line client meet in
// `TGuiState`: handlers and dialogs write values and request bits into it,
// and only the polling cycle talks to the converter. The record is plain data
// (no accessors, no signals) so that a window, a test or a script can set up
// any state in one line and read the outcome back just as directly.
//
// The windows' program owns the global instance `GuiState`; the command-line
// client and the tests make their own, which is why every function here takes
// the record it works on.
#pragma once

#include "Korvel_registers.h"

#include <QString>

#include <cstdint>

// Request bits of `TGuiState::requests`, served lowest first, one per tick.
inline constexpr uint16_t REQ_SETPOINT = 1u << 0;
inline constexpr uint16_t REQ_LIMITS = 1u << 1;
inline constexpr uint16_t REQ_DEADTIME = 1u << 2;
inline constexpr uint16_t REQ_SERIAL = 1u << 3;
inline constexpr uint16_t REQ_START = 1u << 4;
inline constexpr uint16_t REQ_STOP = 1u << 5;
inline constexpr uint16_t REQ_RESTART = 1u << 6;
// Bit 7 is not used.
inline constexpr uint16_t REQ_SAVE = 1u << 8;
inline constexpr uint16_t REQ_CLEAR = 1u << 9;
inline constexpr uint16_t REQ_CAL_U1 = 1u << 10;
inline constexpr uint16_t REQ_CAL_U2 = 1u << 11;
inline constexpr uint16_t REQ_CAL_I11 = 1u << 12;
inline constexpr uint16_t REQ_CAL_I12 = 1u << 13;
inline constexpr uint16_t REQ_CAL_I21 = 1u << 14;
inline constexpr uint16_t REQ_CAL_I22 = 1u << 15;

struct TGuiState {
    QString com_port = QStringLiteral("COM1");
    int connected = 0;
    int advanced_mode = 0;
    // Fixed-width texts without terminator: the display takes exactly 6 and 8.
    char version_text[6] = {'V', ' ', '0', '.', '0', '0'};
    char serial_text[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    int ident_read = 0;

    int poll_step = 0;
    int fail_count = 0;
    int fail_count_at_wrap = 0;
    int write_pending = 0;
    uint8_t write_type = 0;
    int write_value1 = 0;
    int write_value2 = 0;
    int write_value3 = 0;
    uint16_t requests = 0;

    int status_reg = 0;
    int fault_reg = 0;
    int serial_number = 0;
    int new_serial = 0;
    int sw_version = 0;
    int cap_actual = 3; // 3: none read yet
    int cap_required = 0;

    int meas_u1 = 0;
    int meas_u2 = 0;
    int meas_i11 = 0;
    int meas_i21 = 0;
    int meas_i12 = 0;
    int meas_i22 = 0;
    int meas_t1 = 0;
    int meas_t2 = 0;

    int u2_actual = 0;
    int u2_required = 5400;
    int u2max_actual = 0;
    int u2max_required = 6200;
    int i1fuse_actual = 0;
    int i1fuse_required = 900;
    int i2fuse_actual = 0;
    int i2fuse_required = 4500;
    int enable_bits = 0;

    int calref_u1 = 0;
    int calref_u2 = 0;
    int calref_i11 = 0;
    int calref_i12 = 0;
    int calref_i21 = 0;
    int calref_i22 = 0;

    int dt_read = 0;
    int dt_shown = 0;
    int co_actual = 0;
    int co_required = 0;
    int lm_actual = 0;
    int lm_required = 0;
    int offset_actual = 0;
    int offset_required = 0;
};

// The windows' shared record.
extern TGuiState GuiState;

// '0'..'9' for 0..9, 'x' for anything else.
char DigitChar(int value);

// `serial_text` and `version_text` from `serial_number` and `sw_version`.
void BuildIdentityTexts(TGuiState& s);

// What going offline does to the record (the display part is the window's):
// identity texts back to their placeholders, pending writes and requests
// dropped, everything read from the converter forgotten. Settings the user
// typed, the failure count and the mode survive.
void ResetOfflineState(TGuiState& s);

// The frame a request bit asks for. False for bit 7 and bits out of range.
struct WriteCommand {
    uint8_t type = 0;
    int w1 = 0;
    int w2 = 0;
    int w3 = 0;
};
bool CommandForRequest(const TGuiState& s, int bit, WriteCommand& out);

// The two texts as QStrings, exactly their 6 and 8 characters.
QString VersionText(const TGuiState& s);
QString SerialText(const TGuiState& s);
