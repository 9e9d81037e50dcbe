#pragma once

// One update that a broker delivers to the terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/records.hpp"

namespace halvoran {

// Text to text, as the broker's user settings arrive.
using TextMap = std::unordered_map<std::string, std::string>;
// Account id to (instrument type to route text).
using RouteMap = std::unordered_map<std::string, TextMap>;

class BrokerEvent {
public:
    // The accounts of the login and the one that is current.
    struct Accounts {
        std::optional<Account> current;
        std::vector<Account> available;
        bool operator==(const Accounts&) const = default;
    };
    // The broker made this account current; empty when the broker named none.
    struct AccountSwitched {
        std::string account_id;
        bool operator==(const AccountSwitched&) const = default;
    };
    // An empty account_id in Metrics, Orders and Positions names no account.
    struct Metrics {
        AccountMetrics metrics;
        std::string account_id;
        bool operator==(const Metrics&) const = default;
    };
    // A complete list, or only the order that just changed.
    struct Orders {
        std::string account_id;
        std::vector<Order> orders;
        bool operator==(const Orders&) const = default;
    };
    struct Positions {
        std::string account_id;
        std::vector<Position> positions;
        bool operator==(const Positions&) const = default;
    };
    struct Instruments {
        std::vector<Instrument> instruments;
        bool operator==(const Instruments&) const = default;
    };
    // Absent quote values mean "no change".
    struct PriceUpdate {
        Quote quote;
        bool operator==(const PriceUpdate&) const = default;
    };
    struct ShortLocateDestinations {
        std::vector<std::string> destinations;
        bool operator==(const ShortLocateDestinations&) const = default;
    };
    struct ShortLocateUpdate {
        ShortLocateRequest request;
        bool operator==(const ShortLocateUpdate&) const = default;
    };
    // code: order code or order id; symbol: instrument.
    struct OrderRejection {
        std::string code;
        std::string symbol;
        std::string reason;
        bool operator==(const OrderRejection&) const = default;
    };
    struct DefaultRoutes {
        RouteMap routes;
        bool operator==(const DefaultRoutes&) const = default;
    };
    struct UserSettings {
        TextMap settings;
        bool operator==(const UserSettings&) const = default;
    };
    // The stream is alive but delivered nothing during one read time-out.
    struct Tick {
        bool operator==(const Tick&) const = default;
    };
    // The broker's server stopped answering on a connection that stays open
    // (answering false), or answers again. positions_ms: when the last
    // positions list went out to the screen, in epoch milliseconds.
    struct Answering {
        bool answering = true;
        std::optional<std::int64_t> positions_ms;
        bool operator==(const Answering&) const = default;
    };

    using Variant = std::variant<Accounts, AccountSwitched, Metrics, Orders, Positions, Instruments,
                                 PriceUpdate, ShortLocateDestinations, ShortLocateUpdate,
                                 OrderRejection, DefaultRoutes, UserSettings, Tick, Answering>;

    BrokerEvent(Accounts v) : v_(std::move(v)) {}
    BrokerEvent(AccountSwitched v) : v_(std::move(v)) {}
    BrokerEvent(Metrics v) : v_(std::move(v)) {}
    BrokerEvent(Orders v) : v_(std::move(v)) {}
    BrokerEvent(Positions v) : v_(std::move(v)) {}
    BrokerEvent(Instruments v) : v_(std::move(v)) {}
    BrokerEvent(PriceUpdate v) : v_(std::move(v)) {}
    BrokerEvent(ShortLocateDestinations v) : v_(std::move(v)) {}
    BrokerEvent(ShortLocateUpdate v) : v_(std::move(v)) {}
    BrokerEvent(OrderRejection v) : v_(std::move(v)) {}
    BrokerEvent(DefaultRoutes v) : v_(std::move(v)) {}
    BrokerEvent(UserSettings v) : v_(std::move(v)) {}
    BrokerEvent(Tick v) : v_(std::move(v)) {}
    BrokerEvent(Answering v) : v_(std::move(v)) {}

    const Variant& variant() const& { return v_; }
    Variant& variant() & { return v_; }
    Variant&& variant() && { return std::move(v_); }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }
    template <class T> T* get_if() { return std::get_if<T>(&v_); }

    bool operator==(const BrokerEvent&) const = default;

private:
    Variant v_;
};

}  // namespace halvoran
