#include "halvoran/tui/input.hpp"

#include "halvoran/text.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace halvoran::tui {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Escape sequences longer than this are garbage, not a sequence still arriving.
constexpr std::size_t kMaxSequence = 64;
// No one pastes more than this into a trading screen on purpose; a bigger
// paste is dropped whole.
constexpr std::size_t kMaxPaste = 1u << 20;

struct Parsed {
    bool incomplete = false;
    std::size_t length = 0;
    std::optional<Event> event;
    bool paste_start = false;
    // Past the length cap and not finished: the rest of it is skipped too,
    // from its parameters or from its intermediate bytes.
    bool overlong = false;
    bool in_intermediates = false;
};

Parsed incomplete() { return Parsed{true, 0, std::nullopt, false}; }
Parsed dropped(std::size_t n) { return Parsed{false, n, std::nullopt, false}; }
Parsed key(std::size_t n, KeyCode code, std::uint8_t mods = KeyModifiers::None) {
    return Parsed{false, n, Event{KeyEvent{code, KeyModifiers{mods}, KeyKind::Press}}, false};
}
Parsed overlong(std::size_t n, bool in_intermediates) {
    Parsed p = dropped(n);
    p.overlong = true;
    p.in_intermediates = in_intermediates;
    return p;
}
Parsed named(std::size_t n, Key k, std::uint8_t mods = KeyModifiers::None) {
    return key(n, KeyCode::named(k), mods);
}

// xterm's modifier parameter is 1 + bits with Shift 1, Alt 2, Ctrl 4 (Meta 8
// and above have no key of ours and are left out).
std::uint8_t xterm_modifiers(unsigned param) {
    if (param < 1) return 0;
    const unsigned bits = param - 1;
    std::uint8_t out = 0;
    if (bits & 1) out |= KeyModifiers::Shift;
    if (bits & 2) out |= KeyModifiers::Alt;
    if (bits & 4) out |= KeyModifiers::Ctrl;
    return out;
}

// Parameters of a CSI sequence: numbers split at ';', sub-parameters after
// ':' ignored, an empty field absent.
std::vector<std::optional<unsigned>> parse_params(std::string_view p) {
    std::vector<std::optional<unsigned>> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(p.find(';', start), p.size());
        std::string_view field = p.substr(start, end - start);
        field = field.substr(0, field.find(':'));
        if (field.empty()) {
            out.emplace_back(std::nullopt);
        } else {
            unsigned v = 0;
            for (char c : field) {
                if (c < '0' || c > '9') {
                    v = 0;
                    break;
                }
                v = std::min(v * 10 + static_cast<unsigned>(c - '0'), 65535u);
            }
            out.emplace_back(v);
        }
        if (end >= p.size()) break;
        start = end + 1;
    }
    return out;
}

// A key byte (or UTF-8 character) that is not an escape sequence.
Parsed parse_plain(std::string_view s, bool final) {
    const auto b = static_cast<unsigned char>(s[0]);
    switch (b) {
        case 0x0D: return named(1, Key::Enter);
        case 0x0A: return key(1, KeyCode::character(U'j'), KeyModifiers::Ctrl);
        case 0x09: return named(1, Key::Tab);
        case 0x7F:
        case 0x08: return named(1, Key::Backspace);
        case 0x00: return key(1, KeyCode::character(U' '), KeyModifiers::Ctrl);
        default: break;
    }
    if (b < 0x1B) return key(1, KeyCode::character(U'a' + (b - 1)), KeyModifiers::Ctrl);
    if (b >= 0x1C && b <= 0x1F) {
        static constexpr char32_t kPunct[] = {U'\\', U']', U'^', U'_'};
        return key(1, KeyCode::character(kPunct[b - 0x1C]), KeyModifiers::Ctrl);
    }
    if (b < 0x80) {
        const bool upper = b >= 'A' && b <= 'Z';
        return key(1, KeyCode::character(b), upper ? KeyModifiers::Shift : KeyModifiers::None);
    }
    const std::size_t len = halvoran::utf8_sequence_length(b);
    if (len == 0) return dropped(1);
    if (s.size() < len) {
        // The rest of the character may be in the next read.
        bool prefix_ok = true;
        for (std::size_t k = 1; k < s.size(); ++k)
            if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) prefix_ok = false;
        if (prefix_ok && !final) return incomplete();
        return dropped(1);
    }
    const std::string_view seq = s.substr(0, len);
    if (!halvoran::is_valid_utf8(seq)) return dropped(1);
    std::size_t i = 0;
    const char32_t cp = halvoran::next_code_point(seq, i);
    if (cp >= 0x80 && cp <= 0x9F) return dropped(len);
    return key(len, KeyCode::character(cp));
}

