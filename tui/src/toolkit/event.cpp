/*
 * Turns input events into short readable strings for debug logs and test messages.
 * describe(KeyEvent) builds the text in three steps: modifier prefixes, then the key itself, then
 * a suffix for repeat or release. describe(Event) dispatches over the event variant with a visitor
 * and hands key events to the key form. key_name supplies the fixed names of keys that carry no
 * payload.
 */
#include "halvoran/tui/event.hpp"

#include "halvoran/text.hpp"
#include "unicode.hpp"

namespace halvoran::tui {

namespace {
const char* key_name(Key k) {
    switch (k) {
        case Key::Char: return "Char";
        case Key::Enter: return "Enter";
        case Key::Esc: return "Esc";
        case Key::Tab: return "Tab";
        case Key::BackTab: return "BackTab";
        case Key::Backspace: return "Backspace";
        case Key::Up: return "Up";
        case Key::Down: return "Down";
        case Key::Left: return "Left";
        case Key::Right: return "Right";
        case Key::Home: return "Home";
        case Key::End: return "End";
        case Key::PageUp: return "PageUp";
        case Key::PageDown: return "PageDown";
        case Key::Insert: return "Insert";
        case Key::Delete: return "Delete";
        case Key::F: return "F";
    }
    // Reached only for a value that matches none of the enumerators, since each enumerator has its
    // own case above.
    return "?";
}
}  // namespace

std::string describe(const KeyEvent& key) {
    std::string out;
    // The prefixes always come in the order Shift, Ctrl, Alt, whatever order the bits were set in;
    // bits 3 give "Shift+Ctrl+".
    if (key.modifiers.contains(KeyModifiers::Shift)) out += "Shift+";
    if (key.modifiers.contains(KeyModifiers::Ctrl)) out += "Ctrl+";
    if (key.modifiers.contains(KeyModifiers::Alt)) out += "Alt+";
    switch (key.code.key) {
        case Key::Char:
            // A space is spelled out because a bare blank would be invisible; Ctrl with ' ' reads
            // "Ctrl+Space".
            if (key.code.ch == U' ') {
                out += "Space";
            } else {
                // Shown as the buffer would draw it, so a control character
                // cannot slip into a debug log line raw.
                std::string c;
                halvoran::append_utf8(c, detail::sanitize_code_point(key.code.ch));
                out += c;
            }
            break;
        case Key::F:
            // std::to_string promotes the uint8_t to a number rather than a character, so number 5
            // gives "F5".
            out += "F" + std::to_string(key.code.number);
            break;
        default:
            out += key_name(key.code.key);
    }
    // A press adds no suffix, so plain presses stay short.
    if (key.kind == KeyKind::Repeat) out += " (repeat)";
    if (key.kind == KeyKind::Release) out += " (release)";
    return out;
}

std::string describe(const Event& event) {
    struct Visitor {
        std::string operator()(const KeyEvent& k) const { return describe(k); }
        std::string operator()(const FocusEvent& f) const { return f.gained ? "FocusGained" : "FocusLost"; }
        std::string operator()(const MouseEvent& m) const {
            // Column comes before row, both zero-based as stored.
            return "Mouse(" + std::to_string(m.column) + "," + std::to_string(m.row) + ")";
        }
        std::string operator()(const PasteEvent& p) const {
            // Only the byte count is shown, never the pasted text; "héllo" counts as 6 bytes.
            return "Paste(" + std::to_string(p.text.size()) + " bytes)";
        }
        std::string operator()(const ResizeEvent& r) const {
            return "Resize(" + std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
        }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace halvoran::tui
