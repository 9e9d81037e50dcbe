#pragma once

#include "halvoran/tui/buffer.hpp"
#include "halvoran/tui/layout.hpp"
#include "halvoran/tui/line.hpp"
#include "halvoran/tui/style.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvoran::tui {

// A box with single-line borders on all four sides and an optional title at
// the left of the top border.
class Block {
public:
    Block() = default;

    Block& border_style(Style s) {
        border_style_ = s;
        return *this;
    }
    // The title keeps its spans' styles; it is cut to fit between the corners.
    Block& title(Line t) {
        title_ = std::move(t);
        return *this;
    }

    // The area inside the borders.
    Rect inner(Rect area) const { return area.inner(1); }
    void render(Rect area, Buffer& buf) const;

private:
    Style border_style_;
    std::optional<Line> title_;
};

// Lines drawn top to bottom, each aligned on its own, cut at the right and
// bottom edges, never wrapped.
class Paragraph {
public:
    Paragraph() = default;
    explicit Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
    explicit Paragraph(Line line) { lines_.push_back(std::move(line)); }

    // Sets the alignment of every line.
    Paragraph& alignment(Alignment a);
    Paragraph& block(Block b) {
        block_ = std::move(b);
        return *this;
    }

    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Line> lines_;
    std::optional<Block> block_;
};

// One cell of a table row; its style is laid over the row's style.
struct TableCell {
    Line content;
    Style style;

    TableCell() = default;
    TableCell(Line l, Style s = {}) : content(std::move(l)), style(s) {}
    TableCell(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    TableCell(const char* text, Style s = {}) : content(text), style(s) {}
};

struct Row {
    std::vector<TableCell> cells;
    Style style;

    Row() = default;
    explicit Row(std::vector<TableCell> c, Style s = {}) : cells(std::move(c)), style(s) {}
};

// The selection of a table, kept by its owner from frame to frame.
class TableState {
public:
    std::optional<std::size_t> selected() const { return selected_; }
    std::size_t offset() const { return offset_; }

    // Clearing the selection also scrolls back to the top.
    void select(std::optional<std::size_t> row) {
        selected_ = row;
        if (!row) offset_ = 0;
    }
    void set_offset(std::size_t offset) { offset_ = offset; }

    friend bool operator==(const TableState&, const TableState&) = default;

private:
    std::optional<std::size_t> selected_;
    std::size_t offset_ = 0;
};

// The first row a table of `rows` rows shows in `visible` lines: as close to
// the remembered offset as possible while the selected row stays in view and
// no space is wasted below the last row.
std::size_t scroll_offset(const TableState& state, std::size_t rows, std::size_t visible);

// A table of one-line rows under an optional header row. Column widths are
// constraints (normally percentages) of the inner width less the spacing.
class Table {
public:
    Table(std::vector<Row> rows, std::vector<Constraint> widths)
        : rows_(std::move(rows)), widths_(std::move(widths)) {}

    Table& header(Row h) {
        header_ = std::move(h);
        return *this;
    }
    Table& block(Block b) {
        block_ = std::move(b);
        return *this;
    }
    // Patched over the whole selected row, after its cells are drawn.
    Table& highlight_style(Style s) {
        highlight_ = s;
        return *this;
    }
    Table& column_spacing(std::uint16_t n) {
        spacing_ = n;
        return *this;
    }
    // For a long table whose rows are built only where they show: the rows
    // given are rows [first, first + count) of a table of `total` rows, and
    // the others draw blank (the selection highlight still shows).
    Table& window(std::size_t first, std::size_t total) {
        first_ = first;
        total_ = total;
        return *this;
    }

    // How many body rows show when the table is drawn into `area` of a
    // buffer covering `screen`.
    std::size_t visible_rows(Rect area, Rect screen) const;

    // Scrolls `state` so that its selected row is visible, then draws.
    void render(Rect area, Buffer& buf, TableState& state) const;
    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Row> rows_;
    std::size_t first_ = 0;
    std::optional<std::size_t> total_;
    std::vector<Constraint> widths_;
    std::optional<Row> header_;
    std::optional<Block> block_;
    Style highlight_;
    std::uint16_t spacing_ = 1;
};

// Blanks an area in the default style (the ground under a dialog).
struct Clear {
    void render(Rect area, Buffer& buf) const { buf.reset(area); }
};

}  // namespace halvoran::tui
