/*
 * A Console for event-loop tests. Drawing goes to a headless screen through a wrapper that counts
 * draw and flush calls, and input comes from scripted events. Every mode switch and restore is
 * appended to calls in the order it happens. A test can make one named mode switch fail once
 * through fail_step, and can hook restore() to observe when it runs.
 */
#pragma once

// A Console over the headless screen and scripted input, recording the mode
// changes that `run` asks for.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvoran/app/event_loop.hpp"
#include "halvoran/tui/headless.hpp"

namespace halvoran::testing {

// Counts the frames that reach the screen.
class CountingBackend final : public tui::Backend {
public:
    // Forwards every call to the wrapped backend, which must outlive this wrapper; only draw and
    // flush are counted.
    explicit CountingBackend(tui::Backend& inner) : inner_(inner) {}
    std::size_t draws = 0;
    std::size_t flushes = 0;
    Result<tui::Size> size() override { return inner_.size(); }
    Result<void> draw(std::span<const tui::CellUpdate> updates) override {
        ++draws;
        return inner_.draw(updates);
    }
    Result<void> hide_cursor() override { return inner_.hide_cursor(); }
    Result<void> show_cursor() override { return inner_.show_cursor(); }
    Result<void> clear() override { return inner_.clear(); }
    Result<void> flush() override {
        ++flushes;
        return inner_.flush();
    }

private:
    tui::Backend& inner_;
};

class TestConsole final : public app::Console {
public:
    // counting is declared after screen, so it wraps a screen that is already constructed.
    TestConsole(std::uint16_t width = 100, std::uint16_t height = 30) : screen(width, height), counting(screen) {}

    tui::HeadlessBackend screen;
    CountingBackend counting;
    tui::ScriptedEvents input;
    std::vector<std::string> calls;
    // The named step fails once with an IO error.
    std::optional<std::string> fail_step;
    // Called by restore().
    std::function<void()> on_restore;

    Result<void> enable_raw_mode() override { return step("enable_raw_mode"); }
    Result<void> disable_raw_mode() override { return step("disable_raw_mode"); }
    Result<void> enter_alternate_screen() override { return step("enter_alternate_screen"); }
    Result<void> leave_alternate_screen() override { return step("leave_alternate_screen"); }
    void restore() noexcept override {
        calls.push_back("restore");
        if (on_restore) on_restore();
    }
    tui::Backend& backend() override { return counting; }
    tui::EventSource& events() override { return input; }

private:
    // The call is recorded whether or not it fails. fail_step is cleared before the error is
    // returned, so a retry of the same step succeeds, and an empty fail_step never matches.
    Result<void> step(const char* name) {
        calls.push_back(name);
        if (fail_step == name) {
            fail_step.reset();
            return CoreError::from_io_message(std::string(name) + " failed");
        }
        return {};
    }
};

}  // namespace halvoran::testing
