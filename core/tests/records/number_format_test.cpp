/*
 * Checks the number formatting functions against fixed expected strings. One table drives all five
 * layouts over the same values. Separate tests cover how the fixed layout rounds the exact binary
 * value, how it clamps its decimals argument, the optional overload of the debug layout, and that
 * four of the layouts parse back through strtod to the very same double. No state is shared
 * between tests.
 */
#include "halvoran/number_format.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row per value. Each text field is the expected output of one function, so differences
// between layouts sit side by side; for example 1e16 gives "1e16" from debug and shortest but
// "1e+16" from JSON.
struct LayoutCase {
    double value;
    const char* display;
    const char* fixed2;
    const char* debug;
    const char* shortest;
    const char* json;
};

TEST(NumberFormat, EveryLayoutOnTheSameValues) {
    const LayoutCase cases[] = {
        {1.0, "1", "1.00", "1.0", "1.0", "1.0"},
        {100.0, "100", "100.00", "100.0", "100.0", "100.0"},
        {0.00005, "0.00005", "0.00", "5e-5", "0.00005", "0.00005"},
        {0.00001, "0.00001", "0.00", "1e-5", "0.00001", "0.00001"},
        {0.0001, "0.0001", "0.00", "0.0001", "0.0001", "0.0001"},
        {0.000001, "0.000001", "0.00", "1e-6", "1e-6", "1e-6"},
        {1.5e-7, "0.00000015", "0.00", "1.5e-7", "1.5e-7", "1.5e-7"},
        {1e15, "1000000000000000", "1000000000000000.00", "1000000000000000.0", "1000000000000000.0",
         "1000000000000000.0"},
        {1e16, "10000000000000000", "10000000000000000.00", "1e16", "1e16", "1e+16"},
        {1e21, "1000000000000000000000", "1000000000000000000000.00", "1e21", "1e21", "1e+21"},
        {1.2345e20, "123450000000000000000", "123450000000000000000.00", "1.2345e20", "1.2345e20", "1.2345e+20"},
        {12345.0, "12345", "12345.00", "12345.0", "12345.0", "12345.0"},
        {150.25, "150.25", "150.25", "150.25", "150.25", "150.25"},
        {-2.5, "-2.5", "-2.50", "-2.5", "-2.5", "-2.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30", "0.30000000000000004", "0.30000000000000004",
         "0.30000000000000004"},
        {0.0, "0", "0.00", "0.0", "0.0", "0.0"},
        {-0.0, "-0", "-0.00", "-0.0", "-0.0", "-0.0"},
        {kNaN, "NaN", "NaN", "NaN", "NaN", "null"},
        {kInf, "inf", "inf", "inf", "inf", "null"},
        {-kInf, "-inf", "-inf", "-inf", "-inf", "null"},
    };
    for (const auto& c : cases) {
        // Every row has a distinct shortest text, so the trace names the failing row.
        SCOPED_TRACE(c.shortest);
        EXPECT_EQ(format_display(c.value), c.display);
        EXPECT_EQ(format_fixed(c.value, 2), c.fixed2);
        EXPECT_EQ(format_debug(c.value), c.debug);
        EXPECT_EQ(format_shortest_float(c.value), c.shortest);
        EXPECT_EQ(format_json_number(c.value), c.json);
    }
}

// The comments give the stored binary value. Rounding follows that value rather than the decimal
// literal, so 2.675 gives 2.67 and 99.995 carries up to 100.00; exact ties such as 0.125 go to the
// even digit.
TEST(NumberFormat, FixedRoundsTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {2.675, 2, "2.67"},    // 2.67499999... in binary
        {0.125, 2, "0.12"},    // an exact tie goes to the even digit
        {0.375, 2, "0.38"},
        {1.05, 1, "1.1"},      // 1.0500000000000000444
        {-1.005, 2, "-1.00"},  // -1.00499999...
        {99.995, 2, "100.00"}, // 99.9950000000000045
        {3.0, 1, "3.0"},
        {7.6, 0, "8"},
        {-0.004, 2, "-0.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
    }
}

// A negative count acts as zero, so 1.5 rounds to the even "2". A count of 80 is cut to 50 digits
// after "1.". The largest double has 309 integer digits, plus the point and 2 decimals.
TEST(NumberFormat, FixedClampsItsDecimals) {
    EXPECT_EQ(format_fixed(1.5, -3), "2");
    EXPECT_EQ(format_fixed(1.0, 80).size(), std::string("1.").size() + 50);
    // The largest double still fits.
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

// An empty optional gives "None"; a set one wraps the plain debug text in Some(...), keeping its
// exponent and NaN forms.
TEST(NumberFormat, DebugOfOptional) {
    EXPECT_EQ(format_debug(std::optional<double>{}), "None");
    EXPECT_EQ(format_debug(std::optional<double>{100.0}), "Some(100.0)");
    EXPECT_EQ(format_debug(std::optional<double>{0.00005}), "Some(5e-5)");
    EXPECT_EQ(format_debug(std::optional<double>{kNaN}), "Some(NaN)");
}

// The values include the smallest subnormal, the largest finite double and the smallest normal
// double, where too few digits would read back as a neighbour.
TEST(NumberFormat, ShortestDigitsReadBack) {
    const double values[] = {0.1, 1.0 / 3.0, 5e-324, std::numeric_limits<double>::max(), 123456.789e-300,
                             9007199254740993.0, 2.2250738585072014e-308};
    for (double v : values) {
        // Each layout must parse back to exactly the same double, so none may drop a digit the
        // round trip needs.
        EXPECT_EQ(std::strtod(format_shortest_float(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(format_json_number(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(format_display(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(format_debug(v).c_str(), nullptr), v);
    }
}

}  // namespace
}  // namespace halvoran
