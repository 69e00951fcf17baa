/*
 * Tests the number readers parseInt64, parseDouble and saturatingInt64 with one parameterised case
 * per rule. It also checks, over random inputs, that parseDouble matches strtod_l in the C locale
 * bit for bit, and that the process's LC_NUMERIC setting does not change its result.
 */
#include "core/Numbers.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale.h>
#include <random>
#include <string>

namespace halvorin {
namespace {

struct IntCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> expected;
};

class IntegerRule : public ::testing::TestWithParam<IntCase> {};

// Only an optional sign followed by ASCII digits, filling the whole text, is read. Blanks, points,
// hex prefixes and full-width digits are refused; the int64 limits themselves read, while one past
// either end gives no value.
TEST_P(IntegerRule, acceptsOnlySignedDigitsThatFit) {
    EXPECT_EQ(parseInt64(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerRule,
                         ::testing::Values(IntCase{"plainDigits", "4242", 4242}, IntCase{"plusSign", "+7", 7},
                                           IntCase{"minusSign", "-1", -1}, IntCase{"leadingZeros", "007", 7},
                                           IntCase{"maximum", "9223372036854775807", INT64_MAX},
                                           IntCase{"minimum", "-9223372036854775808", INT64_MIN},
                                           IntCase{"oneAboveMaximum", "9223372036854775808", std::nullopt},
                                           IntCase{"oneBelowMinimum", "-9223372036854775809", std::nullopt},
                                           IntCase{"empty", "", std::nullopt}, IntCase{"signOnly", "-", std::nullopt},
                                           IntCase{"leadingBlank", " 1", std::nullopt},
                                           IntCase{"trailingBlank", "1 ", std::nullopt},
                                           IntCase{"fraction", "1.0", std::nullopt},
                                           IntCase{"hex", "0x10", std::nullopt},
                                           IntCase{"fullWidthDigits", "\xEF\xBC\x91", std::nullopt}),
                         testsupport::CaseName{});

struct DoubleCase {
    const char* name;
    std::string text;
    std::optional<double> expected;
};

class DoubleRule : public ::testing::TestWithParam<DoubleCase> {};

// Values are compared directly, so both infinity cases must read as infinity. The whole field must
// be a number, so leading blanks and trailing text are refused, and 9007199254740993 (2^53 + 1)
// rounds to the even neighbour 2^53.
TEST_P(DoubleRule, readsTheWholeFieldInTheCLocale) {
    const auto value = parseDouble(GetParam().text);
    ASSERT_EQ(value.has_value(), GetParam().expected.has_value());
    if (value) {
        EXPECT_EQ(*value, *GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleRule,
    ::testing::Values(DoubleCase{"integer", "80", 80.0}, DoubleCase{"fraction", "71.25", 71.25},
                      DoubleCase{"exponent", "1e3", 1000.0}, DoubleCase{"hexFloat", "0x1p4", 16.0},
                      DoubleCase{"infinityWord", "Infinity", std::numeric_limits<double>::infinity()},
                      DoubleCase{"commaDecimal", "71,25", std::nullopt}, DoubleCase{"empty", "", std::nullopt},
                      DoubleCase{"leadingBlank", " 1", std::nullopt}, DoubleCase{"trailingText", "1x", std::nullopt},
                      DoubleCase{"plusSign", "+5", 5.0}, DoubleCase{"trailingPoint", "97.", 97.0},
                      DoubleCase{"leadingPoint", ".5", 0.5}, DoubleCase{"pointOnly", ".", std::nullopt},
                      DoubleCase{"twoPoints", "1.2.3", std::nullopt}, DoubleCase{"minusOnly", "-", std::nullopt},
                      DoubleCase{"halfwayAboveTwoToThe53", "9007199254740993", 9007199254740992.0},
                      DoubleCase{"tooManyDigitsToFit", "1" + std::string(400, '0'),
                                 std::numeric_limits<double>::infinity()}),
    testsupport::CaseName{});

// Plain decimals take a quicker path than strtod; both must give the same double for every one of them.
TEST(DoubleRule, plainDecimalsReadAsStrtodReadsThem) {
    // A quarter of the texts get a minus sign. Up to 20 integer and 20 fraction digits go well
    // past what a double represents exactly, so rounding is exercised.
    std::mt19937_64 random(20261213);
    // strtod_l with a fresh C locale is the reference, so the process locale cannot change the
    // expected value.
    const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_NE(cLocale, static_cast<locale_t>(nullptr));
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 4 == 0 ? "-" : "";
        const auto digits = [&](std::size_t count) {
            for (std::size_t d = 0; d < count; ++d) {
                text.push_back(static_cast<char>('0' + random() % 10));
            }
        };
        digits(1 + random() % 20);
        if (random() % 2 == 0) {
            text.push_back('.');
            digits(1 + random() % 20);
        }
        const auto value = parseDouble(text);
        ASSERT_TRUE(value.has_value()) << text;
        const double expected = strtod_l(text.c_str(), nullptr, cLocale);
        // Bytes are compared rather than values, so a "-0" that reads as +0.0, which == would
        // accept, still fails.
        ASSERT_EQ(std::memcmp(&*value, &expected, sizeof expected), 0) << text;
    }
    freelocale(cLocale);
}

TEST(DoubleRule, nanIsReadAndProcessLocaleIsIgnored) {
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));
    // This locale uses a comma decimal mark; if it is not installed, setlocale returns null and
    // the check runs in the current locale.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    if (previous) {
        std::setlocale(LC_NUMERIC, "C");
    }
}

// Out-of-range values clamp to the int64 limits, NaN gives 0, and the rest truncate toward zero,
// so -2.9 becomes -2.
TEST(Saturation, convertsWithoutUndefinedBehaviour) {
    EXPECT_EQ(saturatingInt64(1e300), INT64_MAX);
    EXPECT_EQ(saturatingInt64(-1e300), INT64_MIN);
    EXPECT_EQ(saturatingInt64(std::nan("")), 0);
    EXPECT_EQ(saturatingInt64(-2.9), -2);
}

} // namespace
} // namespace halvorin
