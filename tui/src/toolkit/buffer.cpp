/*
 * Holds a row-major grid of cells for one rectangle in absolute coordinates. Writes end in put,
 * which keeps wide characters whole: a width-2 cell is followed by a continuation cell with an
 * empty symbol, and overwriting either half blanks the other. set_string decodes and repairs
 * UTF-8, measures widths and attaches zero-width marks to the previous cell; set_span and set_line
 * build on it, and set_symbol writes one cluster. reset and set_style act on the part of a
 * rectangle inside the buffer, while row_text and lines read the symbols back.
 */
#include "halvoran/tui/buffer.hpp"

#include "halvoran/text.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <cassert>

namespace halvoran::tui {

namespace {
// A cell keeps its character and at most this many bytes of combining marks,
// so a flood of marks cannot grow a frame without bound.
constexpr std::size_t kMaxSymbolBytes = 32;
}  // namespace

// Replaces the style rather than patching it, giving a blank one-column cell.
void Cell::reset() {
    symbol_ = " ";
    width_ = 1;
    continuation_ = false;
    style = Style{};
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::resize(Rect area) {
    area_ = area;
    // Discards all content; every cell starts blank.
    cells_.assign(area.area(), Cell{});
}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
    assert(area_.contains(x, y));
    // Coordinates are absolute: with an area at x=2, y=1 and width 10, point (5,3) maps to
    // 2*10+3=23.
    return static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x);
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

// The cell must lie inside the area, and for width 2 so must x+1. The new style is patched over
// the cell's existing style.
void Buffer::put(std::uint16_t x, std::uint16_t y, std::string symbol, std::uint8_t width, Style style) {
    // Overwriting half of a wide character blanks its other half, so no
    // stale half is left for the terminal to draw.
    Cell& cell = at(x, y);
    // At the left edge there is no left half to blank.
    if (cell.continuation_ && x > area_.x) {
        Cell& left = at(static_cast<std::uint16_t>(x - 1), y);
        left.symbol_ = " ";
        left.width_ = 1;
    }
    auto blank_continuation_at = [&](std::uint32_t cx) {
        if (cx < area_.right()) {
            Cell& c = at(static_cast<std::uint16_t>(cx), y);
            if (c.continuation_) {
                c.symbol_ = " ";
                c.width_ = 1;
                c.continuation_ = false;
            }
        }
    };
    // Overwriting the first half of an old wide character frees its continuation at x+1.
    if (cell.width_ == 2 && !cell.continuation_) blank_continuation_at(std::uint32_t{x} + 1);

    cell.symbol_ = std::move(symbol);
    cell.width_ = width;
    cell.continuation_ = false;
    cell.style = cell.style.patch(style);

    if (width == 2) {
        Cell& right = at(static_cast<std::uint16_t>(x + 1), y);
        // The cell taking the new right half may itself start a wide character, whose continuation
        // at x+2 is then blanked.
        if (right.width_ == 2 && !right.continuation_) blank_continuation_at(std::uint32_t{x} + 2);
        right.symbol_.clear();
        right.width_ = 1;
        right.continuation_ = true;
        right.style = cell.style;
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::uint16_t max_width) {
    if (!area_.contains(x, y)) return x;
    // Stops at whichever comes first, the area's right edge or max_width columns. With a right
    // edge of 80, x=70 and max_width 20, the limit is 80.
    const std::uint32_t limit = std::min<std::uint32_t>(area_.right(), std::uint32_t{x} + max_width);
    // Most texts are valid already and need no copy.
    std::string repaired;
    std::string_view valid = text;
    if (!halvoran::is_valid_utf8(text)) {
        repaired = halvoran::to_valid_utf8(text);
        valid = repaired;
    }
    std::uint32_t col = x;
    // Marks before any printed character have no cell and are dropped.
    std::optional<std::uint16_t> last;  // cell that takes following combining marks
    for (std::size_t i = 0; i < valid.size();) {
        const char32_t cp = detail::sanitize_code_point(halvoran::next_code_point(valid, i));
        const int w = detail::char_width(cp);
        if (w == 0) {
            if (last) {
                Cell& c = at(*last, y);
                std::string mark;
                halvoran::append_utf8(mark, cp);
                // A mark that would pass the limit is dropped, but later, smaller marks may still
                // fit.
                if (c.symbol_.size() + mark.size() <= kMaxSymbolBytes) c.symbol_ += mark;
            }
            continue;
        }
        // A wide character that would cross the limit ends the text, so the result can fall one
        // column short of the limit.
        if (col + static_cast<std::uint32_t>(w) > limit) break;
        std::string sym;
        halvoran::append_utf8(sym, cp);
        put(static_cast<std::uint16_t>(col), y, std::move(sym), static_cast<std::uint8_t>(w), style);
        last = static_cast<std::uint16_t>(col);
        col += static_cast<std::uint32_t>(w);
    }
    // Returns the column after the last written cell, where a following write can continue.
    return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width) {
    return set_string(x, y, span.text, span.style, max_width);
}

// Only Right alignment moves the start. With a line width of 5 in width 10, it starts at x+5; a
// line as wide as width or wider starts at x and is cut.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t width) {
    std::uint32_t start = x;
    if (line.alignment == Alignment::Right) {
        const std::size_t lw = line.width();
        if (lw < width) start += width - lw;
    }
    const std::uint32_t end = std::uint32_t{x} + width;
    std::uint32_t col = start;
    for (const Span& span : line.spans) {
        if (col >= end) break;
        col = set_span(static_cast<std::uint16_t>(col), y, span, static_cast<std::uint16_t>(end - col));
    }
    return static_cast<std::uint16_t>(col);
}

// Keeps the first code point plus the zero-width ones after it, as long as the bytes so far stay
// within kMaxSymbolBytes. A zero-width first code point counts as one column, and an empty result
// is drawn as a space.
void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style style) {
    if (!area_.contains(x, y)) return;
    const std::string clean = sanitize_text(symbol);
    std::size_t i = 0;
    std::size_t end = 0;
    int width = 1;
    bool first = true;
    while (i < clean.size()) {
        std::size_t j = i;
        const int w = detail::char_width(halvoran::next_code_point(clean, j));
        if (first) {
            width = w == 0 ? 1 : w;
            first = false;
        } else if (w != 0 || j > kMaxSymbolBytes) {
            break;
        }
        end = j;
        i = j;
    }
    std::string sym = end == 0 ? std::string(" ") : clean.substr(0, end);
    // A wide symbol in the last column would have no room for its second half, so it becomes a
    // space.
    if (width == 2 && std::uint32_t{x} + 1 >= area_.right()) {
        sym = " ";
        width = 1;
    }
    put(x, y, std::move(sym), static_cast<std::uint8_t>(width), style);
}

