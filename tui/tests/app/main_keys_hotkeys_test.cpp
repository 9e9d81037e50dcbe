// The configured hotkeys of the main screen: which presses fire which
// binding, the quote prices and the texts of the four actions.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/main_screen.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::position;
using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

// Modifier bits as plain bytes, so cases can combine them with | and pass raw values.
constexpr std::uint8_t kShift = KeyModifiers::Shift;
constexpr std::uint8_t kCtrl = KeyModifiers::Ctrl;
constexpr std::uint8_t kAlt = KeyModifiers::Alt;
// Non-finite numbers used to check that such quantities and offsets are refused before anything is
// sent.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Quantity and offset default to unset, which the pricing cases show means a quantity of 1 and no
// price offset.
HotkeyBinding binding(std::string key, std::string action, std::optional<double> quantity = std::nullopt,
                      std::optional<double> offset = std::nullopt) {
    return HotkeyBinding{std::move(key), std::move(action), quantity, offset};
}

// The call a limit_buy binding sends under the fixture's quote: 1 AAPL at the ask of 10.
const char* const kBuyAt10 = "place_order AAPL BUY LIMIT 1 limit=10 stop=- DAY effect=- instrument=-";

// Makes AAPL the active symbol with bid 9.5, ask 10 and last 9.75, so a plain buy prices at 10 and
// a plain sell at 9.5.
class Hotkeys : public testing::MainScreen {
protected:
    void SetUp() override {
        MainScreen::SetUp();
        app.active_symbol = "AAPL";
        quote("AAPL", 9.5, 10, 9.75);
    }

    // Presses Z and checks the one broker call (none when `call` is empty),
    // the status and the one debug-log line (none when empty) it leads to.
    void expect_press_z(const std::string& name, const std::string& call, const std::string& status,
                        const std::string& debug_line) {
        // Only the lines added by this press are compared, so earlier debug output does not
        // matter, and exactly one new line is required when one is expected.
        broker->clear_calls();
        const auto lines_before = debug_lines().size();
        press(U'Z');
        if (call.empty()) {
            EXPECT_THAT(broker->calls(), IsEmpty()) << name;
        } else {
            EXPECT_THAT(broker->calls(), ElementsAre(call)) << name;
        }
        EXPECT_EQ(app.status, status) << name;
        const auto lines = debug_lines();
        if (debug_line.empty()) {
            EXPECT_EQ(lines.size(), lines_before) << name;
        } else {
            ASSERT_EQ(lines.size(), lines_before + 1) << name;
            EXPECT_EQ(lines.back(), debug_line) << name;
        }
    }
};

// Rules shown by the cases: an upper-case letter bound with Shift also fires without the Shift
// bit, but a binding without Shift never takes a press with it. Modifier words are matched
// case-sensitively, in any order, repeats allowed, and unknown words are ignored. Otherwise the
// modifiers must match exactly, except that Shift with a symbol such as '!' accepts either.
// Command keys win over any binding, and texts that name no key never fire.
TEST_F(Hotkeys, WhichPressesFireABinding) {
    struct Case {
        const char* key_text;
        KeyCode code;
        std::uint8_t mods;
        bool fires;
    };
    const auto ch = [](char32_t c) { return KeyCode::character(c); };
    const Case cases[] = {
        {"Shift+X", ch(U'X'), kShift, true},
        {"Shift+X", ch(U'X'), 0, true},  // Caps Lock: no Shift bit
        {"Shift+X", ch(U'x'), kShift, false},
        {"X", ch(U'X'), 0, true},
        {"X", ch(U'X'), kShift, false},  // a binding without Shift never takes one with it
        {"shift+X", ch(U'X'), kShift, false},  // a lower-case word adds nothing
        {"shift+X", ch(U'X'), 0, true},
        {"E", ch(U'e'), 0, false},  // case matters
        {"Alt+1", ch(U'1'), kAlt, true},
        {"Alt+1", ch(U'1'), 0, false},
        {"Alt+1", ch(U'1'), kAlt | kShift, false},
        {"Shift+!", ch(U'!'), 0, true},
        {"Shift+!", ch(U'!'), kShift, true},
        {"Ctrl+Alt+Z", ch(U'Z'), kCtrl | kAlt, true},
        {"Alt+Ctrl+Z", ch(U'Z'), kCtrl | kAlt, true},
        {"Ctrl+Alt+Z", ch(U'Z'), kCtrl, false},
        {"Shift+Shift+Z", ch(U'Z'), 0, true},
        {"Hyper+Z", ch(U'Z'), 0, true},  // unknown words are ignored
        {"Z", ch(U'Z'), 8, false},        // a bit no binding can name
        {"Space", ch(U' '), 0, true},
        {"Enter", KeyCode::named(Key::Enter), 0, true},
        {"Left", KeyCode::named(Key::Left), 0, true},
        {"Backspace", KeyCode::named(Key::Backspace), kAlt, false},
        // Command keys are taken before the hotkeys, whatever the modifiers.
        {"c", ch(U'c'), 0, false},
        {"Ctrl+c", ch(U'c'), kCtrl, false},
        {"x", ch(U'x'), 0, false},
        {"Alt+r", ch(U'r'), kAlt, false},
        {"k", ch(U'k'), 0, false},
        {"Up", KeyCode::named(Key::Up), 0, false},
        {"Tab", KeyCode::named(Key::Tab), 0, false},
        {"Esc", KeyCode::named(Key::Esc), 0, false},
        // Texts that name no key.
        {"+", ch(U'+'), 0, false},
        {"Shift+", ch(U'+'), kShift, false},
        {"", ch(U' '), 0, false},
        {"F5", KeyCode::function(5), 0, false},
        {"Delete", KeyCode::named(Key::Delete), 0, false},
        {"\u00e9", ch(U'\u00e9'), 0, false},
        {"enter", KeyCode::named(Key::Enter), 0, false},
    };
    for (const auto& c : cases) {
        // Each case binds just this one text to limit_buy, so a place_order call shows the binding
        // fired.
        app.config.hotkeys = {binding(c.key_text, "limit_buy")};
        // The mode is reset so every press is handled by the main screen.
        app.mode = Mode::Main;
        broker->clear_calls();
        press(c.code, c.mods);
        // Fired means exactly one order was placed by this press.
        const bool fired = broker->count("place_order") == 1;
        // The failure message shows the binding text and the press as the terminal library
        // describes it, since several cases share one text.
        EXPECT_EQ(fired, c.fires) << "binding \"" << c.key_text << "\", press "
                                  << tui::describe(tui::key_press(c.code, c.mods));
    }
}

