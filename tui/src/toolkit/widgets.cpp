/*
 * Draws widgets into a Buffer. Block paints a single-line box with an optional title. Paragraph
 * and Table draw inside a Block's inner area when they have one, clipped to the buffer's area.
 * Table splits its width into columns with split_horizontal, draws an optional header row, then a
 * window of rows whose start comes from scroll_offset and is written back into the TableState. A
 * table may hold only a slice of its rows: first_ is the index of rows_[0], and total_, when set,
 * is the full count.
 */
#include "halvoran/tui/widgets.hpp"

#include <algorithm>

namespace halvoran::tui {

// Edges go first and corners last, so the corners overwrite the line ends. A one-cell area ends up
// showing only the bottom-right corner.
void Block::render(Rect area, Buffer& buf) const {
    if (area.empty()) return;
    const auto x0 = area.x;
    const auto y0 = area.y;
    // area is not empty here, so right() - 1 and bottom() - 1 stay inside it.
    const auto x1 = static_cast<std::uint16_t>(area.right() - 1);
    const auto y1 = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint32_t x = x0; x <= x1; ++x) {
        buf.set_symbol(static_cast<std::uint16_t>(x), y0, "─", border_style_);
        buf.set_symbol(static_cast<std::uint16_t>(x), y1, "─", border_style_);
    }
    for (std::uint32_t y = y0; y <= y1; ++y) {
        buf.set_symbol(x0, static_cast<std::uint16_t>(y), "│", border_style_);
        buf.set_symbol(x1, static_cast<std::uint16_t>(y), "│", border_style_);
    }
    buf.set_symbol(x0, y0, "┌", border_style_);
    buf.set_symbol(x1, y0, "┐", border_style_);
    buf.set_symbol(x0, y1, "└", border_style_);
    buf.set_symbol(x1, y1, "┘", border_style_);
    if (title_ && area.width > 2) {
        // A title always starts at the left, whatever alignment its line carries.
        Line title = *title_;
        title.alignment = Alignment::Left;
        // The title runs between the corners: in a 10-wide box it starts one column in and gets 8
        // columns.
        buf.set_line(static_cast<std::uint16_t>(x0 + 1), y0, title, static_cast<std::uint16_t>(area.width - 2));
    }
}

Paragraph& Paragraph::alignment(Alignment a) {
    for (Line& l : lines_) l.alignment = a;
    return *this;
}

void Paragraph::render(Rect area, Buffer& buf) const {
    Rect inner = area;
    if (block_) {
        block_->render(area, buf);
        inner = block_->inner(area);
    }
    // Clipping to the buffer keeps every set_line inside it, and an area off the buffer draws
    // nothing but the block.
    inner = inner.intersection(buf.area());
    if (inner.empty()) return;
    // Lines past the inner height are dropped, and rows below the last line keep what the buffer
    // already held.
    for (std::size_t i = 0; i < lines_.size() && i < inner.height; ++i) {
        buf.set_line(inner.x, static_cast<std::uint16_t>(inner.y + i), lines_[i], inner.width);
    }
}

namespace {

// The row style covers the whole line before each cell's style and content go into its column.
// Cells beyond the column count are dropped, and zero-width columns are skipped.
void draw_row(const Row& row, const std::vector<Rect>& columns, Rect line, Buffer& buf) {
    buf.set_style(line, row.style);
    for (std::size_t j = 0; j < row.cells.size() && j < columns.size(); ++j) {
        const Rect cell{columns[j].x, line.y, columns[j].width, 1};
        if (cell.empty()) continue;
        buf.set_style(cell, row.cells[j].style);
        buf.set_line(cell.x, cell.y, row.cells[j].content, cell.width);
    }
}

}  // namespace

// Clamps the stored offset so the last page stays full, then moves it just enough to show the
// selection, which is itself clamped to the last row. With 100 rows and 10 visible, offset 95
// becomes 90. A selection of 50 then pulls it to 50, and a selection of 99 from offset 0 gives 99
// + 1 - 10 = 90.
std::size_t scroll_offset(const TableState& state, std::size_t rows, std::size_t visible) {
    if (rows == 0) return 0;
    const std::size_t max_offset = rows > visible ? rows - visible : 0;
    std::size_t offset = std::min(state.offset(), max_offset);
    if (const auto selected = state.selected()) {
        const std::size_t s = std::min(*selected, rows - 1);
        if (s < offset) {
            offset = s;
        } else if (s >= offset + visible) {
            offset = s + 1 - visible;
        }
    }
    return offset;
}

std::size_t Table::visible_rows(Rect area, Rect screen) const {
    const Rect inner = (block_ ? block_->inner(area) : area).intersection(screen);
    if (inner.empty()) return 0;
    const std::size_t header = header_ ? 1 : 0;
    // Mirrors the row window render computes, e.g. a 12-line inner area with a header leaves 11
    // rows.
    return inner.height > header ? inner.height - header : 0;
}

void Table::render(Rect area, Buffer& buf, TableState& state) const {
    Rect inner = area;
    if (block_) {
        block_->render(area, buf);
        inner = block_->inner(area);
    }
    inner = inner.intersection(buf.area());
    if (inner.empty()) return;

    // The columns are split on a one-line rect at y 0; only their x and width are used, and each
    // row supplies its own y.
    const std::vector<Rect> columns = split_horizontal(Rect{inner.x, 0, inner.width, 1}, widths_, spacing_);
    std::uint32_t y = inner.y;
    if (header_) {
        draw_row(*header_, columns, Rect{inner.x, static_cast<std::uint16_t>(y), inner.width, 1}, buf);
        ++y;
    }
    // The min guards the case where the header took the only line, which leaves 0 visible rows.
    const std::size_t visible = inner.bottom() - std::min(inner.bottom(), y);
    if (visible == 0) return;

    const std::size_t total = total_.value_or(rows_.size());
    const std::size_t offset = scroll_offset(state, total, visible);
    // Storing the offset makes the next render start from the same window.
    state.set_offset(offset);
    for (std::size_t i = offset; i < total && i < offset + visible; ++i) {
        const Rect line{inner.x, static_cast<std::uint16_t>(y + (i - offset)), inner.width, 1};
        // Indexes outside the held slice draw no row content, but they can still be highlighted.
        if (i >= first_ && i - first_ < rows_.size()) draw_row(rows_[i - first_], columns, line, buf);
        // The highlight comes after the row, so it overrides both the row and cell styles.
        if (state.selected() == i) buf.set_style(line, highlight_);
    }
}

// Renders with offset 0 and no selection; the offset written into the temporary state is
// discarded.
void Table::render(Rect area, Buffer& buf) const {
    TableState state;
    render(area, buf, state);
}

}  // namespace halvoran::tui
