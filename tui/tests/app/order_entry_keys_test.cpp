// Opening the Order Entry dialog and every key but Enter.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/dialogs.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeBroker;
using testing::order;
using testing::position;
using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

// Only bid, ask and last are set, and nullopt leaves a price absent, so each case can control
// which price the prefill falls back to.
Quote quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
    Quote q;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// The fixture keeps its own pointer to the FakeBroker, so tests can still read the recorded calls
// after app.broker has been reset.
struct Dialog {
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    App app;

    Dialog() {
        app.broker = broker;
        app.mode = Mode::OrderEntry;
    }
    OrderEntryForm& form() { return app.order_entry; }
    // Every key goes through handle_order_entry_key. type() sends one character key per code
    // point, each with the same modifiers.
    void press(KeyCode code, KeyModifiers mods = {}) { handle_order_entry_key(app, code, mods); }
    void press(Key key, KeyModifiers mods = {}) { press(KeyCode::named(key), mods); }
    void type(std::u32string_view text, KeyModifiers mods = {}) {
        for (char32_t c : text) press(KeyCode::character(c), mods);
    }
};

// Without a broker, open_order_entry does not switch mode or touch the form, even when an active
// symbol is set.
TEST(OrderEntryOpen, WithoutBrokerOnlyTheStatusChanges) {
    App app;
    app.active_symbol = "AAPL";
    open_order_entry(app, kSideBuy);
    EXPECT_EQ(app.status, "Not connected \u2014 press c to connect");
    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.order_entry, OrderEntryForm{});
}

