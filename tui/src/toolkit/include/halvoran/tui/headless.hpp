#pragma once

#include "halvoran/error.hpp"
#include "halvoran/tui/backend.hpp"
#include "halvoran/tui/buffer.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace halvoran::tui {

// A screen of fixed size in memory, for tests: draws land in a Buffer that
// tests read back as text lines and styles.
class HeadlessBackend final : public Backend {
public:
    HeadlessBackend(std::uint16_t width, std::uint16_t height);

    // A terminal resized by the user: the size changes, the content is blank.
    void resize(std::uint16_t width, std::uint16_t height);
    enum class Operation { Size, Draw, HideCursor, ShowCursor, Clear, Flush };
    // Makes the next backend call (or the next call of `operation`) fail
    // with `error`, once.
    void fail_next(CoreError error, std::optional<Operation> operation = std::nullopt);

    const Buffer& screen() const { return screen_; }
    std::vector<std::string> lines() const { return screen_.lines(); }
    const Cell& cell(std::uint16_t x, std::uint16_t y) const { return screen_.at(x, y); }
    bool cursor_visible() const { return cursor_visible_; }
    // Cells written by the latest draw call, and calls of clear().
    struct WrittenCell {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        Cell cell;
    };
    const std::vector<WrittenCell>& last_draw() const { return last_draw_; }
    std::size_t clear_count() const { return clears_; }

    Result<Size> size() override;
    Result<void> draw(std::span<const CellUpdate> updates) override;
    Result<void> hide_cursor() override;
    Result<void> show_cursor() override;
    Result<void> clear() override;
    Result<void> flush() override;

private:
    std::optional<CoreError> take_failure(Operation op);

    Buffer screen_;
    std::vector<WrittenCell> last_draw_;
    bool cursor_visible_ = true;
    std::size_t clears_ = 0;
    std::optional<CoreError> failure_;
    std::optional<Operation> failure_op_;
};

// Input for tests: a script of events and time-outs, handed out in order.
// Once the script is used up every wait fails, so a loop under test that
// never quits ends with an error instead of hanging. Events pushed one after
// the other count as already waiting together; a time-out ends such a run.
class ScriptedEvents final : public EventSource {
public:
    ScriptedEvents() = default;

    ScriptedEvents& push(Event e);
    ScriptedEvents& push_timeout();
    // The events a terminal would report for typing `text` (upper-case
    // letters carry Shift, "\r" is Enter).
    ScriptedEvents& type(std::string_view text);

    std::size_t remaining() const { return script_.size(); }
    // The time-out of the latest call.
    std::optional<std::chrono::milliseconds> last_timeout() const { return last_timeout_; }

    Result<std::optional<Event>> next_event(std::chrono::milliseconds timeout) override;
    // The next event unless the script is used up or a time-out comes first;
    // the time-out stays for the next wait.
    Result<std::optional<Event>> waiting_event() override;

private:
    std::deque<std::optional<Event>> script_;
    std::optional<std::chrono::milliseconds> last_timeout_;
};

}  // namespace halvoran::tui
