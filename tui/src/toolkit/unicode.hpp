#pragma once

// Private helpers of the toolkit for walking and measuring UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoran::tui::detail {

// The code point at s[i] of valid UTF-8, advancing i past it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Length of the UTF-8 sequence that starts with byte `lead`: 1 to 4, or 0
// when the byte cannot start one.
std::size_t utf8_length(unsigned char lead);

// Columns of a printable code point: 0 for combining and zero-width marks,
// 2 for East Asian wide and emoji presentation characters, else 1.
int char_width(char32_t cp);

// The code point that the buffer stores for `cp`: blanks for line breaks and
// tabs, U+FFFD for the other controls (bidirectional ones included), `cp`
// itself otherwise.
char32_t sanitize_code_point(char32_t cp);

}  // namespace halvoran::tui::detail
