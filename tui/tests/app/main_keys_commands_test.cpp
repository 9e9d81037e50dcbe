// The command keys of the main screen: x (cancel or close), r (refresh) and
// the keys that open dialogs or start a connect, whatever modifiers are held.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/connection.hpp"
#include "halvoran/app/time_window.hpp"
#include "support/main_screen.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::order;
using testing::position;
using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

using Commands = testing::MainScreen;

// With no broker, both a plain x on the Positions table and a Ctrl+x on the Orders table stop at
// "Not connected", so the modifier does not get past the broker check. The fixture keeps its own
// broker handle after app.broker is reset, so its call log can still be checked for no calls.
TEST_F(Commands, CancelOrCloseNeedsABroker) {
    app.broker.reset();
    app.state.positions = {position("AAPL", 1)};
    press(U'x');
    EXPECT_EQ(app.status, "Not connected");
    app.focus = Focus::Orders;
    app.order_table.merge({order("o1")});
    press(U'x', KeyModifiers::Ctrl);
    EXPECT_EQ(app.status, "Not connected");
    EXPECT_THAT(broker->calls(), IsEmpty());
}

// The orders table lists orders newest first, so a missing selection means row 0, the newest. A
// cancel sends the chain id when there is one, else the order id. Only the exact upper-case
// finished statuses block a cancel, so "Cancelled" still goes out. A1 is the account the fixture
// makes current.
TEST_F(Commands, CancelTheSelectedOrder) {
    struct Case {
        const char* name;
        std::vector<Order> orders;
        std::optional<std::size_t> selected;
        std::string call;  // "" when nothing is sent
        std::string status;
    };
    // Builds an order with a timestamp, which sets its place in the newest-first list.
    const auto at = [](const char* id, const char* time) { return order(id).time(time); };
    const Case cases[] = {
        {"no selection: the newest", {at("old", "2024-01-01T10:00:00Z"), at("new", "2024-01-01T11:00:00Z")},
         std::nullopt, "cancel_order A1 new", "Cancelling new"},
        {"a selected row of the newest-first list",
         {at("old", "2024-01-01T10:00:00Z"), at("new", "2024-01-01T11:00:00Z")}, 1, "cancel_order A1 old",
         "Cancelling old"},
        {"the chain id, not the order id", {order("7").chain("chain-7")}, 0, "cancel_order A1 chain-7",
         "Cancelling chain-7"},
        {"no chain id: the order id", {order("8").chain(std::nullopt)}, 0, "cancel_order A1 8", "Cancelling 8"},
        {"no status passes", {order("9").status(std::nullopt)}, 0, "cancel_order A1 9", "Cancelling 9"},
        {"another letter case is not finished", {order("10").status("Cancelled")}, 0, "cancel_order A1 10",
         "Cancelling 10"},
        {"a working order", {order("11").status("WORKING")}, 0, "cancel_order A1 11", "Cancelling 11"},
        {"filled", {order("f").status("FILLED")}, 0, "", "Order already FILLED"},
        {"completed", {order("f").status("COMPLETED")}, 0, "", "Order already COMPLETED"},
        {"cancelled", {order("f").status("CANCELLED")}, 0, "", "Order already CANCELLED"},
        {"canceled", {order("f").status("CANCELED")}, 0, "", "Order already CANCELED"},
        {"rejected", {order("f").status("REJECTED")}, 0, "", "Order already REJECTED"},
        {"expired", {order("f").status("EXPIRED")}, 0, "", "Order already EXPIRED"},
        {"a row beyond the list", {order("1")}, 3, "", "No order selected \u2014 use \u2191\u2193 to select"},
        {"an empty table", {}, std::nullopt, "", "No order selected \u2014 use \u2191\u2193 to select"},
    };
    // One app serves every case, so each case clears the table, the selection and the broker's
    // call log first. Otherwise rows or calls from an earlier case would leak into the next.
    for (const auto& c : cases) {
        app.focus = Focus::Orders;
        app.order_table.clear();
        app.order_table.merge(c.orders);
        // A selection of nullopt leaves no row selected, and the cancel then takes row 0. A row
        // past the end gives the selection hint rather than a fallback.
        app.orders_table.select(c.selected);
        broker->clear_calls();
        press(U'x');
        // An empty expected call means the key must not reach the broker at all, whether it was
        // refused for a finished status or had no row to act on.
        if (c.call.empty()) {
            EXPECT_THAT(broker->calls(), IsEmpty()) << c.name;
        } else {
            EXPECT_THAT(broker->calls(), ElementsAre(c.call)) << c.name;
        }
        EXPECT_EQ(app.status, c.status) << c.name;
    }
}