// Bindings are tried in order and the first one matching the press decides, even when its action
// is unknown. The unknown limit_bye therefore shadows the later valid Z binding. In the second
// list Shift+Z comes first and matches a Shift-less Z, so limit_buy fires at 10.
TEST_F(Hotkeys, TheFirstMatchingBindingDecides) {
    app.config.hotkeys = {binding("F1", "limit_sell"), binding("Z", "limit_bye"), binding("Z", "limit_buy"),
                          binding("Shift+Z", "limit_sell")};
    app.status = "old";
    press(U'Z');
    EXPECT_EQ(app.status, "Unknown hotkey action: limit_bye");
    EXPECT_THAT(broker->calls(), IsEmpty());

    app.config.hotkeys = {binding("F1", "limit_sell"), binding("Shift+Z", "limit_buy"), binding("Z", "limit_sell")};
    press(U'Z');
    EXPECT_THAT(broker->calls(), ElementsAre(kBuyAt10));
}

// A press that matches no binding, and a matching press without a broker, both leave the status
// untouched and send nothing.
TEST_F(Hotkeys, NothingHappensWithoutABrokerOrAMatch) {
    app.config.hotkeys = {binding("Z", "limit_buy")};
    app.status = "old";
    press(U'Y');
    EXPECT_EQ(app.status, "old");
    app.broker.reset();
    press(U'Z');
    EXPECT_EQ(app.status, "old");
    EXPECT_THAT(broker->calls(), IsEmpty());
}

