/*
 * Checks Terminal's drawing against a HeadlessBackend: each draw paints a fresh Frame, compares it
 * with the last frame and sends only the changed cells, then hides the cursor and flushes when
 * anything was sent. Further tests cover resize, clear, the cursor shown again when the Terminal
 * ends, and backend errors returned from draw, clear and create. Recording wraps a backend to log
 * the order of calls, and ScriptedEvents is checked for handing out queued events and timeouts
 * before it fails.
 */
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace halvoran::tui {
namespace {

using Lines = std::vector<std::string>;

// Writes rows[y] at row y from column 0.
void paint_text(Frame& f, const Lines& rows, Style style = {}) {
    for (std::size_t y = 0; y < rows.size(); ++y)
        f.buffer().set_string(0, static_cast<std::uint16_t>(y), rows[y], style);
}

// The (x, y) of each update in the most recent backend draw, in the order sent.
std::vector<std::pair<int, int>> positions(const HeadlessBackend& b) {
    std::vector<std::pair<int, int>> out;
    for (const auto& w : b.last_draw()) out.emplace_back(w.x, w.y);
    return out;
}

TEST(TerminalDiff, OnlyChangedCellsAreSent) {
    HeadlessBackend backend(6, 2);
    auto t = Terminal::create(backend).value();
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc", "xyz"}); }).ok());
    EXPECT_EQ(backend.last_draw().size(), 6u);  // blank cells match the cleared screen
    EXPECT_EQ(backend.lines(), (Lines{"abc   ", "xyz   "}));

    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc", "xyz"}); }).ok());
    EXPECT_TRUE(backend.last_draw().empty());

    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc", "xYz"}); }).ok());
    // Only the changed cell (1, 1) is sent.
    EXPECT_EQ(positions(backend), (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(backend.last_draw()[0].cell.symbol(), "Y");

    // A change of style alone is a change.
    ASSERT_TRUE(t.draw([](Frame& f) {
        paint_text(f, {"abc", "xYz"});
        f.buffer().set_style(Rect{2, 0, 1, 1}, Style{}.with_bold());
    }).ok());
    EXPECT_EQ(positions(backend), (std::vector<std::pair<int, int>>{{2, 0}}));

    // What disappears is blanked, the bold of (2, 0) included.
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc", "x"}); }).ok());
    // Cell (2, 0) loses its bold and row 1's y and z are blanked, sent in row order.
    EXPECT_EQ(positions(backend), (std::vector<std::pair<int, int>>{{2, 0}, {1, 1}, {2, 1}}));
    EXPECT_EQ(backend.lines(), (Lines{"abc   ", "x     "}));
}

// Counts what reaches the backend.
class Recording final : public Backend {
public:
    // Holds a reference only, so the wrapped backend must outlive it.
    explicit Recording(Backend& inner) : inner_(inner) {}
    // One entry per call, in order; a draw records how many updates it carried, and size is not
    // logged.
    std::vector<std::string> calls;
    Result<Size> size() override { return inner_.size(); }
    Result<void> draw(std::span<const CellUpdate> updates) override {
        calls.push_back("draw " + std::to_string(updates.size()));
        return inner_.draw(updates);
    }
    Result<void> hide_cursor() override {
        calls.push_back("hide");
        return inner_.hide_cursor();
    }
    Result<void> show_cursor() override {
        calls.push_back("show");
        return inner_.show_cursor();
    }
    Result<void> clear() override {
        calls.push_back("clear");
        return inner_.clear();
    }
    Result<void> flush() override {
        calls.push_back("flush");
        return inner_.flush();
    }

private:
    Backend& inner_;
};

TEST(TerminalDiff, AnUnchangedFrameWritesNothing) {
    HeadlessBackend screen(6, 2);
    Recording backend(screen);
    auto t = Terminal::create(backend).value();
    EXPECT_TRUE(t.blank());
    const auto frame = [](Frame& f) { paint_text(f, {"abc"}); };
    ASSERT_TRUE(t.draw(frame).ok());
    EXPECT_FALSE(t.blank());
    // The first draw sends 3 cells, hides the cursor and flushes.
    EXPECT_EQ(backend.calls, (Lines{"draw 3", "hide", "flush"}));

    backend.calls.clear();
    ASSERT_TRUE(t.draw(frame).ok());
    EXPECT_EQ(backend.calls, (Lines{"draw 0"}));  // no hide again, no flush

    // After a clear the cursor is hidden again with the next frame.
    backend.calls.clear();
    ASSERT_TRUE(t.clear().ok());
    EXPECT_TRUE(t.blank());
    ASSERT_TRUE(t.draw(frame).ok());
    // clear is forwarded and flushed at once, blank() turns true, and the next draw again hides
    // the cursor and flushes.
    EXPECT_EQ(backend.calls, (Lines{"clear", "flush", "draw 3", "hide", "flush"}));
    EXPECT_FALSE(screen.cursor_visible());

    EXPECT_FALSE(t.size_changed().value());
    screen.resize(7, 2);
    // size_changed turns true once the screen goes from 6x2 to 7x2, with no draw in between.
    EXPECT_TRUE(t.size_changed().value());
}

TEST(TerminalDiff, AResizeClearsAndRedrawsFully) {
    HeadlessBackend backend(6, 2);
    auto t = Terminal::create(backend).value();
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abcdef", "ghijkl"}); }).ok());
    const std::size_t clears = backend.clear_count();

    backend.resize(4, 3);
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abcdef", "ghijkl", "mn"}); }).ok());
    // The resize costs exactly one clear before the new frame is drawn.
    EXPECT_EQ(backend.clear_count(), clears + 1);
    EXPECT_EQ(t.area(), (Rect{0, 0, 4, 3}));
    EXPECT_EQ(backend.last_draw().size(), 10u);  // every non-blank cell of the new size
    // Rows are cut to the new width of 4, which gives the 10 cells: 4 + 4 + 2.
    EXPECT_EQ(backend.lines(), (Lines{"abcd", "ghij", "mn  "}));
}

TEST(TerminalDiff, ClearForcesAFullRedraw) {
    HeadlessBackend backend(3, 1);
    auto t = Terminal::create(backend).value();
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc"}); }).ok());
    ASSERT_TRUE(t.clear().ok());
    EXPECT_EQ(backend.lines(), (Lines{"   "}));
    ASSERT_TRUE(t.draw([](Frame& f) { paint_text(f, {"abc"}); }).ok());
    EXPECT_EQ(backend.lines(), (Lines{"abc"}));
}

TEST(TerminalDiff, WideCharactersReplacedEitherWay) {
    HeadlessBackend backend(4, 1);
    auto t = Terminal::create(backend).value();
    // Each frame moves where a wide character or its continuation lies; after every draw the
    // backend's screen must equal the last frame and no continuation cell may be sent by itself.
    const Lines frames[] = {{"中文"}, {"a文"}, {"ab中"}, {"abcd"}, {"中cd"}, {"中 d"}};
    for (const Lines& f : frames) {
        ASSERT_TRUE(t.draw([&](Frame& fr) { paint_text(fr, f); }).ok());
        EXPECT_EQ(backend.screen(), t.last_frame()) << f[0];
        for (const auto& w : backend.last_draw()) EXPECT_FALSE(w.cell.is_continuation());
    }
}

TEST(TerminalCursor, DrawsHideItAndDroppingTheTerminalShowsIt) {
    HeadlessBackend backend(3, 1);
    {
        auto t = Terminal::create(backend).value();
        EXPECT_TRUE(backend.cursor_visible());
        ASSERT_TRUE(t.draw([](Frame&) {}).ok());
        EXPECT_FALSE(backend.cursor_visible());
        // The cursor must be visible again once the scope ends with one moved-from and one
        // moved-to Terminal.
        auto moved = std::move(t);
    }
    EXPECT_TRUE(backend.cursor_visible());
}

TEST(TerminalErrors, BackendFailuresAreReturned) {
    using Op = HeadlessBackend::Operation;
    // Each of these operations is made to fail once during a draw, and draw must return that
    // error's message.
    const Op ops[] = {Op::Size, Op::Draw, Op::HideCursor, Op::Flush};
    for (Op op : ops) {
        HeadlessBackend backend(3, 1);
        auto t = Terminal::create(backend).value();
        backend.fail_next(CoreError::from_io_message("gone"), op);
        const auto r = t.draw([](Frame& f) { paint_text(f, {"a"}); });
        ASSERT_FALSE(r.ok()) << static_cast<int>(op);
        EXPECT_EQ(r.error().message(), "IO error: gone");
    }
    HeadlessBackend backend(3, 1);
    auto t = Terminal::create(backend).value();
    backend.fail_next(CoreError::from_io_message("gone"), Op::Clear);
    EXPECT_FALSE(t.clear().ok());
    // With no operation named, the failure reaches Terminal::create, which must then fail.
    backend.fail_next(CoreError::from_io_message("no size"));
    EXPECT_FALSE(Terminal::create(backend).ok());
}

TEST(ScriptedEventsTest, HandsOutTheScriptThenFails) {
    ScriptedEvents events;
    // A resize, then a timeout, then typed text, which type turns into one key press per
    // character, \r giving Enter.
    events.push(ResizeEvent{10, 5}).push_timeout().type("Aq\r");
    EXPECT_EQ(events.next_event(std::chrono::milliseconds(100)).value(), std::optional<Event>(ResizeEvent{10, 5}));
    // last_timeout records the wait the caller passed in.
    EXPECT_EQ(events.last_timeout(), std::chrono::milliseconds(100));
    // A scripted timeout yields an empty optional, not an error.
    EXPECT_EQ(events.next_event(std::chrono::milliseconds(0)).value(), std::nullopt);
    // An upper-case letter carries Shift, as the decoder gives it.
    EXPECT_EQ(events.next_event(std::chrono::milliseconds(0)).value(),
              std::optional<Event>(char_press(U'A', KeyModifiers{KeyModifiers::Shift})));
    EXPECT_EQ(events.next_event(std::chrono::milliseconds(0)).value(), std::optional<Event>(char_press(U'q')));
    EXPECT_EQ(events.next_event(std::chrono::milliseconds(0)).value(),
              std::optional<Event>(key_press(KeyCode::named(Key::Enter))));
    EXPECT_EQ(events.remaining(), 0u);
    // Once the script is used up, next_event returns an IO error.
    const auto end = events.next_event(std::chrono::milliseconds(0));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message(), "IO error: scripted input exhausted");
}

}  // namespace
}  // namespace halvoran::tui
