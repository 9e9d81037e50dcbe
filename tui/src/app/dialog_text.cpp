/*
 * Small UTF-8 helpers for dialog fields: classifying typed characters, removing the last code
 * point, padding and trimming by code point, and strictly parsing decimal and 32-bit integer
 * input. Trimming walks the text with next_code_point and tests each code point against the list
 * in is_white_space.
 */
#include "dialog_text.hpp"

#include "halvoran/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace halvoran::app::dialog_text {

namespace {

// The code points listed here are the whole set that trim and trim_end remove; every other code
// point is kept.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Counts bytes of leading white space. i only moves past a code point that is white space, so it
// stops at the first byte of the first one that is not.
std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!is_white_space(halvoran::next_code_point(text, next))) break;
        i = next;
    }
    return i;
}

// Byte length of `text` without its trailing white space.
std::size_t without_trailing_space(std::string_view text) {
    // end is set just past each code point that is not white space, so it finishes after the last
    // one. Empty or all-white text gives 0.
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_white_space(halvoran::next_code_point(text, i))) end = i;
    }
    return end;
}

}  // namespace

// Rejects C0 controls, DEL and the C1 range, surrogate halves, and anything above U+10FFFF.
bool is_typed_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c <= 0x10FFFF;
}

void pop_code_point(std::string& text) {
    if (text.empty()) return;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte and erases from there. For
    // "é" stored as C3 A9, i moves from 1 to 0 and the string becomes empty.
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    text.erase(i);
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = halvoran::code_point_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string_view trim(std::string_view text) {
    text.remove_prefix(leading_space(text));
    return text.substr(0, without_trailing_space(text));
}

std::string_view trim_end(std::string_view text) { return text.substr(0, without_trailing_space(text)); }

// A sign strips one byte and the rest is parsed by a recursive call. Checking that the rest does
// not start with another sign rejects "+-1" and "--1". For example, "-12.5" reads 12.5 and returns
// -12.5.
std::optional<double> read_decimal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        auto value = read_decimal(text);
        if (!value || text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
        return negative ? -*value : *value;
    }
    std::size_t digits = 0;
    std::size_t points = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return std::nullopt;
        }
    }
    // Every byte is now a digit or a point; "." alone and "1.2.3" fail here.
    if (digits == 0 || points > 1) return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // A value beyond the range of a double makes from_chars report an error, which becomes
    // nullopt.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> read_int32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    std::string signed_text = negative ? "-" : "";
    // "-2147483648" parses this way, while "2147483648" is out of range and gives nullopt.
    signed_text.append(text);
    std::int32_t value = 0;
    const auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (r.ec != std::errc() || r.ptr != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

}  // namespace halvoran::app::dialog_text
