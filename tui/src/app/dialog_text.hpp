#pragma once

// Text handling shared by the dialogs: typed characters, white space,
// number reading and case mapping. Private to the app library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::app::dialog_text {

// A character the user can type into a text field: a Unicode scalar value
// that is not a control character.
bool is_typed_character(char32_t c);

// Removes the last code point of a UTF-8 text; nothing when empty.
void pop_code_point(std::string& text);

// `text` followed by spaces up to `width` code points; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// Unicode White_Space removed at both ends, or only at the end.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// An optional sign, then digits with at most one decimal point and at least
// one digit, as the nearest double. Nothing when the text is not of that form
// or its value is outside the range of a double.
std::optional<double> read_decimal(std::string_view text);

// An optional sign, then one or more digits, within the signed 32-bit range.
std::optional<std::int32_t> read_int32(std::string_view text);

}  // namespace halvoran::app::dialog_text
