// Parameter table and flash storage: the settings and calibration in one
// flash page guarded by a sum and its complement, loaded in two main-loop
// passes after every start and saved in three, ending in a restart.
#include "Korvel_com.h"
#include "Korvel_critical.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

#include <cstdint>

namespace {

// Word numbers of the table.
enum : int {
    W_SERIAL = 0,
    W_OFFSET_U1,
    W_OFFSET_U2,
    W_OFFSET_I11,
    W_OFFSET_I12,
    W_OFFSET_I21,
    W_OFFSET_I22,
    W_U2_REQ,
    W_U2_MAX,
    W_I1_FUSE,
    W_I2_FUSE,
    W_CO,
    W_LM,
    W_DT_OFFSET,
    W_SETTINGS,
    W_OUTPUT_CAP,
    W_SUM = 30,
    W_SUM_NOT = 31,
};
constexpr int32_t kCheckedWords = 32; // words 0..29, the sum and its complement

constexpr int32_t LOAD_IDLE = 0;
constexpr int32_t LOAD_READ = 1;
constexpr int32_t LOAD_BAD = 2;
constexpr int32_t LOAD_GOOD = 5;

constexpr int32_t SAVE_IDLE = 0;
constexpr int32_t SAVE_PACK = 1;
constexpr int32_t SAVE_WRITE = 2;
constexpr int32_t SAVE_WAIT = 3;
constexpr uint32_t kRestartDelaySteps = 20; // 1 s between flash write and restart

constexpr int32_t OUTPUT_CAP_DEFAULT = 1; // 6 mF

int32_t clamp(int32_t x, int32_t lo, int32_t hi) {
    if (x < lo) {
        return lo;
    }
    if (x > hi) {
        return hi;
    }
    return x;
}

void read_page() {
    const uint32_t* page = Hw_ParamPage();
    for (int i = 0; i < PARAMS_WORDS; ++i) {
        Params[i] = static_cast<int32_t>(page[i]);
    }
}

void write_page() {
    uint32_t data[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        data[i] = static_cast<uint32_t>(Params[i]);
    }
    // The driver's results are not looked at: a failed write shows at the
    // next start as a bad table, which brings up the defaults.
    Quarn_FLASH_EraseSector(PARAM_PAGE_ADDRESS);
    Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, data);
}

// The defaults without the settings bits, shared by DefaultParams and the
// loader's bad-table path.
void default_values() {
    SerialNumber = 0;
    Offset_U1 = 0;
    Offset_U2 = 0;
    Offset_I11 = 0;
    Offset_I12 = 0;
    Offset_I21 = 0;
    Offset_I22 = 0;
    U2_reqCom = 5400;
    U2_maximal = 6200;
    I1_fuse = 900;
    I2_fuseFast = 5000;
    AutoDeadTime_Co = 1200;
    AutoDeadTime_Lm = 62;
    AutoDeadTime_offset = 100;
    Output_cap = OUTPUT_CAP_DEFAULT;
}

} // namespace

