/*
 * Drives the IBKR broker against a fake TWS server, covering orders, cancels, symbol search,
 * contract details, account switching, position and order refreshes, and shutdown. SetUp connects
 * through the fixture and TearDown shuts the broker down. Messages the broker wrote are read back
 * from the fake by message id (3 place order, 4 cancel, 9 contract details, 81 search, 61
 * positions with 64 as its cancel) and checked field by field. tws_.on scripts the fake's reply to
 * a message id, so a test can make TWS answer, report an error, stay silent or close the socket.
 */
#include "ibkr_fixture.hpp"

namespace halvoran::ibkr {
namespace {

using namespace testing;
using fake_tws::Received;
using fake_tws::Session;

class IbkrBrokerOps : public IbkrTest {
protected:
    void SetUp() override {
        IbkrTest::SetUp();
        // The connection is kept beside the broker, and the cancel test replaces both when it
        // needs a fresh connection.
        connection_ = connect();
        broker_ = connection_.broker;
    }
    void TearDown() override {
        // A second shutdown only logs that the client is already gone, so tests that shut down
        // early are still torn down cleanly.
        broker_->shutdown();
        IbkrTest::TearDown();
    }

    Result<std::string> place(const char* side, const char* type, std::optional<double> limit, const char* tif,
                              double quantity = 10) {
        // The default quantity of 10 is what the first test reads back from field 17.
        return broker_->place_order("XYZ", side, type, quantity, limit, 1.0, tif, "OPEN", "123");
    }

    Connection connection_;
    std::shared_ptr<Broker> broker_;
};

TEST_F(IbkrBrokerOps, PlaceOrderSendsTheWholeStockOrder) {
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> limit;
        const char* tif;
        const char* action;
        const char* tws_type;
        std::optional<double> sent_limit;
        const char* sent_tif;
    };
    // A MARKET order sends an empty limit even when one is given. Lowercase "buy" is expected to
    // go out as SELL, and GTD as DAY.
    const Case cases[] = {
        {"BUY", "MARKET", 5.0, "DAY", "BUY", "MKT", std::nullopt, "DAY"},
        {"SELL", "LIMIT", 10.25, "GTC", "SELL", "LMT", 10.25, "GTC"},
        {"buy", "LIMIT", 3.5, "GTD", "SELL", "LMT", 3.5, "DAY"},
        {"BUY", "LIMIT", 1.0, "IOC", "BUY", "LMT", 1.0, "IOC"},
    };
    int previous_id = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
        // Earlier rows' messages are already there, so the wait is for one more than the current
        // count.
        const std::size_t before = tws_.received(3).size();
        Result<std::string> placed = place(c.side, c.type, c.limit, c.tif);
        ASSERT_TRUE(placed) << placed.error().message();
        ASSERT_TRUE(tws_.wait_for(3, before + 1));
        const Received r = tws_.received(3).back();
        // The place message must have 115 fields. Only the ones checked below are pinned: id 1,
        // symbol 3, STK 4, SMART 9, USD 11, action 16, quantity 17, type 18, limit 19, time in
        // force 21, account 23, transmit 27.
        ASSERT_EQ(r.fields.size(), 115u);
        const int id = std::stoi(r.at(1));
        EXPECT_EQ(placed.value(), "Order " + std::to_string(id) + " submitted");
        if (previous_id >= 0) {
            // Each new order's id is exactly one above the last.
            EXPECT_EQ(id, previous_id + 1);
        }
        previous_id = id;
        EXPECT_EQ(r.at(2), "0");
        EXPECT_EQ(r.at(3), "XYZ");
        EXPECT_EQ(r.at(4), "STK");
        EXPECT_EQ(r.at(9), "SMART");
        EXPECT_EQ(r.at(10), "");
        EXPECT_EQ(r.at(11), "USD");
        EXPECT_EQ(r.at(16), c.action);
        EXPECT_EQ(std::stod(r.at(17)), 10.0);
        EXPECT_EQ(r.at(18), c.tws_type);
        if (c.sent_limit) {
            EXPECT_EQ(std::stod(r.at(19)), *c.sent_limit);
        } else {
            EXPECT_EQ(r.at(19), "");
        }
        EXPECT_EQ(r.at(20), "");  // no stop price
        EXPECT_EQ(r.at(21), c.sent_tif);
        // This is the account the fixture connects with.
        EXPECT_EQ(r.at(23), "DU123456");
        EXPECT_EQ(r.at(27), "1");  // transmit
    }
}

