// The three dialogs drawn over the main screen on the headless back end.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/draw.hpp"
#include "halvoran/tui/headless.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAreArray;
using testing::account;
using testing::FakeBroker;
using tui::Color;
using tui::Style;

// kFocused is the style the dialogs give the focused text field, covering both its value and the
// cursor mark after it; the probes and FieldText compare against it.
const Style kPlain{};
const Style kFocused = Style{}.fg(Color::Black).bg(Color::White).with_bold();
Style color(Color c) { return tui::fg(c); }
Style bold(Color c) { return tui::fg(c).with_bold(); }
// A chosen option or button: black text on the given background, bold. For example, BUY chosen is
// on(Green), LIMIT is on(Yellow), DAY is on(Blue) and SEND is on(Cyan).
Style on(Color background) { return Style{}.fg(Color::Black).bg(background).with_bold(); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }
// `text` padded with spaces to `width` characters (ASCII and the few
// one-column symbols used here, counted by code point).
std::string padded(const std::string& text, std::size_t width) {
    std::size_t n = 0;
    // A byte counts unless its top two bits are 10, which marks a UTF-8 continuation byte.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    // Text already at or over `width` comes back whole, never cut, so expectations for long values
    // still show the full value.
    return n < width ? text + spaces(width - n) : text;
}

// Each draw builds a new Terminal over the same fixed-size headless back end and renders the whole
// App into the full area. The reader methods then read the cells back.
struct Screen {
    tui::HeadlessBackend backend;
    Screen(std::uint16_t w, std::uint16_t h) : backend(w, h) {}

    void draw(App& app) {
        auto terminal = tui::Terminal::create(backend);
        // ASSERT_* inside a void helper returns only from draw, so the calling test goes on, but
        // the failure is still recorded.
        ASSERT_TRUE(terminal.ok());
        ASSERT_TRUE(terminal.value().draw([&](tui::Frame& f) { app::draw(f, f.area(), app); }).ok());
    }
    // Columns [x, x + width) of row y.
    std::string text(std::uint16_t x, std::uint16_t y, std::uint16_t width) const {
        std::string out;
        for (std::uint16_t i = 0; i < width; ++i) {
            const auto& cell = backend.cell(static_cast<std::uint16_t>(x + i), y);
            // A wide character's second cell is flagged as a continuation. Skipping it keeps each
            // character once in the string.
            if (!cell.is_continuation()) out += cell.symbol();
        }
        return out;
    }
    // Inner rows of a box at (x, y) of the given size.
    std::vector<std::string> inner(tui::Rect box) const {
        std::vector<std::string> rows;
        // Rows run strictly between the top and bottom borders. For box {7, 11, 86, 8}, bottom()
        // is 19, which gives rows 12 to 17: six rows of 84 columns each (width - 2).
        for (std::uint32_t y = box.y + 1u; y + 1 < box.bottom(); ++y) {
            rows.push_back(text(static_cast<std::uint16_t>(box.x + 1), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(box.width - 2)));
        }
        return rows;
    }
    // The style of one cell, compared against the helpers above.
    Style style(std::uint16_t x, std::uint16_t y) const { return backend.cell(x, y).style; }
};

// The expected top line of a dialog: a corner, the title, then horizontal lines up to a closing
// corner. The width is counted with title.size(), so it is right only for ASCII titles.
std::string top_border(const std::string& title, std::size_t width) {
    std::string line = "\u250c" + title;
    // Example: " Order Entry " is 13 bytes, so n starts at 14. At width 86 the loop adds 71 lines
    // to reach 85, and the corner makes 86.
    std::size_t n = 1 + title.size();
    while (n + 1 < width) {
        line += "\u2500";
        ++n;
    }
    return line + "\u2510";
}

Quote quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
    Quote q;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// An App in OrderEntry mode with an AAPL quote and a filled-in form. Field 1 puts the focus, and
