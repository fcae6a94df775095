// Common_Calc's measurement part: slow acquisition and its scaling, the
// thermistor lookup, the filters and their deadline, the output powers and the
// regulator gains.
#include "Korvel_services.h"
#include "fw_fixture.h"

#include <cstdint>

namespace {

using FilterTest = FirmwareTest;

// offset + (raw x gain >> 12), unsigned product and shift.
int32_t scale(int32_t offset, uint32_t raw, uint32_t gain) {
    return offset + static_cast<int32_t>((static_cast<uint64_t>(raw) * gain) >> 12);
}

struct ScaleCase {
    int32_t slot;
    int32_t* offset;
    int32_t* real;
    uint32_t gain;
};

TEST_F(FilterTest, SlowMeasurementsAreScaledWithTheirOffsets) {
    const ScaleCase channels[] = {
        {ADC_I11, &Offset_I11, &I11_real, 2700},
        {ADC_I21, &Offset_I21, &I21_real, 2700},
        {ADC_U1, &Offset_U1, &U1_real, 4890},
    };
    const uint32_t raws[] = {0, 1, 2048, 3183, 4095, 0xFFFF};
    const int32_t offsets[] = {0, -150, 150, -200, 200};
    for (const ScaleCase& ch : channels) {
        for (uint32_t raw : raws) {
            for (int32_t offset : offsets) {
                Host_RestoreFirmwareState();
                Mcu.adc_result[ch.slot] = raw;
                *ch.offset = offset;
                Common_Calc();
                EXPECT_EQ(*ch.real, scale(offset, raw, ch.gain))
                    << "slot " << ch.slot << " raw " << raw << " offset " << offset;
            }
        }
    }
    // Full scale: 27 A and 489 V less one count.
    EXPECT_EQ(scale(0, 4095, 2700), 2699);
    EXPECT_EQ(scale(0, 4095, 4890), 4888);
}

// The upper 8 bits of the 12-bit thermistor result index the table.
TEST_F(FilterTest, TemperaturesComeFromTheTableByTheUpperEightBits) {
    struct Case {
        uint32_t raw;
        int32_t index;
    };
    const Case cases[] = {
        {0, 0},
        {15, 0},
        {16, 1},
        {671, 41},
        {672, 42},
        {4080, 255},
        {4095, 255},
        // Beyond 12 bits, which the converter cannot produce: full scale, and
        // no read past the table.
        {4096, 255},
        {0xFFFF, 255},
    };
    for (const Case& c : cases) {
        Host_RestoreFirmwareState();
        for (int32_t n = 0; n < NTC_TABLE_SIZE; ++n) {
            Adc_NTCtable[n] = 300 - n;
        }
        Mcu.adc_result[ADC_T1] = c.raw;
        Mcu.adc_result[ADC_T2] = c.raw == 0 ? 4095 : 0;
        Common_Calc();
        EXPECT_EQ(T1_real, 300 - c.index) << "raw " << c.raw;
        EXPECT_EQ(T2_real, c.raw == 0 ? 300 - 255 : 300) << "raw " << c.raw;
    }
}

int32_t* const kAccumulators[] = {&U1_filtmp,  &U2_filtmp,  &I11_filtmp,
                                  &I12_filtmp, &I21_filtmp, &I22_filtmp};
int32_t* const kFiltered[] = {&U1_filtered,  &U2_filtered,  &I11_filtered,
                              &I12_filtered, &I21_filtered, &I22_filtered};

// Slow raw inputs chosen through the ADC, fast ones set as the tick would.
// Returns the six inputs in the order of kAccumulators.
void set_inputs(uint32_t u1_raw, int32_t u2, uint32_t i11_raw, int32_t i12, uint32_t i21_raw,
                int32_t i22, int32_t out[6]) {
    Mcu.adc_result[ADC_U1] = u1_raw;
    Mcu.adc_result[ADC_I11] = i11_raw;
    Mcu.adc_result[ADC_I21] = i21_raw;
    U2_real = u2;
    I12_real = i12;
    I22_real = i22;
    const int32_t in[6] = {scale(0, u1_raw, 4890),  u2, scale(0, i11_raw, 2700), i12,
                           scale(0, i21_raw, 2700), i22};
    for (int k = 0; k < 6; ++k) {
        out[k] = in[k];
    }
}

TEST_F(FilterTest, NothingIsFilteredBeforeTheDeadline) {
    int32_t in[6];
    set_inputs(3183, 5400, 1000, 1500, 2000, 1200, in);
    LLC1_period_temp = 480;
    I12_real = 3000;
    RT_base = 500;
    RTbase_Filter = 500; // equal: not passed
    for (int k = 0; k < 6; ++k) {
        *kAccumulators[k] = 100 * (k + 1);
        *kFiltered[k] = k + 1;
    }
    P12_filtered = 7;
    P22_filtered = 8;
    Common_Calc();
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(*kAccumulators[k], 100 * (k + 1)) << k;
        EXPECT_EQ(*kFiltered[k], k + 1) << k;
    }
    EXPECT_EQ(P12_filtered, 7);
    EXPECT_EQ(P22_filtered, 8);
    EXPECT_EQ(RTbase_Filter, 500u);
    // The slow raw values and the SR delays are still taken.
    EXPECT_EQ(U1_real, in[0]);
    EXPECT_EQ(I11_real, in[2]);
    EXPECT_EQ(I21_real, in[4]);
    EXPECT_EQ(SR1_on_delay, Ton_delay_table[SR_TABLE_SIZE - 1]);
}

