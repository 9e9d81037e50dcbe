#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoran {

bool is_valid_utf8(std::string_view bytes);

// Appends a Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The code point at bytes[i], advancing i past it. A maximal invalid
// subsequence reads as one U+FFFD, as to_valid_utf8 replaces it.
char32_t next_code_point(std::string_view bytes, std::size_t& i);

// How many code points next_code_point reads from `bytes`.
std::size_t code_point_count(std::string_view bytes);

// Length of the sequence that a lead byte starts: 1 to 4, or 0 for a byte
// that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead);

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Format characters that no terminal may get raw: the bidirectional controls
// (embeddings, overrides, isolates and marks), which reorder the text around
// them, and the invisible ones (zero-width spaces and joiners, word joiner,
// invisible operators, zero-width no-break space), which hide what a text
// really holds, as a byte-order mark in front of a broker's answer.
bool is_format_control(char32_t cp);

// For diagnostic lines that carry broker texts: C0, DEL, C1 and format
// controls become visible escapes (\x1b, \u{9b}, \u{202e}, \u{feff}), so a
// peer cannot drive the user's terminal or disguise the line. Invalid UTF-8
// is replaced first.
std::string escape_controls(std::string_view text);

// A text in double quotes for diagnostics and failure texts: quotes,
// backslashes, \n \r \t \0 escaped, other C0, DEL, C1 and format controls
// as \u{..}, invalid UTF-8 replaced; it always stays on one line.
std::string quote_text(std::string_view text);

// The default sink of the diagnostic lines: the line and a line feed to
// standard error in one write, so lines from several threads do not interleave.
void write_stderr_line(std::string_view line);

// Whether a line written to standard error now reaches anyone, for callers
// that need not build lines nobody reads. The terminal installs a check while
// it holds standard error and passes its lines only to a debug log that may
// not be open; without a check (nullptr, the default) the answer is yes.
using StderrReadCheck = bool (*)();
void set_stderr_read_check(StderrReadCheck check) noexcept;
bool stderr_lines_read();

// The full Unicode upper-case mapping (ß becomes SS), independent of locale.
std::string to_upper(std::string_view text);

}  // namespace halvoran
