/*
 * Tests for the main screen that app::draw paints on a headless back end: the header line, the
 * metrics box, the quote strip, the positions and orders tables and the footer, in disconnected,
 * connecting and connected states. Each test builds an App, draws it through a Screen wrapper that
 * creates a fresh Terminal per draw, and compares whole lines and single-cell styles. Small and
 * odd terminal sizes must clip output without the draw failing. The text helpers signed_cell,
 * price_text and the hotkey labels are checked directly. realized_pnl is checked as the source of
 * the orders table's P&L column.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/draw.hpp"
#include "halvoran/tui/headless.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::account;
using testing::FakeBroker;
using testing::order;
using testing::position;
using tui::Color;
using tui::Style;

// Each draw builds a new Terminal over the same back end, so a Screen can be drawn several times
// and holds only the latest frame.
struct Screen {
    tui::HeadlessBackend backend;
    Screen(std::uint16_t w, std::uint16_t h) : backend(w, h) {}

    void draw(App& app) {
        auto terminal = tui::Terminal::create(backend);
        ASSERT_TRUE(terminal.ok());
        auto r = terminal.value().draw([&](tui::Frame& f) { app::draw(f, f.area(), app); });
        ASSERT_TRUE(r.ok());
    }
    std::vector<std::string> lines() const { return backend.lines(); }
    std::string line(std::uint16_t y) const { return backend.lines().at(y); }
    const Style& style(std::uint16_t x, std::uint16_t y) const { return backend.cell(x, y).style; }
    // The column at which `text` starts on row y (in cells, ASCII before it).
    std::uint16_t column(std::uint16_t y, std::string_view text) const {
        // find returns a byte offset; the loop below turns it into a cell column.
        const auto pos = line(y).find(text);
        EXPECT_NE(pos, std::string::npos) << text << " not in: " << line(y);
        std::uint16_t col = 0;
        const std::string l = line(y);
        // Each byte that is not a UTF-8 continuation byte starts one character and adds one
        // column. For example, "│AAPL" puts "AAPL" at column 1 although the border is three bytes.
        for (std::size_t i = 0; i < pos; ++i) col += (static_cast<unsigned char>(l[i]) & 0xC0) != 0x80 ? 1 : 0;
        return col;
    }
};

Style fgs(Color c) { return tui::fg(c); }
Style bolds(Color c) { return tui::fg(c).with_bold(); }
// Colours text and background together, adding bold on request, as headers and selected rows use.
Style on(Color f, Color b, bool bold = false) {
    Style s = Style{}.fg(f).bg(b);
    return bold ? s.with_bold() : s;
}

TEST(Draw, DisconnectedFirstFrame) {
    // A default App has no broker and no data, so every value shows "--" and the tables are empty.
    App app;
    Screen s(100, 24);
    s.draw(app);
    const std::string blank(98, ' ');
    // At 24 rows the layout is: header row 0, metrics box rows 1 to 4, quote strip row 5,
    // positions box rows 6 to 11, orders box rows 12 to 22, footer row 23.
    const std::vector<std::string> expected = {
        " dxTrade   press c to connect   DISCONNECTED                                                        ",
        "┌──────────────────────────────────────────────────────────────────────────────────────────────────┐",
        "│  Equity --     BP --     Open P&L --                                                             │",
        "│  Day RPL --     Margin --                                                                        │",
        "└──────────────────────────────────────────────────────────────────────────────────────────────────┘",
        "  navigate to a position or order — that symbol becomes active for hotkeys                          ",
        "┌ Positions (0) — Tab:switch ──────────────────────────────────────────────────────────────────────┐",
        "│Symbol                     Qty            Cost               Cost Basis                           │",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "└──────────────────────────────────────────────────────────────────────────────────────────────────┘",
        "┌ Orders (0) ──────────────────────────────────────────────────────────────────────────────────────┐",
        "│Symbol   Side   Type   Qty    Limit   Fill    P&L      Status     Time                            │",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "│" + blank + "│",
        "└──────────────────────────────────────────────────────────────────────────────────────────────────┘",
        " c:connect  Esc:config  q:quit                                                  v0.9.137 (f9f35c45) ",
    };
    EXPECT_THAT(s.lines(), ElementsAreArray(expected));

    EXPECT_EQ(s.style(1, 0), on(Color::Black, Color::Cyan, true));     // broker label
    EXPECT_EQ(s.style(12, 0), fgs(Color::White));                      // "press c to connect"
    EXPECT_EQ(s.style(s.column(0, "DISCONNECTED"), 0), on(Color::White, Color::Red, true));
    EXPECT_EQ(s.style(0, 1), fgs(Color::Gray));                        // metrics border
    EXPECT_EQ(s.style(3, 2), fgs(Color::Gray));                        // label
    EXPECT_EQ(s.style(s.column(2, "--"), 2), bolds(Color::White));     // equity
    // Four columns past the start of "P&L --" is the "--" value, whose missing number is drawn
    // bold dark gray.
    EXPECT_EQ(s.style(s.column(2, "P&L --") + 4, 2), bolds(Color::DarkGray));
    EXPECT_EQ(s.style(2, 5), fgs(Color::DarkGray));                    // quote strip hint
    // With no focus set, the positions table is focused: it has a cyan border and its title
    // carries "Tab:switch", while the orders border is gray.
    EXPECT_EQ(s.style(0, 6), fgs(Color::Cyan));                        // focused table border
    EXPECT_EQ(s.style(0, 12), fgs(Color::Gray));
    EXPECT_EQ(s.style(1, 7), bolds(Color::Yellow));                    // header
    EXPECT_EQ(s.style(1, 23), fgs(Color::Gray));                       // help
    EXPECT_EQ(s.style(s.column(23, "v0.9"), 23), fgs(Color::DarkGray));
}

// A connected screen: two accounts, metrics, a quote for the active symbol,
// positions and orders with a realized P&L.
App connected_app() {
    App app;
    app.broker = std::make_shared<FakeBroker>("dxtrade");
    app.broker_name = "dxtrade";
    app.state.accounts = {account("A1", true, "ACC-1"), account("A2", false)};
    app.state.current_account = app.state.accounts[0];
    AccountMetrics m;
    m.equity = 100000;
    m.stock_buying_power = 200000.5;
    m.open_pl = -12.345;
    m.day_closed_pl = 14;
    m.initial_margin = 5000;
    app.state.metrics = m;
    // The last position has no symbol and zero quantity, and it is drawn as "?" with "--".
    app.state.positions = {position("AAPL", 10, 1500, 150), position("MSFT", -5, 2000, 400),
                           position(std::nullopt, 0)};
    app.active_symbol = "AAPL";
    Quote q;
    q.bid = 150.1;
    q.ask = 150.2;
    q.last = 150.15;
    q.symbol = "AAPL";
    app.state.quotes["AAPL"] = q;
    // o2 closes 4 of o1's 10 filled at 100 for 103.5, which realizes (103.5 - 100) × 4 = +14.00 on
    // its row. o3's time "12:00" is not a full timestamp.
    app.order_table.merge({
        order("o1").instrument("AAPL").effect("OPENING").status("FILLED").fill(100, 10).quantity(10).time(
            "2024-03-01T14:05:09Z"),
        order("o2").instrument("AAPL").effect("CLOSING").side("SELL").status("FILLED").fill(103.5, 4).quantity(4).time(
            "2024-03-01T14:06:00Z"),
        order("o3").instrument("MSFT").side("SELL").limit(401.25).quantity(-5).time("12:00"),
        order("o4").instrument("IBM").limit(99.5).quantity(3).time("2024-03-01T15:00:00Z"),
    });
    // A quantity of 2.7 is shown as ×2, and "Shift+!" is shown as "S-!".
    app.config.hotkeys = {{"Shift+!", "limit_buy", 2.7, std::nullopt},
                          {"Ctrl+Shift+X", "close_position", std::nullopt, std::nullopt}};
    return app;
}

TEST(Draw, ConnectedFrame) {
    App app = connected_app();
    app.focus = Focus::Orders;
    // Row 2 of the newest-first table is o1, behind IBM and o2.
    app.orders_table.select(2);
    Screen s(120, 24);
    s.draw(app);
    const auto l = s.lines();

    EXPECT_THAT(l[0], StartsWith(" dxtrade   ACC-1  PAPER  (2 accounts — a:switch)   CONNECTED "));
    EXPECT_EQ(s.style(s.column(0, "CONNECTED"), 0), on(Color::Black, Color::Green, true));

    // Two decimals each. -12.345 rounds to -12.35, and the sign picks red or green, as CellHelpers
    // shows.
    EXPECT_THAT(l[2], StartsWith("│  Equity 100000.00     BP 200000.50     Open P&L -12.35   "));
    EXPECT_THAT(l[3], StartsWith("│  Day RPL 14.00     Margin 5000.00   "));
    EXPECT_EQ(s.style(s.column(2, "100000.00"), 2), bolds(Color::White));
    EXPECT_EQ(s.style(s.column(2, "-12.35"), 2), bolds(Color::Red));
    EXPECT_EQ(s.style(s.column(3, "14.00"), 3), bolds(Color::Green));
    EXPECT_EQ(s.style(s.column(3, "5000.00"), 3), bolds(Color::White));

    EXPECT_THAT(l[5], StartsWith("  AAPL  Bid 150.10  Ask 150.20  Last 150.15  │  S-!:buy×2  C-S-X:close   "));
    EXPECT_EQ(s.style(2, 5), bolds(Color::White));
    EXPECT_EQ(s.style(s.column(5, "Bid"), 5), fgs(Color::DarkGray));
    EXPECT_EQ(s.style(s.column(5, "150.10"), 5), bolds(Color::Green));
    EXPECT_EQ(s.style(s.column(5, "150.20"), 5), bolds(Color::Red));
    EXPECT_EQ(s.style(s.column(5, "150.15"), 5), fgs(Color::White));
    EXPECT_EQ(s.style(s.column(5, "│"), 5), fgs(Color::DarkGray));
    EXPECT_EQ(s.style(s.column(5, "S-!"), 5), fgs(Color::Cyan));
    EXPECT_EQ(s.style(s.column(5, "C-S-X"), 5), fgs(Color::Cyan));

    // Positions: not focused, so no hints; the active symbol in cyan.
    EXPECT_THAT(l[6], StartsWith("┌ Positions (3) ─"));
    EXPECT_EQ(s.style(0, 6), fgs(Color::Gray));
    EXPECT_THAT(l[8], StartsWith("│AAPL      "));
    EXPECT_THAT(l[8], HasSubstr("10.0"));
    EXPECT_THAT(l[8], HasSubstr("1500.00"));
    EXPECT_THAT(l[8], HasSubstr("150.00"));
    EXPECT_EQ(s.style(1, 8), bolds(Color::Cyan));
    EXPECT_EQ(s.style(1, 9), bolds(Color::White));
    EXPECT_EQ(s.style(s.column(8, "10.0"), 8), bolds(Color::Green));
    EXPECT_EQ(s.style(s.column(9, "-5.0"), 9), bolds(Color::Red));
    EXPECT_EQ(s.style(s.column(8, "1500.00"), 8), fgs(Color::White));
    EXPECT_THAT(l[10], StartsWith("│?    "));
    EXPECT_THAT(l[10], HasSubstr("0.0 "));
    EXPECT_THAT(l[10], HasSubstr("--"));
    // Position rows carry the "x:close" hint only while the positions table is focused.
    for (int y = 8; y <= 10; ++y) EXPECT_THAT(l[y], ::testing::Not(HasSubstr("x:close")));

    // Orders, newest first: IBM (working), o2 (finished closing, +14.00), o1, MSFT ("12:00" sorts oldest).
    EXPECT_THAT(l[12], StartsWith("┌ Orders (4) — Tab:switch ─"));
    EXPECT_EQ(s.style(0, 12), fgs(Color::Cyan));
    // Row 13 holds the orders column headers, so the data rows start at 14.
    const std::uint16_t ibm = 14, o2 = 15, o1 = 16, msft = 17;
    EXPECT_THAT(l[ibm], StartsWith("│IBM "));
    EXPECT_THAT(l[ibm], HasSubstr(" BUY "));
    EXPECT_THAT(l[ibm], HasSubstr("15:00:00"));
    EXPECT_THAT(l[ibm], HasSubstr("x:cancel"));
    EXPECT_EQ(s.style(s.column(ibm, "BUY"), ibm), bolds(Color::Green));
    EXPECT_EQ(s.style(s.column(ibm, "WORKING"), ibm), fgs(Color::Cyan));
    EXPECT_EQ(s.style(s.column(ibm, "99.50"), ibm), fgs(Color::White));
    EXPECT_EQ(s.style(s.column(ibm, "x:cancel"), ibm), fgs(Color::Gray));

    EXPECT_THAT(l[o2], StartsWith("│AAPL "));
    EXPECT_THAT(l[o2], HasSubstr("+14.00"));
    EXPECT_THAT(l[o2], HasSubstr("14:06:00"));
    EXPECT_THAT(l[o2], ::testing::Not(HasSubstr("x:cancel")));
    // A finished order's row is gray except its P&L, which keeps the sign colour.
    EXPECT_EQ(s.style(1, o2), fgs(Color::Gray));  // finished: the row is gray
    EXPECT_EQ(s.style(s.column(o2, "SELL"), o2), fgs(Color::Gray));
    EXPECT_EQ(s.style(s.column(o2, "+14.00"), o2), fgs(Color::Green));

    // The selected row (o1) is white on blue, bold, across the whole row.
    EXPECT_THAT(l[o1], HasSubstr("14:05:09"));
    // Columns 1 to 118 are everything between the borders of a 120-wide box, so the selection
    // style covers the padding too.
    for (std::uint16_t x = 1; x < 119; ++x) EXPECT_EQ(s.style(x, o1), on(Color::White, Color::Blue, true)) << x;

    EXPECT_THAT(l[msft], StartsWith("│MSFT "));
    // The SELL order's quantity of -5 is shown without its sign, and the side column carries the
    // direction.
    EXPECT_THAT(l[msft], HasSubstr(" 5.0 "));  // absolute quantity
    EXPECT_THAT(l[msft], HasSubstr("401.25"));
    EXPECT_THAT(l[msft], HasSubstr(" 12:00 "));
    EXPECT_EQ(s.style(s.column(msft, "SELL"), msft), bolds(Color::Red));
}

TEST(Draw, PositionHintsWhileFocused) {
    App app = connected_app();
    // The focus stays on positions. Selecting row 0 turns AAPL white on blue and gives the focused
    // hints to rows with a nonzero quantity.
    app.positions_table.select(0);
    Screen s(120, 24);
    s.draw(app);
    EXPECT_THAT(s.line(6), StartsWith("┌ Positions (3) — Tab:switch ─"));
    EXPECT_THAT(s.line(9), HasSubstr("x:close"));
    EXPECT_THAT(s.line(10), ::testing::Not(HasSubstr("x:close")));  // quantity 0
    EXPECT_EQ(s.style(1, 8), on(Color::White, Color::Blue, true));
    EXPECT_THAT(s.line(14), ::testing::Not(HasSubstr("x:cancel")));
}

TEST(Draw, FooterWithStatusAndVersion) {
    App app = connected_app();
    app.status = "Connected to dxtrade";
    Screen s(150, 24);
    s.draw(app);
    // The status comes first, then the key help, then the version at the right edge.
    EXPECT_EQ(s.line(23),
              " Connected to dxtrade   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  "
              "r:refresh  Esc:config  q:quit         v0.9.137 (f9f35c45) ");
    EXPECT_EQ(s.style(0, 23), on(Color::White, Color::DarkGray));
    EXPECT_EQ(s.style(22, 23), fgs(Color::Gray));
    EXPECT_EQ(s.style(s.column(23, "v0.9"), 23), fgs(Color::DarkGray));

    // A byte-order mark in front of a broker's answer is shown, not hidden
    // in the blank before it.
    app.status = "\uFEFFSent: order 7001";
    s.draw(app);
    EXPECT_THAT(s.line(23), StartsWith(" \uFFFDSent: order 7001   ↑↓/jk:select"));

    // The version wins over a long status.
    app.status = std::string(200, 'x');
    Screen narrow(60, 24);
    narrow.draw(app);
    EXPECT_THAT(narrow.line(23), ::testing::EndsWith("xxv0.9.137 (f9f35c45) "));
}

TEST(Draw, ConnectingAndSnapshotWithoutStream) {
    App app;
    app.connecting = true;
    // Without a broker the header names the configured broker type, and the footer offers only
    // quitting while connecting.
    app.config.broker.broker_type = BrokerType::Ibkr;
    Screen s(100, 24);
    s.draw(app);
    EXPECT_THAT(s.line(0), StartsWith(" IBKR   press c to connect   CONNECTING… "));
    EXPECT_EQ(s.style(s.column(0, "CONNECTING"), 0), on(Color::Black, Color::Yellow, true));
    EXPECT_THAT(s.line(23), StartsWith(" connecting…  q:quit "));

    // A stream that failed to start: the snapshot stays, the handle is gone.
    App snap = connected_app();
    // Dropping the broker handle keeps the account snapshot. The header still shows the account,
    // LIVE for a nullopt flag, and DISCONNECTED, and the footer offers connect.
    snap.broker.reset();
    snap.state.accounts.resize(1);
    snap.state.current_account = account("DU1", std::nullopt);
    Screen t(100, 24);
    t.draw(snap);
    EXPECT_THAT(t.line(0), StartsWith(" dxTrade   DU1  LIVE   DISCONNECTED "));
    EXPECT_THAT(t.line(23), StartsWith(" c:connect  Esc:config  q:quit "));
}

TEST(Draw, QuoteStripVariants) {
    App app;
    app.active_symbol = "ZZZ";
    app.config.hotkeys.clear();
    Screen s(100, 20);
    s.draw(app);
    // An active symbol without a quote shows "no quote". With no hotkeys, no separator follows.
    EXPECT_EQ(s.line(5), "  ZZZ  no quote" + std::string(85, ' '));

    Quote q;
    q.last = 9;
    app.state.quotes["ZZZ"] = q;
    // A binding without a quantity is labelled ×1. A quote with only a last price shows only
    // "Last".
    app.config.hotkeys = {{"X", "limit_sell", std::nullopt, std::nullopt}};
    s.draw(app);
    EXPECT_THAT(s.line(5), StartsWith("  ZZZ  Last 9.00  │  X:sell×1 "));

    // Without an active symbol the strip falls back to the navigation hint.
    app.active_symbol.reset();
    s.draw(app);
    EXPECT_THAT(s.line(5), StartsWith("  navigate to a position or order"));
}

TEST(Draw, TinyTerminalsClipWithoutFailing) {
    App app = connected_app();
    app.status = "status";
    // The header row's start, cut at the terminal's width rather than dropped.
    const std::string header = " dxtrade   ACC-1  PAPER  (2 accounts";
    for (auto [w, h] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 1}, {5, 3}, {20, 8}, {200, 12}, {3, 60}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Screen s(w, h);
        s.draw(app);
        if (w <= header.size()) {
            EXPECT_EQ(s.line(0), header.substr(0, w));
        } else {
            EXPECT_THAT(s.line(0), StartsWith(header));
        }
        if (h > 1) {
            // Whenever there is a second row, it starts with the metrics box, whatever the width.
            EXPECT_THAT(s.line(1), StartsWith("\u250c"));  // the metrics box's corner
        }
    }
    Screen wide(200, 12);
    wide.draw(app);
    // At 12 rows the footer moves up to row 11 and still starts with the status.
    EXPECT_THAT(wide.line(11), StartsWith(" status "));
}

TEST(Draw, CellHelpers) {
    // Two decimals of the double's exact value: 1.005 is 1.00499999...
    EXPECT_EQ(signed_cell(1.005).text, "1.00");
    EXPECT_EQ(signed_cell(-12.345).text, "-12.35");
    EXPECT_EQ(signed_cell(200000.5).text, "200000.50");
    // Zero and negative zero count as gains (green). Any value that is not at least zero,
    // including NaN, is red.
    EXPECT_EQ(signed_cell(0.0).color, Color::Green);
    EXPECT_EQ(signed_cell(-0.0).color, Color::Green);
    EXPECT_EQ(signed_cell(-0.01).color, Color::Red);
    EXPECT_EQ(signed_cell(std::nan("")).color, Color::Red);
    EXPECT_EQ(signed_cell(std::nullopt).text, "--");
    EXPECT_EQ(signed_cell(std::nullopt).color, Color::DarkGray);
    EXPECT_EQ(price_text(12.5), "12.50");
    EXPECT_EQ(price_text(std::nullopt), "--");
}

TEST(Draw, HotkeyLabels) {
    // Only the exact-case prefixes "Ctrl+", "Shift+" and "Alt+" shorten, to C-, S- and M-;
    // "shift+x" stays as written.
    EXPECT_EQ(hotkey_key_label("Ctrl+Shift+X"), "C-S-X");
    EXPECT_EQ(hotkey_key_label("Alt+1"), "M-1");
    EXPECT_EQ(hotkey_key_label("Shift+!"), "S-!");
    EXPECT_EQ(hotkey_key_label("shift+x"), "shift+x");
    struct Case {
        HotkeyBinding binding;
        const char* label;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Quantities are cut toward zero (2.7 gives 2 and -2.7 gives -2). NaN gives 0 and infinities
    // saturate at the 64-bit integer limits. A missing quantity shows 1. Unknown or differently
    // cased actions show as written.
    const Case cases[] = {
        {{"A", "limit_buy", std::nullopt, std::nullopt}, "buy×1"},
        {{"A", "limit_buy", 2.7, std::nullopt}, "buy×2"},
        {{"A", "limit_buy", -2.7, std::nullopt}, "buy×-2"},
        {{"A", "limit_sell", std::nan(""), std::nullopt}, "sell×0"},
        {{"A", "limit_sell", inf, std::nullopt}, "sell×9223372036854775807"},
        {{"A", "limit_sell", -inf, std::nullopt}, "sell×-9223372036854775808"},
        {{"A", "close_half", 5, std::nullopt}, "½close"},
        {{"A", "close_position", std::nullopt, std::nullopt}, "close"},
        {{"A", "Limit_Buy", std::nullopt, std::nullopt}, "Limit_Buy"},
    };
    for (const auto& c : cases) EXPECT_EQ(hotkey_action_label(c.binding), c.label) << c.label;
}

TEST(Draw, TimeColumnCutsByCharacters) {
    App app;
    app.focus = Focus::Orders;
    // The time column takes characters 11 to 18, counted by character: "14:05:09" from the full
    // timestamp, and "HH:MM:SS" after eleven two-byte characters.
    app.order_table.merge({order("a").instrument("X").time("2024-03-01T14:05:09.123Z"),
                           order("b").instrument("Y").time("éééééééé"
                                                          "éééHH:MM:SSé"),
                           order("c").instrument("Z").time("")});
    Screen s(130, 20);
    s.draw(app);
    // Order b's time begins with bytes above ASCII, so it sorts above the digit timestamp, and the
    // empty time sorts last.
    EXPECT_THAT(s.line(13), HasSubstr(" HH:MM:SS "));  // high bytes sort newest
    EXPECT_THAT(s.line(14), HasSubstr(" 14:05:09 "));
    EXPECT_THAT(s.line(15), StartsWith("│Z "));
    // An empty time shows whole: nothing.
    const std::uint16_t time_col = s.column(12, "Time");
    // Row 12 holds the column header. Order Z's eight time cells are blank, with nothing cut or
    // padded in.
    for (std::uint16_t x = time_col; x < time_col + 8; ++x) EXPECT_EQ(s.backend.cell(x, 15).symbol(), " ");
}

TEST(Draw, AScrolledOrdersTableShowsTheRowsAroundTheSelection) {
    App app;
    app.focus = Focus::Orders;
    for (int i = 0; i < 60; ++i) {
        char time[32];
        // Order i gets minute 59 - i, so the newest-first table lists S0 to S59 in order, and S45
        // shows minute 14.
        std::snprintf(time, sizeof time, "2024-03-01T10:%02d:00Z", 59 - i);  // row i shows minute 59 - i
        app.order_table.merge({order("o" + std::to_string(i)).instrument("S" + std::to_string(i)).time(time)});
    }
    app.orders_table.select(45);
    Screen s(100, 24);
    s.draw(app);
    // The selected row is the one whose first inner cell is white on blue. Row 0 is the header
    // line, so 0 can stand for "not found".
    const std::uint16_t selected_y = [&] {
        for (std::uint16_t y = 0; y < 24; ++y) {
            if (s.style(1, y) == on(Color::White, Color::Blue, true)) return y;
        }
        return std::uint16_t{0};
    }();
    ASSERT_NE(selected_y, 0);
    EXPECT_THAT(s.line(selected_y), StartsWith("│S45 "));
    EXPECT_THAT(s.line(selected_y), HasSubstr("10:14:00"));
    EXPECT_THAT(s.line(selected_y - 1), StartsWith("│S44 "));
    // Showing row 45 in a few rows forces the table's offset past 0.
    EXPECT_GT(app.orders_table.offset(), 0u);
    // Every shown row is filled in, down to the bottom border.
    for (std::uint16_t y = 14; y < 22; ++y) EXPECT_THAT(s.line(y), StartsWith("│S")) << y;

    // Back at the top the first rows show again.
    app.orders_table.select(0);
    s.draw(app);
    EXPECT_THAT(s.line(14), StartsWith("│S0 "));
}

// Fixtures are written oldest first, while realized_pnl takes the table's newest-first order, so
// this turns them round.
std::vector<Order> newest_first(std::vector<Order> oldest_first) {
    return std::vector<Order>(oldest_first.rbegin(), oldest_first.rend());
}

TEST(RealizedPnl, FirstInFirstOutPerInstrument) {
    // FIFO trace: c1 sells 4 of the 10 opened at 100, giving 4 × 3.5 = 14. c2 sells the other 6 at
    // 99, giving 6 × -1 = -6. c3 finds no lot left and is entered at 0. The opening fill gets no
    // entry, which leaves 3.
    const auto orders = newest_first({
        order("open").instrument("X").effect("OPENING").status("FILLED").fill(100, 10).time("t1"),
        order("c1").instrument("X").effect("CLOSING").side("SELL").status("FILLED").fill(103.5, 4).time("t2"),
        order("c2").instrument("X").effect("CLOSING").side("SELL").status("FILLED").fill(99, 6).time("t3"),
        order("c3").instrument("X").effect("CLOSING").side("SELL").status("FILLED").fill(120, 1).time("t4"),
    });
    const auto pnl = realized_pnl(orders);
    ASSERT_EQ(pnl.size(), 3u);
    EXPECT_DOUBLE_EQ(pnl.at("c1"), 14.0);
    EXPECT_DOUBLE_EQ(pnl.at("c2"), -6.0);
    EXPECT_DOUBLE_EQ(pnl.at("c3"), 0.0);  // nothing left to match
}

TEST(RealizedPnl, WhatCountsAsAnOpeningOrClosingFill) {
    struct Case {
        const char* name;
        std::vector<Order> oldest_first;
        std::map<std::string, double> expected;
    };
    const auto opening = [](const char* id, double price, double qty) {
        return order(id).instrument("X").effect("OPENING").status("FILLED").fill(price, qty).get();
    };
    const auto closing = [](const char* id, const char* side, double price, double qty) {
        return order(id).instrument("X").effect("CLOSING").side(side).status("FILLED").fill(price, qty).get();
    };
    // "Buy covers a short": (50 - 45) × 4 = 20. Across two lots: (30 - 10) + (30 - 20) = 30. Only
    // filled orders with an exact-case effect and an instrument open or close lots. A zero fill is
    // left out, while a NaN fill is entered at 0.
    const Case cases[] = {
        {"buy covers a short", {opening("o", 50, -4), closing("c", "BUY", 45, 4)}, {{"c", 20.0}}},
        {"across two open fills", {opening("o1", 10, 1), opening("o2", 20, 1), closing("c", "SELL", 30, 2)},
         {{"c", 30.0}}},
        {"working opening order adds nothing",
         {order("o").instrument("X").effect("OPENING").status("WORKING").fill(10, 1), closing("c", "SELL", 11, 1)},
         {}},
        {"working closing order takes nothing",
         {opening("o", 10, 1),
          order("c").instrument("X").effect("CLOSING").side("SELL").status("WORKING").fill(11, 1),
          closing("d", "SELL", 12, 1)},
         {{"d", 2.0}}},
        {"no legs, no entry", {opening("o", 10, 1), order("c").instrument("X").side("SELL").status("FILLED").fill(11, 1)},
         {}},
        {"other instrument", {opening("o", 10, 1), order("c").instrument("Y").effect("CLOSING").status("FILLED").fill(11, 1)},
         {}},
        {"opening without instrument", {order("o").effect("OPENING").status("FILLED").fill(10, 1), closing("c", "SELL", 11, 1)},
         {}},
        {"zero filled closing is skipped", {opening("o", 10, 1), closing("c", "SELL", 11, 0)}, {}},
        {"NaN filled closing matches nothing but is entered",
         {opening("o", 10, 1), closing("c", "SELL", 11, std::nan(""))}, {{"c", 0.0}}},
        {"lower-case effect does not count", {opening("o", 10, 1),
                                              order("c").instrument("X").effect("closing").status("FILLED").fill(11, 1)},
         {}},
    };
    for (const auto& c : cases) {
        const auto pnl = realized_pnl(newest_first(c.oldest_first));
        // A std::map orders the pairs by id, so the comparison does not depend on how realized_pnl
        // orders its result.
        std::map<std::string, double> got(pnl.begin(), pnl.end());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(RealizedPnl, EqualTimesKeepTheNewestFirstOrderReversed) {
    // Without times the oldest-first copy keeps the newest-first order, so the
    // first row of the table is taken as the oldest.
    const std::vector<Order> rows = {
        order("open").instrument("X").effect("OPENING").status("FILLED").fill(10, 1),
        order("close").instrument("X").effect("CLOSING").side("SELL").status("FILLED").fill(12, 1),
    };
    const auto pnl = realized_pnl(rows);
    // The one closing sell matches the one opening lot: (12 - 10) × 1 = 2.
    EXPECT_DOUBLE_EQ(pnl.at("close"), 2.0);
}

}  // namespace
}  // namespace halvoran::app