// A buy prices from the ask, else from last; a sell from the bid, else from last; the offset is
// then added. For example, ask 10 + 0.1 = 10.1, and a sell with no bid gives last 9 + 0.5 = 9.5.
// The status shows the price to two decimals and the quantity cut toward zero (2.5 as ×2, -1.5 as
// ×-1). The debug line keeps the full quantity. A non-finite quantity or price is refused.
TEST_F(Hotkeys, LimitOrdersArePricedFromTheQuote) {
    struct Case {
        const char* name;
        HotkeyBinding bound;
        std::optional<Quote> quote;  // of AAPL
        std::string call;            // "" when nothing is sent
        std::string status;
        std::string debug_line;  // "" when none
    };
    // Builds a quote with any side missing, wrapped so "no quote at all" can be written as
    // nullopt.
    const auto q = [](std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
        Quote quote;
        quote.bid = bid;
        quote.ask = ask;
        quote.last = last;
        return std::optional<Quote>(quote);
    };
    const std::string sent = " stop=- DAY effect=- instrument=-";
    const Case cases[] = {
        {"buy at the ask", binding("Z", "limit_buy"), q(9.5, 10.25, 9.75),
         "place_order AAPL BUY LIMIT 1 limit=10.25" + sent, "Buy AAPL \u00d71 @ 10.25 \u2192 placed",
         "hotkey limit_buy AAPL x1 @ 10.25"},
        {"buy without ask: last", binding("Z", "limit_buy"), q(9.5, std::nullopt, 9),
         "place_order AAPL BUY LIMIT 1 limit=9" + sent, "Buy AAPL \u00d71 @ 9.00 \u2192 placed",
         "hotkey limit_buy AAPL x1 @ 9.00"},
        {"buy with offset", binding("Z", "limit_buy", 3, 0.1), q(std::nullopt, 10, std::nullopt),
         "place_order AAPL BUY LIMIT 3 limit=10.1" + sent, "Buy AAPL \u00d73 @ 10.10 \u2192 placed",
         "hotkey limit_buy AAPL x3 @ 10.10"},
        {"sell at the bid plus offset", binding("Z", "limit_sell", std::nullopt, 0.5), q(10, 11, 9),
         "place_order AAPL SELL LIMIT 1 limit=10.5" + sent, "Sell AAPL \u00d71 @ 10.50 \u2192 placed",
         "hotkey limit_sell AAPL x1 @ 10.50"},
        {"sell without bid: last", binding("Z", "limit_sell", std::nullopt, 0.5), q(std::nullopt, 11, 9),
         "place_order AAPL SELL LIMIT 1 limit=9.5" + sent, "Sell AAPL \u00d71 @ 9.50 \u2192 placed",
         "hotkey limit_sell AAPL x1 @ 9.50"},
        {"negative offset lowers", binding("Z", "limit_sell", std::nullopt, -0.25), q(10, 11, 9),
         "place_order AAPL SELL LIMIT 1 limit=9.75" + sent, "Sell AAPL \u00d71 @ 9.75 \u2192 placed",
         "hotkey limit_sell AAPL x1 @ 9.75"},
        {"sell without bid and last", binding("Z", "limit_sell"), q(std::nullopt, 11, std::nullopt), "",
         "No quote for AAPL \u2014 press r", ""},
        {"no quote at all", binding("Z", "limit_buy"), std::nullopt, "", "No quote for AAPL \u2014 press r", ""},
        {"fractional quantity", binding("Z", "limit_buy", 2.5), q(9, 10, 9),
         "place_order AAPL BUY LIMIT 2.5 limit=10" + sent, "Buy AAPL \u00d72 @ 10.00 \u2192 placed",
         "hotkey limit_buy AAPL x2.5 @ 10.00"},
        {"negative quantity is sent as it is", binding("Z", "limit_sell", -1.5), q(9, 10, 9),
         "place_order AAPL SELL LIMIT -1.5 limit=9" + sent, "Sell AAPL \u00d7-1 @ 9.00 \u2192 placed",
         "hotkey limit_sell AAPL x-1.5 @ 9.00"},
        {"zero quantity is sent", binding("Z", "limit_buy", 0), q(9, 10, 9),
         "place_order AAPL BUY LIMIT 0 limit=10" + sent, "Buy AAPL \u00d70 @ 10.00 \u2192 placed",
         "hotkey limit_buy AAPL x0 @ 10.00"},
        {"infinite quantity", binding("Z", "limit_buy", kInf), q(9, 10, 9), "",
         "Hotkey Z: quantity is not a finite number (inf)", ""},
        {"NaN quantity", binding("Z", "limit_sell", kNan), q(9, 10, 9), "",
         "Hotkey Z: quantity is not a finite number (NaN)", ""},
        {"infinite offset", binding("Z", "limit_buy", 1, -kInf), q(9, 10, 9), "",
         "Hotkey Z: price is not a finite number (-inf)", ""},
        {"NaN offset", binding("Z", "limit_sell", 1, kNan), q(9, 10, 9), "",
         "Hotkey Z: price is not a finite number (NaN)", ""},
    };
    for (const auto& c : cases) {
        // Clears the fixture's quote first, so a case without a quote really has none for AAPL.
        app.state.quotes.clear();
        if (c.quote) quote("AAPL", c.quote->bid, c.quote->ask, c.quote->last);
        app.config.hotkeys = {c.bound};
        expect_press_z(c.name, c.call, c.status, c.debug_line);
    }
}

