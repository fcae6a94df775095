// The shared record's instance and the rules that act on the record alone.
#include "Korvel_GUI_state.h"

#include "Korvel_protocol.h"

// Turns the record's numbers into fixed-width texts, puts a record back to its offline state and
// translates one request bit into the command to send. The functions work on the record they are
// given, never on this global directly. CommandForRequest only reads the record: it copies the
// required values as they stand at the call and leaves the request bit set.
TGuiState GuiState;

char DigitChar(int value) {
    return value >= 0 && value <= 9 ? static_cast<char>('0' + value) : 'x';
}

void BuildIdentityTexts(TGuiState& s) {
    // Signed arithmetic truncating toward zero: a serial number of 100 000 000
    // or more puts 'x' in the first place, a negative one (bit 31 set) 'x'
    // wherever a quotient is negative.
    int r = s.serial_number;
    int d = 10000000;
    // Digits come out highest first with leading zeros: 1234567 gives "01234567". The starting
    // divisor 10000000 matches the eight places, so d becomes 0 only after the last digit is
    // taken; a longer text with the same start would divide by zero.
    for (char& c : s.serial_text) {
        c = DigitChar(r / d);
        r = r % d;
        d = d / 10;
    }
    s.version_text[0] = 'V';
    s.version_text[1] = ' ';
    // Version 123 reads "V 1.23". From 1000 up the leading quotient is no single digit, so 1234
    // reads "V x.34".
    s.version_text[2] = DigitChar(s.sw_version / 100);
    s.version_text[3] = '.';
    s.version_text[4] = DigitChar((s.sw_version % 100) / 10);
    s.version_text[5] = DigitChar(s.sw_version % 10);
}

void ResetOfflineState(TGuiState& s) {
    static constexpr char kVersion[6] = {'V', ' ', '0', '.', '0', '0'};
    static constexpr char kSerial[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    for (int i = 0; i < 6; ++i) {
        s.version_text[i] = kVersion[i];
    }
    for (int i = 0; i < 8; ++i) {
        s.serial_text[i] = kSerial[i];
    }
    s.ident_read = 0;
    s.requests = 0;
    s.status_reg = 0;
    s.fault_reg = 0;
    s.write_pending = 0;
    s.serial_number = 0;
    s.new_serial = 0;
    s.sw_version = 0;
    // Index 3 lies outside the known 0 to 2, so CapacitanceMf shows 0 mF until an index is read.
    s.cap_actual = 3;
    s.meas_u1 = s.meas_u2 = 0;
    s.meas_i11 = s.meas_i21 = s.meas_i12 = s.meas_i22 = 0;
    s.meas_t1 = s.meas_t2 = 0;
    s.dt_read = 0;
    s.dt_shown = 0;
    s.co_actual = s.co_required = 0;
    s.lm_actual = s.lm_required = 0;
    s.offset_actual = s.offset_required = 0;
}

// The argument is the bit's position, not its mask: REQ_SAVE is asked for as 8. On false, out
// keeps what it held.
bool CommandForRequest(const TGuiState& s, int bit, WriteCommand& out) {
    const auto code = [&](uint8_t c, int arg) {
        out = {SC_CODE, c, arg, 0};
        return true;
    };
    switch (bit) {
    case 0:
        out = {SC_SETPOINTS, s.u2_required, s.u2max_required, s.cap_required};
        return true;
    case 1:
        out = {SC_LIMITS, s.enable_bits, s.i1fuse_required, s.i2fuse_required};
        return true;
    case 2:
        out = {SC_DEADTIME, s.co_required, s.lm_required, s.offset_required};
        return true;
    case 3: {
        // Unsigned conversion keeps the bit pattern of a negative number before it is split into
        // two words.
        const auto n = static_cast<uint32_t>(s.new_serial);
        out = {SC_SERIAL, Sc_SerialHigh(n), Sc_SerialLow(n), 0};
        return true;
    }
    case 4:
        return code(SC_START, 0);
    case 5:
        return code(SC_STOP, 0);
    case 6:
        return code(SC_RESTART, 0);
    case 8:
        return code(SC_SAVE, 0);
    case 9:
        return code(SC_DEFAULTS, 0);
    case 10:
        return code(SC_CAL_U1, s.calref_u1);
    case 11:
        return code(SC_CAL_U2, s.calref_u2);
    case 12:
        return code(SC_CAL_I11, s.calref_i11);
    case 13:
        return code(SC_CAL_I12, s.calref_i12);
    case 14:
        return code(SC_CAL_I21, s.calref_i21);
    case 15:
        return code(SC_CAL_I22, s.calref_i22);
    default:
        return false;
    }
}

QString VersionText(const TGuiState& s) {
    // The length is passed because the array has no terminator to stop at.
    return QString::fromLatin1(s.version_text, 6);
}

QString SerialText(const TGuiState& s) {
    return QString::fromLatin1(s.serial_text, 8);
}