TEST_F(IbkrBrokerOps, PlaceOrderRefusalsSendNothingAndUseNoId) {
    struct Case {
        const char* type;
        std::optional<double> limit;
        const char* error;
    };
    const Case cases[] = {
        {"LIMIT", std::nullopt, "config error: Limit price required for LIMIT orders"},
        {"STOP_LIMIT", 1.0, "config error: Unsupported order type: STOP_LIMIT"},
    };
    // Good orders placed before and after the refusals must have ids one apart, which proves the
    // refused orders neither reached TWS nor took an id.
    ASSERT_TRUE(place("BUY", "LIMIT", 1.0, "DAY"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Result<std::string> r = place("BUY", c.type, c.limit, "DAY");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    ASSERT_TRUE(place("BUY", "LIMIT", 1.0, "DAY"));
    ASSERT_TRUE(tws_.wait_for(3, 2));
    const auto sent = tws_.received(3);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::stoi(sent[1].at(1)), std::stoi(sent[0].at(1)) + 1);
}

// A reply to CANCEL_ORDER: these order statuses for the order, in turn.
std::function<void(Session&, int)> statuses(std::vector<std::string> texts) {
    // The returned reply sends one order-status message per text, in the given order, for the id
    // being cancelled.
    return [texts = std::move(texts)](Session& s, int id) {
        fake_tws::FakeOrder o;
        o.order_id = id;
        for (const std::string& text : texts) {
            o.status = text;
            s.send_order_status(o);
        }
    };
}

TEST_F(IbkrBrokerOps, CancelReportsOnlyWhatTwsConfirms) {
    struct Case {
        const char* name;
        std::function<void(Session&, int)> reply;  // null: the fake's own answer
        bool placed;
        std::string result;  // "cancelled" or the start of the error text
    };
    // With a null reply, the fake confirms Cancelled for a placed order and answers not-found for
    // the unplaced id 999. Error 202 counts as confirmation even after a 399 warning. Errors 10148
    // and 161 carry their text into the failure. A closed socket ends the wait at once, and
    // silence times out after 1500 ms.
    const Case cases[] = {
        {"status Cancelled", nullptr, true, "cancelled"},
        {"order not found", nullptr, false, "config error: Failed to cancel order: OrderId "},
        {"error 202 alone",
         [](Session& s, int id) {
             s.send_error(id, 399, "Order message: warning");
             s.send_error(id, 202, "Order Canceled - reason:");
         },
         true, "cancelled"},
        // PendingCancel is TWS's "cancel asked for", not its confirmation.
        {"PendingCancel alone", statuses({"PendingCancel"}), true,
         "config error: Failed to cancel order: TWS did not confirm the cancel within 1500 ms"},
        {"ApiCancelled after PendingCancel", statuses({"PendingCancel", "ApiCancelled"}), true, "cancelled"},
        {"already filled", [](Session& s, int id) { s.send_error(id, 10148, "OrderId cannot be cancelled, state: Filled"); },
         true, "config error: Failed to cancel order: OrderId cannot be cancelled, state: Filled"},
        {"not cancellable", [](Session& s, int id) { s.send_error(id, 161, "Cancel attempted when order is not in a cancellable state"); },
         true, "config error: Failed to cancel order: Cancel attempted when order is not in a cancellable state"},
        {"connection closed", [](Session& s, int) { s.close(); }, true,
         "config error: Failed to cancel order: the connection to TWS ended before it confirmed the cancel"},
        {"no answer", [](Session&, int) {}, true, "config error: Failed to cancel order: TWS did not confirm the cancel within 1500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler outlives this row: it holds its own copy of the reply.
        fake_tws::FakeTws::Handler handler;
        if (c.reply) {
            // The reply is given the order id read from field 2 of the cancel message.
            handler = [reply = c.reply](Session& s, const Received& r) { reply(s, std::stoi(r.at(2))); };
        }
        // An empty handler puts the fake's own answer back for this row.
        tws_.on(4, std::move(handler));
        std::string id = "999";
        if (c.placed) {
            Result<std::string> placed = place("BUY", "LIMIT", 1.0, "DAY");
            ASSERT_TRUE(placed);
            // Cuts "Order " (6 characters) and " submitted" (10 characters), so "Order 12
            // submitted" yields "12".
            id = placed.value().substr(6, placed.value().size() - 6 - 10);
        }
        // The account argument is not checked. The leading '+' is accepted: "+12" goes out as 12
        // in field 2, as the next check shows.
        Result<std::string> r = broker_->cancel_order("ignored", "+" + id);
        ASSERT_TRUE(tws_.wait_for(4));
        EXPECT_EQ(tws_.received(4).back().fields, (std::vector<std::string>{"4", "1", id, ""}));
        if (c.result == "cancelled") {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r.value(), "Order " + id + " cancelled");
        } else {
            ASSERT_FALSE(r);
            // The not-found text continues with the fake's own wording, hence only the prefix is
            // compared.
            EXPECT_TRUE(r.error().message().starts_with(c.result)) << r.error().message();
        }
        if (c.name == std::string("connection closed")) {
            // The broker's connection is gone: the rest needs a new one.
            broker_->shutdown();
            connection_ = connect();
            broker_ = connection_.broker;
        }
    }
}

TEST_F(IbkrBrokerOps, CancelRefusesIdsThatAreNotThirtyTwoBitIntegers) {
    // Refused inputs are trailing letters, an empty string, a lone '-', 2147483648 (one above the
    // 32-bit maximum 2147483647) and a leading space.
    for (const char* text : {"7x", "", "-", "2147483648", " 7"}) {
        SCOPED_TRACE(text);
        Result<std::string> r = broker_->cancel_order("DU123456", text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("config error: Invalid order ID: ") + text);
    }
    // No refused id may reach TWS.
    EXPECT_TRUE(tws_.received(4).empty());
}

TEST_F(IbkrBrokerOps, FixedAnswers) {
    // close_position is expected to refuse and point to close_symbol_position. subscribe_quotes
    // and request_order_history succeed, and all three short-locate calls fail with the same
    // HTTP-kind text.
    Result<std::string> close = broker_->close_position("p1", "ABC");
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().message(), "config error: Use close_symbol_position for ABC instead");
    EXPECT_EQ(broker_->name(), "ibkr");
    EXPECT_TRUE(broker_->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(broker_->request_order_history(0, 1));
    for (const Result<void>& r : {broker_->short_locate_issue("AAPL", 1), broker_->short_locate_accept("x"),
                                   broker_->short_locate_decline("y")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "HTTP error: Short locate not supported");
    }
}

TEST_F(IbkrBrokerOps, SearchAndContractDetails) {
    Result<std::vector<SymbolSuggestion>> found = broker_->search_symbols("MS");
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found.value().size(), 1u);
    const SymbolSuggestion& s = found.value()[0];
    EXPECT_EQ(s.id, "272093");
    EXPECT_EQ(s.name, "MSFT");
    EXPECT_EQ(s.type, "Stock");
    EXPECT_FALSE(s.tick_size);
    // Field 1 is taken from the message itself, so only the message id and the search pattern "MS"
    // are pinned.
    const Received search = tws_.received(81).at(0);
    EXPECT_EQ(search.fields, (std::vector<std::string>{"81", search.at(1), "MS"}));

    Result<Instrument> details = broker_->instrument_details("AAPL");
    ASSERT_TRUE(details) << details.error().message();
    EXPECT_EQ(details.value().id, "265598");
    EXPECT_EQ(details.value().description, "APPLE INC");
    EXPECT_EQ(details.value().type, "Stock");
    EXPECT_EQ(details.value().currency, "USD");
    // The fake's trading hours string must come through unchanged.
    EXPECT_EQ(details.value().price_increment, 0.01);
    EXPECT_FALSE(details.value().multiplier);
    EXPECT_EQ(details.value().trading_hours, "20250324:0400-20250324:2000; 20250325:0400-20250325:2000");
    const Received asked = tws_.received(9).at(0);
    ASSERT_EQ(asked.fields.size(), 19u);
    EXPECT_EQ(asked.at(1), "8");
    EXPECT_EQ(asked.at(3), "0");
    EXPECT_EQ(asked.at(4), "AAPL");
    EXPECT_EQ(asked.at(5), "STK");
    EXPECT_EQ(asked.at(10), "SMART");
    EXPECT_EQ(asked.at(12), "USD");

    // An unknown symbol fails with the contract-details prefix, followed by the fake's own text.
    Result<Instrument> unknown = broker_->instrument_details("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with("config error: Contract details failed: "))
        << unknown.error().message();
}

TEST_F(IbkrBrokerOps, SwitchAccountSendsLaterOrdersToTheNewAccount) {
    ASSERT_TRUE(broker_->switch_account("DU777"));
    ASSERT_TRUE(place("BUY", "MARKET", std::nullopt, "DAY"));
    ASSERT_TRUE(tws_.wait_for(3));
    // After switch_account, later orders carry the new account in field 23.
    EXPECT_EQ(tws_.received(3).back().at(23), "DU777");
}

TEST_F(IbkrBrokerOps, RefreshesGiveCompleteListsOrAnError) {
    Result<std::optional<std::vector<Position>>> positions = broker_->refresh_positions();
    ASSERT_TRUE(positions);
    ASSERT_TRUE(positions.value());
    // The fake's demo data holds two positions and one open order.
    EXPECT_EQ(positions.value()->size(), 2u);
    Result<std::optional<std::vector<Order>>> orders = broker_->refresh_orders();
    ASSERT_TRUE(orders);
    ASSERT_TRUE(orders.value());
    EXPECT_EQ(orders.value()->size(), 1u);
    // The connect's requests and these two, each with its one positions cancel.
    ASSERT_TRUE(tws_.wait_for(64, 2));
    EXPECT_EQ(tws_.received(61).back().fields, (std::vector<std::string>{"61", "1"}));
    EXPECT_EQ(tws_.received(16).back().fields, (std::vector<std::string>{"16", "1"}));
    EXPECT_EQ(tws_.received(17).back().fields, (std::vector<std::string>{"17", "1"}));

    // The replacement reply sends one position but never ends the list, so the refresh fails and
    // logs one line.
    tws_.on(61, [](Session& s, const Received&) { s.send_position({"DU123456", 1, "AAA", "STK", "USD", 5, 1}); });
    Result<std::optional<std::vector<Position>>> cut = broker_->refresh_positions();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("config error: Failed to fetch positions: "))
        << cut.error().message();
    EXPECT_TRUE(lines().has_prefix("[ibkr] failed to fetch positions: "));
}

