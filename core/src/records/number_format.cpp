/*
 * Turns doubles into text for display, fixed decimals, debug lines and JSON. Every form except the
 * fixed one starts from shortest_digits, which splits the shortest round-trip scientific text of
 * to_chars into a sign, a digit string and a decimal exponent. positional and exponential rebuild
 * a number from those parts, and general picks one of them by the exponent. Each public function
 * handles non-finite values first, as NaN, inf or -inf, or as null for JSON.
 */
#include "halvoran/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace halvoran {

namespace {

// value = sign * d1.d2d3... * 10^exponent, digits without trailing zeros.
struct Shortest {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

Shortest shortest_digits(double value) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same double.
    // For example, 1234.5 gives "1.2345e+03", which becomes digits "12345" with exponent 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    Shortest out;
    if (ec != std::errc{}) {
        out.digits = "0";
        return out;
    }
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    while (p < end && *p != 'e') {
        if (*p != '.') out.digits.push_back(*p);
        ++p;
    }
    if (p < end) {
        // to_chars does not terminate its output: parse only up to `end`.
        const char* q = p + 1;
        if (q < end && *q == '+') ++q;
        std::from_chars(q, end, out.exponent);
    }
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

// Positional notation; `point` keeps ".0" on whole values.
std::string positional(const Shortest& s, bool point) {
    std::string out;
    if (s.negative) out.push_back('-');
    const int n = static_cast<int>(s.digits.size());
    if (s.exponent >= 0) {
        // whole is the count of digits before the point. Digits "12345" with exponent 3 give whole
        // 4 and "1234.5". Digits "12" with exponent 4 give whole 5, so three zeros are padded to
        // make "12000", plus ".0" when point is set.
        const int whole = s.exponent + 1;
        if (n <= whole) {
            out += s.digits;
            out.append(static_cast<std::size_t>(whole - n), '0');
            if (point) out += ".0";
        } else {
            out.append(s.digits, 0, static_cast<std::size_t>(whole));
            out.push_back('.');
            out.append(s.digits, static_cast<std::size_t>(whole));
        }
    } else {
        // A negative exponent e puts -e-1 zeros after "0.": digits "15" with exponent -3 give two
        // zeros, so "0.0015".
        out += "0.";
        out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
        out += s.digits;
    }
    return out;
}

// 1e16, 1.5e-7; with `plus`, 1e+16.
std::string exponential(const Shortest& s, bool plus) {
    std::string out;
    if (s.negative) out.push_back('-');
    out.push_back(s.digits[0]);
    if (s.digits.size() > 1) {
        out.push_back('.');
        out.append(s.digits, 1);
    }
    out.push_back('e');
    if (s.exponent >= 0 && plus) out.push_back('+');
    out += std::to_string(s.exponent);
    return out;
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

// Positional for exponents in [lowest, 15], exponential outside; zero is 0.0.
std::string general(double value, int lowest, bool plus) {
    const Shortest s = shortest_digits(value);
    // The sign comes from the digits, so -0.0 keeps its sign and prints as "-0.0".
    if (value == 0.0) return s.negative ? "-0.0" : "0.0";
    // An exponent of 16 or more, or one below lowest, gives the exponential form. 1e16 becomes
    // "1e16", or "1e+16" for JSON. With lowest -4, 0.0001 stays "0.0001" while 0.00001 becomes
    // "1e-5".
    if (s.exponent < lowest || s.exponent >= 16) return exponential(s, plus);
    return positional(s, true);
}

}  // namespace

std::string format_display(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    // The display form never switches to an exponent: 1e300 prints as 301 digits, and whole values
    // get no ".0".
    return positional(shortest_digits(value), false);
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    // Out-of-range requests are clamped, so -3 decimals act as 0 and 80 act as 50.
    decimals = std::clamp(decimals, 0, 50);
    // Up to 309 whole digits, the sign, the point and the decimals.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return {};  // unreachable: the buffer fits every double
    return std::string(buf, end);
}

std::string format_debug(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    return general(value, -4, false);
}

std::string format_debug(const std::optional<double>& value) {
    if (!value) return "None";
    return "Some(" + format_debug(*value) + ")";
}

std::string format_shortest_float(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    return general(value, -5, false);
}

std::string format_json_number(double value) {
    if (!std::isfinite(value)) return "null";
    return general(value, -5, true);
}

}  // namespace halvoran
