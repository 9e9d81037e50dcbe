#pragma once

#include "halvoran/tui/layout.hpp"
#include "halvoran/tui/line.hpp"
#include "halvoran/tui/style.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::tui {

// One screen cell: one character (with any combining marks), its style, and
// whether it is the right half of a wide character drawn in the cell before.
class Cell {
public:
    Cell() = default;

    const std::string& symbol() const { return symbol_; }
    bool is_continuation() const { return continuation_; }
    // 1, or 2 for a wide character; 0 for a continuation cell.
    std::uint8_t width() const { return continuation_ ? 0 : width_; }

    Style style;

    // Back to a blank in the default style.
    void reset();

    // Compared once per cell and frame: the one-byte symbols of most cells
    // without a call into the string library.
    friend bool operator==(const Cell& a, const Cell& b) {
        if (a.width_ != b.width_ || a.continuation_ != b.continuation_ || !(a.style == b.style)) return false;
        const std::size_t n = a.symbol_.size();
        if (n != b.symbol_.size()) return false;
        if (n == 1) return a.symbol_[0] == b.symbol_[0];
        return a.symbol_ == b.symbol_;
    }

private:
    friend class Buffer;
    std::string symbol_ = " ";
    std::uint8_t width_ = 1;
    bool continuation_ = false;
};

// A rectangle of cells that widgets draw into. Every text that enters it goes
// through sanitize_text, so nothing drawn can emit a control sequence.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    // Absolute screen coordinates; must lie inside area().
    const Cell& at(std::uint16_t x, std::uint16_t y) const;
    Cell& at(std::uint16_t x, std::uint16_t y);

    // Writes `text` from (x, y) to the right, at most `max_width` columns and
    // never past the buffer's edge, patching `style` over each cell's style.
    // A wide character that does not fit whole is left out. Returns the column
    // after the last one written. Outside the buffer nothing happens.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::uint16_t max_width = UINT16_MAX);
    std::uint16_t set_span(std::uint16_t x, std::uint16_t y, const Span& span,
                           std::uint16_t max_width = UINT16_MAX);
    // The line at (x, y) within `width` columns, cut at the right edge.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t width);
    // Writes one cell's symbol. The symbol is sanitised; only its first
    // character (and combining marks) is kept.
    void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style style);

    // Patches `style` over every cell of `area` (clipped to the buffer).
    void set_style(Rect area, Style style);
    // Blanks every cell of `area` in the default style.
    void reset(Rect area);
    void reset() { reset(area_); }
    // New size, every cell blank.
    void resize(Rect area);

    // For tests and diagnostics: row y as text (continuation cells add
    // nothing), and every row.
    std::string row_text(std::uint16_t y) const;
    std::vector<std::string> lines() const;

    const std::vector<Cell>& cells() const { return cells_; }

    friend bool operator==(const Buffer&, const Buffer&) = default;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const;
    void put(std::uint16_t x, std::uint16_t y, std::string symbol, std::uint8_t width, Style style);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace halvoran::tui