// Each action with a symbol reports a broker error under its own prefix. close_half fails through
// the place result, while close_position fails through the close result. Without an active symbol
// every press, even the unknown action, gets the same status and no broker call, so the symbol
// check comes before the action is looked up.
TEST_F(Hotkeys, StatusesWithoutASymbolOrOnABrokerError) {
    app.config.hotkeys = {binding("Z", "limit_buy"), binding("Y", "limit_sell"), binding("W", "close_half"),
                          binding("V", "close_position"), binding("U", "whatever")};
    app.state.positions = {position("AAPL", 4)};
    broker->place_result = CoreError::http("HTTP 400 from https://x/api/orders/single: no");
    broker->close_result = CoreError::config("nope");
    struct Case {
        char32_t key;
        const char* status;
    };
    const Case with_symbol[] = {
        {U'Z', "Buy error: HTTP error: HTTP 400 from https://x/api/orders/single: no"},
        {U'Y', "Sell error: HTTP error: HTTP 400 from https://x/api/orders/single: no"},
        {U'W', "Close \u00bd error: HTTP error: HTTP 400 from https://x/api/orders/single: no"},
        {U'V', "Close error: config error: nope"},
        {U'U', "Unknown hotkey action: whatever"},
    };
    for (const auto& c : with_symbol) {
        press(c.key);
        EXPECT_EQ(app.status, c.status);
    }
    // Clearing the calls here means the final check covers only the presses made without a symbol.
    app.active_symbol.reset();
    broker->clear_calls();
    for (const auto& c : with_symbol) {
        // The status is cleared before each press, so the expected text must come from this press
        // and not linger from the previous one.
        app.status.clear();
        press(c.key);
        EXPECT_EQ(app.status, "No active symbol \u2014 navigate to a position or order first");
    }
    EXPECT_THAT(broker->calls(), IsEmpty());
}

// close_half sells half a long at the bid or buys half a short at the ask. The amount is at least
// 1 but never more than is held, so 3 gives 1.5, 1 gives 1, 0.6 gives 0.6 and -0.4 buys 0.4. Only
// the first position of the symbol is looked at. close_position sends the uid, else the key's
// code, else an empty id, whatever the quantity.
TEST_F(Hotkeys, ClosingHalfOrAllOfAPosition) {
    struct Case {
        const char* name;
        const char* action;
        std::vector<Position> positions;
        std::string call;  // "" when nothing is sent
        std::string status;
        std::string debug_line;
    };
    const std::string sent = " stop=- DAY effect=- instrument=-";
    Position keyed;  // no uid: the positionKey's code names it
    keyed.symbol = "AAPL";
    keyed.quantity = 5;
    keyed.position_key = PositionKey{"265598", "PC-1"};
    Position bare;  // neither uid nor key
    bare.symbol = "AAPL";
    bare.quantity = 5;
    const Case cases[] = {
        {"long: sell half at the bid", "close_half", {position("AAPL", 3)},
         "place_order AAPL SELL LIMIT 1.5 limit=9.5" + sent, "Close \u00bd AAPL \u00d71 @ 9.50 \u2192 placed",
         "hotkey close_half AAPL x1.5 @ 9.50"},
        {"short: buy half at the ask", "close_half", {position("AAPL", -7)},
         "place_order AAPL BUY LIMIT 3.5 limit=10" + sent, "Close \u00bd AAPL \u00d73 @ 10.00 \u2192 placed",
         "hotkey close_half AAPL x3.5 @ 10.00"},
        {"one share: at least 1", "close_half", {position("AAPL", 1)},
         "place_order AAPL SELL LIMIT 1 limit=9.5" + sent, "Close \u00bd AAPL \u00d71 @ 9.50 \u2192 placed",
         "hotkey close_half AAPL x1 @ 9.50"},
        {"fractional: never more than held", "close_half", {position("AAPL", 0.6)},
         "place_order AAPL SELL LIMIT 0.6 limit=9.5" + sent, "Close \u00bd AAPL \u00d70 @ 9.50 \u2192 placed",
         "hotkey close_half AAPL x0.6 @ 9.50"},
        {"fractional short", "close_half", {position("AAPL", -0.4)},
         "place_order AAPL BUY LIMIT 0.4 limit=10" + sent, "Close \u00bd AAPL \u00d70 @ 10.00 \u2192 placed",
         "hotkey close_half AAPL x0.4 @ 10.00"},
        {"the first position of the symbol", "close_half",
         {position("MSFT", 50), position("AAPL", 4), position("AAPL", 100)},
         "place_order AAPL SELL LIMIT 2 limit=9.5" + sent, "Close \u00bd AAPL \u00d72 @ 9.50 \u2192 placed",
         "hotkey close_half AAPL x2 @ 9.50"},
        {"flat: nothing to close", "close_half", {position("AAPL", 0)}, "", "No open position in AAPL", ""},
        {"no quantity", "close_half", {position("AAPL", std::nullopt)}, "", "No open position in AAPL", ""},
        {"NaN quantity", "close_half", {position("AAPL", kNan)}, "", "No open position in AAPL", ""},
        {"flat first, open second: the first decides", "close_half",
         {position("AAPL", 0), position("AAPL", 10)}, "", "No open position in AAPL", ""},
        {"no position of the symbol", "close_half", {position("MSFT", 5)}, "", "No open position in AAPL", ""},
        {"whole position by uid", "close_position", {position("MSFT", 1), position("AAPL", 3)},
         "close_position uid-AAPL AAPL", "Closing AAPL", "hotkey close_position AAPL"},
        {"whole position, flat: its quantity is not looked at", "close_position", {position("AAPL", 0)},
         "close_position uid-AAPL AAPL", "Closing AAPL", "hotkey close_position AAPL"},
        {"whole position by the key's code", "close_position", {keyed}, "close_position PC-1 AAPL",
         "Closing AAPL", "hotkey close_position AAPL"},
        {"whole position without a code", "close_position", {bare}, "close_position  AAPL", "Closing AAPL",
         "hotkey close_position AAPL"},
        {"whole position of no position", "close_position", {}, "", "No open position in AAPL", ""},
    };
    for (const auto& c : cases) {
        // Quantity and offset of the binding do not matter in a close.
        app.config.hotkeys = {binding("Z", c.action, 100, 5)};
        // The position list is replaced per case; the quote stays the fixture's, with bid 9.5 and
        // ask 10.
        app.state.positions = c.positions;
        expect_press_z(c.name, c.call, c.status, c.debug_line);
    }
}

