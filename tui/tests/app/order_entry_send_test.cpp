// Enter in the Order Entry dialog: every check, and the exact order sent.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/dialogs.hpp"
#include "support/fake_broker.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeBroker;
using tui::Key;
using tui::KeyCode;

// Used for both quantity and price, to show that a value that parses as non-finite is rejected
// just like zero.
const std::string kTooLong(400, '9');  // reads as infinity

// The arguments map onto the sent orders: side 0 is BUY and 1 is SELL, order_type 0 is LIMIT and 1
// is MARKET, tif 0 is DAY and 1 is GTC. The focus is set to field 2 so the test can confirm that
// Enter leaves it unchanged.
OrderEntryForm form(std::string symbol, std::string quantity, std::string price, std::uint8_t side = 0,
                    std::uint8_t order_type = 0, std::uint8_t tif = 0) {
    OrderEntryForm f;
    f.symbol = std::move(symbol);
    f.quantity = std::move(quantity);
    f.price = std::move(price);
    f.side = side;
    f.order_type = order_type;
    f.tif = tif;
    f.field = 2;
    return f;
}

// The checks run in a fixed order: broker, then symbol, then quantity, then price for limit orders
// only. The first failure sets the message and sends nothing. A quantity must have at most one
// point and parse to a finite value above zero: "5." sends 5 and ".5" sends 0.5. Before sending,
// the symbol is trimmed of Unicode white space, including U+3000 and U+00A0, and fully
// upper-cased, so "ß" becomes "SS". "inf" and "NaN" cannot be typed into the price field but can
// arrive there by a prefill, and they are rejected.
TEST(OrderEntrySend, EnterChecksInOrderAndSendsExactlyTheOrder) {
    struct Case {
        const char* name;
        OrderEntryForm typed;
        bool connected;
        std::optional<CoreError> broker_error;
        std::string message;
        std::optional<std::string> call;  // absent: nothing sent
    };
    const Case cases[] = {
        {"no broker", form("AAPL", "1", "10"), false, {}, "Not connected", {}},
        {"symbol blank", form("", "1", "10"), true, {}, "Enter symbol", {}},
        {"symbol of white space", form(" \u3000\t", "1", "10"), true, {}, "Enter symbol", {}},
        {"quantity empty", form("AAPL", "", "10"), true, {}, "Enter valid quantity", {}},
        {"quantity lone point", form("AAPL", ".", "10"), true, {}, "Enter valid quantity", {}},
        {"quantity two points", form("AAPL", "1.2.3", "10"), true, {}, "Enter valid quantity", {}},
        {"quantity zero", form("AAPL", "0", "10"), true, {}, "Enter valid quantity", {}},
        {"quantity zero point zero", form("AAPL", "0.0", "10"), true, {}, "Enter valid quantity", {}},
        {"quantity not finite", form("AAPL", kTooLong, "10"), true, {}, "Enter valid quantity", {}},
        {"quantity checked before price", form("AAPL", "0", ""), true, {}, "Enter valid quantity", {}},
        {"limit price missing", form("AAPL", "1", ""), true, {}, "Enter valid price", {}},
        {"limit price zero", form("AAPL", "1", "0"), true, {}, "Enter valid price", {}},
        {"limit price not finite", form("AAPL", "1", kTooLong + ".5"), true, {}, "Enter valid price", {}},
        {"limit price prefilled from a broken quote", form("AAPL", "1", "inf"), true, {}, "Enter valid price", {}},
        {"limit price NaN", form("AAPL", "1", "NaN"), true, {}, "Enter valid price", {}},
        {"limit buy day", form("AAPL", "5", "10.5"), true, {}, "Sent: placed",
         "place_order AAPL BUY LIMIT 5 limit=10.5 stop=- DAY effect=- instrument=-"},
        {"quantity with trailing point", form("AAPL", "5.", "10.5"), true, {}, "Sent: placed",
         "place_order AAPL BUY LIMIT 5 limit=10.5 stop=- DAY effect=- instrument=-"},
        {"quantity with leading point", form("AAPL", ".5", "10.5"), true, {}, "Sent: placed",
         "place_order AAPL BUY LIMIT 0.5 limit=10.5 stop=- DAY effect=- instrument=-"},
        {"limit sell gtc", form("MSFT", "2", "300.25", 1, 0, 1), true, {}, "Sent: placed",
         "place_order MSFT SELL LIMIT 2 limit=300.25 stop=- GTC effect=- instrument=-"},
        {"market without price", form("AAPL", "3", "", 0, 1, 0), true, {}, "Sent: placed",
         "place_order AAPL BUY MARKET 3 limit=- stop=- DAY effect=- instrument=-"},
        {"market ignores a junk price", form("AAPL", "3", "1.2.3", 1, 1, 1), true, {}, "Sent: placed",
         "place_order AAPL SELL MARKET 3 limit=- stop=- GTC effect=- instrument=-"},
        {"symbol trimmed and upper-cased", form(" aapl \u00a0", "1", "10"), true, {}, "Sent: placed",
         "place_order AAPL BUY LIMIT 1 limit=10 stop=- DAY effect=- instrument=-"},
        {"full Unicode upper case", form("stra\u00dfe \u00e9", "1", "10"), true, {}, "Sent: placed",
         "place_order STRASSE \u00c9 BUY LIMIT 1 limit=10 stop=- DAY effect=- instrument=-"},
        {"broker error", form("AAPL", "1", "10"), true, CoreError::http("rejected"), "Error: HTTP error: rejected",
         "place_order AAPL BUY LIMIT 1 limit=10 stop=- DAY effect=- instrument=-"},
    };
    for (const auto& c : cases) {
        auto broker = std::make_shared<FakeBroker>();
        // Cases without an error keep the fake's default result, which appears in the messages as
        // "Sent: placed". A broker error appears as "Error: " followed by the error text.
        if (c.broker_error) broker->place_result = *c.broker_error;
        App app;
        // The broker is created even when not connected, so calls() can show that nothing was
        // sent.
        if (c.connected) app.broker = broker;
        app.mode = Mode::OrderEntry;
        app.order_entry = c.typed;
        handle_order_entry_key(app, KeyCode::named(Key::Enter), {});

        EXPECT_EQ(app.order_entry.message, c.message) << c.name;
        if (c.call) {
            EXPECT_THAT(broker->calls(), ElementsAre(*c.call)) << c.name;
        } else {
            EXPECT_THAT(broker->calls(), IsEmpty()) << c.name;
        }
        // Enter changes nothing but the message, and never closes.
        OrderEntryForm expected = c.typed;
        expected.message = c.message;
        EXPECT_EQ(app.order_entry, expected) << c.name;
        EXPECT_EQ(app.mode, Mode::OrderEntry) << c.name;
    }
}

// Nothing blocks a resend: each Enter places the order again. The message shows the broker's
// result text verbatim after "Sent: ".
TEST(OrderEntrySend, ASecondEnterSendsTheSameOrderAgain) {
    auto broker = std::make_shared<FakeBroker>();
    broker->place_result = std::string("{\"orderId\":\"1\"}");
    App app;
    app.broker = broker;
    app.mode = Mode::OrderEntry;
    app.order_entry = form("AAPL", "1", "10");
    handle_order_entry_key(app, KeyCode::named(Key::Enter), {});
    EXPECT_EQ(app.order_entry.message, "Sent: {\"orderId\":\"1\"}");
    handle_order_entry_key(app, KeyCode::named(Key::Enter), {});
    EXPECT_EQ(broker->count("place_order AAPL BUY LIMIT 1 limit=10 "), 2u);
}

}  // namespace
}  // namespace halvoran::app
