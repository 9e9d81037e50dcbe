/*
 * Exercises the main-screen key handler: each test builds an App by hand, sends one key through
 * handle_main_key, then checks the focus, the table selections, the status text and the connection
 * fields. handle_main_key returns true only when the key should quit the program. The selection
 * test runs every case once with each table focused, and also checks that the other table stays
 * unselected. The disconnect test fills every connection field with live channel ends and a
 * FakeBroker, so the effects of 'd' can be seen from the far end of each channel.
 */
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/connection.hpp"
#include "halvoran/app/main_keys.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using testing::FakeBroker;
using testing::order;
using testing::position;
using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

// The ids are distinct (o0, o1, …), so no merged order replaces another and the order table holds
// exactly `orders` entries.
App with_rows(std::size_t positions, std::size_t orders) {
    App app;
    for (std::size_t i = 0; i < positions; ++i) app.state.positions.push_back(position("P" + std::to_string(i), 1));
    for (std::size_t i = 0; i < orders; ++i) app.order_table.merge({order("o" + std::to_string(i))});
    return app;
}

// A missing selection acts like row 0 before the move. With 3 rows, Down gives 1, and Up wraps
// from 0 to 2. With one row, Down wraps back to 0. With an empty table there is no row to pick, so
// the selection stays nullopt.
TEST(MainKeys, SelectionMovesAndWrapsInTheFocusedTable) {
    const KeyCode up = KeyCode::named(Key::Up), down = KeyCode::named(Key::Down);
    const KeyCode k = KeyCode::character(U'k'), j = KeyCode::character(U'j');
    struct Case {
        const char* name;
        std::size_t rows;
        std::optional<std::size_t> selected;
        KeyCode key;
        KeyModifiers mods;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"down without selection", 3, std::nullopt, down, {}, 1},
        {"down without selection, one row", 1, std::nullopt, down, {}, 0},
        {"up without selection", 3, std::nullopt, up, {}, 2},
        {"up on row 0 wraps", 3, 0, up, {}, 2},
        {"down on the last row wraps", 3, 2, down, {}, 0},
        {"up in the middle", 3, 2, up, {}, 1},
        {"j is down", 3, 0, j, {}, 1},
        {"k is up", 3, 1, k, {}, 0},
        {"modifiers do not matter", 3, 0, down, KeyModifiers::Shift, 1},
        {"ctrl+j is j", 3, 0, j, KeyModifiers::Ctrl, 1},
        {"empty table: up", 0, std::nullopt, up, {}, std::nullopt},
        {"empty table: j", 0, std::nullopt, j, {}, std::nullopt},
    };
    for (Focus focus : {Focus::Positions, Focus::Orders}) {
        for (const auto& c : cases) {
            // The unfocused table always gets 5 rows, so a key sent to the wrong table would move
            // its selection and fail the check that it stays nullopt.
            App app = with_rows(focus == Focus::Positions ? c.rows : 5, focus == Focus::Orders ? c.rows : 5);
            app.focus = focus;
            auto& table = focus == Focus::Positions ? app.positions_table : app.orders_table;
            auto& other = focus == Focus::Positions ? app.orders_table : app.positions_table;
            table.select(c.selected);
            // Movement keys never ask to quit, so the handler returns false.
            EXPECT_FALSE(handle_main_key(app, c.key, c.mods));
            EXPECT_EQ(table.selected(), c.expected) << c.name;
            EXPECT_EQ(other.selected(), std::nullopt) << c.name;
        }
    }
}

// Tab toggles between the two tables. It selects row 0 only when the table it lands on has no
// selection, and it keeps an existing selection. With just two focuses, Shift+Tab also lands on
// the other table.
TEST(MainKeys, TabSwitchesFocusAndSelectsTheFirstRowOfAnUnselectedTable) {
    App app = with_rows(2, 3);
    const auto tab = KeyCode::named(Key::Tab);
    handle_main_key(app, tab, {});
    EXPECT_EQ(app.focus, Focus::Orders);
    EXPECT_EQ(app.orders_table.selected(), 0u);
    app.orders_table.select(2);
    handle_main_key(app, tab, {});
    EXPECT_EQ(app.focus, Focus::Positions);
    EXPECT_EQ(app.positions_table.selected(), 0u);
    app.positions_table.select(1);
    handle_main_key(app, tab, KeyModifiers::Shift);
    EXPECT_EQ(app.focus, Focus::Orders);
    EXPECT_EQ(app.orders_table.selected(), 2u);  // kept
    EXPECT_EQ(app.positions_table.selected(), 1u);

    // With no orders there is no row 0, so focus still moves but the orders table stays
    // unselected.
    App empty;
    handle_main_key(empty, tab, {});
    EXPECT_EQ(empty.focus, Focus::Orders);
    EXPECT_EQ(empty.orders_table.selected(), std::nullopt);
}