// x and b act on what the focused table shows at the selected row when the
// key is pressed, also right after the orders changed.
TEST_F(Commands, XAndBActOnTheSelectedRowOfTheTableAsItIsNow) {
    // Gives each order a symbol, so the b press can show which row it read.
    const auto at = [](const char* id, const char* symbol, const char* time) {
        return order(id).instrument(symbol).time(time);
    };
    // Each case presses x, then merges orders, then presses x again and finally b. This checks
    // that the row is looked up at press time, not remembered from the first press.
    struct Case {
        const char* name;
        Focus focus;
        std::vector<Order> later;  // merged after the first press
        std::string first_call;
        std::string second_call;
        std::string entry_symbol;  // of b after the second press
    };
    // The start is o1 at 10:00 and o2 at 11:00, shown as [o2, o1] with row 1 = o1. A newer o3
    // gives [o3, o2, o1], so row 1 becomes o2 (IBM). o1 moved to 13:00 gives [o1, o2], so row 1 is
    // again o2. An unchanged o1 keeps row 1 on o1 (AAPL). Positions are untouched by order merges,
    // so row 1 stays MSFT.
    const Case cases[] = {
        {"orders: a newer order pushes the row down", Focus::Orders,
         {at("o3", "TSLA", "2024-01-01T12:00:00Z")}, "cancel_order A1 o1", "cancel_order A1 o2", "IBM"},
        {"orders: the selected order moves to the top", Focus::Orders,
         {at("o1", "AAPL", "2024-01-01T13:00:00Z")}, "cancel_order A1 o1", "cancel_order A1 o2", "IBM"},
        {"orders: a fresh copy of the same order", Focus::Orders,
         {at("o1", "AAPL", "2024-01-01T10:00:00Z")}, "cancel_order A1 o1", "cancel_order A1 o1", "AAPL"},
        {"positions: orders changing do not matter", Focus::Positions,
         {at("o3", "TSLA", "2024-01-01T12:00:00Z")}, "close_position uid-MSFT MSFT", "close_position uid-MSFT MSFT",
         "MSFT"},
    };
    // Labels any failure inside this iteration with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.order_table.clear();
        app.order_table.merge({at("o1", "AAPL", "2024-01-01T10:00:00Z"), at("o2", "IBM", "2024-01-01T11:00:00Z")});
        app.state.positions = {position("AAPL", 1), position("MSFT", 2)};
        app.focus = c.focus;
        // b leaves the app in OrderEntry at the end of each case, so the mode is reset before the
        // next case presses keys that act only on the main screen.
        app.mode = Mode::Main;
        // Both tables select row 1, so whichever table the case focuses has the same row chosen.
        app.orders_table.select(1);
        app.positions_table.select(1);
        broker->clear_calls();
        press(U'x');
        // The merge happens between the two presses. The second x must then act on the table as it
        // now stands.
        app.order_table.merge(c.later);
        press(U'x');
        EXPECT_THAT(broker->calls(), ElementsAre(c.first_call, c.second_call));
        // b opens order entry filled with the symbol of the focused table's selected row at this
        // moment.
        press(U'b');
        EXPECT_EQ(app.mode, Mode::OrderEntry);
        EXPECT_EQ(app.order_entry.symbol, c.entry_symbol);
    }
}

