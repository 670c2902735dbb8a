/*
 * Checks base::number's two parsers against tables of input text and expected result, where an
 * empty optional means the text is refused. parse_f64 must take a sign, digits with an optional
 * point and an optional exponent, and the infinity and NaN spellings shown, with nothing around
 * them. parse_unsigned must take digits with an optional plus, and must refuse any value over the
 * limit the caller passes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/number.hpp"

namespace {

// Out-of-range exponents are not errors: 1e999 gives infinity and 1e-999 gives zero. A lone sign,
// point or exponent marker is refused, and so are blanks, hex and digit separators.
TEST(Number, ParseF64AcceptsOnlyADecimalNumber) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    } const cases[] = {
        {"30", 30.0},
        {"+30", 30.0},
        {"-2.5", -2.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"25e-1", 2.5},
        {"0.1", 0.1},
        {"1e999", inf},
        {"-1e999", -inf},
        {"1e-999", 0.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1 ", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1,5", std::nullopt},
        {"1_000", std::nullopt},
        {"e5", std::nullopt},
        {"infinite", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::number::parse_f64(c.text), c.value);
    }
    // NaN is checked on its own because it never compares equal, so an EXPECT_EQ in the table
    // could never pass for it.
    EXPECT_TRUE(std::isnan(*base::number::parse_f64("NaN")));
    // Correctly rounded, also below the normal range.
    EXPECT_EQ(base::number::parse_f64("4.9406564584124654e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(base::number::parse_f64("1.7976931348623157e308"), std::numeric_limits<double>::max());
}

// 18446744073709551616 is one above the largest unsigned long long, so it must be refused instead
// of wrapping round. The case "7" with a limit of 5 shows that the limit comes from the caller,
// not from the type.
TEST(Number, ParseUnsignedHonoursItsLimitWithoutOverflow) {
    const unsigned long long big = std::numeric_limits<unsigned long long>::max();
    struct Case {
        const char* text;
        unsigned long long max;
        std::optional<unsigned long long> value;
    } const cases[] = {
        {"0", 255, 0},
        {"+30", 255, 30},
        {"0007", 255, 7},
        {"255", 255, 255},
        {"256", 255, std::nullopt},
        {"7", 5, std::nullopt},
        {"18446744073709551615", big, big},
        {"18446744073709551616", big, std::nullopt},
        {"99999999999999999999999", big, std::nullopt},
        {"", 255, std::nullopt},
        {"+", 255, std::nullopt},
        {"-5", 255, std::nullopt},
        {" 30", 255, std::nullopt},
        {"3 0", 255, std::nullopt},
        {"1e2", 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::number::parse_unsigned(c.text, c.max), c.value);
    }
}

}  // namespace
