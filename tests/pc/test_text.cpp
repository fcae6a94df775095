// Text to stored integer and back: the exact product before truncation, the
// decimal separator of the locale, and what counts as a conversion error.
#include "Korvel_GUI_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Fixed locales keep the results independent of the language settings of the machine that runs the
// tests.
const QLocale kC(QLocale::C);
const QLocale kGerman(QLocale::German, QLocale::Germany);

struct ToCase {
    const char* text;
    int scale;
    bool ok;
    int value;
};

TEST(TextToScaled, ExactProductTruncatedTowardZero) {
    // The double nearest 48.3 lies slightly below it, so the exact product is 4829.9999... and
    // truncates to 4829; a product rounded to double would already be 4830. Negative values also
    // go toward zero: -2.3 gives -229, not -230. Blanks are accepted around a number but not
    // inside it, and 2147483648 fails because it is one above INT_MAX.
    const ToCase cases[] = {
        {"54", 100, true, 5400},
        {"54.1", 100, true, 5410}, // just above: 5410
        {"2.3", 100, true, 229},
        {"48.3", 100, true, 4829}, // just below: one less
        {"2.25", 100, true, 225},
        {"62.9", 1, true, 62},
        {"-20", 1, true, -20},
        {"-2.3", 100, true, -229},
        {"-0.001", 100, true, 0},
        {"0.29", 100, true, 28},
        {"1e3", 100, true, 100000},
        {"+9", 100, true, 900},
        {" 45 ", 100, true, 4500},
        {"2147483647", 1, true, INT_MAX},
        {"-2147483648", 1, true, INT_MIN},
        {"2147483648", 1, false, 0},
        {"1e300", 100, false, 0},
        {"inf", 100, false, 0},
        {"nan", 100, false, 0},
        {"", 100, false, 0},
        {"abc", 100, false, 0},
        {"5 4", 100, false, 0},
        {"54V", 100, false, 0},
        {"1,5", 100, false, 0},
    };
    for (const ToCase& c : cases) {
        // The marker 12345 shows that a failed conversion leaves the caller's value as it was.
        int out = 12345;
        EXPECT_EQ(TextToScaled(QString::fromUtf8(c.text), c.scale, out, kC), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
    }
}

TEST(TextToScaled, UsesTheLocaleDecimalSeparator) {
    int out = 0;
    // Same result as "2.3" in the C locale: only the separator changes, not the truncation.
    EXPECT_TRUE(TextToScaled("2,3", 100, out, kGerman));
    EXPECT_EQ(out, 229);
    EXPECT_FALSE(TextToScaled("1.000", 100, out, kGerman)); // a group separator, not a point
}

TEST(ScaledText, GeneralFormatWithoutTrailingZeros) {
    struct Case {
        int value;
        double scale;
        const char* c;
        const char* german;
    };
    // The way back is not a full round trip: "2.3" is stored as 229 and would be shown as 2.29.
    // Thousands get no group separator in either locale, which matters because TextToScaled
    // refuses "1.000" in German.
    const Case cases[] = {
        {5400, 0.01, "54", "54"},
        {5432, 0.01, "54.32", "54,32"},
        {225, 0.01, "2.25", "2,25"},
        {4001, 0.1, "400.1", "400,1"},
        {0, 0.01, "0", "0"},
        {-229, 0.01, "-2.29", "-2,29"},
        {4829, 0.01, "48.29", "48,29"},
        {123456, 0.01, "1234.56", "1234,56"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaledText(c.value, c.scale, kC), QString::fromUtf8(c.c)) << c.value;
        EXPECT_EQ(ScaledText(c.value, c.scale, kGerman), QString::fromUtf8(c.german)) << c.value;
    }
}

} // namespace
