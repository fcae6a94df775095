#include "Korvel_services.h"
#include "fw_fixture.h"

#include <cmath>

namespace {

using NtcTableTest = FirmwareTest;

// Temperature of the divider reading n from the circuit itself: thermistor as
// the lower leg against its 25 degC resistance, 5 V supply, 3.3 V full scale
// of 255 counts, B = 3988 K at 298 K. Computed here in extended precision and
// in the textbook form, independently of the firmware's order of operations.
long double circuit_temperature(int n) {
    const long double supply = 255.0L * 5.0L / 3.3L;
    const long double r_ratio = n / (supply - n);
    return 3988.0L * 298.0L / (3988.0L + 298.0L * std::log(r_ratio)) - 273.0L;
}

TEST_F(NtcTableTest, TellingRows) {
    struct Row {
        int n, celsius;
    };
    const Row rows[] = {{0, 273},  {1, 263},  {2, 217},  {10, 135}, {41, 81},
                        {42, 80},  {64, 65},  {113, 46}, {114, 45}, {128, 41},
                        {151, 35}, {152, 34}, {192, 25}, {255, 10}};
    Table_setting();
    for (const Row& r : rows) {
        EXPECT_EQ(Adc_NTCtable[r.n], r.celsius) << "n = " << r.n;
    }
}

TEST_F(NtcTableTest, EveryRowTruncatesTheCircuitTemperature) {
    Table_setting();
    for (int n = 1; n < NTC_TABLE_SIZE; ++n) {
        const long double t = circuit_temperature(n);
        // No row lies close enough to a whole degree for the two computations
        // to truncate differently; make sure of it before comparing.
        ASSERT_GT(std::fabs(t - std::round(t)), 1e-6L) << "n = " << n;
        EXPECT_EQ(Adc_NTCtable[n], static_cast<int32_t>(t)) << "n = " << n;
    }
    EXPECT_EQ(Adc_NTCtable[0], Adc_NTCtable[1] + 10) << "a shorted thermistor reads hotter";
}

TEST_F(NtcTableTest, FallsMonotonicallyAndMeetsTheProtectionThresholds) {
    Table_setting();
    for (int n = 1; n < NTC_TABLE_SIZE; ++n) {
        EXPECT_LE(Adc_NTCtable[n], Adc_NTCtable[n - 1]) << "n = " << n;
    }
    // Over-temperature above 80, fans on above 45, fans off at 34 or less.
    for (int n = 0; n < NTC_TABLE_SIZE; ++n) {
        EXPECT_EQ(Adc_NTCtable[n] > 80, n <= 41) << "n = " << n;
        EXPECT_EQ(Adc_NTCtable[n] > 45, n <= 113) << "n = " << n;
        EXPECT_EQ(Adc_NTCtable[n] <= 34, n >= 152) << "n = " << n;
    }
}

TEST_F(NtcTableTest, RebuildingGivesTheSameTableWhateverWasThere) {
    Table_setting();
    int32_t first[NTC_TABLE_SIZE];
    for (int n = 0; n < NTC_TABLE_SIZE; ++n) {
        first[n] = Adc_NTCtable[n];
        Adc_NTCtable[n] = -12345;
    }
    Table_setting();
    for (int n = 0; n < NTC_TABLE_SIZE; ++n) {
        EXPECT_EQ(Adc_NTCtable[n], first[n]) << "n = " << n;
    }
}

TEST_F(NtcTableTest, StartUpBuildsTheTableBeforeTheLoop) {
    Host_PowerOn();
    EXPECT_EQ(Adc_NTCtable[0], 273);
    EXPECT_EQ(Adc_NTCtable[255], 10);
}

} // namespace