int32_t DeadTime_gain(int32_t co, int32_t lm) {
    const double g = (static_cast<double>(co) * 27.92) * static_cast<double>(lm);
    // Outside the 32-bit range the conversion would be undefined. Saturating
    // keeps the sign, and a large gain only lengthens the dead time, which
    // the drive sequencing limits anyway: the safe side.
    if (g >= 2147483647.0) {
        return INT32_MAX;
    }
    if (g <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(g); // truncation toward zero
}

int32_t TestCheckSum(const int32_t* table, int32_t n) {
    if (table == nullptr || n < 2) {
        return 0;
    }
    uint32_t sum = 0;
    for (int32_t i = 0; i < n - 2; ++i) {
        sum += static_cast<uint32_t>(table[i]);
    }
    const bool ok =
        static_cast<uint32_t>(table[n - 2]) == sum && static_cast<uint32_t>(table[n - 1]) == ~sum;
    return ok ? 1 : 0;
}

void MakeParamTab() {
    Params[W_SERIAL] = SerialNumber;
    Params[W_OFFSET_U1] = Offset_U1;
    Params[W_OFFSET_U2] = Offset_U2;
    Params[W_OFFSET_I11] = Offset_I11;
    Params[W_OFFSET_I12] = Offset_I12;
    Params[W_OFFSET_I21] = Offset_I21;
    Params[W_OFFSET_I22] = Offset_I22;
    Params[W_U2_REQ] = U2_reqCom;
    Params[W_U2_MAX] = U2_maximal;
    Params[W_I1_FUSE] = I1_fuse;
    Params[W_I2_FUSE] = I2_fuseFast;
    Params[W_CO] = AutoDeadTime_Co;
    Params[W_LM] = AutoDeadTime_Lm;
    Params[W_DT_OFFSET] = AutoDeadTime_offset;
    Params[W_SETTINGS] = Status_register & STAT_USER_MASK;
    Params[W_OUTPUT_CAP] = Output_cap;
    // Words 16..29 are summed as the image holds them, so a page that was
    // bad when loaded becomes good with the next save.
    uint32_t sum = 0;
    for (int i = 0; i < W_SUM; ++i) {
        sum += static_cast<uint32_t>(Params[i]);
    }
    Params[W_SUM] = static_cast<int32_t>(sum);
    Params[W_SUM_NOT] = static_cast<int32_t>(~sum);
}

void LoadParamTab() {
    const int32_t serial = Params[W_SERIAL];
    SerialNumber = serial < 0 ? 0 : (serial > 99999999 ? 99999999 : serial);
    Offset_U1 = clamp(Params[W_OFFSET_U1], -150, 150);
    Offset_U2 = clamp(Params[W_OFFSET_U2], -400, 400);
    Offset_I11 = clamp(Params[W_OFFSET_I11], -200, 200);
    Offset_I12 = clamp(Params[W_OFFSET_I12], -400, 400);
    Offset_I21 = clamp(Params[W_OFFSET_I21], -200, 200);
    Offset_I22 = clamp(Params[W_OFFSET_I22], -400, 400);
    U2_reqCom = clamp(Params[W_U2_REQ], 4400, 5800);
    U2_maximal = clamp(Params[W_U2_MAX], 4400, 6200);
    I1_fuse = clamp(Params[W_I1_FUSE], 225, 900);
    const int32_t f = clamp(Params[W_I2_FUSE], 2500, 5000);
    I2_fuseFast = f;
    I2_fuseSlow = f - 1500;
    I2_limitH = f - 1500;
    I2_limitL = f - 2000;
    // The dead-time model gets the ranges its service fields can carry (Co
    // and Lm unsigned 16-bit, the offset signed 16-bit); this firmware never
    // writes anything else, so only a damaged page that still sums right is
    // limited here.
    AutoDeadTime_Co = clamp(Params[W_CO], 0, 65535);
    AutoDeadTime_Lm = clamp(Params[W_LM], 0, 65535);
    AutoDeadTime_offset = clamp(Params[W_DT_OFFSET], -32768, 32767);
    AutoDeadTime_gain = DeadTime_gain(AutoDeadTime_Co, AutoDeadTime_Lm);
    // Only the settings bits are the table's; the state bits (start-up delay
    // over, link used, run request, ...) belong to the state machine and the
    // service handler and survive a reload.
    Reg_Update(Status_register, STAT_USER_MASK, Params[W_SETTINGS] & STAT_USER_MASK);
    // Two low bits as stored, but code 3 names no capacitance: the regulator
    // would keep whatever gains it had (none after a start). It falls back to
    // the factory default like any unusable stored value.
    const int32_t cap = Params[W_OUTPUT_CAP] & 3;
    Output_cap = cap <= 2 ? cap : OUTPUT_CAP_DEFAULT;
}

void DefaultParams() {
    Reg_Update(Status_register, STAT_USER_MASK, 0);
    default_values();
}

void Parameter_Loading() {
    int32_t step = EEPROMLoadingCount;
    if ((Status_register & (STAT_LOADED | STAT_MEMFAULT)) == 0 && step == LOAD_IDLE) {
        step = LOAD_READ;
    }
    switch (step) {
    case LOAD_READ:
        read_page();
        EEPROMLoadingCount = TestCheckSum(Params, kCheckedWords) != 0 ? LOAD_GOOD : LOAD_BAD;
        return;
    case LOAD_GOOD:
        LoadParamTab();
        Reg_Update(Status_register, STAT_MEMFAULT, STAT_LOADED);
        EEPROMLoadingCount = LOAD_IDLE;
        return;
    case LOAD_BAD:
        default_values();
        Reg_Update(Status_register, STAT_USER_MASK, STAT_LOADED | STAT_MEMFAULT);
        EEPROMLoadingCount = LOAD_IDLE;
        return;
    default:
        EEPROMLoadingCount = LOAD_IDLE;
        return;
    }
}

void Parameter_Saving() {
    switch (EEPROMSavingCount) {
    case SAVE_IDLE:
        return;
    case SAVE_PACK:
        MakeParamTab();
        EEPROMSavingCount = SAVE_WRITE;
        return;
    case SAVE_WRITE:
        write_page();
        RTs05_MemReset = RT_s05 + kRestartDelaySteps;
        EEPROMSavingCount = SAVE_WAIT;
        return;
    case SAVE_WAIT:
        // The new start loads the page just written.
        if (RT_s05 > RTs05_MemReset) {
            Hw_RequestSystemReset();
        }
        return;
    default:
        EEPROMSavingCount = SAVE_IDLE;
        return;
    }
}