// The deadline passes one tick after it; the next update is due 10 ticks later,
// so a loop that runs every tick updates every 11 ticks.
TEST_F(FilterTest, UpdatesEveryEleventhTickOfAFastLoop) {
    int32_t in[6];
    set_inputs(0, 1000, 0, 0, 0, 0, in);
    uint32_t updates[6] = {};
    int n = 0;
    for (uint32_t t = 0; t <= 60; ++t) {
        RT_base = t;
        const int32_t before = U2_filtmp;
        const uint32_t deadline = RTbase_Filter;
        Common_Calc();
        if (U2_filtmp != before) {
            ASSERT_LT(n, 6);
            updates[n++] = t;
            EXPECT_EQ(RTbase_Filter, t + 10);
        } else {
            EXPECT_EQ(RTbase_Filter, deadline);
        }
    }
    const uint32_t expected[6] = {1, 12, 23, 34, 45, 56};
    ASSERT_EQ(n, 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(updates[k], expected[k]);
    }
}

// Accumulators start at 0; after a step of the input the remaining distance
// (8 x input - accumulator) shrinks to 7/8 at every update. With an input of
// 2048 (8 x 2048 = 2^14) the distance stays a multiple of 8 for four updates,
// so the factor is exact there.
TEST_F(FilterTest, StepSettlesBySevenEighthsPerUpdate) {
    constexpr int32_t kStep = 2048;
    // The slow channels reach it through their scaling: the smallest raw value
    // with raw x gain >> 12 = 2048.
    const uint32_t u1_raw = (kStep * 4096u + 4889u) / 4890u;
    const uint32_t i_raw = (kStep * 4096u + 2699u) / 2700u;
    int32_t in[6];
    set_inputs(u1_raw, kStep, i_raw, kStep, i_raw, kStep, in);
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(in[k], kStep) << k;
    }
    int64_t distance = 8 * kStep;
    for (uint32_t update = 1; update <= 4; ++update) {
        RT_base = RTbase_Filter + 1;
        Common_Calc();
        distance = distance * 7 / 8;
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(8 * kStep - *kAccumulators[k], distance) << "update " << update << " " << k;
            EXPECT_EQ(*kFiltered[k], *kAccumulators[k] >> 3) << "update " << update << " " << k;
        }
    }
}

// Steady state: the filtered value ends equal to the input, for rising,
// falling and negative inputs (arithmetic shifts).
TEST_F(FilterTest, FilteredValueSettlesOnTheInput) {
    const int32_t fast_inputs[] = {5400, -37, 0, 1, -1, 6687};
    for (int32_t x : fast_inputs) {
        for (int32_t start : {0, 8 * 7000, -8 * 500}) {
            Host_RestoreFirmwareState();
            U2_real = I12_real = I22_real = x;
            U2_filtmp = I12_filtmp = I22_filtmp = start;
            for (uint32_t update = 0; update < 300; ++update) {
                RT_base = RTbase_Filter + 1;
                Common_Calc();
            }
            EXPECT_EQ(U2_filtered, x) << "from " << start;
            EXPECT_EQ(I12_filtered, x) << "from " << start;
            EXPECT_EQ(I22_filtered, x) << "from " << start;
        }
    }
}

