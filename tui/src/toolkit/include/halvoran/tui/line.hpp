#pragma once

#include "halvoran/tui/style.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoran::tui {

enum class Alignment : std::uint8_t { Left, Right };

// A run of text in one style.
struct Span {
    std::string text;
    Style style;

    Span() = default;
    Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}
    Span(const char* t, Style s = {}) : text(t), style(s) {}
};

// One line of styled spans. It is never wrapped: what does not fit is cut.
struct Line {
    std::vector<Span> spans;
    Alignment alignment = Alignment::Left;

    Line() = default;
    Line(std::vector<Span> s, Alignment a = Alignment::Left) : spans(std::move(s)), alignment(a) {}
    Line(std::string text, Style style = {}) { spans.emplace_back(std::move(text), style); }
    Line(const char* text, Style style = {}) { spans.emplace_back(text, style); }

    Line& push(Span s) {
        spans.push_back(std::move(s));
        return *this;
    }
    Line& align(Alignment a) {
        alignment = a;
        return *this;
    }
    // Columns the line takes on screen, as the buffer will draw it.
    std::size_t width() const;
};

// Columns a text takes on screen after sanitising (wide characters count 2,
// combining marks 0).
std::size_t display_width(std::string_view text);

// The text as the buffer stores it: invalid UTF-8 and control characters
// (C0, DEL, C1) become U+FFFD, line breaks and tabs a blank.
std::string sanitize_text(std::string_view text);

}  // namespace halvoran::tui
