#pragma once

// Building blocks of the compact JSON writers of this module.

#include <string>
#include <string_view>

namespace halvoran::detail {

// Appends a JSON string: quote, backslash and C0 controls escaped (short forms
// where JSON has them, else \u00xx), everything else as is; invalid UTF-8 is
// replaced by U+FFFD so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace halvoran::detail