// A short position needs a buy, and a buy prices from the ask or last. A bid alone does not help,
// so nothing is sent.
TEST_F(Hotkeys, CloseHalfWithoutAQuote) {
    app.config.hotkeys = {binding("Z", "close_half")};
    app.state.positions = {position("AAPL", -2)};
    quote("AAPL", 9, std::nullopt, std::nullopt);  // a buy needs ask or last
    press(U'Z');
    EXPECT_EQ(app.status, "No quote for AAPL \u2014 press r");
    EXPECT_THAT(broker->calls(), IsEmpty());
}

// The calls come in press order: a buy of 1 at the ask of 10, and a sell of 1 at 9.55, above the
// bid of 9.5, so that binding has an offset. Then half of the 10 held, 5 sold at the bid, and a
// close of the whole position by uid.
TEST_F(Hotkeys, TheDefaultBindingsWorkAsShipped) {
    app.config.hotkeys = default_hotkeys();
    app.state.positions = {position("AAPL", 10)};
    // What a terminal reports for each: Shift+1 is '!', Alt+1 is ESC 1.
    press(U'!');
    press(U'1', kAlt);
    press(U'C');
    press(U'X', kShift);
    const std::string sent = " stop=- DAY effect=- instrument=-";
    EXPECT_THAT(broker->calls(), ElementsAre("place_order AAPL BUY LIMIT 1 limit=10" + sent,
                                             "place_order AAPL SELL LIMIT 1 limit=9.55" + sent,
                                             "place_order AAPL SELL LIMIT 5 limit=9.5" + sent,
                                             "close_position uid-AAPL AAPL"));
}

// Prices straight from hotkey_price on a bare app. The symbol lookup is case-sensitive, so "aapl"
// finds nothing. A quote with no fields, or no quote for the symbol, gives no price even with an
// offset.
TEST(HotkeyPrice, AskOrBidElseLastPlusTheOffset) {
    App app;
    Quote both;
    both.bid = 9.5;
    both.ask = 10;
    both.last = 9.75;
    Quote last_only;
    last_only.last = 9;
    app.state.quotes = {{"AAPL", both}, {"LAST", last_only}, {"NONE", Quote{}}};
    struct Case {
        const char* symbol;
        bool buy;
        std::optional<double> offset;
        std::optional<double> price;
    };
    const Case cases[] = {
        {"AAPL", true, std::nullopt, 10},   {"AAPL", false, std::nullopt, 9.5}, {"AAPL", true, 0.25, 10.25},
        {"AAPL", false, -0.5, 9},           {"LAST", true, std::nullopt, 9},    {"LAST", false, 1, 10},
        {"NONE", true, std::nullopt, std::nullopt}, {"aapl", true, std::nullopt, std::nullopt},
        {"MSFT", false, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a case expecting no price fails if any price is returned.
        EXPECT_EQ(hotkey_price(app, c.symbol, c.buy, c.offset), c.price) << c.symbol << " buy=" << c.buy;
    }
}

}  // namespace
}  // namespace halvoran::app
