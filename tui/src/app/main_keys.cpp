/*
 * Turns one key press on the main screen into an action on the App record. handle_main_key deals
 * with the arrows, Tab and Esc itself, passes characters to the single-letter commands of
 * command_key, and hands every key neither of them takes to run_hotkeys. Selection and focus act
 * on whichever of the positions or orders table has focus. Refresh, cancel and close copy the
 * shared broker pointer first and report each outcome in app.status instead of failing.
 */
#include "halvoran/app/main_keys.hpp"

#include <string>
#include <utility>
#include <vector>

#include "halvoran/app/connection.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/app/order_table.hpp"
#include "halvoran/app/time_window.hpp"
#include "hotkeys.hpp"

namespace halvoran::app {

namespace {

using tui::Key;

std::size_t focused_rows(const App& app) {
    // The orders count is the size of the OrderTable, which is also the length of the newest-first
    // view that order_at_row indexes.
    return app.focus == Focus::Positions ? app.state.positions.size() : app.order_table.size();
}

tui::TableState& focused_table(App& app) {
    return app.focus == Focus::Positions ? app.positions_table : app.orders_table;
}

// Wraps at both ends: with 3 rows, down from row 2 gives 0 and up from row 0 gives 2. With no
// selection, down reads it as row 0 and selects row 1 (row 0 when n is 1), and up selects the last
// row.
void move_selection(App& app, bool down) {
    const std::size_t n = focused_rows(app);
    if (n == 0) return;
    auto& table = focused_table(app);
    const std::size_t row = table.selected().value_or(0);
    if (down) {
        table.select((row + 1) % n);
    } else {
        table.select(row == 0 || !table.selected() ? n - 1 : row - 1);
    }
}

void switch_focus(App& app) {
    // The table that gains focus gets row 0 selected when it has rows but no selection, so x and
    // b/s have a row to act on.
    if (app.focus == Focus::Positions) {
        if (!app.orders_table.selected() && !app.order_table.empty()) app.orders_table.select(0);
        app.focus = Focus::Orders;
    } else {
        if (!app.positions_table.selected() && !app.state.positions.empty()) app.positions_table.select(0);
        app.focus = Focus::Positions;
    }
}

void refresh(App& app) {
    if (!app.broker) {
        app.status = "Not connected";
        return;
    }
    // The local shared pointer keeps the broker object alive through these calls even if
    // app.broker is reset meanwhile.
    const auto broker = app.broker;
    const std::string account = app.state.current_account_id().value_or("");
    auto positions = broker->refresh_positions();
    // Each failure stops the later steps, so a failed positions call also skips the orders and the
    // history request.
    if (!positions) {
        app.status = "Refresh error: " + positions.error().message();
        return;
    }
    // A successful call with no value leaves the state as it was.
    if (positions.value()) app.state.apply(BrokerEvent::Positions{account, std::move(*positions.value())});
    auto orders = broker->refresh_orders();
    if (!orders) {
        // The positions applied above stay.
        app.status = "Refresh error: " + orders.error().message();
        return;
    }
    if (orders.value()) {
        // Orders are logged before they are applied, and only when an order log channel exists;
        // merge_orders runs once the state holds the new list.
        if (app.order_log_tx) log_orders(*app.order_log_tx, account, *orders.value());
        app.state.apply(BrokerEvent::Orders{account, std::move(*orders.value())});
        merge_orders(app);
    }
    const TimeWindow window = today_window_ms();
    // A failed history request only goes to the debug log; the status still reads Refreshed.
    if (auto history = broker->request_order_history(window.start, window.now); !history) {
        debug_log_line("request_order_history failed: " + history.error().message() + "\n");
    }
    app.status = "Refreshed";
}

void cancel_selected_order(App& app) {
    // With no selection row 0 is tried, so an empty table ends in the "No order selected" status.
    const std::size_t row = app.orders_table.selected().value_or(0);
    // A copy of the one order: the broker call below may take long, and
    // nothing must point into the table meanwhile.
    const std::optional<Order> selected = order_at_row(app.order_table, row);
    if (!selected) {
        app.status = "No order selected \u2014 use \u2191\u2193 to select";
        return;
    }
    const Order& order = *selected;
    // is_finished is true only when a status is present, so dereferencing it is valid here.
    if (is_finished(order)) {
        app.status = "Order already " + *order.status;
        return;
    }
    const std::string account = app.state.current_account_id().value_or("");
    // The key under which the order table holds the order.
    const std::optional<std::string>& id = order.order_chain_id ? order.order_chain_id : order.order_id;
    // A present but empty orderChainId is still chosen over orderId, as in order_key, and ends
    // here as "No order ID".
    if (!id || id->empty()) {
        app.status = "No order ID";
        return;
    }
    const auto broker = app.broker;
    auto cancelled = broker->cancel_order(account, *id);
    app.status = cancelled ? "Cancelling " + *id : "Cancel error: " + cancelled.error().message();
}

void close_selected_position(App& app) {
    const std::size_t row = app.positions_table.selected().value_or(0);
    if (row >= app.state.positions.size()) {
        app.status = "No position selected \u2014 use \u2191\u2193 to select";
        return;
    }
    const Position& position = app.state.positions[row];
    std::string symbol;
    // A present but empty symbol is not replaced by the position code and ends as "No symbol for
    // position".
    if (position.symbol) {
        symbol = *position.symbol;
    } else if (position.position_key && position.position_key->position_code) {
        symbol = *position.position_key->position_code;
    }
    if (symbol.empty()) {
        app.status = "No symbol for position";
        return;
    }
    const std::string code = position_code(position);
    const auto broker = app.broker;
    auto closed = broker->close_position(code, symbol);
    app.status = closed ? "Closing " + symbol : "Close error: " + closed.error().message();
}

void close_or_cancel(App& app) {
    // This check covers both paths, so cancel_selected_order and close_selected_position can
    // dereference their broker copy.
    if (!app.broker) {
        app.status = "Not connected";
        return;
    }
    if (app.focus == Focus::Orders) {
        cancel_selected_order(app);
    } else {
        close_selected_position(app);
    }
}

// The command letters; they act whatever modifiers are held.
bool command_key(App& app, char32_t ch, bool& quit) {
    switch (ch) {
        case U'k':
            move_selection(app, false);
            return true;
        case U'j':
            move_selection(app, true);
            return true;
        case U'a':
            open_switch_account(app);
            return true;
        case U'b':
            open_order_entry(app, kSideBuy);
            return true;
        case U's':
            open_order_entry(app, kSideSell);
            return true;
        case U'c':
            start_connect(app);
            return true;
        case U'd':
            // d also stops a connection attempt still in progress.
            if (app.broker || app.connecting) {
                disconnect(app);
            } else {
                app.status = "Not connected";
            }
            return true;
        case U'q':
            quit = true;
            return true;
        case U'r':
            refresh(app);
            return true;
        case U'x':
            close_or_cancel(app);
            return true;
        default:
            // Unknown characters return false, so handle_main_key passes them on to the hotkeys.
            return false;
    }
}

}  // namespace

bool handle_main_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers) {
    switch (code.key) {
        case Key::Up:
            move_selection(app, false);
            return false;
        case Key::Down:
            move_selection(app, true);
            return false;
        case Key::Tab:
            switch_focus(app);
            return false;
        case Key::Esc:
            open_config_dialog(app);
            return false;
        case Key::Char: {
            bool quit = false;
            if (command_key(app, code.ch, quit)) return quit;
            break;
        }
        default:
            break;
    }
    // Reached by every key not handled above, with its modifiers.
    run_hotkeys(app, code, modifiers);
    return false;
}

}  // namespace halvoran::app
