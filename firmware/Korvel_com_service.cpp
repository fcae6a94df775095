// Service handler: the firmware end of the service protocol. Takes one
// request frame out of the receive ring, applies it within the limits of each
// value, answers through SC_send_data, and keeps the service-link guard.
#include "Korvel_com.h"
#include "Korvel_critical.h"
#include "Korvel_protocol.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {

constexpr uint32_t kGuardSteps = 20; // 1 s of 50 ms steps without an answer

int32_t clamp(int64_t x, int32_t lo, int32_t hi) {
    if (x < lo) {
        return lo;
    }
    if (x > hi) {
        return hi;
    }
    return static_cast<int32_t>(x);
}

// Neither a run request nor a running converter.
bool converter_idle() {
    return (Status_register & (STAT_REQUEST | STAT_RUNNING)) == 0;
}

void answer(bool accepted) {
    SC_send_data(SC_ACK, accepted ? SC_ACCEPTED : SC_REFUSED, 0, 0);
}

// The offset moves by the difference between what the quantity should read
// and what it reads now; the filtered value already contains the offset. The
// sum is formed in 64 bits so that no measured value can overflow it.
void calibrate(int32_t& offset, int32_t filtered, int32_t ref, int32_t limit) {
    offset = clamp(static_cast<int64_t>(offset) - filtered + ref, -limit, limit);
}

void set_i2_fuse_family(uint16_t w) {
    const int32_t f = clamp(w, 2500, 5000);
    I2_fuseFast = f;
    I2_fuseSlow = f - 1500;
    I2_limitH = f - 1500;
    I2_limitL = f - 2000;
}

void handle_code(const ScFrame& f) {
    if (f.b[1] != f.b[2]) {
        answer(false);
        return;
    }
    const int32_t ref = f.sword(2); // argument of the calibration codes
    switch (f.b[1]) {
    case SC_GET_STATUS: {
        // The copy is taken before SC_send_data marks the link: the first
        // status reply after a start shows STAT_COM still clear.
        const int32_t status = Status_register;
        SC_send_data(SC_R_STATUS, status, Fault_register, 0);
        return;
    }
    case SC_GET_VOLTAGES:
        SC_send_data(SC_R_VOLTAGES, U1_filtered, U2_filtered, 0);
        return;
    case SC_GET_STAGE1:
        SC_send_data(SC_R_STAGE1, I11_filtered, I21_filtered, T1_real);
        return;
    case SC_GET_STAGE2:
        SC_send_data(SC_R_STAGE2, I12_filtered, I22_filtered, T2_real);
        return;
    case SC_GET_SETPOINTS:
        SC_send_data(SC_R_SETPOINTS, U2_reqCom, U2_maximal, Output_cap);
        return;
    case SC_GET_FUSES:
        SC_send_data(SC_R_FUSES, 0, I1_fuse, I2_fuseFast);
        return;
    case SC_GET_SERIAL: {
        const uint32_t n = static_cast<uint32_t>(SerialNumber);
        SC_send_data(SC_R_SERIAL, static_cast<int32_t>(n >> 16), static_cast<int32_t>(n & 0xFFFFu),
                     FIRMWARE_VERSION);
        return;
    }
    case SC_GET_DEADTIME:
        SC_send_data(SC_R_DEADTIME, AutoDeadTime_Co, AutoDeadTime_Lm, AutoDeadTime_offset);
        return;
    case SC_START: {
        // Test and change in one step: the tick may clear STAT_STB meanwhile.
        const uint32_t s = Hw_CriticalEnter();
        if ((Status_register & STAT_STB) != 0) {
            Status_register = (Status_register & ~STAT_STB) | STAT_REQUEST;
        }
        Hw_CriticalExit(s);
        answer(true);
        return;
    }
    case SC_STOP:
        Reg_Update(Status_register, STAT_REQUEST, 0);
        answer(true);
        return;
    case SC_RESTART:
        // Never answered: the answer could not leave before the reset, and a
        // half-sent frame would only confuse the PC.
        if (converter_idle()) {
            Hw_RequestSystemReset();
        }
        return;
    case SC_DEFAULTS:
        if (converter_idle()) {
            DefaultParams();
        }
        answer(true);
        return;
    case SC_SAVE:
        if (converter_idle()) {
            EEPROMSavingCount = 1;
            Reg_Update(Status_register, STAT_STB, 0);
        }
        answer(true);
        return;
    case SC_CLEAR_LOAD_FLAGS:
        Reg_Update(Status_register, STAT_LOADED | STAT_MEMFAULT, 0);
        answer(true);
        return;
    case SC_CAL_U1:
        calibrate(Offset_U1, U1_filtered, ref, 150);
        answer(true);
        return;
    case SC_CAL_U2:
        calibrate(Offset_U2, U2_filtered, ref, 400);
        answer(true);
        return;
    case SC_CAL_I11:
        calibrate(Offset_I11, I11_filtered, ref, 200);
        answer(true);
        return;
    case SC_CAL_I12:
        calibrate(Offset_I12, I12_filtered, ref, 400);
        answer(true);
        return;
    case SC_CAL_I21:
        calibrate(Offset_I21, I21_filtered, ref, 200);
        answer(true);
        return;
    case SC_CAL_I22:
        calibrate(Offset_I22, I22_filtered, ref, 400);
        answer(true);
        return;
    default: // 173, 174 and every code outside the table
        answer(false);
        return;
    }
}

