#pragma once

// The "[ws]" diagnostic lines of the dxTrade stream and the clock it reads.
// Both are replaceable so that tests see lines and times without a subprocess.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvoran::dxtrade {

// Receives each "[ws]" line without its line feed. The default writes the
// line and a line feed to standard error.
using WsLineSink = void (*)(std::string_view line);

// Replaces the sink (nullptr restores standard error) and returns the
// previous one. Safe from any thread.
WsLineSink set_ws_line_sink(WsLineSink sink) noexcept;

// Writes one line through the sink, whatever the debug switch.
void write_ws_line(std::string_view line);

// Whether a line written now reaches anyone: a sink is set, or standard
// error is read (stderr_lines_read).
bool ws_lines_read();

// The stream's debug switch, and someone to read the lines; gated lines are
// not even built otherwise.
bool ws_debug();

// Epoch milliseconds now. The default reads the system clock.
using StreamClock = std::int64_t (*)();
StreamClock set_stream_clock(StreamClock clock) noexcept;
std::int64_t stream_now_ms();

// The number of characters (code points) of a text.
std::size_t char_count(std::string_view text);
// The first `max_chars` characters of a text, never cutting one in half.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace halvoran::dxtrade