// Without a current account the cancel is still sent, with an empty account field, which is the
// double space in the expected call.
TEST_F(Commands, ACancelWithoutACurrentAccountOrThatFails) {
    app.focus = Focus::Orders;
    app.order_table.merge({order("o1")});
    app.state.current_account.reset();
    press(U'x');
    EXPECT_THAT(broker->calls(), ElementsAre("cancel_order  o1"));
    // A failed cancel puts "Cancel error: " before the error's own text, which for a config error
    // begins with "config error: ".
    broker->cancel_result = CoreError::config("Invalid order ID: o1");
    press(U'x');
    EXPECT_EQ(app.status, "Cancel error: config error: Invalid order ID: o1");
}

// The expected call is "close_position <uid> <symbol>"; the position helper gives each position
// the uid "uid-" plus its symbol. A position with neither symbol nor uid takes both from its key's
// code. A missing or empty symbol is refused before any call.
TEST_F(Commands, CloseTheSelectedPosition) {
    Position by_key;  // neither symbol nor uid: the key's code serves for both
    by_key.position_key = PositionKey{"1", "PC-9"};
    by_key.quantity = 3;
    Position nameless;
    nameless.quantity = 3;
    Position empty_symbol = position("", 3);
    struct Case {
        const char* name;
        std::vector<Position> positions;
        std::optional<std::size_t> selected;
        std::string call;
        std::string status;
    };
    const Case cases[] = {
        {"no selection: row 0", {position("AAPL", 1), position("MSFT", 2)}, std::nullopt,
         "close_position uid-AAPL AAPL", "Closing AAPL"},
        {"the selected row", {position("AAPL", 1), position("MSFT", 2)}, 1, "close_position uid-MSFT MSFT",
         "Closing MSFT"},
        {"symbol and code from the key", {by_key}, 0, "close_position PC-9 PC-9", "Closing PC-9"},
        {"no symbol", {nameless}, 0, "", "No symbol for position"},
        {"an empty symbol", {empty_symbol}, 0, "", "No symbol for position"},
        {"a row beyond the list", {position("AAPL", 1)}, 1, "",
         "No position selected \u2014 use \u2191\u2193 to select"},
        {"no positions", {}, std::nullopt, "", "No position selected \u2014 use \u2191\u2193 to select"},
    };
    for (const auto& c : cases) {
        app.focus = Focus::Positions;
        app.state.positions = c.positions;
        app.positions_table.select(c.selected);
        broker->clear_calls();
        press(U'x');
        if (c.call.empty()) {
            EXPECT_THAT(broker->calls(), IsEmpty()) << c.name;
        } else {
            EXPECT_THAT(broker->calls(), ElementsAre(c.call)) << c.name;
        }
        EXPECT_EQ(app.status, c.status) << c.name;
    }
    // The last case left no selection, so this x closes row 0, AAPL, and checks how a failed close
    // is reported.
    app.state.positions = {position("AAPL", 1)};
    broker->close_result = CoreError::config("Use close_symbol_position for AAPL instead");
    press(U'x');
    EXPECT_EQ(app.status, "Close error: config error: Use close_symbol_position for AAPL instead");
}

// Gives the app the sending end of an order-log channel and keeps the receiving end, so the tests
// can see what a refresh logs. It seeds one OLD position and one old order, also merged into the
// table. Later checks can then tell replaced state from kept table rows.
class Refresh : public testing::MainScreen {
protected:
    void SetUp() override {
        MainScreen::SetUp();
        auto [tx, rx] = make_channel<OrderLogMessage>();
        app.order_log_tx.emplace(std::move(tx));
        log = std::move(rx);
        app.state.positions = {position("OLD", 1)};
        app.state.orders = {order("old")};
        app.order_table.merge(app.state.orders);
    }
    // Drains every queued log message without waiting. An Orders message becomes "account: id id
    // …", with "?" for an order without an id, and any other message becomes "stop".
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        // The loop ends at the first receive that yields no value, so it never blocks on an empty
        // channel.
        for (auto r = log.try_recv(); r.status == RecvStatus::Value; r = log.try_recv()) {
            const auto* o = r.value->get_if<OrderLogMessage::Orders>();
            std::string line = o ? o->account_id + ":" : "stop";
            if (o) {
                for (const auto& ord : o->orders) line += " " + ord.order_id.value_or("?");
            }
            out.push_back(line);
        }
        return out;
    }
    OrderLogReceiver log;
};