// so the cursor mark, on the quantity.
App order_entry_app() {
    App app;
    app.broker = std::make_shared<FakeBroker>();
    app.mode = Mode::OrderEntry;
    app.state.quotes["AAPL"] = quote(150.1, 150.2, 150.15);
    app.order_entry.symbol = "AAPL";
    app.order_entry.quantity = "5";
    app.order_entry.price = "150.20";
    app.order_entry.field = 1;
    return app;
}

TEST(OrderEntryDraw, StandardSize) {
    App app = order_entry_app();
    Screen s(100, 30);
    s.draw(app);
    // Centred: (100 - 86) / 2 = 7 across and (30 - 8) / 2 = 11 down.
    const tui::Rect box{7, 11, 86, 8};  // 86 wide, centred
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Order Entry ", 86));
    EXPECT_EQ(s.text(box.x, box.bottom() - 1, 1), "\u2514");
    EXPECT_EQ(s.style(box.x, box.y), color(Color::Cyan));

    // Six inner rows: the quote line, a blank, the text fields, the three choice groups with SEND,
    // the help, and a blank. Only the focused Qty loses its padding and gains the cursor mark.
    const std::vector<std::string> expected = {
        padded("  AAPL  Bid 150.10  Ask 150.20  Last 150.15", 84),
        spaces(84),
        padded("  Symbol AAPL           Qty 5\u258c   Price 150.20    ", 84),
        padded("  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND ", 84),
        padded("  Tab:next field   \u2190\u2192 Space:toggle   Enter:send   Esc:back", 84),
        spaces(84),
    };
    EXPECT_THAT(s.inner(box), ElementsAreArray(expected));

    // Probe columns count from the first inner column, 8. Probe rows count from the first inner
    // row, 12, as added in the loop below.
    const std::uint16_t x = 8;  // first inner column
    struct Probe {
        const char* what;
        std::uint16_t col, row;
        Style style;
    };
    // Columns follow the expected text. In "  AAPL  Bid 150.10", the label starts at column 8 and
    // the value at column 12. Leading blanks and the empty row keep the plain style.
    const Probe probes[] = {
        {"leading blanks unstyled", 0, 0, kPlain},
        {"symbol", 2, 0, bold(Color::Cyan)},
        {"bid label", 8, 0, color(Color::Gray)},
        {"bid value", 12, 0, bold(Color::Green)},
        {"ask value", 24, 0, bold(Color::Red)},
        {"last label", 32, 0, color(Color::Gray)},
        {"last value", 37, 0, color(Color::White)},
        {"emptied row", 5, 1, kPlain},
        {"symbol label", 2, 2, color(Color::Gray)},
        {"unfocused symbol", 9, 2, color(Color::White)},
        {"unfocused symbol padding", 20, 2, color(Color::White)},
        {"focused quantity", 28, 2, kFocused},
        {"cursor mark", 29, 2, kFocused},
        {"price", 39, 2, color(Color::White)},
        {"side label", 2, 3, color(Color::Gray)},
        {"BUY chosen", 8, 3, on(Color::Green)},
        {"separator", 12, 3, color(Color::Gray)},
        {"SELL not chosen, side not focused", 14, 3, color(Color::Gray)},
        {"LIMIT chosen", 29, 3, on(Color::Yellow)},
        {"MARKET not chosen", 36, 3, color(Color::Gray)},
        {"DAY chosen", 52, 3, on(Color::Blue)},
        {"GTC not chosen", 58, 3, color(Color::Gray)},
        {"SEND", 68, 3, on(Color::Cyan)},
        {"help", 2, 4, color(Color::Gray)},
    };
    for (const auto& p : probes) {
        EXPECT_EQ(s.style(static_cast<std::uint16_t>(x + p.col), static_cast<std::uint16_t>(12 + p.row)), p.style)
            << p.what;
    }
}