// The symbol comes from the selected row of the focused table when that row exists and has a
// non-empty symbol; otherwise it is active_symbol, otherwise empty. A non-empty symbol moves the
// focus to field 1 and subscribes quotes for it. An empty symbol leaves the focus on field 0 and
// calls the broker for nothing.
TEST(OrderEntryOpen, SymbolComesFromTheFocusedRowElseTheActiveSymbol) {
    struct Case {
        const char* name;
        Focus focus;
        std::optional<std::size_t> selected;
        std::optional<std::string> active;
        std::string expected;
    };
    // Orders newest first: o2 (no instrument), o1 MSFT.
    const Case cases[] = {
        {"selected order", Focus::Orders, 1, "AAPL", "MSFT"},
        {"order without instrument", Focus::Orders, 0, "AAPL", "AAPL"},
        {"order row out of range", Focus::Orders, 7, "AAPL", "AAPL"},
        {"no order selected", Focus::Orders, std::nullopt, "AAPL", "AAPL"},
        {"selected position", Focus::Positions, 0, "AAPL", "TSLA"},
        {"position without symbol", Focus::Positions, 1, "AAPL", "AAPL"},
        {"position with empty symbol", Focus::Positions, 2, "AAPL", "AAPL"},
        {"position row out of range", Focus::Positions, 3, "AAPL", "AAPL"},
        {"nothing at all", Focus::Positions, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.app.mode = Mode::Main;
        d.app.order_table.merge({order("o1").instrument("MSFT").time("2024-01-01T10:00:00Z"),
                                 order("o2").instrument(std::nullopt).time("2024-01-01T11:00:00Z")});
        // Row 0 has TSLA, row 1 has no symbol, row 2 has an empty one, and row 3 lies past the
        // end.
        d.app.state.positions = {position("TSLA", 1), position(std::nullopt, 2), position("", 3)};
        d.app.focus = c.focus;
        (c.focus == Focus::Orders ? d.app.orders_table : d.app.positions_table).select(c.selected);
        d.app.active_symbol = c.active;
        open_order_entry(d.app, kSideBuy);

        EXPECT_EQ(d.app.mode, Mode::OrderEntry) << c.name;
        EXPECT_EQ(d.form().symbol, c.expected) << c.name;
        if (c.expected.empty()) {
            EXPECT_EQ(d.form().field, 0) << c.name;
            EXPECT_THAT(d.broker->calls(), IsEmpty()) << c.name;
        } else {
            EXPECT_EQ(d.form().field, 1) << c.name;
            EXPECT_THAT(d.broker->calls(), ElementsAre("subscribe_quotes " + c.expected)) << c.name;
        }
    }
}

// Buy takes the ask, sell takes the bid, and either falls back to last. The price is written with
// two decimals, so 10.5 becomes "10.50". Each open also resets order_type and tif to 0 and puts
// the focus on field 1.
TEST(OrderEntryOpen, PrefillsFromTheQuoteBySide) {
    struct Case {
        const char* name;
        Quote q;
        std::uint8_t side;
        std::string price;
    };
    const Case cases[] = {
        {"sell takes the bid", quote(10.5, 10.6, 10.55), kSideSell, "10.50"},
        {"buy takes the ask", quote(10.5, 10.6, 10.55), kSideBuy, "10.60"},
        {"buy without ask takes last", quote(10.5, std::nullopt, 10.25), kSideBuy, "10.25"},
        {"sell without bid takes last", quote(std::nullopt, 10.6, 10.25), kSideSell, "10.25"},
        {"only a last price", quote(std::nullopt, std::nullopt, 10.5), kSideSell, "10.50"},
        {"no price at all", quote(std::nullopt, std::nullopt, std::nullopt), kSideBuy, ""},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.app.state.positions = {position("AAPL", 1)};
        d.app.positions_table.select(0);
        d.app.state.quotes["AAPL"] = c.q;
        open_order_entry(d.app, c.side);
        EXPECT_EQ(d.form().price, c.price) << c.name;
        EXPECT_EQ(d.form().side, c.side) << c.name;
        EXPECT_EQ(d.form().order_type, 0) << c.name;
        EXPECT_EQ(d.form().tif, 0) << c.name;
        EXPECT_EQ(d.form().field, 1) << c.name;
    }
}

// After "25" is typed the focus is still on quantity, because typing never moves the field.
TEST(OrderEntryOpen, StartsFromAFreshFormEveryTime) {
    Dialog d;
    d.app.active_symbol = "AAPL";
    open_order_entry(d.app, kSideBuy);
    d.type(U"25");
    d.press(Key::Right);  // nothing on the quantity field
    d.form().message = "Sent: ok";
    d.press(Key::Esc);
    EXPECT_EQ(d.app.mode, Mode::Main);
    EXPECT_EQ(d.form().quantity, "25") << "Esc keeps the form";

    // Reopening builds a new form: only symbol, side and field are set, so the quantity and
    // message from before are dropped.
    open_order_entry(d.app, kSideSell);
    OrderEntryForm expected;
    expected.symbol = "AAPL";
    expected.side = kSideSell;
    expected.field = 1;
    EXPECT_EQ(d.form(), expected);
}

// The symbol field takes printable characters, upper-cases only ASCII letters and drops control
// characters such as U+0007, U+001B and U+009B; Ctrl and Alt do not stop a character from being
// typed. Quantity and price keep only digits and '.', so "1a2. 3x" becomes "12.3"; repeated points
// are left for Enter to reject. Fields 3 to 5 take no text, and typing never moves the focus.
TEST(OrderEntryKeys, TypedCharactersPerField) {
    struct Case {
        const char* name;
        std::uint8_t field;
        std::u32string typed;
        KeyModifiers mods;
        std::string symbol, quantity, price;
    };
    const Case cases[] = {
        {"symbol: ASCII letters upper-cased", 0, U"ab1.", {}, "AB1.", "", ""},
        {"symbol: space and punctuation kept", 0, U"brk b", {}, "BRK B", "", ""},
        {"symbol: other letters as typed", 0, U"\u00e9\u00df", {}, "\u00e9\u00df", "", ""},
        {"symbol: Ctrl and Alt are ignored", 0, U"ab", KeyModifiers::Ctrl | KeyModifiers::Alt, "AB", "", ""},
        {"symbol: control characters are not text", 0, U"a\u0007\u001b\u009bb", {}, "AB", "", ""},
        {"quantity: digits and points only", 1, U"1a2. 3x", {}, "", "12.3", ""},
        {"price: digits and points only", 2, U"10.5 $", {}, "", "", "10.5"},
        {"choice fields take no text", 3, U"ab1", {}, "", "", ""},
        {"choice fields take no text (tif)", 5, U"9.", {}, "", "", ""},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.form().field = c.field;
        d.type(c.typed, c.mods);
        EXPECT_EQ(d.form().symbol, c.symbol) << c.name;
        EXPECT_EQ(d.form().quantity, c.quantity) << c.name;
        EXPECT_EQ(d.form().price, c.price) << c.name;
        EXPECT_EQ(d.form().field, c.field) << c.name;
    }
}

// Fields 3, 4 and 5 hold side, order_type and tif. Space, Left and Right each flip the focused one
// between 0 and 1, so a second press brings it back to 0. Left and Right change none of them while
// a text field (0 to 2) is focused.
TEST(OrderEntryKeys, SpaceLeftAndRightFlipOnlyTheFocusedChoice) {
    struct Case {
        std::uint8_t field;
        KeyCode key;
        std::uint8_t side, order_type, tif;
    };
    const KeyCode space = KeyCode::character(U' ');
    const KeyCode left = KeyCode::named(Key::Left), right = KeyCode::named(Key::Right);
    const Case cases[] = {
        {3, space, 1, 0, 0}, {4, space, 0, 1, 0}, {5, space, 0, 0, 1}, {3, left, 1, 0, 0},
        {4, right, 0, 1, 0}, {5, left, 0, 0, 1},  {0, left, 0, 0, 0},  {1, right, 0, 0, 0},
        {2, left, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.form().field = c.field;
        d.press(c.key);
        EXPECT_EQ(d.form().side, c.side) << int(c.field);
        EXPECT_EQ(d.form().order_type, c.order_type) << int(c.field);
        EXPECT_EQ(d.form().tif, c.tif) << int(c.field);
        d.press(c.key);
        EXPECT_EQ(d.form().side, 0) << "flips back";
        EXPECT_EQ(d.form().order_type, 0);
        EXPECT_EQ(d.form().tif, 0);
    }
    // A field outside 3 to 5 makes toggle_order_entry_choice a no-op: the form still equals a
    // default form with only that field set.
    OrderEntryForm form;
    form.field = 9;
    toggle_order_entry_choice(form);
    EXPECT_EQ(form, [] { OrderEntryForm f; f.field = 9; return f; }());
}

// Six fields, 0 to 5. Six Tabs from field 0 give 1, 2, 3, 4, 5 and then wrap to 0. Three BackTabs
// then give 5, 4, 3, and three Shift+Tabs give 2, 1, 0.
TEST(OrderEntryKeys, TabCyclesForwardAndBackward) {
    Dialog d;
    std::vector<int> forward;
    for (int i = 0; i < 6; ++i) {
        d.press(Key::Tab);
        forward.push_back(d.form().field);
    }
    EXPECT_THAT(forward, ElementsAre(1, 2, 3, 4, 5, 0));

    std::vector<int> back;
    for (int i = 0; i < 3; ++i) {
        d.press(Key::BackTab);
        back.push_back(d.form().field);
    }
    // A Tab that carries Shift goes backward too.
    for (int i = 0; i < 3; ++i) {
        d.press(Key::Tab, KeyModifiers::Shift);
        back.push_back(d.form().field);
    }
    EXPECT_THAT(back, ElementsAre(5, 4, 3, 2, 1, 0));
    // Other modifiers do not turn Tab around.
    d.press(Key::Tab, KeyModifiers::Ctrl);
    EXPECT_EQ(d.form().field, 1);
}

// Every move off field 0, forward or backward, subscribes quotes for the symbol as it stands, even
// when it has not changed. A move between other fields subscribes nothing. Because the symbol is
// not trimmed, "AAPL " is subscribed as its own symbol.
TEST(OrderEntryKeys, LeavingTheSymbolFieldSubscribesOncePerLeave) {
    Dialog d;
    d.type(U"aapl");
    EXPECT_THAT(d.broker->calls(), IsEmpty()) << "typing does not subscribe";
    d.press(Key::Tab);  // 0 -> 1
    d.press(Key::Tab);  // 1 -> 2: not the symbol field
    EXPECT_THAT(d.broker->calls(), ElementsAre("subscribe_quotes AAPL"));

    // Setting the field directly puts the focus back on the symbol without a key, so the next key
    // leaves field 0 again.
    d.form().field = 0;
    d.press(Key::BackTab);  // 0 -> 5, symbol unchanged
    EXPECT_EQ(d.broker->count("subscribe_quotes AAPL"), 2u);
    d.form().field = 0;
    d.press(Key::Tab, KeyModifiers::Shift);
    EXPECT_EQ(d.broker->count("subscribe_quotes AAPL"), 3u);

    // As typed, a trailing space included.
    d.form().field = 0;
    d.type(U" ");
    d.press(Key::Tab);
    EXPECT_EQ(d.broker->count("subscribe_quotes AAPL "), 1u);

    // With an empty symbol, leaving field 0 does not subscribe.
    Dialog empty;
    empty.press(Key::Tab);
    EXPECT_THAT(empty.broker->calls(), IsEmpty()) << "an empty symbol is not subscribed";

    // Without a broker there is nothing to subscribe to, but Tab must still move the focus.
    Dialog offline;
    offline.app.broker.reset();
    offline.type(U"aapl");
    offline.press(Key::Tab);
    EXPECT_EQ(offline.form().field, 1) << "the focus still moves";
}

// Backspace removes one whole code point from the focused field's UTF-8 text, even the four-byte
// last character here. On an empty text it does nothing, and on a choice field it touches neither
// the choice nor the other texts.
TEST(OrderEntryKeys, BackspaceRemovesOneCodePointOfTheFocusedText) {
    Dialog d;
    d.form().symbol = "A\u00c9\U0001F600";
    d.form().quantity = "12";
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().symbol, "A\u00c9");
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().symbol, "A");
    d.press(Key::Backspace);
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().symbol, "");
    EXPECT_EQ(d.form().quantity, "12");

    d.form().field = 1;
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().quantity, "1");

    d.form().field = 3;
    d.form().side = kSideSell;
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().side, kSideSell) << "nothing on a choice";
    EXPECT_EQ(d.form().quantity, "1");
}