KeyCode tilde_key(unsigned n, bool& known) {
    known = true;
    switch (n) {
        case 1:
        case 7: return KeyCode::named(Key::Home);
        case 2: return KeyCode::named(Key::Insert);
        case 3: return KeyCode::named(Key::Delete);
        case 4:
        case 8: return KeyCode::named(Key::End);
        case 5: return KeyCode::named(Key::PageUp);
        case 6: return KeyCode::named(Key::PageDown);
        case 11: case 12: case 13: case 14: case 15:
            return KeyCode::function(static_cast<std::uint8_t>(n - 10));
        case 17: case 18: case 19: case 20: case 21:
            return KeyCode::function(static_cast<std::uint8_t>(n - 11));
        case 23: case 24: case 25: case 26:
            return KeyCode::function(static_cast<std::uint8_t>(n - 12));
        case 28: case 29:
            return KeyCode::function(static_cast<std::uint8_t>(n - 13));
        case 31: case 32: case 33: case 34:
            return KeyCode::function(static_cast<std::uint8_t>(n - 14));
        default: known = false; return {};
    }
}

// The key of a final byte shared by the CSI and SS3 forms.
std::optional<KeyCode> letter_key(char f) {
    switch (f) {
        case 'A': return KeyCode::named(Key::Up);
        case 'B': return KeyCode::named(Key::Down);
        case 'C': return KeyCode::named(Key::Right);
        case 'D': return KeyCode::named(Key::Left);
        case 'H': return KeyCode::named(Key::Home);
        case 'F': return KeyCode::named(Key::End);
        case 'P': return KeyCode::function(1);
        case 'Q': return KeyCode::function(2);
        case 'R': return KeyCode::function(3);
        case 'S': return KeyCode::function(4);
        default: return std::nullopt;
    }
}

MouseEvent mouse_from(unsigned b, unsigned col, unsigned row, bool release) {
    MouseEvent m;
    m.column = static_cast<std::uint16_t>(col > 0 ? col - 1 : 0);
    m.row = static_cast<std::uint16_t>(row > 0 ? row - 1 : 0);
    m.button = static_cast<std::uint8_t>(b & 3);
    std::uint8_t mods = 0;
    if (b & 4) mods |= KeyModifiers::Shift;
    if (b & 8) mods |= KeyModifiers::Alt;
    if (b & 16) mods |= KeyModifiers::Ctrl;
    m.modifiers = KeyModifiers{mods};
    if (b & 64) {
        m.kind = (b & 1) ? MouseKind::ScrollDown : MouseKind::ScrollUp;
        m.button = 0;
    } else if (b & 32) {
        m.kind = (b & 3) == 3 ? MouseKind::Moved : MouseKind::Drag;
    } else if (release || (b & 3) == 3) {
        m.kind = MouseKind::Up;
        if ((b & 3) == 3) m.button = 0;
    } else {
        m.kind = MouseKind::Down;
    }
    return m;
}