TEST(OrderEntryDraw, FieldsQuotesAndMessages) {
    struct Case {
        const char* name;
        std::string symbol;
        std::uint8_t field;
        std::string message;
        std::uint8_t side;
        std::string quote_line, fields_line, last_line;
    };
    const std::string help = "  Tab:next field   \u2190\u2192 Space:toggle   Enter:send   Esc:back";
    // An empty symbol replaces the quote with a hint, and when it is not focused it is padded to
    // 12 blanks. "AAPL " is looked up as typed and finds no quote. Focusing field 4, a choice,
    // leaves every text field padded. A message takes the help line's place.
    const Case cases[] = {
        {"empty symbol, focused", "", 0, "", 0, "  type a symbol, then Tab to Qty",
         "  Symbol \u258c   Qty 5          Price 150.20    ", help},
        {"empty symbol, not focused", "", 2, "", 0, "  type a symbol, then Tab to Qty",
         "  Symbol " + spaces(12) + "   Qty 5          Price 150.20\u258c", help},
        {"trailing space finds no quote", "AAPL ", 0, "", 0, "  AAPL     no quote yet",
         "  Symbol AAPL\u258c   Qty 5          Price 150.20    ", help},
        {"a choice focused: all text fields plain", "MSFT", 4, "Sent: ok", 1, "  MSFT    no quote yet",
         "  Symbol MSFT           Qty 5          Price 150.20    ", "  Sent: ok"},
        {"long symbol is not cut by padding", "ABCDEFGHIJKLMN", 1, "Enter valid price", 0,
         "  ABCDEFGHIJKLMN    no quote yet", "  Symbol ABCDEFGHIJKLMN   Qty 5\u258c   Price 150.20    ",
         "  Enter valid price"},
    };
    for (const auto& c : cases) {
        App app = order_entry_app();
        app.order_entry.symbol = c.symbol;
        app.order_entry.field = c.field;
        app.order_entry.message = c.message;
        app.order_entry.side = c.side;
        Screen s(100, 30);
        s.draw(app);
        // The same box as StandardSize, since the terminal size is unchanged.
        const auto rows = s.inner({7, 11, 86, 8});
        EXPECT_EQ(rows[0], padded(c.quote_line, 84)) << c.name;
        EXPECT_EQ(rows[2], padded(c.fields_line, 84)) << c.name;
        EXPECT_EQ(rows[4], padded(c.last_line, 84)) << c.name;
        if (!c.message.empty()) {
            // The message starts at inner column 2 of inner row 4: (8 + 2, 12 + 4) = (10, 16),
            // drawn bold white.
            EXPECT_EQ(s.style(10, 16), bold(Color::White)) << c.name;
        }
        if (c.symbol.empty()) {
            // The empty-symbol hint starts at (10, 12), the quote line's third column, and is
            // gray.
            EXPECT_EQ(s.style(10, 12), color(Color::Gray)) << c.name;
        }
    }
}

TEST(OrderEntryDraw, UnchosenOptionsOfTheFocusedGroupAreWhite) {
    App app = order_entry_app();
    // Field 3 is the side group. Side 1 chooses SELL, so BUY becomes an unchosen option of a
    // focused group and turns white, not gray.
    app.order_entry.field = 3;
    app.order_entry.side = 1;
    Screen s(100, 30);
    s.draw(app);
    EXPECT_EQ(s.style(8 + 8, 15), color(Color::White)) << "BUY not chosen, side focused";
    EXPECT_EQ(s.style(8 + 14, 15), on(Color::Red)) << "SELL chosen";
    EXPECT_EQ(s.style(8 + 36, 15), color(Color::Gray)) << "MARKET, other group";
}

