// Fuzz target: arbitrary 256-byte flash pages into the parameter loader.
//
// Input: the page (bytes beyond the input read as erased flash), then an
// optional byte with state bits that the converter has when the table is
// (re)loaded. Checks: the page is judged good exactly when its sum and
// complement are right; a good page's values arrive clamped into their
// ranges, a bad page brings the defaults; only the settings bits and the two
// flags of the status word change; a save of what was loaded writes a good
// page that keeps the reserved words and loads back to the same values.
#include "fuzz_support.h"

#include "Korvel_com.h"
#include "Korvel_critical.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"

#include <array>

namespace {

using Page = std::array<uint32_t, PARAM_PAGE_WORDS>;

struct Values {
    int32_t serial, off[6], u2_req, u2_max, i1, i2[4], co, lm, dt_off, gain, user, cap;
    bool operator==(const Values&) const = default;
};

Values values() {
    return Values{SerialNumber,
                  {Offset_U1, Offset_U2, Offset_I11, Offset_I12, Offset_I21, Offset_I22},
                  U2_reqCom,
                  U2_maximal,
                  I1_fuse,
                  {I2_fuseFast, I2_fuseSlow, I2_limitH, I2_limitL},
                  AutoDeadTime_Co,
                  AutoDeadTime_Lm,
                  AutoDeadTime_offset,
                  AutoDeadTime_gain,
                  Status_register & STAT_USER_MASK,
                  Output_cap};
}

int32_t clamp(int32_t x, int32_t lo, int32_t hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

bool sum_ok(const Page& p) {
    uint32_t s = 0;
    for (int i = 0; i < 30; ++i) {
        s += p[static_cast<size_t>(i)];
    }
    return p[30] == s && p[31] == ~s;
}

// What a good page must load, from the table's rules.
Values expected_from(const Page& p) {
    const auto w = [&](int i) { return static_cast<int32_t>(p[static_cast<size_t>(i)]); };
    const int32_t f = clamp(w(10), 2500, 5000);
    const int32_t co = clamp(w(11), 0, 65535);
    const int32_t lm = clamp(w(12), 0, 65535);
    const int32_t cap = w(15) & 3;
    return Values{clamp(w(0), 0, 99999999),
                  {clamp(w(1), -150, 150), clamp(w(2), -400, 400), clamp(w(3), -200, 200),
                   clamp(w(4), -400, 400), clamp(w(5), -200, 200), clamp(w(6), -400, 400)},
                  clamp(w(7), 4400, 5800),
                  clamp(w(8), 4400, 6200),
                  clamp(w(9), 225, 900),
                  {f, f - 1500, f - 1500, f - 2000},
                  co,
                  lm,
                  clamp(w(13), -32768, 32767),
                  DeadTime_gain(co, lm),
                  w(14) & STAT_USER_MASK,
                  cap == 3 ? 1 : cap};
}

Page flash() {
    Page p{};
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = Hw_ParamPage()[i];
    }
    return p;
}

void load() {
    Parameter_Loading();
    Parameter_Loading();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_PowerOn(false);
    Page page{};
    for (size_t i = 0; i < 256; ++i) {
        const uint32_t b = i < size ? data[i] : 0xFFu;
        page[i / 4] |= b << (8 * (i % 4));
    }
    for (size_t i = 0; i < page.size(); ++i) {
        McuFlashMemory.page[i] = page[i];
    }
    // State bits of a converter that reloads its table while it is up.
    const uint8_t st = size > 256 ? data[256] : 0;
    const int32_t state_bits = STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_FANON |
                               STAT_COM | STAT_LLC1EN | STAT_FLATCHED;
    Status_register = (st * 0x101) & state_bits;
    const int32_t kept = Status_register & ~STAT_USER_MASK;

    const bool good = sum_ok(page);
    Parameter_Loading();
    FUZZ_CHECK(EEPROMLoadingCount == (good ? 5 : 2));
    Parameter_Loading();
    FUZZ_CHECK(EEPROMLoadingCount == 0);
    FUZZ_CHECK((Status_register & ~STAT_USER_MASK) ==
               (kept | STAT_LOADED | (good ? 0 : STAT_MEMFAULT)));
    const Values loaded = values();
    if (good) {
        FUZZ_CHECK(loaded == expected_from(page));
    } else {
        FUZZ_CHECK(loaded.user == 0 && loaded.serial == 0 && loaded.u2_req == 5400 &&
                   loaded.cap == 1 && loaded.co == 1200 && loaded.lm == 62);
    }
    Fuzz_CheckParameterRanges();
    Fuzz_CheckRegisters();

    // Save what was loaded and load it back.
    EEPROMSavingCount = 1;
    Parameter_Saving();
    Parameter_Saving();
    FUZZ_CHECK(EEPROMSavingCount == 3);
    const Page saved = flash();
    FUZZ_CHECK(sum_ok(saved));
    for (size_t i = 16; i < saved.size(); ++i) {
        FUZZ_CHECK(i == 30 || i == 31 || saved[i] == page[i]);
    }
    Reg_Update(Status_register, STAT_LOADED | STAT_MEMFAULT, 0);
    load();
    FUZZ_CHECK((Status_register & STAT_MEMFAULT) == 0);
    FUZZ_CHECK(values() == loaded);
    return 0;
}
