// Dead times for every gain, offset and period: the model comes in as a
// dead-time frame through the service handler, the tick turns it into both
// stages' dead times at 80 to 250 kHz. Their products once wrapped in 32
// bits, which shortened the dead time to 200 ns where 1000 ns was due. The
// expected values are the rule's exact values (worked out in 64-bit
// arithmetic here); where the plain 32-bit products do not wrap, the sweeps
// also hold the result to the 32-bit computation bit for bit.
#include "Korvel_com.h"
#include "Korvel_deadtime.h"
#include "Korvel_init.h"
#include "Korvel_protocol.h"
#include "fw_fixture.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

constexpr int32_t kRunning =
    STAT_AFTST | STAT_STB | STAT_REQUEST | STAT_RUNNING | STAT_LLC1EN | STAT_LLC2EN | STAT_LOADED;

int32_t limit(int64_t ticks) {
    return ticks > 120 ? 120 : (ticks < 24 ? 24 : static_cast<int32_t>(ticks));
}

// The rule in 64-bit arithmetic, where nothing overflows: ns and ticks.
int64_t exact_ns(int64_t gain, int32_t period, int64_t offset) {
    return gain * (120000 / period) / 1000000 + offset;
}
int32_t exact_ticks(int64_t gain, int32_t period, int64_t offset) {
    return limit(exact_ns(gain, period, offset) * 120000 / 1000000);
}

// The 32-bit computation, for the cases where none of its steps overflows
// (nothing otherwise).
std::optional<int32_t> word_ns(int32_t gain, int32_t period, int32_t offset) {
    const int64_t product = int64_t{gain} * (120000 / period);
    if (product > INT32_MAX || product < INT32_MIN) {
        return std::nullopt;
    }
    const int64_t t = static_cast<int32_t>(product) / 1000000 + int64_t{offset};
    if (t > INT32_MAX || t < INT32_MIN) {
        return std::nullopt;
    }
    return static_cast<int32_t>(t);
}
std::optional<int32_t> word_ticks(int32_t t) {
    const int64_t product = int64_t{t} * 120000;
    if (product > INT32_MAX || product < INT32_MIN) {
        return std::nullopt;
    }
    return limit(static_cast<int32_t>(product) / 1000000);
}

// Largest gain whose product with the frequency of `period` fits a word.
int32_t last_unwrapped_gain(int32_t period) {
    return INT32_MAX / (120000 / period);
}

class DeadTimeTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        fresh();
    }

    // A converter just started: serial channel and tick set up, nothing run.
    static void fresh() {
        Host_ResetQuiet();
        Init_SCI();
        Hw_StartTick();
        RT_s05 = 100;
    }

    // A dead-time frame through the service handler of an idle converter.
    static void command(uint16_t co, uint16_t lm, int16_t offset) {
        Status_register = STAT_AFTST | STAT_STB | STAT_LOADED;
        const ScFrame f = Sc_Make(SC_DEADTIME, co, lm, static_cast<uint16_t>(offset));
        for (const uint8_t b : f.b) {
            Host_SerialReceive(b);
        }
        Service_Communication();
        Host_SerialDrain();
        uint8_t answer[16] = {};
        ASSERT_EQ(Host_SerialTakeSent(answer, sizeof answer), 8u);
        ASSERT_EQ(answer[0], SC_ACK);
        ASSERT_EQ(answer[1], 173) << "accepted";
    }

    // One tick of a converter in regulation with both stages switching
    // normally at the given periods. With kp 0, ki 20000 and U2 on its
    // set-point the demand is the integral; with the balance limit at 1500,
    // stage 1 takes min(demand, 1500) and stage 2 480 + the excess over
    // 1500, so one of the two periods is at its end of the range.
    static void tick_at(int32_t p1, int32_t p2) {
        ASSERT_TRUE(p1 == 1500 || p2 == 480) << p1 << "/" << p2;
        Status_register = kRunning;
        Drive_register = DRV_LLC1 | DRV_CFG1 | DRV_LLC2 | DRV_CFG2;
        Stup1_counter = 21;
        Stup2_counter = 21;
        U2_reqCom = 5400;
        U2_req = 5400;
        Offset_U2 = 5400;
        Mcu.adc_result[ADC_U2] = 0;
        Offset_I12 = 1000;
        Offset_I22 = 1000;
        Mcu.adc_result[ADC_I12] = 0;
        Mcu.adc_result[ADC_I22] = 0;
        I2_fuseFast = 5000;
        I2_limitH = 3500;
        I2_limitL = 3000;
        Mept_I_2sOn_jmp = 2600;
        Mept_BalanceLimit = 1500;
        VC_kp = 0;
        VC_ki = 20000;
        VC_slP = 100000;
        VC_slN = -100000;
        Isr_sumE = p1 < 1500 ? p1 : p2 + 1020;
        Isr_period = 1000;
        LLC2_period_minimal = 480;
        CapLLC1_real = 100;
        CapLLC2_real = 100;
        Host_Tick();
        ASSERT_EQ(LLC1_period_temp, p1);
        ASSERT_EQ(LLC2_period_temp, p2);
    }

    // The dead times the tick wrote, into the variables and both channels.
    static void expect_dead_times(int32_t dead1, int32_t dead2) {
        EXPECT_EQ(LLC1_DeadTime, dead1);
        EXPECT_EQ(LLC2_DeadTime, dead2);
        EXPECT_EQ(static_cast<int32_t>(Mcu.dead_time[0].shadow_rising), dead1);
        EXPECT_EQ(static_cast<int32_t>(Mcu.dead_time[0].shadow_falling), dead1);
        EXPECT_EQ(static_cast<int32_t>(Mcu.dead_time[1].shadow_rising), dead2);
        EXPECT_EQ(static_cast<int32_t>(Mcu.dead_time[1].shadow_falling), dead2);
    }
};

