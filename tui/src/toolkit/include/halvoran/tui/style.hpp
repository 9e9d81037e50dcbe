#pragma once

#include <cstdint>
#include <optional>

namespace halvoran::tui {

// The terminal's named colours. Reset is the terminal's own default colour.
// DarkGray and White are the bright variants, so they exist on every
// xterm-style terminal, also under 8-colour terminal types.
enum class Color : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Cyan,
    Gray,
    DarkGray,
    White,
};

// Foreground, background and bold. An absent colour leaves whatever lies
// underneath; bold only ever adds, so patching never clears it.
struct Style {
    std::optional<Color> foreground;
    std::optional<Color> background;
    bool bold = false;

    constexpr Style fg(Color c) const {
        Style s = *this;
        s.foreground = c;
        return s;
    }
    constexpr Style bg(Color c) const {
        Style s = *this;
        s.background = c;
        return s;
    }
    constexpr Style with_bold() const {
        Style s = *this;
        s.bold = true;
        return s;
    }

    // `over` laid on top of this style: its colours win where it has them.
    constexpr Style patch(const Style& over) const {
        Style s = *this;
        if (over.foreground) s.foreground = over.foreground;
        if (over.background) s.background = over.background;
        s.bold = s.bold || over.bold;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Color c) { return Style{}.fg(c); }

}  // namespace halvoran::tui