// After every key except Enter and Esc, an empty price is filled from the quote for the current
// symbol, and a non-empty price is left alone. For example, Backspace turns "150.20" into "150.2"
// and typing 9 gives "150.29". Six Backspaces empty it; because the side is now sell, the same
// key's prefill then writes the bid, "150.10".
TEST(OrderEntryKeys, PrefillFollowsEveryKeyButOnlyWhileThePriceIsEmpty) {
    Dialog d;
    d.app.state.quotes["AAPL"] = quote(150.1, 150.2, 150.15);
    d.type(U"aap");
    EXPECT_EQ(d.form().price, "") << "no quote for AAP";
    d.type(U"l");
    EXPECT_EQ(d.form().price, "150.20") << "the key that completes the symbol prefills";

    // A typed price is never touched.
    d.form().field = 2;
    d.press(Key::Backspace);
    d.type(U"9");
    EXPECT_EQ(d.form().price, "150.29");

    // Emptied with Backspace: refilled after the same key, from the bid once
    // the side is SELL.
    d.form().side = kSideSell;
    for (int i = 0; i < 6; ++i) d.press(Key::Backspace);
    EXPECT_EQ(d.form().price, "150.10");

    // Any other key prefills too, Enter and Esc do not.
    d.form().price.clear();
    d.press(Key::Home);
    EXPECT_EQ(d.form().price, "150.10");
    d.form().price.clear();
    d.press(Key::Esc);
    EXPECT_EQ(d.form().price, "");
    // Esc has already returned to Main, so the mode is set back. With the broker gone, Enter only
    // sets the message and does not prefill.
    d.app.mode = Mode::OrderEntry;
    d.app.broker.reset();
    d.press(Key::Enter);
    EXPECT_EQ(d.form().price, "");
    EXPECT_EQ(d.form().message, "Not connected");
}

