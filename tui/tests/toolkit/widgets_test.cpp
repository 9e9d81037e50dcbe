/*
 * Tests render widgets into a headless backend and compare the resulting text rows and cell
 * styles. Screen pairs a backend with a Terminal built on it, and draw runs one frame and returns
 * the backend for inspection. The cases cover Block borders and titles, Paragraph alignment and
 * clipping of wide and combining characters, Table column widths, style layering, highlighting and
 * scrolling, and Clear blanking a region. The scroll test also checks that scroll_offset gives the
 * same offset as a draw, and that a windowed table of only the visible rows draws an identical
 * screen.
 */
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvoran::tui {
namespace {

using Lines = std::vector<std::string>;

// Draws one frame on a headless screen and returns the screen.
struct Screen {
    // backend is declared before terminal, so it is constructed first and terminal can be created
    // from it in the initializer list.
    HeadlessBackend backend;
    Terminal terminal;

    // value() is called unchecked; the tests rely on creating a terminal on a headless backend
    // succeeding.
    Screen(std::uint16_t w, std::uint16_t h) : backend(w, h), terminal(Terminal::create(backend).value()) {}

    // EXPECT rather than ASSERT, so a failed draw is reported but the test still goes on to check
    // the backend.
    const HeadlessBackend& draw(const std::function<void(Frame&)>& paint) {
        EXPECT_TRUE(terminal.draw(paint).ok());
        return backend;
    }
};

const Style kCyan = fg(Color::Cyan);

TEST(BlockWidget, BordersAndTitle) {
    Screen s(12, 4);
    const auto& b = s.draw([](Frame& f) {
        f.render(Block().border_style(kCyan).title(Line(" Pos ", fg(Color::Yellow))), Rect{1, 0, 10, 4});
    });
    // The block spans columns 1 to 10, so columns 0 and 11 stay blank, and the title starts right
    // after the top-left corner.
    EXPECT_EQ(b.lines(), (Lines{" ┌ Pos ───┐ ", " │        │ ", " │        │ ", " └────────┘ "}));
    EXPECT_EQ(b.cell(1, 0).style, kCyan);
    EXPECT_EQ(b.cell(10, 3).style, kCyan);
    EXPECT_EQ(b.cell(1, 2).style, kCyan);
    // The title keeps its own style; the inside and the outside stay default.
    EXPECT_EQ(b.cell(3, 0).style, fg(Color::Yellow));
    EXPECT_EQ(b.cell(5, 1).style, Style{});
    EXPECT_EQ(b.cell(0, 0).style, Style{});
}

TEST(BlockWidget, TitleIsCutBeforeTheCorner) {
    struct Case {
        std::uint16_t width;
        std::string top;
    };
    // The title is 13 columns wide. At width 12, the 10 columns between the corners keep " Orders
    // (1". At width 3, a single space fits. At width 2, there is no room for any title. At width
    // 1, only the right corner is drawn.
    const Case cases[] = {
        {12, "┌ Orders (1┐"},
        {3, "┌ ┐"},
        {2, "┌┐"},
        {1, "┐"},
    };
    for (const Case& c : cases) {
        Screen s(c.width, 3);
        const auto& b = s.draw([](Frame& f) { f.render(Block().title(" Orders (12) "), f.area()); });
        EXPECT_EQ(b.lines()[0], c.top) << "width " << c.width;
    }
}

// The area is 3 rows high, so the fourth line is never drawn. The long third line is cut at 10
// columns instead of wrapping. The 5-column right-aligned "v1.2 " starts at column 5.
TEST(ParagraphWidget, AlignmentAndClipping) {
    Screen s(10, 4);
    const auto& b = s.draw([](Frame& f) {
        std::vector<Line> lines;
        lines.push_back(Line({Span("ab", fg(Color::Red)), Span("cd", fg(Color::Green).with_bold())}));
        lines.push_back(Line("v1.2 ").align(Alignment::Right));
        lines.push_back(Line("a long line that never wraps"));
        lines.push_back(Line("hidden"));
        f.render(Paragraph(std::move(lines)), Rect{0, 0, 10, 3});
    });
    EXPECT_EQ(b.lines(), (Lines{"abcd      ", "     v1.2 ", "a long lin", "          "}));
    EXPECT_EQ(b.cell(1, 0).style, fg(Color::Red));
    EXPECT_EQ(b.cell(3, 0).style, fg(Color::Green).with_bold());
    // Padding after the last span keeps the default style, not the style of the span before it.
    EXPECT_EQ(b.cell(4, 0).style, Style{});
}

TEST(ParagraphWidget, WideCharactersAreClippedWhole) {
    struct Case {
        const char* name;
        Line line;
        std::string row;
    };
    // The area is 5 columns wide inside a 6-column screen, so the last character of each row
    // checks that nothing spills past the area. "abcd中" would need columns 4 and 5, so the wide
    // character is dropped whole. Text that is too wide keeps its left part even when
    // right-aligned.
    const Case cases[] = {
        {"wide character fits", Line("a中b"), "a中b  "},
        {"wide character cut at the edge is left out", Line("abcd中"), "abcd  "},
        {"exactly at the edge", Line("abc中"), "abc中 "},
        {"right-aligned wide text", Line("中文").align(Alignment::Right), " 中文 "},
        {"combining mark stays with its letter", Line("e\xcc\x81xyz"), "e\xcc\x81xyz  "},
        {"wider than the area, right-aligned, cut at the right", Line("1234567").align(Alignment::Right),
         "12345 "},
    };
    for (const Case& c : cases) {
        Screen s(6, 1);
        const auto& b = s.draw([&](Frame& f) { f.render(Paragraph(c.line), Rect{0, 0, 5, 1}); });
        EXPECT_EQ(b.lines()[0], c.row) << c.name;
    }
}

TEST(ParagraphWidget, InsideABlock) {
    Screen s(8, 3);
    // With the borders taking 2 of the 8 columns, "  Equity 10.00" is cut to its first 6 columns.
    const auto& b = s.draw([](Frame& f) { f.render(Paragraph(Line("  Equity 10.00")).block(Block()), f.area()); });
    EXPECT_EQ(b.lines(), (Lines{"┌──────┐", "│  Equi│", "└──────┘"}));
}

// Body rows are named r0 to r(rows-1), so the first visible row's text shows the scroll offset
// directly.
Table sample_table(std::size_t rows) {
    std::vector<Row> body;
    for (std::size_t i = 0; i < rows; ++i) {
        body.emplace_back(std::vector<TableCell>{TableCell("r" + std::to_string(i)), TableCell("x")});
    }
    return Table(std::move(body), {Constraint::percentage(50), Constraint::percentage(50)})
        .header(Row({TableCell("Symbol"), TableCell("Qty")}, fg(Color::Yellow).with_bold()))
        .block(Block())
        .highlight_style(fg(Color::White).bg(Color::Blue).with_bold());
}

TEST(TableWidget, ColumnWidthsAreShares_OfTheInnerWidthLessSpacing) {
    Screen s(23, 4);
    const auto& b = s.draw([](Frame& f) {
        Table t({Row({TableCell("ABCDEFGHIJKL"), TableCell("1234567890ab")})},
                {Constraint::percentage(50), Constraint::percentage(50)});
        f.render(t.block(Block()), f.area());
    });
    // Inner width 21, one gap: 10 and 10, the second starting at column 12.
    EXPECT_EQ(b.lines()[1], "│ABCDEFGHIJ 1234567890│");
    // The shares are taken of 38 and rounded down: 28% is 10.64, giving 10; 15% is 5.7, giving 5;
    // 20% is 7.6, giving 7. The percentages add to 63, so the right part of the row stays blank.
    Screen p(40, 3);
    const auto& q = p.draw([](Frame& f) {
        Table t({Row({TableCell("aaaaaaaaaaaaaaaaaaaa"), TableCell("bbbbbbbbbbbbbbbbbbbb"),
                      TableCell("cccccccccccccccccccc")})},
                {Constraint::percentage(28), Constraint::percentage(15), Constraint::percentage(20)});
        f.render(t, f.area());
    });
    // 40 less 2 gaps is 38: 10, 5 and 7 columns; the rest stays unclaimed.
    EXPECT_EQ(q.lines()[0], "aaaaaaaaaa bbbbb ccccccc                ");
}

TEST(TableWidget, RowAndCellStylesAndTheHighlight) {
    Screen s(22, 5);
    // Selects the second body row, B. Below the top border and the header, it lands on screen row
    // 3.
    TableState state;
    state.select(1);
    const auto& b = s.draw([&](Frame& f) {
        std::vector<Row> rows;
        rows.emplace_back(std::vector<TableCell>{TableCell("A"), TableCell("+1.00", fg(Color::Green))},
                          fg(Color::Gray));
        rows.emplace_back(std::vector<TableCell>{TableCell("B", fg(Color::Cyan)), TableCell("")},
                          fg(Color::Gray));
        Table t(std::move(rows), {Constraint::percentage(50), Constraint::percentage(50)});
        t.header(Row({TableCell("Symbol"), TableCell("P&L")}, fg(Color::Yellow).with_bold()))
            .block(Block())
            .highlight_style(fg(Color::White).bg(Color::Blue).with_bold());
        f.render(t, f.area(), state);
    });
    // Inner width 20 less one gap: 9 and 10 columns (the rounding goes last).
    EXPECT_EQ(b.lines()[1], "│Symbol    P&L       │");
    EXPECT_EQ(b.cell(1, 1).style, fg(Color::Yellow).with_bold());
    // Row style everywhere on the row, the cell's colour where it has one.
    EXPECT_EQ(b.cell(1, 2).style, fg(Color::Gray));
    // The first column covers x 1 to 9, the gap is x 10, and the second column covers x 11 to 20.
    EXPECT_EQ(b.cell(10, 2).style, fg(Color::Gray));  // the gap between columns
    EXPECT_EQ(b.cell(11, 2).style, fg(Color::Green));
    // A cell's style fills its whole column width, including padding past its text.
    EXPECT_EQ(b.cell(20, 2).style, fg(Color::Green));
    // The highlight covers the whole selected row, gaps and empty cells too.
    const Style hl = fg(Color::White).bg(Color::Blue).with_bold();
    for (std::uint16_t x = 1; x <= 20; ++x) EXPECT_EQ(b.cell(x, 3).style, hl) << "column " << x;
    EXPECT_EQ(b.cell(0, 3).style, Style{});
    EXPECT_EQ(b.cell(21, 3).style, Style{});
}

TEST(TableWidget, ScrollOffsetKeepsTheSelectionVisible) {
    // Box of 6 lines: header plus three visible rows.
    struct Step {
        std::size_t rows;
        std::optional<std::size_t> select;
        std::size_t offset_before;
        std::size_t offset_after;
        std::string first_row;
    };
    // Three rows are visible. Selecting 7 from offset 0 gives 7-3+1 = 5. Selecting 9 gives 7. With
    // 4 rows, the offset can be at most 4-3 = 1. With 2 rows, everything fits, so the offset is 0.
    // Offset 3 already shows rows 3 to 5, so selecting 5 keeps it.
    const Step steps[] = {
        {10, 0, 0, 0, "r0"},
        {10, 7, 0, 5, "r5"},   // down past the bottom: the selection is the last line shown
        {10, 6, 5, 5, "r5"},   // inside the view: no scrolling
        {10, 2, 5, 2, "r2"},   // up past the top: the selection is the first line shown
        {10, 9, 2, 7, "r7"},
        {4, 3, 7, 1, "r1"},    // the list shrank: no empty lines under the last row
        {2, 1, 1, 0, "r0"},
        {0, std::nullopt, 0, 0, ""},
        {10, 5, 3, 3, "r3"},   // a remembered offset is kept while it shows the selection
        {10, std::nullopt, 4, 0, "r0"},  // clearing the selection scrolls to the top
    };
    for (const Step& st : steps) {
        TableState state;
        state.set_offset(st.offset_before);
        state.select(st.select);
        Screen s(12, 6);
        const auto& b = s.draw([&](Frame& f) { f.render(sample_table(st.rows), f.area(), state); });
        EXPECT_EQ(state.offset(), st.offset_after) << st.rows << " rows, select " << st.select.value_or(99);
        // Row 2 is the first body line. substr(3) skips the border character, which takes 3 bytes
        // in UTF-8.
        EXPECT_EQ(b.lines()[2].substr(3, st.first_row.size()), st.first_row);
        if (st.select) {
            // The selected row sits at screen row 2 plus its distance below the offset.
            const std::uint16_t y = static_cast<std::uint16_t>(2 + *st.select - st.offset_after);
            EXPECT_EQ(b.cell(1, y).style.background, Color::Blue);
        }

        // The offset is known before drawing, and a table of only the rows
        // in view draws the same screen.
        TableState before;
        before.set_offset(st.offset_before);
        before.select(st.select);
        const Table full = sample_table(st.rows);
        // Both rectangles are the full 12 by 6 area; the borders and the header leave 3 body rows.
        const std::size_t visible = full.visible_rows(Rect{0, 0, 12, 6}, Rect{0, 0, 12, 6});
        EXPECT_EQ(visible, 3u);
        EXPECT_EQ(scroll_offset(before, st.rows, visible), st.offset_after);
        std::vector<Row> shown;
        for (std::size_t i = st.offset_after; i < st.rows && i < st.offset_after + visible; ++i) {
            shown.emplace_back(std::vector<TableCell>{TableCell("r" + std::to_string(i)), TableCell("x")});
        }
        Table window(std::move(shown), {Constraint::percentage(50), Constraint::percentage(50)});
        // The windowed table gets the start index and the full row count. With the same state, it
        // must draw the same screen and leave the same offset.
        window.header(Row({TableCell("Symbol"), TableCell("Qty")}, fg(Color::Yellow).with_bold()))
            .block(Block())
            .highlight_style(fg(Color::White).bg(Color::Blue).with_bold())
            .window(st.offset_after, st.rows);
        Screen w(12, 6);
        const auto& wb = w.draw([&](Frame& f) { f.render(window, f.area(), before); });
        EXPECT_EQ(wb.screen(), b.screen()) << st.rows << " rows, select " << st.select.value_or(99);
        EXPECT_EQ(before.offset(), st.offset_after);
    }
}

TEST(TableWidget, TooSmallForRowsDrawsNoRowsAndKeepsTheState) {
    TableState state;
    state.select(4);
    state.set_offset(2);
    // Height 3 leaves only the borders and the header, so no body row fits, and the selection and
    // offset are left as they were.
    Screen s(12, 3);
    s.draw([&](Frame& f) { f.render(sample_table(10), f.area(), state); });
    EXPECT_EQ(state.offset(), 2u);
    EXPECT_EQ(state.selected(), std::optional<std::size_t>(4));
}

TEST(ClearWidget, BlanksTheAreaUnderADialog) {
    Screen s(20, 7);
    const auto& b = s.draw([](Frame& f) {
        for (std::uint16_t y = 0; y < 7; ++y)
            f.buffer().set_string(0, y, "####################", fg(Color::Red).bg(Color::Green).with_bold());
        // A wide character whose right half lies under the dialog's edge.
        f.buffer().set_string(2, 3, "中", Style{});
        // A 14 by 5 dialog centred in 20 by 7 starts at x 3, y 1. The wide character at columns 2
        // and 3 loses its right half, so its left half becomes a space: "## │".
        const Rect dialog = centered_rect(14, 5, f.area());
        f.render(Clear{}, dialog);
        f.render(Block().border_style(kCyan).title(" Dialog "), dialog);
    });
    EXPECT_EQ(b.lines(), (Lines{"####################", "###┌ Dialog ────┐###", "###│            │###",
                                "## │            │###", "###│            │###", "###└────────────┘###",
                                "####################"}));
    // Inside: blank and in the default style, nothing of the screen below.
    EXPECT_EQ(b.cell(8, 3).style, Style{});
    // Cells outside the dialog keep the style they were drawn with.
    EXPECT_EQ(b.cell(0, 0).style, fg(Color::Red).bg(Color::Green).with_bold());
}

}  // namespace
}  // namespace halvoran::tui
