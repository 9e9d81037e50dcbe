#include "halvoran/app/connection.hpp"

#include <utility>

#include "halvoran/app/debug_log.hpp"

namespace halvoran::app {

void take_connect_result(App& app) {
    if (!app.connect_rx) return;
    // Installing a connection arrives with the connect command.
}

OrderLoggerThread disconnect(App& app) {
    debug_log_line("disconnecting\n");
    if (auto broker = std::exchange(app.broker, nullptr)) broker->shutdown();
    if (app.order_log_tx) {
        drop_order_log_message(app.order_log_tx->send(OrderLogMessage::Stop{}));
        app.order_log_tx.reset();
    }
    OrderLoggerThread logger = std::move(app.order_logger);
    app.event_rx.reset();
    app.connect_rx.reset();
    app.connecting = false;
    app.broker_name.clear();
    app.state = TradingState::empty();
    app.order_table.clear();
    app.positions_table = tui::TableState{};
    app.orders_table = tui::TableState{};
    app.order_entry = OrderEntryForm{};
    app.active_symbol.reset();
    app.mode = Mode::Main;
    app.status = "Disconnected";
    return logger;
}

}  // namespace halvoran::app
