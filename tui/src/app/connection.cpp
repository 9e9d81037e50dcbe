/*
 * Connects the app to its configured broker on a worker thread and installs the result on the UI
 * side. start_connect spawns a detached worker that waits for its turn at a shared ConnectGate,
 * connects, and sends the result over a channel. take_connect_result polls that channel, and
 * install moves the connection's state and event stream into the App and starts a fresh order
 * logger. disconnect undoes all of this, cancels a pending connect through its stop source, and
 * hands the order logger thread back to the caller. The remaining functions turn order logger
 * reports and broker liveness events into the status line and the debug log.
 */
#include "halvoran/app/connection.hpp"

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/connect.hpp"
#include "halvoran/text.hpp"
#include "halvoran/thread_guard.hpp"

namespace halvoran::app {

namespace {

// Any type other than Ibkr is labelled dxTrade, matching the choice made in
// connect_configured_broker.
const char* broker_label(BrokerType type) { return type == BrokerType::Ibkr ? "IBKR" : "dxTrade"; }

// The order logger's set-up errors carry their own full text.
std::string io_text(const CoreError& error) {
    if (const auto* io = error.get_if<CoreError::Io>()) return io->message;
    return error.message();
}

// Orders would silently go unlogged: the trader has to know.
void order_logger_failed(App& app, const std::string& text) {
    debug_log_line("order logger failed: " + text + "\n");
    app.status = "Order logger failed: " + text;
}

// "HH:MM:SS" of the local wall clock.
std::string local_time_of_day(std::int64_t epoch_ms) {
    // Milliseconds are truncated to whole seconds, so 1500 ms becomes second 1; if the conversion
    // or the formatting fails, the text is "?".
    const auto seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm local{};
    char text[16] = "";
    if (localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) {
        return "?";
    }
    return text;
}

// When the new logger fails to start, any previous logger and its sender stay in place and only
// the status reports the error.
void start_order_log(App& app) {
    auto [reports_tx, reports] = make_channel<OrderLogReport>();
    auto started = start_order_logger(order_log_path(), std::move(reports_tx));
    if (!started) {
        order_logger_failed(app, io_text(started.error()));
        return;
    }
    // The old logger loses its last sender here and ends after what it holds.
    app.order_log_tx = std::move(started.value().sender);
    app.order_logger = std::move(started.value().thread);
    // One report channel is added per logger started; take_order_log_reports removes each one only
    // after it closes, so late reports from older loggers are still shown.
    app.order_log_reports.push_back(std::move(reports));
}

// Uses the singular only for exactly one: 0 rows, 1 row, 2 rows.
std::string rows_text(std::size_t rows) { return std::to_string(rows) + (rows == 1 ? " row" : " rows"); }

void show_order_log_report(App& app, const OrderLogReport& report) {
    // Report text is made valid UTF-8 before it reaches the status line or the log.
    const std::string text = to_valid_utf8(report.text);
    switch (report.kind) {
        case OrderLogReport::Kind::LoggerFailed:
            order_logger_failed(app, text);
            return;
        // Lost rows go to the status line, while the writing-again and gap reports go only to the
        // debug log.
        case OrderLogReport::Kind::RowsLost:
            app.status = "Order log: " + text + " \u2014 some orders were not logged";
            debug_log_line("order log write failed: " + text + "\n");
            return;
        case OrderLogReport::Kind::WritingAgain:
            debug_log_line("order log writing again: " + rows_text(report.rows) + " not written\n");
            return;
        case OrderLogReport::Kind::EndedInGap:
            debug_log_line("order log stopped: " + rows_text(report.rows) + " not written\n");
            return;
    }
}

// The starter is called only after the state and the merged orders are in place, and app.broker is
// set only when the stream starts, so a failed stream leaves the app without a broker.
void install(App& app, Connection connection) {
    app.broker_name = connection.broker ? std::string(connection.broker->name()) : std::string();
    app.state = std::move(connection.state);
    // The snapshot's orders enter the table now; later lists come as events.
    merge_orders(app);
    auto stream = std::move(connection.starter)();
    if (stream) {
        app.broker = std::move(connection.broker);
        app.event_rx = std::move(stream.value().events);
        app.stream_closed_reported = false;
        app.silence_status.clear();
        app.status = "Connected to " + app.broker_name;
        debug_log_line("connected to " + app.broker_name + "\n");
        // The stream thread is detached; disconnect does not join it.
        stream.value().thread.detach();
    } else {
        const std::string text = stream.error().message();
        app.status = "Stream failed: " + text;
        debug_log_line("stream failed: " + text + "\n");
    }
    // Connecting ends here whether or not the stream started, and a new order logger starts in
    // both cases.
    app.connecting = false;
    app.connect_rx.reset();
    start_order_log(app);
    // A broker whose stream failed is released only now, after the order log.
}

// One worker's turn at the gate. It ends however the connect ends, a throw
// included, and only after an unreceived result (and the connection in it)
// has been released.
class GateTurn {
public:
    // A null gate gives no serialisation: wait succeeds at once and the destructor does nothing.
    explicit GateTurn(ConnectGate* gate) : gate_(gate) {}
    GateTurn(const GateTurn&) = delete;
    GateTurn& operator=(const GateTurn&) = delete;
    // Releases the gate only if this turn took it, and notifies after unlocking so a woken waiter
    // can take the mutex at once.
    ~GateTurn() {
        if (!gate_ || !held_) return;
        {
            std::lock_guard lock(gate_->mutex);
            gate_->busy = false;
        }
        gate_->changed.notify_all();
    }
    // False when the stop came first.
    bool wait(const std::stop_token& stop) {
        if (!gate_) return true;
        std::unique_lock lock(gate_->mutex);
        // The waiting count is raised and announced before blocking, so anything waiting on the
        // gate's condition sees that a worker is queued.
        ++gate_->waiting;
        gate_->changed.notify_all();
        // The stop-aware wait returns the predicate's value, so false means the stop was requested
        // while another worker still held the gate.
        const bool turn = gate_->changed.wait(lock, stop, [this] { return !gate_->busy; });
        --gate_->waiting;
        if (!turn) return false;
        // busy and held_ are set together under the lock, so only the turn that took the gate
        // releases it.
        gate_->busy = held_ = true;
        return true;
    }

private:
    ConnectGate* gate_;
    bool held_ = false;
};

}  // namespace

ConnectResult connect_configured_broker(Config config, std::stop_token stop) {
    if (config.broker.broker_type == BrokerType::Ibkr) return ibkr_connect(std::move(config), std::move(stop));
    return dxtrade_connect(std::move(config), std::move(stop));
}

void connect_worker(Sender<ConnectResult> tx, Config config, ConnectFunction connect, std::stop_token stop,
                    std::shared_ptr<ConnectGate> gate) noexcept {
    run_guarded("connect", [&] {
        // The turn is declared before the result, so the result and its connection are destroyed
        // before the gate is released; a stop before the turn returns without sending anything.
        GateTurn turn(gate.get());
        if (!turn.wait(stop)) return;
        // An injected app.connect replaces the broker choice; when it is empty, the configured
        // broker is used.
        ConnectResult result = connect ? connect(std::move(config), stop)
                                       : connect_configured_broker(std::move(config), stop);
        // When the user disconnected meanwhile the send hands the result back,
        // and releasing it closes the connection it holds.
        (void)tx.send(std::move(result));
    });
}

// Refuses while connected or connecting, so each App has at most one pending result; a new connect
// can still start behind an abandoned one, and the gate makes it wait.
void start_connect(App& app) {
    if (app.broker || app.connecting) {
        app.status = "Already connected \u2014 press d to disconnect";
        return;
    }
    try {
        // The worker gets its own copy of the config, so later saves in the dialog do not affect a
        // connect in flight.
        Config copy = app.config;
        auto [tx, rx] = make_channel<ConnectResult>();
        // One gate per App, created on the first connect and shared by every later worker.
        if (!app.connect_gate) app.connect_gate = std::make_shared<ConnectGate>();
        std::stop_source stop;
        std::thread([tx = std::move(tx), copy = std::move(copy), connect = app.connect, token = stop.get_token(),
                     gate = app.connect_gate]() mutable noexcept {
            connect_worker(std::move(tx), std::move(copy), std::move(connect), std::move(token), std::move(gate));
        }).detach();
        app.connect_rx = std::move(rx);
        app.connect_stop = std::move(stop);
        app.connecting = true;
        app.status = std::string("Connecting to ") + broker_label(app.config.broker.broker_type) + "\u2026";
    } catch (const std::system_error& e) {
        app.status = "Connection failed: Failed to spawn connection thread: " + to_valid_utf8(e.code().message());
    } catch (const std::exception& e) {
        app.status = "Connection failed: Failed to spawn connection thread: " + to_valid_utf8(e.what());
    }
}

// Polls without blocking; an Empty result leaves everything for the next call.
void take_connect_result(App& app) {
    if (!app.connect_rx) return;
    auto received = app.connect_rx->try_recv();
    switch (received.status) {
        case RecvStatus::Empty:
            return;
        // A closed channel with no value means the worker's sender went away without a result, so
        // the connect counts as ended.
        case RecvStatus::Closed:
            app.status = "Connection thread died";
            app.connecting = false;
            app.connect_rx.reset();
            app.connect_stop.reset();
            return;
        case RecvStatus::Value:
            break;
    }
    // The stop source is dropped on success and on failure alike, so a later disconnect cannot
    // cancel a connect that has already finished.
    app.connect_stop.reset();
    ConnectResult result = std::move(*received.value);
    if (!result) {
        const std::string text = result.error().message();
        app.status = "Connection failed: " + text;
        app.connecting = false;
        app.connect_rx.reset();
        debug_log_line("connection failed: " + text + "\n");
        return;
    }
    install(app, std::move(result).value());
}

void report_event_stream_closed(App& app) {
    // The closure is reported once per stream: the flag stays set until disconnect or the next
    // install clears it.
    if (app.stream_closed_reported || !app.broker || !app.event_rx) return;
    app.stream_closed_reported = true;
    app.status = "Stream closed \u2014 press d, then c to reconnect";
    debug_log_line("stream closed\n");
}

void take_order_log_reports(App& app) {
    auto& all = app.order_log_reports;
    // Drains every pending report from every logger, old and new, in one call; erase returns the
    // next iterator, so no channel is skipped.
    for (auto it = all.begin(); it != all.end();) {
        auto report = it->try_recv();
        if (report.status == RecvStatus::Value) {
            show_order_log_report(app, *report.value);
        } else if (report.status == RecvStatus::Closed) {
            it = all.erase(it);  // that logger has ended and said all it had to
        } else {
            ++it;
        }
    }
}

void report_broker_answering(App& app, const BrokerEvent::Answering& answering) {
    // Ignored once the stream is reported closed or when there is no broker, so the closed-stream
    // message is kept.
    if (app.stream_closed_reported || !app.broker) return;
    if (!answering.answering) {
        app.status = "TWS is not answering";
        // positions_ms, when present, is shown as local time, for example "TWS is not answering —
        // positions from 14:03:07".
        if (answering.positions_ms) app.status += " \u2014 positions from " + local_time_of_day(*answering.positions_ms);
        app.silence_status = app.status;
        debug_log_line("tws not answering\n");
        return;
    }
    // The status is replaced only if it still shows the silence message, so any newer status set
    // meanwhile is kept.
    if (!app.silence_status.empty() && app.status == app.silence_status) app.status = "TWS is answering again";
    app.silence_status.clear();
    debug_log_line("tws answering again\n");
}

std::filesystem::path order_log_path() {
    const char* home = std::getenv("HOME");
    // A HOME that is unset or not valid UTF-8 falls back to the working directory, giving
    // ./.local/share/halvoran/orders.db.
    const std::string base = home != nullptr && is_valid_utf8(home) ? std::string(home) : std::string(".");
    return std::filesystem::path(base) / ".local" / "share" / "halvoran" / "orders.db";
}

OrderLoggerThread disconnect(App& app) {
    debug_log_line("disconnecting\n");
    // The broker is taken out of the App before shutdown, so nothing can reach it through
    // app.broker afterwards.
    if (auto broker = std::exchange(app.broker, nullptr)) broker->shutdown();
    if (app.order_log_tx) {
        drop_order_log_message(app.order_log_tx->send(OrderLogMessage::Stop{}));
        app.order_log_tx.reset();
    }
    // The logger has been sent Stop and has lost this sender; its thread is returned, so
    // disconnect itself does not wait for the logger to finish.
    OrderLoggerThread logger = std::move(app.order_logger);
    app.event_rx.reset();
    app.stream_closed_reported = false;
    app.silence_status.clear();
    // An abandoned connect closes what it opened and ends at once.
    if (app.connect_stop) app.connect_stop->request_stop();
    app.connect_stop.reset();
    app.connect_rx.reset();
    app.connecting = false;
    app.broker_name.clear();
    // Every trading view is reset, so nothing from the old account stays on screen.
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