// Only lowercase 'q' quits, and a Ctrl modifier does not stop it; 'Q' with Shift is a different
// character and does nothing.
TEST(MainKeys, OnlyQQuits) {
    App app;
    EXPECT_TRUE(handle_main_key(app, KeyCode::character(U'q'), {}));
    EXPECT_TRUE(handle_main_key(app, KeyCode::character(U'q'), KeyModifiers::Ctrl));
    EXPECT_FALSE(handle_main_key(app, KeyCode::character(U'Q'), KeyModifiers::Shift));
    EXPECT_FALSE(handle_main_key(app, KeyCode::named(Key::Enter), {}));
}

// Without a broker, 'd' only replaces the status text.
TEST(MainKeys, DWithoutAConnectionSaysSo) {
    App app;
    app.status = "old";
    handle_main_key(app, KeyCode::character(U'd'), {});
    EXPECT_EQ(app.status, "Not connected");
}

// Every connection field is set up here so that each reset can be checked. Focus, account_cursor,
// refresh_ms and config_form are set too, to prove they survive the disconnect.
TEST(Disconnect, ResetsEveryConnectionFieldAndKeepsTheRest) {
    App app;
    auto broker = std::make_shared<FakeBroker>();
    app.broker = broker;
    app.broker_name = "fake";
    auto [etx, erx] = make_channel<BrokerEvent>();
    app.event_rx.emplace(std::move(erx));
    auto [ctx, crx] = make_channel<ConnectResult>();
    app.connect_rx.emplace(std::move(crx));
    app.connecting = true;
    auto [ltx, lrx] = make_channel<OrderLogMessage>();
    app.order_log_tx.emplace(std::move(ltx));
    app.state.positions = {position("AAPL", 1)};
    app.state.accounts = {testing::account("A")};
    app.order_table.merge({order("1")});
    app.positions_table.select(0);
    app.positions_table.set_offset(3);
    app.orders_table.select(0);
    app.order_entry.symbol = "AAPL";
    app.order_entry.side = 1;
    app.active_symbol = "AAPL";
    app.mode = Mode::OrderEntry;
    app.focus = Focus::Orders;
    app.account_cursor = 2;
    app.refresh_ms = 50;
    app.config_form.url = "https://x";

    handle_main_key(app, KeyCode::character(U'd'), {});

    EXPECT_THAT(broker->calls(), ElementsAre("shutdown"));
    // The Stop message must reach the order-log receiver before its sender is dropped; otherwise
    // the logger would only ever see Closed.
    auto stop = lrx.try_recv();
    ASSERT_EQ(stop.status, RecvStatus::Value);
    EXPECT_TRUE(stop.value->is<OrderLogMessage::Stop>());
    EXPECT_EQ(lrx.try_recv().status, RecvStatus::Closed);  // the only sender is gone
    // A send returns a value only when it fails, which shows that both receivers were dropped.
    EXPECT_TRUE(etx.send(BrokerEvent::Tick{}).has_value());  // the stream's next send fails
    EXPECT_TRUE(ctx.send(ConnectResult(CoreError::config("late"))).has_value());
    EXPECT_EQ(app.broker, nullptr);
    EXPECT_FALSE(app.event_rx || app.connect_rx || app.order_log_tx || app.connecting);
    EXPECT_EQ(app.broker_name, "");
    EXPECT_EQ(app.state, TradingState::empty());
    EXPECT_TRUE(app.order_table.empty());
    EXPECT_EQ(app.positions_table, tui::TableState{});
    EXPECT_EQ(app.orders_table, tui::TableState{});
    EXPECT_EQ(app.order_entry, OrderEntryForm{});
    EXPECT_EQ(app.active_symbol, std::nullopt);
    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_EQ(app.focus, Focus::Orders);
    EXPECT_EQ(app.account_cursor, 2u);
    EXPECT_EQ(app.refresh_ms, 50u);
    EXPECT_EQ(app.config_form.url, "https://x");
}

}  // namespace
}  // namespace halvoran::app
