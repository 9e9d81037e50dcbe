#pragma once

// The terminal application's whole state, owned by the main thread alone.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "halvoran/app/forms.hpp"
#include "halvoran/app/order_table.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/channel.hpp"
#include "halvoran/config.hpp"
#include "halvoran/credentials.hpp"
#include "halvoran/order_log.hpp"
#include "halvoran/trading_state.hpp"
#include "halvoran/tui/widgets.hpp"

namespace halvoran::app {

// Which key handler receives key presses, and which dialog is drawn.
enum class Mode : std::uint8_t { Main, OrderEntry, SwitchAccount, Configuration };

// Which main-screen table the selection keys move.
enum class Focus : std::uint8_t { Positions, Orders };

// How long quit waits for the order logger to write what it was sent.
inline constexpr std::chrono::milliseconds kOrderLoggerQuitWait{5000};

// What the connection worker runs with its copy of the configuration. The
// stop token is asked for when the trader abandons the connect (d or q); a
// function that takes the configuration alone is never told.
class ConnectFunction {
public:
    ConnectFunction() = default;
    ConnectFunction(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, ConnectFunction> &&
                 std::is_invocable_r_v<ConnectResult, F&, Config, std::stop_token>)
    ConnectFunction(F f) : f_(std::move(f)) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, ConnectFunction> &&
                 !std::is_invocable_r_v<ConnectResult, F&, Config, std::stop_token> &&
                 std::is_invocable_r_v<ConnectResult, F&, Config>)
    ConnectFunction(F f)
        : f_([g = std::move(f)](Config config, std::stop_token) mutable { return g(std::move(config)); }) {}

    explicit operator bool() const noexcept { return static_cast<bool>(f_); }
    ConnectResult operator()(Config config, std::stop_token stop) const { return f_(std::move(config), std::move(stop)); }

private:
    std::function<ConnectResult(Config, std::stop_token)> f_;
};

// Lets one connect worker run at a time (connection.cpp).
struct ConnectGate;

struct App {
    Config config;
    // Present while connected; installed and cleared together with event_rx.
    std::shared_ptr<Broker> broker;
    std::string broker_name;
    std::optional<Receiver<BrokerEvent>> event_rx;
    // Present exactly while `connecting`.
    std::optional<Receiver<ConnectResult>> connect_rx;
    // Asks the running connect to give up; present exactly while `connecting`.
    std::optional<std::stop_source> connect_stop;
    // Shared with the connect workers, so that a new one waits for one that
    // was abandoned and is still stopping.
    std::shared_ptr<ConnectGate> connect_gate;
    TradingState state = TradingState::empty();
    OrderEntryForm order_entry;
    std::string status;
    OrderTable order_table;
    std::optional<std::string> active_symbol;
    ConfigForm config_form;
    std::optional<OrderLogSender> order_log_tx;
    // The thread behind order_log_tx, kept so that quit can wait for it.
    OrderLoggerThread order_logger;
    // What each order logger reports (rows it could not write), kept past d
    // and a new connect until that logger has ended, so no gap goes unseen.
    std::vector<OrderLogReportReceiver> order_log_reports;
    tui::TableState positions_table;
    tui::TableState orders_table;
    std::uint64_t refresh_ms = 100;
    std::size_t account_cursor = 0;
    // The first account that the Switch Account list shows, kept from frame
    // to frame like the tables' offsets.
    std::size_t account_offset = 0;
    bool connecting = false;
    Focus focus = Focus::Positions;
    Mode mode = Mode::Main;
    // Where the Configuration dialog reads and stores the user name and
    // password; the process-wide store unless a test puts its own.
    CredentialStore* credential_store = nullptr;
    // The connect that the c command runs; empty means the configured
    // broker's own. Tests put their own.
    ConnectFunction connect;
    // Set once the installed connection's event stream was reported closed,
    // so the status says it once.
    bool stream_closed_reported = false;
    // While the broker's server does not answer: the status that said so,
    // to be replaced when it answers again only if still shown.
    std::string silence_status;
    // How long quit waits for the order logger; tests put their own bound.
    std::chrono::milliseconds order_logger_quit_wait = kOrderLoggerQuitWait;
    // The screen may differ from the frame last sent: set when input or an
    // event arrives, cleared by the draw.
    bool screen_stale = true;
};

// The record start-up builds: `config` without user name and password, an
// empty state, the form filled from `config` and `store`.
App make_app(Config config, CredentialStore& store);

}  // namespace halvoran::app
