#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "halvoran/app/app.hpp"
#include "halvoran/error.hpp"
#include "halvoran/tui/backend.hpp"
#include "halvoran/tui/event.hpp"
#include "halvoran/tui/terminal.hpp"

namespace halvoran::app {

// What `run` drives: the console's modes, its screen and its input.
class Console {
public:
    virtual ~Console() = default;
    virtual Result<void> enable_raw_mode() = 0;
    virtual Result<void> disable_raw_mode() = 0;
    virtual Result<void> enter_alternate_screen() = 0;
    virtual Result<void> leave_alternate_screen() = 0;
    // Puts the console back as it was; safe to call more than once.
    virtual void restore() noexcept = 0;
    virtual tui::Backend& backend() = 0;
    virtual tui::EventSource& events() = 0;
};

// Runs the full-screen event loop until q on the main screen. A console
// failure ends it with that error and leaves the console to the caller.
Result<void> run(App& app, Console& console);

// One pass: connect result, events (each order list merged as it is
// applied), clamps, active symbol, draw when anything changed, wait,
// dispatch of the event and of every event already waiting. True when the
// user quit.
Result<bool> run_pass(App& app, tui::Terminal& terminal, tui::EventSource& events);

// The steps of a pass, in pass order. drain_events returns how many events
// it applied.
std::size_t drain_events(App& app);
void merge_orders(App& app);
void clamp_selections(App& app);
void update_active_symbol(App& app);
// Hands a key press to the handler of the current mode; true means quit.
// Everything but key presses is dropped.
bool dispatch_event(App& app, const tui::Event& event);

// The input wait for `refresh_ms`, clamped so that no setting turns into an
// endless or negative wait.
std::chrono::milliseconds input_wait(std::uint64_t refresh_ms);

}  // namespace halvoran::app
