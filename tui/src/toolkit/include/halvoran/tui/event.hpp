#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace halvoran::tui {

// A set of modifier bits: Shift 1, Ctrl 2, Alt 4.
struct KeyModifiers {
    static constexpr std::uint8_t None = 0;
    static constexpr std::uint8_t Shift = 1;
    static constexpr std::uint8_t Ctrl = 2;
    static constexpr std::uint8_t Alt = 4;

    std::uint8_t bits = None;

    constexpr KeyModifiers() = default;
    constexpr KeyModifiers(std::uint8_t b) : bits(b) {}
    constexpr bool contains(std::uint8_t b) const { return (bits & b) == b; }
    constexpr bool empty() const { return bits == 0; }
    friend constexpr bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

enum class Key : std::uint8_t {
    Char,  // `ch` holds the character, as typed (Shift+a is 'A')
    Enter,
    Esc,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // `number` holds 1..20
};

struct KeyCode {
    Key key = Key::Char;
    char32_t ch = 0;
    std::uint8_t number = 0;

    static constexpr KeyCode character(char32_t c) { return {Key::Char, c, 0}; }
    static constexpr KeyCode function(std::uint8_t n) { return {Key::F, 0, n}; }
    static constexpr KeyCode named(Key k) { return {k, 0, 0}; }

    friend constexpr bool operator==(const KeyCode&, const KeyCode&) = default;
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code;
    KeyModifiers modifiers;
    KeyKind kind = KeyKind::Press;
    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct FocusEvent {
    bool gained = true;
    friend constexpr bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown };

struct MouseEvent {
    MouseKind kind = MouseKind::Down;
    std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
    std::uint16_t column = 0;  // zero-based
    std::uint16_t row = 0;
    KeyModifiers modifiers;
    friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// A bracketed paste, delivered whole as one event and never as keystrokes.
struct PasteEvent {
    std::string text;
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, FocusEvent, MouseEvent, PasteEvent, ResizeEvent>;

// A press of `code` with `mods`, the common case in tests and handlers.
constexpr KeyEvent key_press(KeyCode code, KeyModifiers mods = {}) { return {code, mods, KeyKind::Press}; }
constexpr KeyEvent char_press(char32_t c, KeyModifiers mods = {}) {
    return {KeyCode::character(c), mods, KeyKind::Press};
}

// A short readable form ("Ctrl+c", "Shift+Up", "F5", "Paste(3 bytes)") for
// debug logs and test messages; not a key name the configuration accepts.
std::string describe(const KeyEvent& key);
std::string describe(const Event& event);

}  // namespace halvoran::tui