// The quote is looked up by the symbol exactly as typed, so "AAPL " finds none. Once Backspace
// removes the space, the prefill after that key finds the ask, 2, and writes "2.00".
TEST(OrderEntryKeys, PrefillLooksUpTheSymbolAsTyped) {
    Dialog d;
    d.app.state.quotes["AAPL"] = quote(1, 2, 3);
    d.form().symbol = "AAPL ";
    d.press(Key::Home);
    EXPECT_EQ(d.form().price, "") << "a trailing space finds no quote";
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().price, "2.00");

    // Called on its own, prefill_price writes nothing when there is no quote for the symbol or no
    // symbol at all.
    App app;
    app.order_entry.symbol = "AAPL";
    app.order_entry.price = "";
    prefill_price(app);
    EXPECT_EQ(app.order_entry.price, "") << "no quote at all";
    app.state.quotes["AAPL"] = quote(1, 2, 3);
    app.order_entry.symbol.clear();
    prefill_price(app);
    EXPECT_EQ(app.order_entry.price, "") << "no symbol";
}

// Esc returns to Main and leaves every field as it was, including the typed quantity and the focus
// position.
TEST(OrderEntryKeys, EscClosesAndKeepsTheForm) {
    Dialog d;
    d.type(U"msft");
    d.press(Key::Tab);
    d.type(U"3");
    const OrderEntryForm before = d.form();
    d.press(Key::Esc);
    EXPECT_EQ(d.app.mode, Mode::Main);
    EXPECT_EQ(d.form(), before);
}

// There is no quote here, so the prefill that follows each key has nothing to write. These keys
// have no binding in the dialog, so the form stays the same and the dialog stays open.
TEST(OrderEntryKeys, OtherKeysChangeNothing) {
    for (Key key : {Key::Up, Key::Down, Key::Home, Key::End, Key::PageUp, Key::PageDown, Key::Delete, Key::Insert}) {
        Dialog d;
        d.form().symbol = "AAPL";
        d.form().field = 3;
        const OrderEntryForm before = d.form();
        d.press(key);
        EXPECT_EQ(d.form(), before);
        EXPECT_EQ(d.app.mode, Mode::OrderEntry);
    }
    Dialog d;
    d.press(KeyCode::function(5));
    EXPECT_EQ(d.form(), OrderEntryForm{});
}

}  // namespace
}  // namespace halvoran::app