// r without a broker reports "Not connected" instead of refreshing.
TEST_F(Refresh, NeedsABroker) {
    app.broker.reset();
    press(U'r');
    EXPECT_EQ(app.status, "Not connected");
}

// An Alt modifier does not stop r. The refresh asks for positions, then orders, then today's order
// history. Each new list replaces the state, while new orders are merged into the table, so the
// table's 3 rows are old plus n1 and n2.
TEST_F(Refresh, AppliesBothListsLogsTheOrdersAndAsksForTodaysHistory) {
    broker->positions_result = std::vector<Position>{position("AAPL", 5)};
    broker->orders_result = std::vector<Order>{order("n1").instrument("AAPL"), order("n2")};
    // Today's window is read before and after the press. The start of the history request must
    // equal one of the two starts, which covers a day change during the press.
    const TimeWindow before = today_window_ms();
    press(U'r', KeyModifiers::Alt);
    const TimeWindow after = today_window_ms();
    EXPECT_EQ(app.status, "Refreshed");
    ASSERT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.state.positions[0].symbol, "AAPL");
    ASSERT_EQ(app.state.orders.size(), 2u);
    EXPECT_EQ(app.order_table.size(), 3u);  // the table keeps what it had
    EXPECT_THAT(logged(), ElementsAre("A1: n1 n2"));
    const auto calls = broker->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "refresh_positions");
    EXPECT_EQ(calls[1], "refresh_orders");
    long long from = 0, to = 0;
    // Both window bounds must parse as integers from the recorded call; a count other than 2 means
    // the call text has another shape.
    ASSERT_EQ(std::sscanf(calls[2].c_str(), "request_order_history %lld %lld", &from, &to), 2) << calls[2];
    EXPECT_TRUE(from == before.start || from == after.start) << from;
    EXPECT_GE(to, before.now);
    EXPECT_LE(to, after.now);
}

// Here both lists come back empty. The state is emptied to match, but the table keeps its old row,
// and no empty order list is sent to the log.
TEST_F(Refresh, EmptyListsEmptyTheStateButNotTheTable) {
    press(U'r');
    EXPECT_EQ(app.status, "Refreshed");
    EXPECT_TRUE(app.state.positions.empty());
    EXPECT_TRUE(app.state.orders.empty());
    EXPECT_EQ(app.order_table.size(), 1u);
    EXPECT_THAT(logged(), IsEmpty());  // an empty list is not logged
}

// With lists_only_as_events set, the refresh calls return no lists. The shown state then stays as
// it was, yet the history request is still made as the third call.
TEST_F(Refresh, NoListsLeaveTheShownListsButStillAskForHistory) {
    broker->lists_only_as_events = true;
    press(U'r');
    EXPECT_EQ(app.status, "Refreshed");
    ASSERT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.state.positions[0].symbol, "OLD");
    ASSERT_EQ(app.state.orders.size(), 1u);
    EXPECT_EQ(app.state.orders[0].order_id, "old");
    EXPECT_THAT(logged(), IsEmpty());
    const auto calls = broker->calls();
    ASSERT_EQ(calls.size(), 3u);
    // rfind with position 0 checks only that the call starts with this prefix, because the window
    // numbers depend on the clock.
    EXPECT_EQ(calls[2].rfind("request_order_history ", 0), 0u) << calls[2];
}

