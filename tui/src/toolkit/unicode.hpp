#pragma once

// Private helpers of the toolkit for measuring and cleaning code points;
// UTF-8 itself is read with the core's next_code_point (halvoran/text.hpp).

namespace halvoran::tui::detail {

// Columns of a printable code point: 0 for combining and zero-width marks,
// 2 for East Asian wide and emoji presentation characters, else 1.
int char_width(char32_t cp);

// The code point that the buffer stores for `cp`: blanks for line breaks and
// tabs, U+FFFD for the other controls (format controls included), `cp`
// itself otherwise.
char32_t sanitize_code_point(char32_t cp);

}  // namespace halvoran::tui::detail