void Buffer::set_style(Rect area, Style style) {
    // Most rows and cells carry no style of their own.
    if (style == Style{}) return;
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
        // Row-major storage makes each row's cells contiguous, so one pointer walks the row.
        Cell* row = &at(r.x, static_cast<std::uint16_t>(y));
        for (std::uint32_t i = 0; i < r.width; ++i) row[i].style = row[i].style.patch(style);
    }
}

void Buffer::reset(Rect area) {
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
        const auto row = static_cast<std::uint16_t>(y);
        // A wide character cut by the edge of the area loses its other half.
        if (at(r.x, row).continuation_ && r.x > area_.x) {
            Cell& left = at(static_cast<std::uint16_t>(r.x - 1), row);
            left.symbol_ = " ";
            left.width_ = 1;
        }
        const auto last = static_cast<std::uint16_t>(r.right() - 1);
        // A wide character starting in the last column has its continuation outside the rectangle,
        // which is reset as well.
        if (at(last, row).width_ == 2 && !at(last, row).continuation_ && r.right() < area_.right()) {
            at(static_cast<std::uint16_t>(r.right()), row).reset();
        }
        for (std::uint32_t x = r.x; x < r.right(); ++x) at(static_cast<std::uint16_t>(x), row).reset();
    }
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom()) return out;
    // A continuation cell adds an empty symbol, so a wide character appears once in the text.
    for (std::uint32_t x = area_.x; x < area_.right(); ++x) out += at(static_cast<std::uint16_t>(x), y).symbol_;
    return out;
}

std::vector<std::string> Buffer::lines() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint32_t y = area_.y; y < area_.bottom(); ++y) out.push_back(row_text(static_cast<std::uint16_t>(y)));
    return out;
}

}  // namespace halvoran::tui