void handle_frame(const ScFrame& f) {
    if (!Sc_SumOk(f)) {
        answer(false);
        return;
    }
    switch (f.type()) {
    case SC_CODE:
        handle_code(f);
        return;
    case SC_SETPOINTS:
        U2_reqCom = clamp(f.word(1), 4400, 5800);
        U2_maximal = clamp(f.word(2), 4400, 6200);
        // A capacitance code above 2 would select no regulator gain set.
        if (f.word(3) <= 2 && converter_idle()) {
            Output_cap = f.word(3);
        }
        answer(true);
        return;
    case SC_LIMITS:
        Reg_Update(Status_register, STAT_USER_MASK, f.word(1) & STAT_USER_MASK);
        I1_fuse = clamp(f.word(2), 225, 900);
        set_i2_fuse_family(f.word(3));
        answer(true);
        return;
    case SC_SERIAL:
        SerialNumber = clamp(Sc_SerialJoin(f.word(1), f.word(2)), 0, 99999999);
        answer(true);
        return;
    case SC_DEADTIME:
        if (converter_idle()) {
            AutoDeadTime_Co = f.word(1);
            AutoDeadTime_Lm = f.word(2);
            AutoDeadTime_offset = f.sword(3);
            AutoDeadTime_gain = DeadTime_gain(AutoDeadTime_Co, AutoDeadTime_Lm);
        }
        answer(true);
        return;
    default:
        answer(false);
        return;
    }
}

} // namespace

void Service_Communication() {
    // Count and write index in one step: a byte arriving between the two
    // reads would shift the frame by one slot.
    const uint32_t s = Hw_CriticalEnter();
    const uint32_t count = RxCount;
    const uint32_t wr = RxWrIndex;
    Hw_CriticalExit(s);

    // Exactly one frame waiting; with more, two frames or noise ran together
    // and the housekeeping drops them.
    if (count == static_cast<uint32_t>(SC_FRAME_LEN)) {
        ScFrame f{};
        for (uint32_t i = 0; i < static_cast<uint32_t>(SC_FRAME_LEN); ++i) {
            const uint32_t slot = (wr - static_cast<uint32_t>(SC_FRAME_LEN) + i) & RING_MASK;
            f.b[i] = static_cast<uint8_t>(RxBuffer[slot] & 0xFFu);
        }
        handle_frame(f);
        // Only the eight bytes decoded are consumed: a byte that came in
        // meanwhile begins the next input.
        SerialRx_Consume(static_cast<uint32_t>(SC_FRAME_LEN));
    }

    SerialRx_Housekeeping();

    // The guard is a level: raised while a PC that has talked to the
    // converter is silent for more than 1 s, cleared by the next answer.
    const bool lost = RT_s05 > RTs05_SCguard && (Status_register & STAT_COM) != 0;
    Reg_Update(Fault_register, FAULT_COM, lost ? FAULT_COM : 0);
}

void SC_send_data(int32_t type, int32_t w1, int32_t w2, int32_t w3) {
    const uint32_t t = static_cast<uint32_t>(type) & 0xFFu;
    uint32_t first = static_cast<uint32_t>(w1) & 0xFFFFu;
    if (t == SC_ACK) {
        first = (first & 0xFFu) | ((first & 0xFFu) << 8);
    }
    const bool refusal = t == SC_ACK && (first & 0xFFu) == SC_REFUSED;
    if (!refusal) {
        Reg_Update(Status_register, 0, STAT_COM);
        RTs05_SCguard = RT_s05 + kGuardSteps;
    }
    const ScFrame f = Sc_Make(static_cast<uint8_t>(t), static_cast<uint16_t>(first),
                              static_cast<uint16_t>(static_cast<uint32_t>(w2) & 0xFFFFu),
                              static_cast<uint16_t>(static_cast<uint32_t>(w3) & 0xFFFFu));
    uint32_t bytes[SC_FRAME_LEN];
    for (int i = 0; i < SC_FRAME_LEN; ++i) {
        bytes[i] = f.b[i];
    }
    SerialTx_Queue(bytes, static_cast<uint32_t>(SC_FRAME_LEN));
}
