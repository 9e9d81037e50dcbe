/*
 * Provides the test doubles for the terminal. HeadlessBackend keeps an in-memory screen, and each
 * of its operations first asks take_failure whether a test queued an error. Draws are recorded in
 * last_draw_, and those that fall inside the screen are written into a Buffer. ScriptedEvents
 * hands out a queue of optional events, where an empty entry stands for a time-out.
 */
#include "halvoran/tui/headless.hpp"

#include "halvoran/tui/input.hpp"

namespace halvoran::tui {

HeadlessBackend::HeadlessBackend(std::uint16_t width, std::uint16_t height) : screen_(Rect{0, 0, width, height}) {}

void HeadlessBackend::resize(std::uint16_t width, std::uint16_t height) { screen_.resize(Rect{0, 0, width, height}); }

// Replaces any failure still pending, so only one injected error exists at a time.
void HeadlessBackend::fail_next(CoreError error, std::optional<Operation> operation) {
    failure_ = std::move(error);
    failure_op_ = operation;
}

std::optional<CoreError> HeadlessBackend::take_failure(Operation op) {
    // An unset operation matches any call. After fail_next(e, Draw), size() still succeeds and the
    // error waits for draw().
    if (!failure_ || (failure_op_ && *failure_op_ != op)) return std::nullopt;
    std::optional<CoreError> f = std::move(failure_);
    // Moving out of an optional leaves it engaged, so the reset is what makes the failure fire
    // only once.
    failure_.reset();
    failure_op_.reset();
    return f;
}

Result<Size> HeadlessBackend::size() {
    if (auto f = take_failure(Operation::Size)) return std::move(*f);
    return Size{screen_.area().width, screen_.area().height};
}

Result<void> HeadlessBackend::draw(std::span<const CellUpdate> updates) {
    if (auto f = take_failure(Operation::Draw)) return std::move(*f);
    // A draw that failed returns before this line, so the record of the previous draw survives it.
    last_draw_.clear();
    for (const CellUpdate& u : updates) {
        // The cell is recorded before the bounds check, so cells outside the screen still show up
        // in last_draw(). Every u.cell must be non-null.
        last_draw_.push_back({u.x, u.y, *u.cell});
        if (!screen_.area().contains(u.x, u.y)) continue;
        // Lands like a terminal draws it: the character with its own style
        // and, for a wide one, the right half too.
        Cell& target = screen_.at(u.x, u.y);
        // Blanking first means the patched style starts from the default, so no attribute of the
        // old cell survives.
        target.reset();
        screen_.set_symbol(u.x, u.y, u.cell->symbol(), u.cell->style);
    }
    return {};
}

Result<void> HeadlessBackend::hide_cursor() {
    if (auto f = take_failure(Operation::HideCursor)) return std::move(*f);
    cursor_visible_ = false;
    return {};
}

Result<void> HeadlessBackend::show_cursor() {
    if (auto f = take_failure(Operation::ShowCursor)) return std::move(*f);
    cursor_visible_ = true;
    return {};
}

Result<void> HeadlessBackend::clear() {
    if (auto f = take_failure(Operation::Clear)) return std::move(*f);
    screen_.reset();
    // Only successful clears are counted.
    ++clears_;
    return {};
}

Result<void> HeadlessBackend::flush() {
    if (auto f = take_failure(Operation::Flush)) return std::move(*f);
    return {};
}

ScriptedEvents& ScriptedEvents::push(Event e) {
    script_.emplace_back(std::move(e));
    return *this;
}

ScriptedEvents& ScriptedEvents::push_timeout() {
    script_.emplace_back(std::nullopt);
    return *this;
}

ScriptedEvents& ScriptedEvents::type(std::string_view text) {
    // decode_input also runs the time-out step, so a trailing lone ESC becomes the Esc key.
    for (Event& e : decode_input(text)) script_.emplace_back(std::move(e));
    return *this;
}

Result<std::optional<Event>> ScriptedEvents::next_event(std::chrono::milliseconds timeout) {
    // The time-out is recorded even when the script is already used up.
    last_timeout_ = timeout;
    if (script_.empty()) return CoreError::from_io_message("scripted input exhausted");
    std::optional<Event> e = std::move(script_.front());
    script_.pop_front();
    return e;
}

Result<std::optional<Event>> ScriptedEvents::waiting_event() {
    // A queued time-out is not popped here. It is left for the next next_event call, and
    // last_timeout_ is not touched.
    if (script_.empty() || !script_.front()) return std::optional<Event>();
    std::optional<Event> e = std::move(script_.front());
    script_.pop_front();
    return e;
}

}  // namespace halvoran::tui
