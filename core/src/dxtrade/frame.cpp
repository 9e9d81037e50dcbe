#include "dxtrade/frame.hpp"

#include <algorithm>
#include <utility>

#include "dxtrade/message_reader.hpp"
#include "dxtrade/wire_records.hpp"
#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

constexpr std::size_t kTrackingIdLength = 36;
constexpr std::size_t kEnvelopeRawChars = 300;
constexpr std::size_t kNonJsonChars = 200;

bool all_digits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looks_like_tracking_id(std::string_view part) {
    if (part.size() != kTrackingIdLength) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Where the JSON value that starts at `from` ends, if it ends before the
// frame does; npos when it does not, or when a "|" or a backslash stands
// outside a string, which no JSON value can hold. The backslash also keeps
// a frame's reading linear: scans begun in different parts disagree on
// which bytes lie inside strings until one meets a backslash outside one,
// and while they disagree the next "|" stops one of them, so no byte is
// scanned more than twice.
std::size_t value_end(std::string_view frame, std::size_t from) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < frame.size(); ++i) {
        const char c = frame[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                if (depth == 0 || --depth == 0) return i + 1;
                break;
            case '|':
            case '\\': return std::string_view::npos;
            default: break;
        }
    }
    return std::string_view::npos;
}

void unreadable_part_line(std::string_view part, const CoreError& error) {
    if (!ws_debug()) return;
    if (part.starts_with('{')) {
        write_ws_line("[ws] Failed to parse envelope: " + escape_controls(json_error_text(error)) +
                      " | raw: " + escape_controls(first_chars(part, kEnvelopeRawChars)));
    } else {
        write_ws_line("[ws] Non-JSON frame part (" + std::to_string(char_count(part)) +
                      " chars): " + escape_controls(first_chars(part, kNonJsonChars)));
    }
}

WsFrame parse_frame(std::string_view frame, bool padded) {
    WsFrame out;
    std::size_t start = 0;
    while (start <= frame.size()) {
        const std::size_t bar = std::min(frame.find('|', start), frame.size());
        const std::string_view part = frame.substr(start, bar - start);
        std::size_t next = bar + 1;

        if (part.empty() || all_digits(part)) {
            // Size prefixes: parts are found by the "|" alone.
        } else if (!out.tracking_id && looks_like_tracking_id(part)) {
            out.tracking_id = std::string(part);
        } else if (auto message = read_ws_message(part, padded)) {
            out.messages.push_back(std::move(message).value());
        } else {
            // A "|" inside a string value cuts a message; the longer text
            // that ends where the value ends is the message whole.
            bool joined = false;
            if ((part.starts_with('{') || part.starts_with('[')) && ended_early(message.error())) {
                const std::size_t end = value_end(frame, start);
                if (end != std::string_view::npos && end > bar) {
                    const std::size_t whole_end = std::min(frame.find('|', end), frame.size());
                    if (auto whole = read_ws_message(frame.substr(start, whole_end - start), padded)) {
                        out.messages.push_back(std::move(whole).value());
                        next = whole_end + 1;
                        joined = true;
                    }
                }
            }
            if (!joined) unreadable_part_line(part, message.error());
        }
        start = next;
    }
    return out;
}

}  // namespace

WsFrame parse_ws_frame(std::string_view frame) { return parse_frame(frame, false); }

WsFrame parse_padded_ws_frame(std::string_view frame) { return parse_frame(frame, true); }

}  // namespace halvoran::dxtrade
