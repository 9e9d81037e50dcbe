/*
 * UTF-8 helpers for diagnostics: checking, decoding and repairing byte strings, escaping controls
 * so a line stays one visible line, quoting, writing to stderr, and upper-casing. utf8_seq is the
 * single validator. is_valid_utf8, to_valid_utf8, next_code_point and code_point_count all step
 * through text with it, so they agree on what is invalid and on how many bytes one U+FFFD
 * replaces. escape_controls and quote_text repair their input first and then walk it code point by
 * code point. The stderr read check is a process-wide function pointer: set_stderr_read_check
 * stores it and stderr_lines_read reads it.
 */
#include "halvoran/text.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace halvoran {

namespace {
// Fallback used when ICU cannot be used. Only a to z change; every other byte, including the bytes
// of multi-byte UTF-8, is copied unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `bad`
// receives how many bytes form the maximal invalid subpart to replace.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    // An ASCII byte is a complete sequence by itself.
    if (b0 < 0x80) return 1;
    std::size_t need;
    // The allowed range of the first continuation byte narrows per lead byte. E0 needs A0..BF (no
    // overlong forms), ED needs 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F
    // (nothing above U+10FFFF). C0, C1 and F5..FF are rejected at once with bad = 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Running out of input, or a byte out of range at offset k, makes the k bytes before it the
    // invalid subpart. Example: E2 82 41 fails at k = 2, so bad = 2. E2 82 then become one U+FFFD,
    // and 41 is read next as ASCII.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. Each
    // continuation byte then adds six bits. Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}
}  // namespace

// The length is chosen by value range. Example: U+20AC falls in the three-byte range and becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Judges the lead byte alone, without looking at any following bytes. It returns 0 for
// continuation bytes and for lead bytes that never start a valid sequence.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Precondition: i < bytes.size(). On invalid input it skips the whole invalid subpart (at least
// one byte) and returns U+FFFD, so every caller loop makes progress.
char32_t next_code_point(std::string_view bytes, std::size_t& i) {
    std::size_t bad = 0;
    const std::size_t n = utf8_seq(bytes, i, bad);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    const char32_t cp = decode(bytes, i, n);
    i += n;
    return cp;
}

std::size_t code_point_count(std::string_view bytes) {
    std::size_t count = 0;
    // Each turn consumes at least one byte. Each invalid subpart counts as one code point, just as
    // it would after to_valid_utf8.
    for (std::size_t i = 0; i < bytes.size(); ++count) next_code_point(bytes, i);
    return count;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_seq(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_seq(bytes, i, bad);
        if (n == 0) {
            // This is U+FFFD in UTF-8, written once per invalid subpart rather than once per bad
            // byte.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_format_control(char32_t cp) {
    // Zero-width and bidirectional marks, embeddings, overrides and isolates, the word joiner and
    // invisible operators, the Arabic letter mark and the byte order mark.
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C || cp == 0xFEFF;
}

namespace {
// Controls that a diagnostic line must not carry raw: C0, DEL, C1 and the
// format controls, which would reorder or hide part of the line.
bool needs_escape(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || is_format_control(cp);
}

void append_braced_escape(std::string& out, char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
}
}  // namespace

std::string escape_controls(std::string_view text) {
    // The text is repaired first, so next_code_point never meets invalid bytes; invalid input
    // shows up as U+FFFD, not as escapes.
    const std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(valid, i);
        // C0 controls and DEL take the two-digit form, for example a newline as \x0a. C1 and
        // format controls take the braced form.
        if (cp < 0x20 || cp == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else if (needs_escape(cp)) {
            append_braced_escape(out, cp);
        } else {
            out.append(valid, start, i - start);
        }
    }
    return out;
}

std::string quote_text(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(valid, i);
        // Common characters take short escapes. continue skips the generic check, which would
        // otherwise escape them a second time.
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        // Other controls, such as 0x01 or U+202E, take the braced form. Everything else is copied
        // as its original bytes.
        if (needs_escape(cp)) {
            append_braced_escape(out, cp);
        } else {
            out.append(valid, start, i - start);
        }
    }
    out.push_back('"');
    return out;
}

// The line and its newline go out in a single fwrite call, not two separate writes.
void write_stderr_line(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
}

namespace {
// A plain atomic pointer: trivially destructible, read by threads that may
// outlive main.
std::atomic<StderrReadCheck> g_read_check{nullptr};
}  // namespace

void set_stderr_read_check(StderrReadCheck check) noexcept { g_read_check.store(check, std::memory_order_release); }

bool stderr_lines_read() {
    const StderrReadCheck check = g_read_check.load(std::memory_order_acquire);
    // When no check has been installed, lines count as read.
    return check == nullptr || check();
}

std::string to_upper(std::string_view text) {
    // Above INT32_MAX / 4 bytes, the length and the threefold buffer could not be passed through
    // ICU's int32 arguments, so ASCII-only upper-casing is used instead.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) return ascii_upper(text);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no Turkish or Lithuanian special rules.
    UCaseMap* map = ucasemap_open("", 0, &status);
    // Any ICU failure, here or after conversion, falls back to ASCII-only upper-casing rather than
    // failing.
    if (U_FAILURE(status) || map == nullptr) return ascii_upper(text);
    const auto length = static_cast<std::int32_t>(text.size());
    // Upper-casing grows a text at most threefold.
    std::vector<char> out(text.size() * 3 + 4);
    const std::int32_t n = ucasemap_utf8ToUpper(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                                length, &status);
    // The case map is closed before the status is checked, so the fallback path does not leak it.
    ucasemap_close(map);
    // If ICU reports an overflow or an error, or returns a length beyond the buffer, the result is
    // discarded.
    if (U_FAILURE(status) || n < 0 || static_cast<std::size_t>(n) > out.size()) return ascii_upper(text);
    return std::string(out.data(), static_cast<std::size_t>(n));
}

}  // namespace halvoran