// s starts with ESC [.
Parsed parse_csi(std::string_view s, bool final) {
    if (s.size() >= 3 && s[2] == 'M') {
        // Legacy mouse report: three raw bytes follow.
        if (s.size() < 6) return final ? dropped(s.size()) : incomplete();
        const unsigned b = static_cast<unsigned char>(s[3]) - 32u;
        const unsigned x = static_cast<unsigned char>(s[4]) - 32u;
        const unsigned y = static_cast<unsigned char>(s[5]) - 32u;
        return Parsed{false, 6, Event{mouse_from(b, x, y, false)}, false};
    }
    std::size_t j = 2;
    while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
    const std::size_t params_end = j;
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
    if (j >= s.size()) {
        if (final) return dropped(s.size());
        return j > kMaxSequence ? overlong(j, j > params_end) : incomplete();
    }
    const char f = s[j];
    if (f < 0x40 || f > 0x7E) return dropped(j);  // broken off: drop what came so far
    const std::size_t len = j + 1;
    // Dropped whole, as when it comes in pieces and the cap is hit first.
    if (len > kMaxSequence) return dropped(len);
    const std::string_view p = s.substr(2, params_end - 2);
    const bool intermediates = j > params_end;

    if (!intermediates && f == '~' && p == "200") return Parsed{false, len, std::nullopt, true};
    if (!p.empty() && p[0] == '<' && (f == 'M' || f == 'm') && !intermediates) {
        const auto v = parse_params(p.substr(1));
        if (v.size() != 3 || !v[0] || !v[1] || !v[2]) return dropped(len);
        return Parsed{false, len, Event{mouse_from(*v[0], *v[1], *v[2], f == 'm')}, false};
    }
    // Private or intermediate forms are answers to queries we never make.
    if (intermediates || (!p.empty() && (p[0] < '0' || p[0] > ';'))) return dropped(len);

    const auto v = parse_params(p);
    const unsigned first = v[0].value_or(1);
    const std::uint8_t mods = v.size() >= 2 && v[1] ? xterm_modifiers(*v[1]) : 0;
    if (v.size() > 2) return dropped(len);

    if (f == '~') {
        bool known = false;
        const KeyCode k = tilde_key(v[0].value_or(0), known);
        if (!known) return dropped(len);
        return key(len, k, mods);
    }
    if (f == 'Z' && first == 1) return named(len, Key::BackTab, mods | KeyModifiers::Shift);
    if ((f == 'I' || f == 'O') && p.empty()) return Parsed{false, len, Event{FocusEvent{f == 'I'}}, false};
    if (auto k = letter_key(f)) {
        // "CSI row;col R" is a cursor report, not F3: only "1;mods" is a key.
        if (first != 1) return dropped(len);
        return key(len, *k, mods);
    }
    return dropped(len);
}

// s starts with ESC O.
Parsed parse_ss3(std::string_view s, bool final) {
    if (s.size() < 3) return final ? key(2, KeyCode::character(U'O'), KeyModifiers::Alt | KeyModifiers::Shift)
                                   : incomplete();
    const char f = s[2];
    if (f < 0x40 || f > 0x7E) return key(2, KeyCode::character(U'O'), KeyModifiers::Alt | KeyModifiers::Shift);
    if (f == 'M') return named(3, Key::Enter);
    if (auto k = letter_key(f)) return key(3, *k);
    return dropped(3);
}

Parsed with_alt(Parsed p, std::size_t extra) {
    if (p.incomplete) return p;
    p.length += extra;
    if (p.event) {
        if (auto* k = std::get_if<KeyEvent>(&*p.event)) k->modifiers.bits |= KeyModifiers::Alt;
    }
    return p;
}

Parsed parse_one(std::string_view s, bool final) {
    if (s[0] != '\x1b') return parse_plain(s, final);
    if (s.size() == 1) return final ? named(1, Key::Esc) : incomplete();
    const char c = s[1];
    if (c == '[') {
        if (s.size() == 2 && final) return key(2, KeyCode::character(U'['), KeyModifiers::Alt);
        return parse_csi(s, final);
    }
    if (c == 'O') return parse_ss3(s, final);
    if (c == '\x1b') {
        // ESC before a whole sequence is the Alt prefix of old terminals;
        // otherwise the first ESC was a key of its own.
        if (s.size() == 2) return final ? named(1, Key::Esc) : incomplete();
        if (s[2] == '[' || s[2] == 'O') {
            Parsed inner = parse_one(s.substr(1), final);
            if (inner.incomplete) return inner;
            if (inner.event && std::holds_alternative<KeyEvent>(*inner.event)) return with_alt(inner, 1);
            inner.length += 1;
            return inner;
        }
        return named(1, Key::Esc);
    }
    return with_alt(parse_plain(s.substr(1), final), 1);
}

