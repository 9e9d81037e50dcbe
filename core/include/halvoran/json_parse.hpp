#pragma once

// The one way JSON from a peer is parsed, and the one way a JSON value is
// written as text. Neither throws.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvoran/error.hpp"

namespace halvoran {

// Deeper nesting is a read failure: nlohmann's writer, copy and comparison
// recurse, and a peer must not be able to exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON text, blanks around it allowed. Fails with CoreError::Json on
// malformed text, invalid UTF-8, nesting deeper than kMaxJsonDepth and
// numbers outside the double range. A repeated key keeps its last value.
Result<nlohmann::json> parse_peer_json(std::string_view text);

// How floats are written by dump_json.
enum class JsonFloats {
    Written,  // JSON the program sends or stores: 1e+16, 0.00001
    Read,     // text shown for a value that was read: 1e16, 0.00001
};

// Compact JSON text (no blanks, keys in the value's order) that never throws:
// invalid UTF-8 becomes U+FFFD, non-finite numbers become null. Iterative, so
// depth is no danger.
std::string dump_json(const nlohmann::json& value, JsonFloats floats = JsonFloats::Written);

// The bare reader text of a failure from this module's parsers and readers
// (CoreError::Json); the display text for any other error.
std::string json_error_text(const CoreError& error);

}  // namespace halvoran