// A failure ends the refresh at that step. A failed positions call skips the orders call and the
// history request and keeps the old positions. A failed orders call keeps the positions already
// applied, leaves the old orders and logs nothing.
TEST_F(Refresh, FailuresStopWhereTheyHappen) {
    broker->positions_result = CoreError::config("IBKR client disconnected");
    press(U'r');
    EXPECT_EQ(app.status, "Refresh error: config error: IBKR client disconnected");
    EXPECT_THAT(broker->calls(), ElementsAre("refresh_positions"));
    EXPECT_EQ(app.state.positions[0].symbol, "OLD");

    broker->clear_calls();
    broker->positions_result = std::vector<Position>{position("NEW", 2)};
    broker->orders_result = CoreError::config("IBKR client disconnected");
    press(U'r');
    EXPECT_EQ(app.status, "Refresh error: config error: IBKR client disconnected");
    EXPECT_THAT(broker->calls(), ElementsAre("refresh_positions", "refresh_orders"));
    EXPECT_EQ(app.state.positions[0].symbol, "NEW");  // the refreshed positions stay
    EXPECT_EQ(app.state.orders[0].order_id, "old");
    EXPECT_THAT(logged(), IsEmpty());
}

// A failed history request does not change the "Refreshed" status. It only appends one debug line
// with the error text.
TEST_F(Refresh, AFailedHistoryRequestIsOnlyLogged) {
    broker->history_result = CoreError::http("timed out");
    press(U'r');
    EXPECT_EQ(app.status, "Refreshed");
    const auto lines = debug_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "request_order_history failed: HTTP error: timed out");
}

// Ctrl+a opens account switching with the cursor on index 1, the row of A1. Alt+Esc opens the
// configuration form filled from the configured base URL. s opens order entry with side 1 and
// Shift+b with side 0. With no accounts a opens nothing, and with no broker it reports "Not
// connected" instead.
TEST_F(Commands, DialogKeysAndTheirModifiers) {
    app.state.accounts = {testing::account("A0"), testing::account("A1")};
    press(U'a', KeyModifiers::Ctrl);
    EXPECT_EQ(app.mode, Mode::SwitchAccount);
    EXPECT_EQ(app.account_cursor, 1u);

    app.mode = Mode::Main;
    app.config.broker.base_url = "https://trade.example";
    press(KeyCode::named(Key::Esc), KeyModifiers::Alt);
    EXPECT_EQ(app.mode, Mode::Configuration);
    EXPECT_EQ(app.config_form.url, "https://trade.example");

    app.mode = Mode::Main;
    app.active_symbol = "AAPL";
    press(U's');
    EXPECT_EQ(app.mode, Mode::OrderEntry);
    EXPECT_EQ(app.order_entry.side, 1);
    app.mode = Mode::Main;
    press(U'b', KeyModifiers::Shift);
    EXPECT_EQ(app.mode, Mode::OrderEntry);
    EXPECT_EQ(app.order_entry.side, 0);

    app.mode = Mode::Main;
    app.state.accounts.clear();
    press(U'a');
    EXPECT_EQ(app.status, "No accounts available");
    EXPECT_EQ(app.mode, Mode::Main);
    app.broker.reset();
    press(U'a');
    EXPECT_EQ(app.status, "Not connected");
}

// The replaced connect function fails, yet right after the press the app is still connecting with
// the connecting status. So its result is not applied within the press.
TEST_F(Commands, CtrlCStartsAConnectLikeC) {
    app.broker.reset();
    app.connect = [](Config) { return ConnectResult(CoreError::config("refused")); };
    EXPECT_FALSE(press(U'c', KeyModifiers::Ctrl));
    EXPECT_TRUE(app.connecting);
    EXPECT_EQ(app.status, "Connecting to dxTrade\u2026");
    // d while connecting disconnects; the worker's result is then dropped.
    press(U'd', KeyModifiers::Ctrl);
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_FALSE(app.connecting);
    // Once disconnected there is no broker, so a plain d now reports "Not connected".
    press(U'd');
    EXPECT_EQ(app.status, "Not connected");
}

}  // namespace
}  // namespace halvoran::app