// How many bytes at the end of `s` may be the start of a paste's end marker.
std::size_t end_marker_tail(std::string_view s) {
    for (std::size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; --k)
        if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) return k;
    return 0;
}

}  // namespace

std::size_t InputDecoder::skip_overlong(std::string_view rest) {
    std::size_t n = 0;
    while (n < rest.size()) {
        const auto b = static_cast<unsigned char>(rest[n]);
        if (!skip_intermediates_ && b >= 0x30 && b <= 0x3F) {
            ++n;
        } else if (b >= 0x20 && b <= 0x2F) {
            skip_intermediates_ = true;
            ++n;
        } else {
            // A final byte ends the sequence and goes with it; anything else
            // broke it off and is read afresh.
            if (b >= 0x40 && b <= 0x7E) ++n;
            skipping_ = false;
            break;
        }
    }
    return n;
}

std::size_t InputDecoder::end_paste(std::string_view after) {
    in_paste_ = false;
    paste_overflow_ = false;
    // Pasted text that holds an end marker of its own arrives with the real
    // one in the same read: up to the last marker there, or else to the end
    // of the read, it is still paste.
    const std::size_t last = after.rfind(kPasteEnd);
    if (last != std::string_view::npos) return last + kPasteEnd.size();
    return after.size() - end_marker_tail(after);
}

void InputDecoder::decode(bool final, std::vector<Event>& out) {
    std::size_t i = 0;
    while (i < held_.size()) {
        const std::string_view rest = std::string_view(held_).substr(i);
        if (skipping_) {
            i += skip_overlong(rest);
            continue;
        }
        if (in_paste_) {
            const std::size_t end = rest.find(kPasteEnd);
            const std::size_t body = end != std::string_view::npos ? end : rest.size() - end_marker_tail(rest);
            if (paste_.size() + body > kMaxPaste) {
                // Too big to be anything the user meant; the rest is skipped
                // up to its end, and nothing of it is passed on.
                paste_overflow_ = true;
                paste_.clear();
            }
            if (!paste_overflow_) paste_.append(rest.substr(0, body));
            if (end == std::string_view::npos) {
                i += body;
                break;
            }
            i += end + kPasteEnd.size();
            const bool emit = !paste_overflow_;
            i += end_paste(std::string_view(held_).substr(i));
            if (emit) out.emplace_back(PasteEvent{halvoran::to_valid_utf8(paste_)});
            paste_.clear();
            continue;
        }
        const Parsed p = parse_one(rest, final);
        if (p.incomplete) break;
        i += std::max<std::size_t>(p.length, 1);
        if (p.event) out.push_back(*p.event);
        if (p.paste_start) in_paste_ = true;
        if (p.overlong) {
            skipping_ = true;
            skip_intermediates_ = p.in_intermediates;
        }
    }
    held_.erase(0, i);
}

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
    std::vector<Event> out;
    held_.append(bytes);
    decode(false, out);
    return out;
}

std::vector<Event> InputDecoder::timeout() {
    std::vector<Event> out;
    skipping_ = false;
    if (!in_paste_) decode(true, out);
    return out;
}

void InputDecoder::drop_paste() {
    if (!in_paste_) return;
    in_paste_ = false;
    paste_overflow_ = false;
    paste_.clear();
    held_.clear();
}

std::vector<Event> decode_input(std::string_view bytes) {
    InputDecoder d;
    std::vector<Event> out = d.feed(bytes);
    for (Event& e : d.timeout()) out.push_back(std::move(e));
    return out;
}

}  // namespace halvoran::tui
