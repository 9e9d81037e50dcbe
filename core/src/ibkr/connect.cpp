/*
 * Connects to TWS/Gateway and builds the first trading state and the broker behind it. The steps
 * are: parse the address, connect, get the login's accounts (redialling on a reset), choose one,
 * apply the live-account guard, fetch positions, open orders and metrics, and only then open the
 * order-update and P&L streams. A stop closes the client through a stop_callback, and the stop is
 * checked after each blocking step, so an abandoned connect returns early without building
 * anything. The shared flag, the broker and the stream starter are handed out together in the
 * Connection.
 */
#include <charconv>
#include <stop_token>
#include <utility>

#include "fetch.hpp"
#include "halvoran/connect.hpp"
#include "halvoran/text.hpp"
#include "ibkr_broker.hpp"
#include "lines.hpp"
#include "mapping.hpp"
#include "options.hpp"
#include "streams.hpp"

namespace halvoran {

namespace ibkr {

namespace {

// At most this many resends of the managed-accounts request after a reset.
constexpr int kManagedAccountsResends = 3;

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", the host possibly an IPv6 address in brackets.
Result<HostPort> split_address(std::string_view address) {
    const auto invalid = [&] { return CoreError::from_io_message("invalid address " + quote_text(address)); };
    // rfind takes the last colon, so a bracketed IPv6 host keeps its inner colons. Example:
    // "[::1]:7497" gives host "::1" and port 7497.
    const std::size_t colon = address.rfind(':');
    // A colon at position 0 means the host is empty.
    if (colon == std::string_view::npos || colon == 0) return invalid();
    std::string_view host = address.substr(0, colon);
    const std::string_view port_text = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    // from_chars must consume the whole port text. "7497x", an empty port, "0" and "70000" are all
    // rejected.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535 || host.empty()) {
        return invalid();
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

CoreError managed_accounts_failure(const CoreError& e) {
    return CoreError::config("Failed to get managed accounts: " + tws::client_error_text(e));
}

CoreError connect_abandoned() { return CoreError::config("the connect was abandoned"); }

// The login's account ids; TWS sometimes resets a fresh connection, and the
// request is then made again on a redialled one.
Result<std::vector<std::string>> managed_accounts(tws::Client& client, const std::stop_token& stop) {
    // Every attempt's reply wait uses the client's background bound.
    const auto bound = client.bounds().background;
    // resends runs from 0 to kManagedAccountsResends, so there are at most four requests and three
    // redials.
    for (int resends = 0;; ++resends) {
        std::optional<CoreError> failure;
        Result<tws::Reader> reader = client.request_managed_accounts();
        if (!reader) {
            failure = reader.error();
        } else {
            Result<std::optional<tws::Message>> reply = reader.value().next(bound);
            if (!reply) {
                failure = reply.error();
            } else if (!reply.value()) {
                // A reply stream that ends with no message gives an empty list, which the caller
                // then rejects as no accounts.
                return std::vector<std::string>{};
            } else if (const auto* accounts = std::get_if<tws::ManagedAccounts>(&*reply.value())) {
                return split_managed_accounts(accounts->accounts);
            } else {
                return CoreError::config("Failed to get managed accounts: an unexpected reply");
            }
        }
        // Only a connection reset is retried. Any other failure, or a reset on the last allowed
        // attempt, ends the connect.
        if (!tws::is_connection_reset(*failure) || resends == kManagedAccountsResends) {
            return managed_accounts_failure(*failure);
        }
        // The redial gets the stop token, so a stop during the redial ends the loop through a
        // failed redial.
        if (auto redialled = client.redial(stop); !redialled) return managed_accounts_failure(redialled.error());
    }
}

}  // namespace

ConnectResult ibkr_connect_with(const Config& config, const IbkrOptions& options, std::stop_token stop) {
    // Each call takes its own attempt number. The client id is derived from the configured id and
    // that number.
    const std::uint32_t attempt = take_connect_attempt();
    const std::string address = config.broker.gateway_address.value_or(std::string(DEFAULT_GATEWAY_ADDRESS));
    const std::int32_t client_id =
        client_id_for_attempt(config.broker.client_id.value_or(DEFAULT_CLIENT_ID), attempt);
    // The address comes from config, so it is escaped before it goes into a log line.
    emit_line("[ibkr] connecting to " + escape_controls(address) + " with client_id=" + std::to_string(client_id));

    const auto connect_failure = [&](const CoreError& e) {
        const std::string text = tws::client_error_text(e);
        return CoreError::config("Failed to connect to TWS/Gateway at " + address + " (client_id=" +
                                 std::to_string(client_id) + "): " + text + connect_hint(text));
    };
    Result<HostPort> where = split_address(address);
    // An unparsable address is reported like a failed connect, naming the address, the client id,
    // the cause and connect_hint's addition.
    if (!where) return connect_failure(where.error());
    Result<std::shared_ptr<tws::Client>> connected =
        tws::Client::connect(where.value().host, where.value().port, client_id, options.bounds, stop);
    // The stop is checked before the connect result, so a stop during the connect is reported as
    // abandoned even if the connect also failed.
    if (stop.stop_requested()) return connect_abandoned();
    if (!connected) return connect_failure(connected.error());
    std::shared_ptr<tws::Client> client = std::move(connected).value();
    // From here a stop closes the connection, which ends whatever wait below
    // is running at once; each step then sees the stop and gives up.
    const std::stop_callback close_on_stop(stop, [client] { client->close(); });
    emit_line("[ibkr] connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

    Result<std::vector<std::string>> ids = managed_accounts(*client, stop);
    if (stop.stop_requested()) return connect_abandoned();
    if (!ids) return std::move(ids).take_error();
    // An empty account list stops the connect here, before choose_account sees it.
    if (ids.value().empty()) return CoreError::config("No managed accounts returned by TWS");
    const std::string chosen = choose_account(ids.value(), config.account.id);

    TradingState state = TradingState::empty();
    std::vector<Account> accounts;
    for (const std::string& id : ids.value()) accounts.push_back(account_from_ibkr(id));
    // Both the chosen account and the full list go into the state before the guard, because
    // live_account_guard reads the state. A refusal therefore happens before any data is fetched
    // or any stream is opened.
    state.apply(BrokerEvent::Accounts{account_from_ibkr(chosen), std::move(accounts)});
    if (auto refused = live_account_guard(state, config.account.allow_live)) return std::move(*refused);

    // Each fetch gets the full background bound; the bounds are not shared across the fetches.
    const auto bound = client->bounds().background;
    // A failed fetch applies nothing: a cut list is not the account's list.
    std::optional<std::int64_t> positions_ms;
    // positions_ms is stamped only when the fetch succeeds, even if the list is empty. On failure
    // the broker receives no timestamp.
    if (Result<std::vector<Position>> positions = fetch_positions(*client, chosen, bound); positions) {
        positions_ms = epoch_ms_now();
        if (!positions.value().empty()) state.apply(BrokerEvent::Positions{chosen, std::move(positions).value()});
    }
    if (stop.stop_requested()) return connect_abandoned();
    // A failed or empty open-orders fetch leaves the state without orders, and the connect goes
    // on.
    if (Result<std::vector<Order>> orders = fetch_open_orders(*client, bound); orders && !orders.value().empty()) {
        state.apply(BrokerEvent::Orders{chosen, std::move(orders).value()});
    }
    if (stop.stop_requested()) return connect_abandoned();
    // Metrics are optional. Without them the state keeps none, and the connect continues.
    if (std::optional<AccountMetrics> metrics = fetch_account_metrics(*client, chosen, bound)) {
        state.apply(BrokerEvent::Metrics{*metrics, chosen});
    }
    if (stop.stop_requested()) return connect_abandoned();

    // Opened after the fetches: the open-order replies would otherwise come
    // again as order updates, and the snapshot's orders are not logged.
    Result<tws::OrderUpdates> order_updates = client->subscribe_order_updates();
    if (!order_updates) {
        return CoreError::config("Failed to start order update stream: " +
                                 tws::client_error_text(order_updates.error()));
    }
    Result<tws::Reader> pnl = client->request_pnl(chosen, "");
    if (stop.stop_requested()) return connect_abandoned();
    // The stop check comes before the P&L result, as with the connect.
    if (!pnl) return CoreError::config("Failed to start P&L stream: " + tws::client_error_text(pnl.error()));

    state.status = "Connected";
    // The same atomic flag, starting false, is shared by the broker and the stream starter.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto broker = std::make_shared<IbkrBroker>(flag, std::move(client), chosen, positions_ms);
    IbkrStreamStarter starter{flag, std::move(pnl).value(), std::move(order_updates).value(), broker, chosen, options};
    return Connection{std::move(state), std::move(broker), StreamStarter(std::move(starter))};
}

}  // namespace ibkr

// Uses default IbkrOptions.
ConnectResult ibkr_connect(Config config, std::stop_token stop) {
    return ibkr::ibkr_connect_with(config, ibkr::IbkrOptions{}, std::move(stop));
}

}  // namespace halvoran
