#pragma once

#include "halvoran/error.hpp"
#include "halvoran/tui/buffer.hpp"
#include "halvoran/tui/event.hpp"
#include "halvoran/tui/layout.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace halvoran::tui {

// One changed cell of a frame, in screen coordinates.
struct CellUpdate {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    const Cell* cell = nullptr;
};

// Where frames go: a real console or the headless screen of the tests.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<Size> size() = 0;
    // Writes the cells (continuation cells never appear here).
    virtual Result<void> draw(std::span<const CellUpdate> updates) = 0;
    virtual Result<void> hide_cursor() = 0;
    virtual Result<void> show_cursor() = 0;
    // Blanks the whole screen.
    virtual Result<void> clear() = 0;
    virtual Result<void> flush() = 0;
};

// Where input events come from.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Waits at most `timeout` for one event; none when the time ran out.
    virtual Result<std::optional<Event>> next_event(std::chrono::milliseconds timeout) = 0;
    // An event that has already arrived, without waiting; none when nothing has.
    virtual Result<std::optional<Event>> waiting_event() { return next_event(std::chrono::milliseconds(0)); }
};

}  // namespace halvoran::tui
