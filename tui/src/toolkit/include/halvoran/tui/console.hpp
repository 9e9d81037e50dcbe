#pragma once

#include "halvoran/error.hpp"
#include "halvoran/tui/backend.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::tui {

// The console back end for POSIX terminals speaking the xterm dialect.
//
// It is also the restore guard: restore() (called by the destructor, on
// every signal of fatal_signals(), and before std::terminate ends the
// process) puts back standard error, the saved terminal mode, leaves the
// alternate screen, shows the cursor, resets attributes and turns bracketed
// paste off; the signal then ends the process as it would have without us.
// Call restore() before printing an error, so the text lands on the normal
// screen.
// One console at a time per process.
class PosixConsole final : public Backend, public EventSource {
public:
    // Takes over the given descriptors (standard input and output by default).
    // They need not be terminals until raw mode or the size is asked for.
    static Result<std::unique_ptr<PosixConsole>> open(int input_fd = 0, int output_fd = 1);
    ~PosixConsole() override;
    PosixConsole(const PosixConsole&) = delete;
    PosixConsole& operator=(const PosixConsole&) = delete;

    // No echo, no canonical mode, no signal keys, no flow control, no CR
    // translation: Ctrl+C arrives as a key, Enter and Ctrl+J stay apart.
    Result<void> enable_raw_mode();
    Result<void> disable_raw_mode();
    // The alternate screen, with bracketed paste on and line wrap off.
    Result<void> enter_alternate_screen();
    Result<void> leave_alternate_screen();
    // Everything back as it was at open(); safe to call more than once.
    void restore() noexcept;

    // Lines written to standard error would land on the display, where no
    // frame repaints them. From now on descriptor 2 itself is a pipe, so
    // every writer is covered, and each line goes to `on_line` (without its
    // line feed, on a thread of the console's). disable_raw_mode,
    // leave_alternate_screen and restore put descriptor 2 back before
    // anything else, and hand over every line written until then.
    Result<void> capture_stderr(std::function<void(std::string_view line)> on_line);

    Result<Size> size() override;
    Result<void> draw(std::span<const CellUpdate> updates) override;
    Result<void> hide_cursor() override;
    Result<void> show_cursor() override;
    Result<void> clear() override;
    Result<void> flush() override;

    // Waits through poll; a resize (SIGWINCH) comes as a ResizeEvent.
    Result<std::optional<Event>> next_event(std::chrono::milliseconds timeout) override;

    // How long a lone ESC waits for the rest of a sequence before it counts
    // as the Esc key.
    static constexpr std::chrono::milliseconds escape_wait{30};
    // How long a paste may go without a byte before its end marker is taken
    // to be lost: the paste is dropped and keys work again.
    static constexpr std::chrono::milliseconds paste_wait{1000};

    struct Impl;

private:
    explicit PosixConsole(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The bytes that draw `updates` on an xterm-style terminal: cursor moves,
// SGR attributes and the cells' symbols, ending in an attribute reset.
std::string encode_updates(std::span<const CellUpdate> updates);

// The bytes that undo everything enter_alternate_screen and the draws set.
std::string_view restore_sequence();

// The signals after which the console restores the terminal: every one whose
// default action ends the process and that can be caught, the realtime ones
// included, but SIGPIPE. One that was ignored when the console opened stays
// ignored.
std::vector<int> fatal_signals();

}  // namespace halvoran::tui