TEST(OrderEntryDraw, NarrowTerminalCutsEveryLine) {
    App app = order_entry_app();
    Screen s(40, 30);
    s.draw(app);
    // Narrow terminals give the box the width minus 4, placed at x 2. Each inner line is then cut
    // at 34 columns, and the right border still sits at column 37.
    const tui::Rect box{2, 11, 36, 8};  // 40 - 4 wide
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Order Entry ", 36));
    EXPECT_EQ(s.text(box.right() - 1, 12, 1), "\u2502");
    const auto rows = s.inner(box);
    EXPECT_EQ(rows[0], "  AAPL  Bid 150.10  Ask 150.20  La");
    EXPECT_EQ(rows[2], "  Symbol AAPL           Qty 5\u258c   P");
    EXPECT_EQ(rows[3], "  Side  BUY | SELL     Type  LIMIT");
    EXPECT_EQ(rows[4], "  Tab:next field   \u2190\u2192 Space:toggle");

    Screen tiny(3, 30);
    // At 3 columns no box is drawn, and draw still succeeds. Row 14 holds no vertical border.
    tiny.draw(app);  // no box at all, and no failure
    EXPECT_EQ(tiny.text(0, 14, 3).find("\u2502"), std::string::npos);
}

App switch_app(std::size_t cursor) {
    App app;
    app.broker = std::make_shared<FakeBroker>();
    app.mode = Mode::SwitchAccount;
    // From the expected rows: true shows PAPER, while false and nullopt show LIVE. A missing name
    // repeats the id, as in "A2 · A2".
    app.state.accounts = {account("A1", true, "Main"), account("A2", false), account("A3", std::nullopt, "IRA")};
    app.state.current_account = app.state.accounts[1];
    app.account_cursor = cursor;
    return app;
}

TEST(SwitchAccountDraw, ThreeAccounts) {
    App app = switch_app(0);
    Screen s(100, 30);
    s.draw(app);
    // Height 7: three account lines, a blank, the help and two borders. It is centred at (100 -
    // 50) / 2 = 25 and (30 - 7) / 2 = 11.
    const tui::Rect box{25, 11, 50, 7};  // three lines + empty + help + borders
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Switch Account ", 50));
    EXPECT_EQ(s.text(box.x, box.bottom() - 1, 1), "\u2514");
    const std::vector<std::string> expected = {
        padded("  A1 \u00b7 Main \u00b7 PAPER", 48),
        padded("\u25cf A2 \u00b7 A2 \u00b7 LIVE", 48),
        padded("  A3 \u00b7 IRA \u00b7 LIVE", 48),
        spaces(48),
        padded(" \u2191\u2193:select  Enter:switch  Esc:cancel", 48),
    };
    EXPECT_THAT(s.inner(box), ElementsAreArray(expected));
    // The cursor line is black on cyan, the current account bold white, and the others plain
    // white. The help sits one column further in, at 27.
    EXPECT_EQ(s.style(26, 12), on(Color::Cyan)) << "cursor line";
    EXPECT_EQ(s.style(26, 13), bold(Color::White)) << "current account";
    EXPECT_EQ(s.style(26, 14), color(Color::White));
    EXPECT_EQ(s.style(27, 16), color(Color::Gray)) << "help";

    App on_current = switch_app(1);
    Screen c(100, 30);
    c.draw(on_current);
    // With the cursor on the current account the cyan cursor style replaces the bold white, and A1
    // falls back to plain white.
    EXPECT_EQ(c.style(26, 13), on(Color::Cyan)) << "the cursor style wins";
    EXPECT_EQ(c.style(26, 12), color(Color::White));
}

// The expected line for a fixture account built from an id alone, which shows its id twice and
// PAPER.
std::string account_row(std::size_t i) {
    const std::string id = "ACC" + std::to_string(i);
    return padded("  " + id + " \u00b7 " + id + " \u00b7 PAPER", 48);
}

