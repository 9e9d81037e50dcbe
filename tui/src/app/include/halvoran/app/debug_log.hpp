#pragma once

#include <string>
#include <string_view>

namespace halvoran::app {

// Opens (or reopens) the process-wide debug log for appending. "~/" at the
// start stands for HOME. Every failure is silent and keeps the file open before.
void open_debug_log(std::string_view path);

// Appends one formatted line (its line feed included) when a debug log is
// open; otherwise does nothing. Control characters other than the final line
// feed are written as visible escapes, so broker texts cannot drive a
// terminal that follows the file.
void debug_log_line(std::string_view line);

// True while a debug log file is open, so callers can skip formatting.
bool debug_log_is_open();

// The path that `open_debug_log` opens for `path`: "~/" expanded from HOME
// ("." when HOME is unset or not valid UTF-8).
std::string expand_debug_log_path(std::string_view path);

}  // namespace halvoran::app
