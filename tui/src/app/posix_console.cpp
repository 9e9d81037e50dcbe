#include <memory>
#include <utility>

#include "halvoran/app/program.hpp"
#include "halvoran/tui/console.hpp"

namespace halvoran::app {

namespace {

class PosixConsoleAdapter final : public Console {
public:
    explicit PosixConsoleAdapter(std::unique_ptr<tui::PosixConsole> c) : c_(std::move(c)) {}
    Result<void> enable_raw_mode() override { return c_->enable_raw_mode(); }
    Result<void> disable_raw_mode() override { return c_->disable_raw_mode(); }
    Result<void> enter_alternate_screen() override { return c_->enter_alternate_screen(); }
    Result<void> leave_alternate_screen() override { return c_->leave_alternate_screen(); }
    void restore() noexcept override { c_->restore(); }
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
