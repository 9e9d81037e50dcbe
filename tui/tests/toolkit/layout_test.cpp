/*
 * Checks the layout helpers: split_vertical and split_horizontal cut a Rect into consecutive
 * pieces by length, min and percentage constraints, centered_rect places a box inside an area, and
 * Rect's inner, intersection and right give derived edges. Each test compares the pieces' sizes
 * and positions with worked cases.
 */
#include "halvoran/tui/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvoran::tui {
namespace {

// Keeps only the heights so a case can be written as a short list.
std::vector<std::uint16_t> heights(const std::vector<Rect>& rs) {
    std::vector<std::uint16_t> out;
    for (const Rect& r : rs) out.push_back(r.height);
    return out;
}

using H = std::vector<std::uint16_t>;

TEST(Layout, ScreenRowsOfTheMainScreen) {
    const Constraint screen[] = {Constraint::length(1), Constraint::length(4), Constraint::length(1),
                                 Constraint::min(6), Constraint::length(1)};
    struct Case {
        std::uint16_t height;
        H expected;
    };
    // At 40 rows the fixed rows take 7 and min(6) gets the other 33. At 10 the min row falls below
    // its minimum, to 3, before any fixed row shrinks. At 5 rows fill from the top, 1 and 4, and
    // the rest get 0.
    const Case cases[] = {
        {40, {1, 4, 1, 33, 1}},
        {13, {1, 4, 1, 6, 1}},
        // Too short: the tables shrink first, so the footer with the status stays.
        {10, {1, 4, 1, 3, 1}},
        {7, {1, 4, 1, 0, 1}},
        // Shorter still: the segments at the bottom are cut.
        {5, {1, 4, 0, 0, 0}},
        {0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto rs = split_vertical(Rect{0, 0, 80, c.height}, screen);
        EXPECT_EQ(heights(rs), c.expected) << "height " << c.height;
        // y adds up the heights to check the pieces follow one another from the top with no gap or
        // overlap.
        std::uint32_t y = 0;
        for (const Rect& r : rs) {
            EXPECT_EQ(r.y, y);
            EXPECT_EQ(r.width, 80);
            y += r.height;
        }
    }
}

TEST(Layout, PercentagesFillTheSpace) {
    const Constraint tables[] = {Constraint::percentage(40), Constraint::percentage(60)};
    // 10 rows give exactly 4 and 6; 40% of 13 is 5.2 and gives 5, with 8 for the second piece so
    // both still fill all 13; of a single row the first piece gets 0 and the second 1.
    EXPECT_EQ(heights(split_vertical(Rect{0, 6, 80, 10}, tables)), (H{4, 6}));
    EXPECT_EQ(heights(split_vertical(Rect{0, 6, 80, 13}, tables)), (H{5, 8}));
    EXPECT_EQ(heights(split_vertical(Rect{0, 6, 80, 1}, tables)), (H{0, 1}));
    const auto rs = split_vertical(Rect{0, 6, 80, 13}, tables);
    // The second piece starts right below the first: 6 plus 5 is 11.
    EXPECT_EQ(rs[1].y, 11);
}

TEST(Layout, HorizontalWithSpacing) {
    const Constraint cols[] = {Constraint::percentage(50), Constraint::percentage(25), Constraint::percentage(25)};
    // 22 columns less 2 gaps leave 20: 10, 5 and 5, one cell apart.
    const auto rs = split_horizontal(Rect{3, 0, 22, 1}, cols, 1);
    ASSERT_EQ(rs.size(), 3u);
    // Each x is the previous x plus its width plus the gap: 3 + 10 + 1 is 14, and 14 + 5 + 1 is
    // 20.
    EXPECT_EQ(rs[0], (Rect{3, 0, 10, 1}));
    EXPECT_EQ(rs[1], (Rect{14, 0, 5, 1}));
    EXPECT_EQ(rs[2], (Rect{20, 0, 5, 1}));
    // Percentages adding up to less than 100 leave the rest unclaimed.
    const Constraint cs[] = {Constraint::percentage(10), Constraint::percentage(20)};
    const auto ps = split_horizontal(Rect{0, 0, 101, 1}, cs, 1);
    // 101 columns less one gap leave 100, so 10% and 20% come out as exactly 10 and 20.
    EXPECT_EQ(ps[0].width, 10);
    EXPECT_EQ(ps[1].width, 20);
}

TEST(Layout, CenteredRect) {
    struct Case {
        std::uint16_t w, h;
        Rect area;
        Rect expected;
    };
    // Each axis is offset by half the leftover, rounded down, from the area's own origin: 120 less
    // 86 is 34, half 17; 40 less 8 is 32, half 16. A box larger than the area on an axis is
    // clamped to the area's size there and starts at its edge, as with 50 in 40.
    const Case cases[] = {
        {86, 8, Rect{0, 0, 120, 40}, Rect{17, 16, 86, 8}},
        {36, 8, Rect{0, 0, 40, 24}, Rect{2, 8, 36, 8}},
        {50, 7, Rect{0, 0, 40, 24}, Rect{0, 8, 40, 7}},
        // Odd remainders round down.
        {10, 3, Rect{0, 0, 21, 10}, Rect{5, 3, 10, 3}},
        {66, 16, Rect{0, 0, 30, 10}, Rect{0, 0, 30, 10}},
        {4, 2, Rect{10, 5, 8, 4}, Rect{12, 6, 4, 2}},
        {0, 0, Rect{0, 0, 9, 9}, Rect{4, 4, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(centered_rect(c.w, c.h, c.area), c.expected) << c.w << "x" << c.h;
}

TEST(Layout, RectInnerAndIntersection) {
    // inner(1) takes one cell off every side: 10 wide becomes 8, 5 high becomes 3.
    EXPECT_EQ((Rect{2, 3, 10, 5}).inner(1), (Rect{3, 4, 8, 3}));
    // A width of 1 cannot lose two cells, so the result is empty.
    EXPECT_TRUE((Rect{2, 3, 1, 5}).inner(1).empty());
    EXPECT_EQ((Rect{0, 0, 10, 10}).intersection(Rect{5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE((Rect{0, 0, 3, 3}).intersection(Rect{5, 5, 1, 1}).empty());
    // No wrap-around at the edge of the 16-bit range.
    EXPECT_EQ((Rect{65530, 0, 10, 1}).right(), 65540u);
}

}  // namespace
}  // namespace halvoran::tui