// P = I x U / 10000, truncated toward zero, from the new filtered values.
TEST_F(FilterTest, OutputPowerFromTheFilteredValues) {
    struct Case {
        int32_t i12, i22, u2;
    };
    const Case cases[] = {
        {1500, 3000, 5400}, {1234, 4321, 4999}, {-7, 7, 5400}, {-1500, 0, 5400}, {0, 2, 4999},
    };
    for (const Case& c : cases) {
        Host_RestoreFirmwareState();
        // Accumulators already settled on the inputs: the update keeps them.
        U2_real = c.u2;
        I12_real = c.i12;
        I22_real = c.i22;
        U2_filtmp = 8 * c.u2;
        I12_filtmp = 8 * c.i12;
        I22_filtmp = 8 * c.i22;
        RT_base = 1;
        Common_Calc();
        ASSERT_EQ(I12_filtered, c.i12);
        EXPECT_EQ(P12_filtered, c.i12 * c.u2 / 10000) << c.i12 << " x " << c.u2;
        EXPECT_EQ(P22_filtered, c.i22 * c.u2 / 10000) << c.i22 << " x " << c.u2;
    }
    // -7 x 5400 = -37800: -3.78 W is -3 W, not -4.
    EXPECT_EQ(-7 * 5400 / 10000, -3);
}

// Out-of-range words (a test or a fault can put them there) wrap as the
// core's 32-bit arithmetic does instead of being undefined: the sanitizer
// build checks it.
TEST_F(FilterTest, ExtremeWordsWrapLikeTheCore) {
    Offset_U1 = INT32_MAX;
    Mcu.adc_result[ADC_U1] = 4095;
    U2_real = INT32_MAX;
    I12_real = INT32_MIN;
    I22_real = INT32_MAX;
    U2_filtmp = INT32_MAX;
    I12_filtmp = INT32_MIN;
    I22_filtmp = INT32_MAX;
    RT_base = 1;
    Common_Calc();
    EXPECT_EQ(U1_real, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 4888u));
    EXPECT_EQ(U2_filtered, U2_filtmp >> 3);
    EXPECT_EQ(I12_filtered, I12_filtmp >> 3);
    const uint32_t product =
        static_cast<uint32_t>(I22_filtered) * static_cast<uint32_t>(U2_filtered);
    EXPECT_EQ(P22_filtered, static_cast<int32_t>(product) / 10000);
}

struct GainCase {
    int32_t cap;
    int32_t status;
    bool loads;
    int32_t kp, ki, slP, slN;
};

TEST_F(FilterTest, GainsFollowTheCapacitanceOnlyWhileNoRunIsRequested) {
    const int32_t before[4] = {1, 2, 3, 4};
    const GainCase cases[] = {
        {0, 0, true, 115, 85, 705882, 112941},
        {1, STAT_STB, true, 120, 85, 705882, 112941},
        {2, STAT_AFTST | STAT_STB, true, 122, 87, 689655, 110344},
        {3, 0, false, 0, 0, 0, 0},            // not a code: the previous gains stay
        {-1, 0, false, 0, 0, 0, 0},           // likewise
        {0, STAT_REQUEST, false, 0, 0, 0, 0}, // requested, not yet running
        {0, STAT_RUNNING, false, 0, 0, 0, 0},
        {2, STAT_REQUEST | STAT_RUNNING, false, 0, 0, 0, 0},
    };
    for (const GainCase& c : cases) {
        Host_RestoreFirmwareState();
        Output_cap = c.cap;
        Status_register = c.status;
        VC_kp = before[0];
        VC_ki = before[1];
        VC_slP = before[2];
        VC_slN = before[3];
        Common_Calc();
        const int32_t got[4] = {VC_kp, VC_ki, VC_slP, VC_slN};
        const int32_t want[4] = {c.kp, c.ki, c.slP, c.slN};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(got[k], c.loads ? want[k] : before[k])
                << "cap " << c.cap << " status " << c.status << " gain " << k;
        }
        if (c.loads) {
            // The integral limits correspond to just under 3000 and 480 ticks.
            EXPECT_EQ(static_cast<int64_t>(VC_slP) * VC_ki / 20000, 2999) << c.cap;
            EXPECT_EQ(static_cast<int64_t>(VC_slN) * VC_ki / 20000, 479) << c.cap;
        }
    }
}

} // namespace