// 60 accounts in a 40-line terminal show 37 at a time: the list scrolls with
// the cursor, down, round to the top and back up, and keeps its place while
// the cursor moves inside it.
TEST(SwitchAccountDraw, MoreAccountsThanFitScrollWithTheCursor) {
    App app = switch_app(0);
    app.state.accounts.clear();
    for (std::size_t i = 0; i < 60; ++i) app.state.accounts.push_back(account("ACC" + std::to_string(i)));
    app.state.current_account.reset();  // no marker: every line reads alike
    // The box fills all 40 rows and is 50 wide, centred in 60 at x 5. Its 38 inner rows hold 37
    // accounts and the help, with no blank row between them.
    const tui::Rect box{5, 0, 50, 40};
    const std::size_t shown = 37;

    // The first shown account after each key, and the cursor's line in the box.
    struct Step {
        const char* name;
        tui::Key key;
        int presses;
        std::size_t cursor, first;
    };
    // Traced: 36 Downs keep the cursor on the last line shown. One more scrolls by one (first 1).
    // At 59 the first is 59 - 36 = 23. Up 30 to 29 stays inside [23, 59]. Up 7 to 22 makes 22
    // first. From 22, 22 Ups reach 0 and the 23rd wraps to 59. One Down from 59 wraps to 0.
    const Step steps[] = {
        {"opened", tui::Key::Down, 0, 0, 0},
        {"down to the last line shown", tui::Key::Down, 36, 36, 0},
        {"one below it", tui::Key::Down, 1, 37, 1},
        {"down to the last account", tui::Key::Down, 22, 59, 23},
        {"up inside the list", tui::Key::Up, 30, 29, 23},
        {"up above the first line shown", tui::Key::Up, 7, 22, 22},
        {"up round to the last account", tui::Key::Up, 23, 59, 23},
        {"down round to the first", tui::Key::Down, 1, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Keys go through the real key handler, not by setting the cursor, so wrapping and
        // scrolling come from handle_switch_account_key. The second argument is left empty.
        for (int k = 0; k < step.presses; ++k) handle_switch_account_key(app, tui::KeyCode::named(step.key), {});
        ASSERT_EQ(app.account_cursor, step.cursor);
        Screen s(60, 40);
        s.draw(app);
        const auto rows = s.inner(box);
        ASSERT_EQ(rows.size(), shown + 1);
        for (std::size_t line = 0; line < shown; ++line) EXPECT_EQ(rows[line], account_row(step.first + line)) << line;
        EXPECT_EQ(rows[shown], padded(" \u2191\u2193:select  Enter:switch  Esc:cancel", 48));
        for (std::size_t line = 0; line < shown; ++line) {
            // Only the cursor's line may carry the black-on-cyan cursor style.
            const bool on_cursor = step.first + line == step.cursor;
            EXPECT_EQ(s.style(6, static_cast<std::uint16_t>(box.y + 1 + line)) == on(Color::Cyan), on_cursor) << line;
        }
    }

    // A list that shrinks under a scrolled box wastes no line below its end.
    app.state.accounts.resize(40);
    app.account_cursor = 39;
    Screen s(60, 40);
    s.draw(app);
    EXPECT_EQ(s.inner(box)[0], account_row(3));
    EXPECT_EQ(s.inner(box)[shown - 1], account_row(39));
}

TEST(SwitchAccountDraw, NarrowTerminal) {
    App app = switch_app(0);
    Screen s(40, 30);
    s.draw(app);
    // At 40 columns the dialog takes the full width from x 0, and its help line is padded to the
    // 38 inner columns.
    const tui::Rect box{0, 11, 40, 7};
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Switch Account ", 40));
    const auto rows = s.inner(box);
    EXPECT_EQ(rows[0], padded("  A1 \u00b7 Main \u00b7 PAPER", 38));
    EXPECT_EQ(rows[4], " \u2191\u2193:select  Enter:switch  Esc:cancel  ");

    // Three rows leave one inner row, and the help keeps it while no account line is shown.
    Screen flat(40, 3);  // inner height 1: the help only
    flat.draw(app);
    EXPECT_EQ(flat.inner({0, 0, 40, 3}), std::vector<std::string>{padded(" \u2191\u2193:select  Enter:switch  Esc:cancel", 38)});
}

App config_app(std::uint8_t broker, std::uint8_t field) {
    App app;
    app.mode = Mode::Configuration;
    ConfigForm& f = app.config_form;
    f.url = "https://demo.example";
    f.username = "trader";
    // The expected mask below has five stars, one per byte, although the password has four
    // characters.
    f.password = "p\u00e4ss";  // 5 bytes
    f.gateway = "127.0.0.1:4002";
    f.client_id = "2001";
    f.account = "ACC1";
    f.debug_log = "~/d.log";
    // Broker 0 draws the dxTrade fields and 1 the IBKR fields. Field picks the focused line.
    f.broker = broker;
    f.field = field;
    return app;
}

TEST(ConfigDraw, DxTradeAtStandardSize) {
    App app = config_app(0, 0);
    Screen s(100, 30);
    s.draw(app);
    // Centred: (100 - 66) / 2 = 17 and (30 - 16) / 2 = 7, giving fourteen inner rows of 64
    // columns.
    const tui::Rect box{17, 7, 66, 16};
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Configuration ", 66));
    // Unfocused text fields are padded to 42 columns, as FieldText checks.
    const auto field = [](const std::string& v) { return padded(v, 42); };
    const std::vector<std::string> expected = {
        spaces(64),
        padded("  Broker     dxTrade  |  IBKR    \u2190\u2192/Space:toggle", 64),
        spaces(64),
        padded("  URL       " + field("https://demo.example"), 64),
        padded("  Username  " + field("trader"), 64),
        padded("  Password  " + field("*****"), 64),
        spaces(64),
        "  Account   " + field("ACC1") + "  optional",
        padded("  Allow live No   |  Yes ", 64),
        "  Debug log " + field("~/d.log") + "  empty = ",  // the hint is cut at the edge
        spaces(64),
        padded("  Tab:next field   Enter:save   Esc:cancel", 64),
        spaces(64),
        spaces(64),
    };
    EXPECT_THAT(s.inner(box), ElementsAreArray(expected));

    const std::uint16_t x = 18, y = 8;
    struct Probe {
        const char* what;
        std::uint16_t col, row;
        Style style;
    };
    // The unchosen IBKR is white while field 0 is focused. Unchosen options of unfocused fields,
    // such as Yes, are dark gray, and so are the hints "optional" and the cut "empty = " text.
    const Probe probes[] = {
        {"broker label", 2, 1, color(Color::Gray)},
        {"dxTrade chosen", 13, 1, on(Color::Cyan)},
        {"separator", 22, 1, color(Color::DarkGray)},
        {"IBKR, field 0 focused", 25, 1, color(Color::White)},
        {"toggle hint", 35, 1, color(Color::Gray)},
        {"URL label", 2, 3, color(Color::Gray)},
        {"URL value", 12, 3, color(Color::White)},
        {"URL padding", 50, 3, color(Color::White)},
        {"optional", 56, 7, color(Color::DarkGray)},
        {"No chosen", 13, 8, on(Color::Cyan)},
        {"Yes, field 7 not focused", 21, 8, color(Color::DarkGray)},
        {"empty = off", 56, 9, color(Color::DarkGray)},
        {"help", 2, 11, color(Color::Gray)},
    };
    for (const auto& p : probes) {
        EXPECT_EQ(s.style(static_cast<std::uint16_t>(x + p.col), static_cast<std::uint16_t>(y + p.row)), p.style)
            << p.what;
    }
}

TEST(ConfigDraw, IbkrHidesTheDxTradeFieldsAndFocusShowsTheCursor) {
    // IBKR with field 5 focuses the Client ID. allow_live chooses Yes, and the message takes the
    // help's row.
    App app = config_app(1, 5);
    app.config_form.allow_live = true;
    app.config_form.message = "Gateway address is required";
    Screen s(100, 30);
    s.draw(app);
    const auto rows = s.inner({17, 7, 66, 16});
    EXPECT_EQ(rows[3], padded("  Gateway   " + padded("127.0.0.1:4002", 42), 64));
    // The focused field gets the cursor mark and no 42-column padding; the row itself is still
    // padded to 64.
    EXPECT_EQ(rows[4], padded("  Client ID 2001\u258c", 64)) << "focused: not padded";
    // The row where the dxTrade password would be stays blank.
    EXPECT_EQ(rows[5], spaces(64));
    EXPECT_EQ(rows[8], padded("  Allow live No   |  Yes ", 64));
    EXPECT_EQ(rows[11], padded("  Gateway address is required", 64));
    for (const auto& row : rows) {
        EXPECT_EQ(row.find("*"), std::string::npos) << "no password anywhere";
        EXPECT_EQ(row.find("URL"), std::string::npos);
    }
    EXPECT_EQ(s.style(18 + 12, 8 + 4), kFocused);
    // "2001" covers columns 12 to 15, so column 16 is the cursor mark, which is drawn in the
    // focused style too.
    EXPECT_EQ(s.style(18 + 16, 8 + 4), kFocused) << "cursor mark";
    EXPECT_EQ(s.style(18 + 8, 8 + 1), color(Color::Gray)) << "label";
    EXPECT_EQ(s.style(18 + 13, 8 + 1), color(Color::DarkGray)) << "dxTrade not chosen, field 0 not focused";
    EXPECT_EQ(s.style(18 + 25, 8 + 1), on(Color::Cyan)) << "IBKR chosen";
    EXPECT_EQ(s.style(18 + 13, 8 + 8), color(Color::DarkGray)) << "No not chosen";
    EXPECT_EQ(s.style(18 + 21, 8 + 8), on(Color::Cyan)) << "Yes chosen";
    EXPECT_EQ(s.style(18 + 2, 8 + 11), bold(Color::White)) << "message";
}

TEST(ConfigDraw, NarrowTerminalCutsTheLines) {
    App app = config_app(0, 3);
    Screen s(40, 30);
    s.draw(app);
    // At 40 columns the box takes the full width, and each line is cut at 38 columns, including
    // the padded URL value.
    const tui::Rect box{0, 7, 40, 16};
    EXPECT_EQ(s.text(box.x, box.y, box.width), top_border(" Configuration ", 40));
    const auto rows = s.inner(box);
    EXPECT_EQ(rows[1], "  Broker     dxTrade  |  IBKR    \u2190\u2192/Sp");
    EXPECT_EQ(rows[3], "  URL       https://demo.example      ");
    // Field 3 on dxTrade is the password: it is masked and carries the cursor mark.
    EXPECT_EQ(rows[5], padded("  Password  *****\u258c", 38));
    EXPECT_EQ(rows[7], "  Account   ACC1                      ");
}

TEST(ConfigDraw, FieldText) {
    // The first and third arguments are equal, so the field is focused: the text gains the cursor
    // mark and the focused style.
    const FieldText focused = field_text(3, "abc", 3);
    EXPECT_EQ(focused.text, "abc\u258c");
    EXPECT_EQ(focused.style, kFocused);
    const FieldText other = field_text(2, "abc", 3);
    EXPECT_EQ(other.text, padded("abc", 42));
    EXPECT_EQ(other.style, color(Color::White));
    // A value past 42 characters comes back whole.
    EXPECT_EQ(field_text(0, std::string(50, 'x'), 1).text, std::string(50, 'x')) << "never cut";
    EXPECT_EQ(field_text(0, "\u00e9", 1).text, "\u00e9" + spaces(41)) << "padded by characters";
}

}  // namespace
}  // namespace halvoran::app
