/*
 * Sends "[ws]" lines and reads the stream clock through two process-wide function pointers, each
 * falling back to its default (standard error, the system clock) while null. The setters swap
 * atomically and return the old pointer, so a test can install its own and restore it later. Text
 * is counted and cut by UTF-8 code point.
 */
#include "dxtrade/ws_lines.hpp"

#include <atomic>
#include <chrono>

#include "halvoran/debug.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

std::int64_t system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Plain atomic pointers: trivially destructible, so the reader thread may
// still write while the process exits.
std::atomic<WsLineSink> g_sink{nullptr};
std::atomic<StreamClock> g_clock{nullptr};

// UTF-8 continuation bytes have the top bits 10, so they never start a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

WsLineSink set_ws_line_sink(WsLineSink sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void write_ws_line(std::string_view line) {
    const WsLineSink sink = g_sink.load(std::memory_order_acquire);
    (sink ? sink : write_stderr_line)(line);
}

bool ws_lines_read() { return g_sink.load(std::memory_order_acquire) != nullptr || stderr_lines_read(); }

bool ws_debug() { return debug_enabled(DebugModule::Stream) && ws_lines_read(); }

StreamClock set_stream_clock(StreamClock clock) noexcept {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

std::int64_t stream_now_ms() {
    const StreamClock clock = g_clock.load(std::memory_order_acquire);
    return (clock ? clock : system_now_ms)();
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += is_continuation(c) ? 0 : 1;
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        // Cuts at the lead byte of the first character past the limit: "héllo" with 2 returns
        // "hé", 3 bytes.
        if (chars == max_chars) return text.substr(0, i);
        ++chars;
    }
    // Fewer characters than asked: the whole text.
    return text;
}

}  // namespace halvoran::dxtrade
