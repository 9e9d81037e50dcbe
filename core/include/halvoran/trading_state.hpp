#pragma once

// The broker-neutral picture of one login that the screen shows. It changes
// only through apply(); one thread owns it at a time.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvoran/broker_event.hpp"
#include "halvoran/records.hpp"

namespace halvoran {

struct TradingState {
    // The current account's metrics; absent until known.
    std::optional<AccountMetrics> metrics;
    std::optional<Account> current_account;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    // At most one record per (optional) symbol, in order of first arrival.
    std::vector<Instrument> instruments;
    std::unordered_map<std::string, Quote> quotes;
    std::vector<std::string> short_locate_destinations;
    // At most one record per id, in order of first arrival.
    std::vector<ShortLocateRequest> short_locates;
    // Last metrics per named account; never under the empty id.
    std::unordered_map<std::string, AccountMetrics> metrics_cache;
    RouteMap default_routes;
    TextMap user_settings;
    // Lists that arrived for a named account while no account was current.
    std::unordered_map<std::string, std::vector<Position>> buffered_positions;
    std::unordered_map<std::string, std::vector<Order>> buffered_orders;
    // Connection status shown on screen; set by the connects, never by apply().
    std::string status = "Disconnected";

    static TradingState empty() { return TradingState{}; }

    // Applies one event; never fails. Writes "[state]" lines while the state
    // debug switch is on.
    void apply(BrokerEvent event);

    // True for an empty id, with no current account, or for the current
    // account's exact (case-sensitive) id.
    bool account_matches(std::string_view account_id) const;

    std::optional<std::string> current_account_id() const;

    // Whether user_settings holds "DEFAULT_ORDER_ROUTE_<current id> STOCK".
    bool has_default_stock_route() const;

    bool operator==(const TradingState&) const = default;
};

// "Pending", "Quoted", "Accepted", "Declined", "Expired", "Failed".
const char* short_locate_status_name(ShortLocateStatus status);

// Receives each "[state]" line without its line feed. The default writes the
// line and a line feed to standard error.
using StateLineSink = void (*)(std::string_view line);

// Replaces the sink (nullptr restores standard error) and returns the previous
// one. Safe from any thread; meant for tests and the program's start-up.
StateLineSink set_state_line_sink(StateLineSink sink) noexcept;

}  // namespace halvoran
