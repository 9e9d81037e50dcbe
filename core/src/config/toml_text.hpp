#pragma once

// TOML value texts shared by the reader's messages and the writer.

#include <string>
#include <string_view>

namespace halvoran::toml_text {

// Shortest text that reads back as the same double, always a TOML float
// ("1.0", "0.05", "1e+20", "nan", "-inf").
std::string float_text(double value);

// A TOML basic string with every escape TOML requires: quotes, backslashes
// and control characters can never end the string or start a new key.
std::string basic_string(std::string_view text);

}  // namespace halvoran::toml_text
