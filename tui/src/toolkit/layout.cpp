/*
 * Implements the rectangle helpers and the one-axis solver behind split_vertical and
 * split_horizontal. solve turns the constraints into sizes using 32-bit sums. Lengths and Mins
 * take their value, and percentages take a share of the space left after the gaps. Spare cells
 * then go to the Min segments, or else to the last percentage, and any excess is taken from the
 * flexible segments starting at the end. split lays the sizes out from the area's start, clamping
 * each one to the area so that trailing segments come out cut or empty.
 */
#include "halvoran/tui/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace halvoran::tui {

// The margin comes off both sides, so each side needs at least twice the margin. For example,
// width 1 with margin 1 gives an empty rect at the same origin.
Rect Rect::inner(std::uint16_t margin) const {
    const std::uint32_t twice = 2u * margin;
    if (width < twice || height < twice) return Rect{x, y, 0, 0};
    return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - twice), static_cast<std::uint16_t>(height - twice)};
}

// Disjoint rectangles yield a zero-sized rect at the larger of the two origins. right() and
// bottom() are 32-bit, so edges near 65535 do not wrap.
Rect Rect::intersection(const Rect& other) const {
    const std::uint32_t x0 = std::max<std::uint32_t>(x, other.x);
    const std::uint32_t y0 = std::max<std::uint32_t>(y, other.y);
    const std::uint32_t x1 = std::min(right(), other.right());
    const std::uint32_t y1 = std::min(bottom(), other.bottom());
    if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
    return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
                static_cast<std::uint16_t>(y1 - y0)};
}

namespace {

// Sizes along one axis of `total` cells. Works in 32 bits so that sums of
// 16-bit sizes cannot wrap.
std::vector<std::uint32_t> solve(std::uint32_t total, std::span<const Constraint> cs, std::uint32_t spacing) {
    const std::size_t n = cs.size();
    std::vector<std::uint32_t> size(n, 0);
    if (n == 0) return size;
    // n segments have n-1 gaps. When the gaps alone exceed the total, space is 0 and every
    // percentage gets 0.
    const std::uint32_t gaps = spacing * static_cast<std::uint32_t>(n - 1);
    const std::uint32_t space = total > gaps ? total - gaps : 0;

    std::uint32_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = cs[i].value;
        switch (cs[i].kind) {
            case Constraint::Kind::Length:
            case Constraint::Kind::Min:
                size[i] = v;
                break;
            case Constraint::Kind::Percentage:
                // Rounds down. For example, 33% of 80 gives 80*33/100 = 26.
                size[i] = space * std::min<std::uint32_t>(v, 100) / 100;
                break;
        }
        used += size[i];
    }

    auto flexible = [&](std::size_t i) { return cs[i].kind != Constraint::Kind::Length; };

    // Mins start at their minimum value and only grow here. Percentages are not scaled up beyond
    // their share unless they add up to at least 100.
    if (used < space) {
        std::uint32_t spare = space - used;
        std::vector<std::size_t> mins;
        for (std::size_t i = 0; i < n; ++i)
            if (cs[i].kind == Constraint::Kind::Min) mins.push_back(i);
        if (!mins.empty()) {
            // Shared evenly; the earlier segments take the odd cells.
            const auto count = static_cast<std::uint32_t>(mins.size());
            for (std::size_t k = 0; k < mins.size(); ++k)
                size[mins[k]] += spare / count + (k < spare % count ? 1 : 0);
        } else {
            // Only the rounding of percentages is left over when they add up to
            // 100; the last percentage takes it so the segments fill the space.
            // Percentages that add up to less leave their space unclaimed.
            std::uint32_t percent = 0;
            std::size_t last = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (cs[i].kind == Constraint::Kind::Percentage) {
                    percent += std::min<std::uint32_t>(cs[i].value, 100);
                    last = i;
                }
            }
            // With 50% + 50% of 81, each first gets 40. The one spare cell then goes to the
            // second, which ends at 41.
            if (last != n && percent >= 100) size[last] += spare;
        }
    } else if (used > space) {
        std::uint32_t excess = used - space;
        // Walks backwards, cutting each flexible segment down to zero before moving to the one
        // before it. Lengths are never cut, so the sizes may still overflow the space; split clips
        // that overflow.
        for (std::size_t i = n; i-- > 0 && excess > 0;) {
            if (!flexible(i)) continue;
            const std::uint32_t cut = std::min(excess, size[i]);
            size[i] -= cut;
            excess -= cut;
        }
    }
    return size;
}

std::vector<Rect> split(Rect area, std::span<const Constraint> cs, std::uint16_t spacing, bool vertical) {
    const std::uint32_t total = vertical ? area.height : area.width;
    const std::vector<std::uint32_t> sizes = solve(total, cs, spacing);
    std::vector<Rect> out;
    out.reserve(sizes.size());
    const std::uint32_t start = vertical ? area.y : area.x;
    const std::uint32_t end = start + total;
    std::uint32_t pos = start;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Once pos passes the end, every later segment becomes a zero-length rect sitting at the
        // end.
        const std::uint32_t from = std::min(pos, end);
        const std::uint32_t len = std::min(sizes[i], end - from);
        const auto f = static_cast<std::uint16_t>(from);
        const auto l = static_cast<std::uint16_t>(len);
        out.push_back(vertical ? Rect{area.x, f, area.width, l} : Rect{f, area.y, l, area.height});
        pos = from + len + spacing;
    }
    return out;
}

}  // namespace

std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints, std::uint16_t spacing) {
    return split(area, constraints, spacing, true);
}

std::vector<Rect> split_horizontal(Rect area, std::span<const Constraint> constraints, std::uint16_t spacing) {
    return split(area, constraints, spacing, false);
}

Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area) {
    const std::uint16_t w = std::min(width, area.width);
    const std::uint16_t h = std::min(height, area.height);
    // Offsets round down. For example, w 3 in a width of 10 starts at x + 3, leaving 4 cells on
    // the right.
    return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

}  // namespace halvoran::tui
