#pragma once

#include <string_view>

#include "halvoran/ibkr.hpp"

namespace halvoran::ibkr {

// Writes one "[ibkr]" line through the current sink.
void emit_line(std::string_view line);

}  // namespace halvoran::ibkr
