#pragma once

// The Interactive Brokers connection's diagnostic lines. The connect itself
// is declared with the others in connect.hpp.

#include <string_view>

namespace halvoran {

// Receives each "[ibkr]" line without its line feed. The default writes the
// line and a line feed to standard error. These lines are written whatever
// the debug switch says.
using IbkrLineSink = void (*)(std::string_view line);

// Replaces the sink (nullptr restores standard error) and returns the previous
// one. Safe from any thread; meant for tests and the program's start-up.
IbkrLineSink set_ibkr_line_sink(IbkrLineSink sink) noexcept;

}  // namespace halvoran
