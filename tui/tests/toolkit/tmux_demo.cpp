// A tiny program for the end-to-end check in tmux: it draws a box, shows what
// each input decodes to, and restores the terminal when it ends. Keys: q ends
// with status 0, e ends through the error path with status 1.

#include "halvoran/tui/console.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

using namespace halvoran::tui;

namespace {

// Restores the console before printing, so the message reaches stderr after the terminal is put
// back, and returns 1 for main to hand back as the exit status.
int fail(PosixConsole& console, const std::string& text) {
    console.restore();
    std::fprintf(stderr, "TUI error: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main() {
    auto opened = PosixConsole::open();
    // No console exists yet, so there is nothing to restore and the message is printed directly.
    if (!opened) {
        std::fprintf(stderr, "TUI error: %s\n", opened.error().message().c_str());
        return 1;
    }
    PosixConsole& console = *opened.value();
    // Each setup step that fails goes through fail, so modes already switched on are undone before
    // exiting.
    if (auto r = console.enable_raw_mode(); !r) return fail(console, r.error().message());
    if (auto r = console.enter_alternate_screen(); !r) return fail(console, r.error().message());
    auto created = Terminal::create(console);
    if (!created) return fail(console, created.error().message());
    Terminal terminal = std::move(created).value();
    if (auto r = terminal.clear(); !r) return fail(console, r.error().message());

    // The draw closure captures last and count by reference, so each frame shows the most recent
    // event and the total seen so far.
    std::string last = "none";
    std::size_t count = 0;
    for (;;) {
        auto drawn = terminal.draw([&](Frame& f) {
            const Rect box = centered_rect(40, 6, f.area());
            f.render(Clear{}, box);
            std::vector<Line> lines;
            lines.push_back(Line({Span("last: ", fg(Color::DarkGray)), Span(last, fg(Color::White).with_bold())}));
            lines.push_back(Line("events: " + std::to_string(count)));
            lines.push_back(Line("q quits", fg(Color::Gray)));
            lines.push_back(Line("demo").align(Alignment::Right));
            f.render(Paragraph(std::move(lines)).block(Block().border_style(fg(Color::Cyan)).title(" Demo ")), box);
        });
        if (!drawn) return fail(console, drawn.error().message());

        // Waits at most 100 ms; an empty result means the wait timed out, and the loop redraws
        // without counting an event.
        auto event = console.next_event(std::chrono::milliseconds(100));
        if (!event) return fail(console, event.error().message());
        if (!event.value()) continue;
        ++count;
        last = describe(*event.value());
        if (const auto* key = std::get_if<KeyEvent>(&*event.value())) {
            // Only a plain q or e acts; with any modifier held, the key is just counted and
            // described like any other event.
            if (key->code == KeyCode::character(U'q') && key->modifiers.empty()) break;
            if (key->code == KeyCode::character(U'e') && key->modifiers.empty()) {
                return fail(console, "demo failure");
            }
        }
    }
    // The normal exit switches off both modes explicitly and returns 0.
    if (auto r = console.disable_raw_mode(); !r) return fail(console, r.error().message());
    if (auto r = console.leave_alternate_screen(); !r) return fail(console, r.error().message());
    return 0;
}