// The model over the link, at the boundaries where the 32-bit products wrap.
// Lm 62 is the factory value: its gain is Co x 1731.04, so gain x 250 first
// passes 2^31 - 1 at Co 4963 and gain x 80 at Co 15508; t x 120000 passes it
// at |t| = 17896 ns, which the factory model (519 ns at 250 kHz, 166 ns at
// 80 kHz) reaches with offsets of 17377 / -18415 ns at 250 kHz and 17730 /
// -18062 ns at 80 kHz. "was" is what the wrapped products gave.
TEST_F(DeadTimeTest, TableThroughTheCommandAndTheTick) {
    struct Case {
        const char* what;
        uint16_t co, lm;
        int16_t offset;
        int32_t p1, p2;
        int32_t gain, dead1, dead2, itmp, was1, was2;
    };
    const Case cases[] = {
        {"first Co to wrap at 250 kHz", 4963, 62, 100, 480, 480, 8591151, 120, 120, 2247, 24, 24},
        {"the Co before it", 4962, 62, -1600, 480, 480, 8589420, 65, 65, 547, 65, 65},
        {"first wrap, mid-range result", 4963, 62, -1600, 480, 480, 8591151, 65, 65, 547, 24, 24},
        {"same model, stage 1 at 80 kHz", 4963, 62, -1600, 1500, 480, 8591151, 24, 65, 547, 24, 24},
        {"the Co before the 80 kHz wrap", 15507, 62, -1600, 1500, 1500, 26843237, 65, 65, 547, 65,
         65},
        {"first Co to wrap at 80 kHz", 15508, 62, -1600, 1500, 1500, 26844968, 65, 65, 547, 24, 24},
        {"80 kHz wrap, offset 100", 15508, 62, 100, 1500, 1500, 26844968, 120, 120, 2247, 24, 24},
        {"offset 17000", 1200, 62, 17000, 480, 480, 2077248, 120, 120, 17519, 120, 120},
        {"t 17895 ns at 250 kHz", 1200, 62, 17376, 480, 480, 2077248, 120, 120, 17895, 120, 120},
        {"t 17896 ns at 250 kHz", 1200, 62, 17377, 480, 480, 2077248, 120, 120, 17896, 24, 24},
        {"t 17895 ns at 80 kHz", 1200, 62, 17729, 1500, 1500, 2077248, 120, 120, 17895, 120, 120},
        {"t 17896 ns at 80 kHz", 1200, 62, 17730, 1500, 1500, 2077248, 120, 120, 17896, 24, 24},
        {"largest offset", 1200, 62, 32767, 1500, 480, 2077248, 120, 120, 33286, 24, 24},
        {"offset -17000", 1200, 62, -17000, 480, 480, 2077248, 24, 24, -16481, 24, 24},
        {"t -17895 ns at 250 kHz", 1200, 62, -18414, 480, 480, 2077248, 24, 24, -17895, 24, 24},
        {"t -17896 ns at 250 kHz", 1200, 62, -18415, 480, 480, 2077248, 24, 24, -17896, 120, 120},
        {"t -17896 ns at 80 kHz", 1200, 62, -18062, 1500, 1500, 2077248, 24, 24, -17896, 120, 120},
        {"smallest offset", 1200, 62, -32768, 1500, 480, 2077248, 24, 24, -32249, 120, 120},
        {"largest gain", 65535, 65535, 0, 1500, 480, INT32_MAX, 120, 120, 536870, 24, 24},
        {"largest gain, smallest offset", 65535, 65535, -32768, 1500, 1500, INT32_MAX, 120, 120,
         139030, 120, 120},
        {"largest gain, largest offset", 65535, 65535, 32767, 480, 480, INT32_MAX, 120, 120, 569637,
         24, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        command(c.co, c.lm, c.offset);
        ASSERT_EQ(AutoDeadTime_gain, c.gain);
        ASSERT_EQ(AutoDeadTime_offset, c.offset);
        tick_at(c.p1, c.p2);
        expect_dead_times(c.dead1, c.dead2);
        EXPECT_EQ(Isr_itmp, c.itmp) << "stage 2's dead time in ns";
        // The table's own figures against the rule and the wrapped products.
        EXPECT_EQ(c.dead1, exact_ticks(c.gain, c.p1, c.offset));
        EXPECT_EQ(c.dead2, exact_ticks(c.gain, c.p2, c.offset));
        EXPECT_EQ(c.itmp, exact_ns(c.gain, c.p2, c.offset));
        const auto wrapped = [&](int32_t p) {
            const auto w = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
            const int32_t t = w(w(int64_t{c.gain} * (120000 / p)) / 1000000 + c.offset);
            return limit(w(int64_t{t} * 120000) / 1000000);
        };
        EXPECT_EQ(c.was1, wrapped(c.p1));
        EXPECT_EQ(c.was2, wrapped(c.p2));
    }
}

// The stopped converter also writes dead times, both stages at 480 (250 kHz):
// straight after the frame they are right.
TEST_F(DeadTimeTest, StoppedTickAfterTheCommand) {
    command(4963, 62, 100);
    Status_register = STAT_AFTST | STAT_STB | STAT_LOADED;
    Host_Tick();
    ASSERT_EQ(LLC1_period_temp, 480);
    expect_dead_times(120, 120);
}

// Every period the tick can produce, for each stage, with the gains at the
// wrap boundary of its frequency and the link's offset range: the tick's
// dead times are the rule's, and the same as the 32-bit computation wherever
// that does not wrap.
TEST_F(DeadTimeTest, EveryPeriodThroughTheTick) {
    const int32_t offsets[] = {-32768, -1600, 100, 17000, 32767};
    int checked = 0;
    for (int32_t p = 480; p <= 1500; ++p) {
        const int32_t last = last_unwrapped_gain(p);
        const int32_t gains[] = {last, last + 1, INT32_MAX};
        for (const int32_t gain : gains) {
            for (const int32_t offset : offsets) {
                AutoDeadTime_gain = gain;
                AutoDeadTime_offset = offset;
                // Stage 1 at p (stage 2 at 480), then stage 2 at p (stage 1 at 1500).
                const int32_t p1s[] = {p < 1500 ? p : 1500, 1500};
                const int32_t p2s[] = {p < 1500 ? 480 : 1500, p};
                for (int i = 0; i < 2; ++i) {
                    tick_at(p1s[i], p2s[i]);
                    ASSERT_EQ(LLC1_DeadTime, exact_ticks(gain, p1s[i], offset))
                        << "P1 " << p1s[i] << ", gain " << gain << ", offset " << offset;
                    ASSERT_EQ(LLC2_DeadTime, exact_ticks(gain, p2s[i], offset))
                        << "P2 " << p2s[i] << ", gain " << gain << ", offset " << offset;
                    ASSERT_EQ(Isr_itmp, exact_ns(gain, p2s[i], offset));
                    const std::optional<int32_t> t = word_ns(gain, p, offset);
                    if (gain == last && t.has_value() && word_ticks(*t).has_value()) {
                        const int32_t mine = i == 0 ? LLC1_DeadTime : LLC2_DeadTime;
                        ASSERT_EQ(mine, *word_ticks(*t)) << "P " << p << ", offset " << offset;
                        ++checked;
                    }
                }
            }
        }
    }
    // Offsets -1600 and 100 never wrap at the last unwrapped gain: two
    // offsets, two stages, every period.
    EXPECT_GE(checked, 2 * 2 * 1021);
}

// Where the 32-bit products do not wrap, the new arithmetic gives the same
// bits: every time in ns whose product with 120000 fits (all of them), and
// for every period a spread of gains over the unwrapped range plus its ends,
// with offsets around every boundary of the limit and of the word. Outside,
// it gives the rule's exact value, for any gain and offset a word holds.
TEST_F(DeadTimeTest, SweepInRangeUnchangedAndExactEverywhere) {
    for (int32_t t = -DEADTIME_NS_WITHIN_WORD; t <= DEADTIME_NS_WITHIN_WORD; ++t) {
        ASSERT_EQ(DeadTime_ticks(t), *word_ticks(t)) << "t " << t;
    }
    const int32_t beyond[] = {DEADTIME_NS_WITHIN_WORD + 1,  1000000,  INT32_MAX,
                              -DEADTIME_NS_WITHIN_WORD - 1, -1000000, INT32_MIN};
    for (const int32_t t : beyond) {
        ASSERT_FALSE(word_ticks(t).has_value());
        ASSERT_EQ(DeadTime_ticks(t), limit(int64_t{t} * 120000 / 1000000)) << "t " << t;
    }

    uint32_t seed = 12345u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    int64_t unchanged = 0;
    int64_t exact_only = 0;
    for (int32_t p = 480; p <= 1500; ++p) {
        const int32_t f = 120000 / p;
        const int32_t last = last_unwrapped_gain(p);
        std::vector<int32_t> gains = {0,       1,         -1,        999999,   1000000, 1000001,
                                      -999999, -1000000,  -1000001,  2077248,  last,    last + 1,
                                      -last,   -last - 1, INT32_MAX, INT32_MIN};
        for (int i = 0; i < 200; ++i) {
            gains.push_back(static_cast<int32_t>(next() % (2u * static_cast<uint32_t>(last) + 1u)) -
                            last);
        }
        for (int i = 0; i < 40; ++i) {
            gains.push_back(static_cast<int32_t>(next()));
        }
        for (const int32_t gain : gains) {
            const int64_t share = int64_t{gain} * f / 1000000;
            std::vector<int64_t> offsets = {0,      -32768, 32767,     32768,
                                            -17000, 17000,  INT32_MAX, INT32_MIN};
            // The times in ns where the limit or the word changes.
            for (const int64_t at : {-17896, -17895, 0, 199, 200, 1008, 1009, 17895, 17896}) {
                offsets.push_back(at - share);
            }
            offsets.push_back(static_cast<int32_t>(next() % 70000u) - 35000);
            for (const int64_t offset64 : offsets) {
                if (offset64 > INT32_MAX || offset64 < INT32_MIN) {
                    continue;
                }
                const auto offset = static_cast<int32_t>(offset64);
                const int32_t ns = DeadTime_ns(gain, f, offset);
                const int32_t ticks = DeadTime_ticks(ns);
                ASSERT_EQ(ticks, exact_ticks(gain, p, offset))
                    << "P " << p << ", gain " << gain << ", offset " << offset;
                const int64_t exact = exact_ns(gain, p, offset);
                if (exact <= INT32_MAX && exact >= INT32_MIN) {
                    ASSERT_EQ(ns, exact) << "P " << p << ", gain " << gain << ", offset " << offset;
                }
                const std::optional<int32_t> t = word_ns(gain, p, offset);
                if (t.has_value() && word_ticks(*t).has_value()) {
                    ASSERT_EQ(ns, *t);
                    ASSERT_EQ(ticks, *word_ticks(*t));
                    ++unchanged;
                } else {
                    ++exact_only;
                }
            }
        }
    }
    // Both kinds occur in numbers: the sweep is not one-sided.
    EXPECT_GT(unchanged, 2000000);
    EXPECT_GT(exact_only, 2000000);
}

} // namespace