TEST_F(IbkrBrokerOps, ShutdownTakesTheClientOnce) {
    broker_->shutdown();
    broker_->shutdown();
    // The shutdown flag line is logged on both calls. The client is dropped only on the first, and
    // the second reports it already gone.
    EXPECT_EQ(lines().count("[ibkr] disconnect: setting shutdown flag"), 2u);
    EXPECT_EQ(lines().count("[ibkr] disconnect: client dropped, subscriptions will unblock"), 1u);
    EXPECT_EQ(lines().count("[ibkr] disconnect: client already gone"), 1u);
    const auto disconnected = [](const CoreError& e) { return e.message() == "config error: IBKR client disconnected"; };
    // With the client gone, every call that needs it fails with the same disconnected error.
    EXPECT_TRUE(disconnected(broker_->refresh_orders().error()));
    EXPECT_TRUE(disconnected(broker_->refresh_positions().error()));
    EXPECT_TRUE(disconnected(place("BUY", "MARKET", std::nullopt, "DAY").error()));
    EXPECT_TRUE(disconnected(broker_->cancel_order("", "1").error()));
    EXPECT_TRUE(disconnected(broker_->search_symbols("A").error()));
    EXPECT_TRUE(disconnected(broker_->instrument_details("A").error()));
    // Checks that need no client still come first.
    EXPECT_EQ(place("BUY", "STOP", 1.0, "DAY").error().message(), "config error: Unsupported order type: STOP");
    EXPECT_EQ(broker_->cancel_order("", "x").error().message(), "config error: Invalid order ID: x");
    EXPECT_EQ(broker_->name(), "ibkr");
    // switch_account needs no client, so it still succeeds after shutdown.
    EXPECT_TRUE(broker_->switch_account("DU1"));
}

}  // namespace
}  // namespace halvoran::ibkr
