#include "halvoran/app/event_loop.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/app/connection.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/draw.hpp"
#include "halvoran/app/main_keys.hpp"

namespace halvoran::app {

std::chrono::milliseconds input_wait(std::uint64_t refresh_ms) {
    // The console's poll takes an int: a larger setting would wrap into an
    // endless (negative) wait.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(refresh_ms < kMax ? refresh_ms : kMax));
}

namespace {
// The events after which the state's order list may differ: a new list, a
// list set aside for the account that became current, a rejection reason.
bool may_change_orders(const BrokerEvent& event) {
    return event.is<BrokerEvent::Orders>() || event.is<BrokerEvent::Accounts>() ||
           event.is<BrokerEvent::OrderRejection>();
}
}  // namespace

std::size_t drain_events(App& app) {
    if (!app.event_rx) return 0;
    std::vector<BrokerEvent> events;
    for (;;) {
        auto r = app.event_rx->try_recv();
        if (r.status == RecvStatus::Closed) report_event_stream_closed(app);
        if (r.status != RecvStatus::Value) break;
        events.push_back(std::move(*r.value));
    }
    for (auto& event : events) {
        if (app.order_log_tx) {
            if (const auto* orders = event.get_if<BrokerEvent::Orders>()) {
                log_orders(*app.order_log_tx, orders->account_id, orders->orders);
            }
        }
        if (const auto* answering = event.get_if<BrokerEvent::Answering>()) report_broker_answering(app, *answering);
        const bool orders = may_change_orders(event);
        app.state.apply(std::move(event));
        // Each list as it is applied: the state keeps only the latest one, and
        // an earlier list of the same pass would never reach the table.
        if (orders) merge_orders(app);
    }
    return events.size();
}

void merge_orders(App& app) { app.order_table.merge(app.state.orders); }

namespace {
void clamp(tui::TableState& table, std::size_t rows) {
    const auto selected = table.selected();
    if (!selected || *selected < rows) return;
    table.select(rows == 0 ? std::nullopt : std::optional<std::size_t>(rows - 1));
}
}  // namespace

void clamp_selections(App& app) {
    clamp(app.positions_table, app.state.positions.size());
    clamp(app.orders_table, app.order_table.size());
    const std::size_t accounts = app.state.accounts.size();
    if (accounts > 0 && app.account_cursor > accounts - 1) app.account_cursor = accounts - 1;
}

void update_active_symbol(App& app) {
    std::optional<std::string> candidate;
    if (app.focus == Focus::Orders) {
        if (const auto row = app.orders_table.selected()) {
            const auto& orders = app.order_table.newest_first();
            if (*row < orders.size()) candidate = orders[*row]->instrument;
        }
    } else if (const auto row = app.positions_table.selected()) {
        if (*row < app.state.positions.size()) candidate = app.state.positions[*row].symbol;
    }
    if (!candidate || candidate == app.active_symbol) return;
    if (debug_log_is_open()) debug_log_line("active symbol \u2192 " + *candidate + "\n");
    if (auto broker = app.broker) {
        // Quotes that cannot be subscribed simply do not arrive.
        (void)broker->subscribe_quotes({std::string_view(*candidate)});
    }
    app.active_symbol = std::move(candidate);
}

bool dispatch_event(App& app, const tui::Event& event) {
    const auto* key = std::get_if<tui::KeyEvent>(&event);
    if (key == nullptr || key->kind != tui::KeyKind::Press) return false;
    switch (app.mode) {
        case Mode::Main:
            return handle_main_key(app, key->code, key->modifiers);
        case Mode::OrderEntry:
            handle_order_entry_key(app, key->code, key->modifiers);
            return false;
        case Mode::SwitchAccount:
            handle_switch_account_key(app, key->code, key->modifiers);
            return false;
        case Mode::Configuration:
            handle_config_key(app, key->code, key->modifiers);
            return false;
    }
    return false;
}

namespace {

// The pass steps before the draw. True when something arrived or the status
// changed, so the screen may differ from the last frame.
bool take_in(App& app) {
    const std::string status = app.status;
    const bool connecting = app.connecting;
    take_connect_result(app);
    const std::size_t events = drain_events(app);
    take_order_log_reports(app);
    // After a clear the state's list, still the last one the broker sent,
    // comes back as it did before the clear.
    if (app.order_table.needs_refill()) merge_orders(app);
    clamp_selections(app);
    update_active_symbol(app);
    return events > 0 || connecting != app.connecting || status != app.status;
}

}  // namespace

Result<bool> run_pass(App& app, tui::Terminal& terminal, tui::EventSource& events) {
    if (take_in(app)) app.screen_stale = true;
    auto resized = terminal.size_changed();
    if (!resized) return std::move(resized).take_error();
    // Nothing drawn depends on the clock: an idle pass has nothing to draw.
    if (app.screen_stale || resized.value() || terminal.blank()) {
        auto drawn = terminal.draw([&](tui::Frame& frame) { draw(frame, frame.area(), app); });
        if (!drawn) return std::move(drawn).take_error();
        app.screen_stale = false;
    }
    auto event = events.next_event(input_wait(app.refresh_ms));
    if (!event) return std::move(event).take_error();
    if (!event.value()) return false;
    app.screen_stale = true;
    if (dispatch_event(app, *event.value())) return true;
    // Input that is already waiting (fast typing, a paste without brackets)
    // is handled whole before the next draw. Each key still comes after the
    // steps of a pass, so a hotkey after j acts on the newly selected symbol.
    for (;;) {
        auto waiting = events.waiting_event();
        if (!waiting) return std::move(waiting).take_error();
        if (!waiting.value()) return false;
        take_in(app);
        if (dispatch_event(app, *waiting.value())) return true;
    }
}

Result<void> run(App& app, Console& console) {
    if (auto r = console.enable_raw_mode(); !r) return r;
    if (auto r = console.enter_alternate_screen(); !r) return r;
    if (auto r = console.backend().flush(); !r) return r;
    auto created = tui::Terminal::create(console.backend());
    if (!created) return std::move(created).take_error();
    std::optional<tui::Terminal> terminal(std::move(created).value());
    if (auto r = terminal->clear(); !r) return r;

    for (;;) {
        auto pass = run_pass(app, *terminal, console.events());
        if (!pass) return std::move(pass).take_error();
        if (pass.value()) break;
    }

    OrderLoggerThread logger = disconnect(app);
    if (auto r = console.disable_raw_mode(); !r) return r;
    if (auto r = console.leave_alternate_screen(); !r) return r;
    if (auto r = console.backend().flush(); !r) return r;
    terminal.reset();  // shows the cursor again
    (void)console.backend().flush();
    // The orders sent before Stop reach the database before the process ends;
    // a logger that hangs does not keep the program from quitting.
    logger.wait_for(app.order_logger_quit_wait);
    // Rows of the last writes that did not go in still reach the debug log.
    take_order_log_reports(app);
    return {};
}

}  // namespace halvoran::app
