/*
 * Adapts a tui::PosixConsole to the app's Console interface by forwarding each call, and adds
 * standard-error handling around the alternate screen. Entering the screen sends standard error,
 * line by line, to the debug log and registers debug_log_is_open with set_stderr_read_check.
 * Leaving the screen, disabling raw mode and restoring each clear that check before forwarding.
 * open_posix_console opens the console and wraps it, passing an open error through unchanged.
 */
#include <memory>
#include <string>
#include <utility>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/program.hpp"
#include "halvoran/text.hpp"
#include "halvoran/tui/console.hpp"

namespace halvoran::app {

namespace {

class PosixConsoleAdapter final : public Console {
public:
    explicit PosixConsoleAdapter(std::unique_ptr<tui::PosixConsole> c) : c_(std::move(c)) {}
    Result<void> enable_raw_mode() override { return c_->enable_raw_mode(); }
    Result<void> disable_raw_mode() override {
        // Cleared before the console releases standard error, in the same way as
        // leave_alternate_screen and restore.
        set_stderr_read_check(nullptr);
        return c_->disable_raw_mode();
    }
    Result<void> enter_alternate_screen() override {
        if (auto r = c_->enter_alternate_screen(); !r) return r;
        // The broker modules and HALVORAN_DEBUG write lines to standard
        // error; on the display they would stay over the tables.
        auto captured = c_->capture_stderr([](std::string_view line) { debug_log_line(std::string(line) + "\n"); });
        // A capture failure does not fail this call: the screen is already entered and the error
        // goes only to the debug log.
        if (!captured) {
            debug_log_line("standard error not captured: " + captured.error().message() + "\n");
        } else {
            // Captured lines go to the debug log alone: without one, nobody reads them.
            set_stderr_read_check(&debug_log_is_open);
        }
        return {};
    }
    Result<void> leave_alternate_screen() override {
        set_stderr_read_check(nullptr);
        return c_->leave_alternate_screen();
    }
    void restore() noexcept override {
        set_stderr_read_check(nullptr);
        c_->restore();
    }
    // Both accessors return the same PosixConsole, which serves as the drawing back end and the
    // event source.
    tui::Backend& backend() override { return *c_; }
    tui::EventSource& events() override { return *c_; }

private:
    std::unique_ptr<tui::PosixConsole> c_;
};

}  // namespace

Result<std::unique_ptr<Console>> open_posix_console() {
    auto opened = tui::PosixConsole::open();
    if (!opened) return std::move(opened).take_error();
    return std::unique_ptr<Console>(std::make_unique<PosixConsoleAdapter>(std::move(opened).value()));
}

}  // namespace halvoran::app
