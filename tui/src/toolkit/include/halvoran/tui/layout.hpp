#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvoran::tui {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    // One past the last column / row; computed wide so that x + width never wraps.
    constexpr std::uint32_t right() const { return std::uint32_t{x} + width; }
    constexpr std::uint32_t bottom() const { return std::uint32_t{y} + height; }
    constexpr bool contains(std::uint32_t col, std::uint32_t row) const {
        return col >= x && col < right() && row >= y && row < bottom();
    }
    // The rectangle shrunk by `margin` on every side (empty when too small).
    Rect inner(std::uint16_t margin) const;
    Rect intersection(const Rect& other) const;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// One segment of a split.
struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    // Of the space being split (after spacing); values above 100 count as 100.
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

// Splits `area` into one rectangle per constraint, in order, `spacing` cells
// apart. Lengths get exactly their size and percentages their share (rounded
// down); what is left goes to the Min segments, else to the last percentage.
// When the space is too small, Min and percentage segments shrink first (from
// the last one up), then the segments at the end are cut. Never fails.
std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints,
                                 std::uint16_t spacing = 0);
std::vector<Rect> split_horizontal(Rect area, std::span<const Constraint> constraints,
                                   std::uint16_t spacing = 0);

// A width x height rectangle centred in `area`, shrunk to fit; offsets round down.
Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area);

}  // namespace halvoran::tui
