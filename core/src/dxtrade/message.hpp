/*
 * Holds one decoded stream message as a variant over sixteen payload structs, the last of which,
 * Unhandled, keeps an unread type and body as they came. Callers test the kind with is or get_if,
 * or take the variant itself. The rvalue overload of variant() moves the payload out so it can
 * pass into broker events. Every struct and the wrapper compare with defaulted ==, member by
 * member.
 */
#pragma once

// One dispatched dxTrade stream message. Each variant owns its payload, which
// moves whole into the broker events.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/wire_records.hpp"
#include "halvoran/broker_event.hpp"
#include "halvoran/records.hpp"

namespace halvoran::dxtrade {

class WsMessage {
public:
    struct Accounts {
        std::vector<DxTradeAccount> available;
        std::optional<DxTradeAccount> current;
        bool operator==(const Accounts&) const = default;
    };
    struct AccountSwitched {
        std::string account_id;
        bool operator==(const AccountSwitched&) const = default;
    };
    // account_id: the envelope's account id as text.
    struct AccountMetrics {
        halvoran::AccountMetrics metrics;
        std::string account_id;
        bool operator==(const AccountMetrics&) const = default;
    };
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
    struct Quotes {
        std::vector<Quote> quotes;
        bool operator==(const Quotes&) const = default;
    };
    // Trades reuses Quote records, so a trade is told from a quote only by which alternative holds
    // it.
    struct Trades {
        std::vector<Quote> quotes;
        bool operator==(const Trades&) const = default;
    };
    // Always empty: summaries are checked, not used.
    struct Summaries {
        std::vector<Quote> quotes;
        bool operator==(const Summaries&) const = default;
    };
    struct ShortLocateDestinations {
        std::vector<std::string> destinations;
        bool operator==(const ShortLocateDestinations&) const = default;
    };
    struct ShortLocateUpdate {
        ShortLocateRequest request;
        bool operator==(const ShortLocateUpdate&) const = default;
    };
    struct ShortLocateOrders {
        std::vector<ShortLocateRequest> requests;
        bool operator==(const ShortLocateOrders&) const = default;
    };
    struct DefaultRoutes {
        RouteMap routes;
        bool operator==(const DefaultRoutes&) const = default;
    };
    struct UserSettings {
        TextMap settings;
        bool operator==(const UserSettings&) const = default;
    };
    struct OrderRejection {
        std::string code;
        std::string symbol;
        std::string reason;
        bool operator==(const OrderRejection&) const = default;
    };
    // An unknown type, or a body that could not be read or used, as it came.
    struct Unhandled {
        std::string type;
        nlohmann::json body;
        bool operator==(const Unhandled&) const = default;
    };

    using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes,
                                 Trades, Summaries, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                                 DefaultRoutes, UserSettings, OrderRejection, Unhandled>;

    // The constructor is implicit, so a payload struct converts to WsMessage on return. Excluding
    // WsMessage itself lets copies and moves use the special members instead of this template,
    // even for non-const lvalues.
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, WsMessage>)
    WsMessage(T&& v) : v_(std::forward<T>(v)) {}

    const Variant& variant() const& { return v_; }
    Variant& variant() & { return v_; }
    // After this the WsMessage still holds its alternative, but the payload is moved-from.
    Variant&& variant() && { return std::move(v_); }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    // Null when another alternative is held.
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

    // Equal only when both hold the same alternative with equal payloads.
    bool operator==(const WsMessage&) const = default;

private:
    // There is no default constructor, so every WsMessage holds one of the payloads.
    Variant v_;
};

}  // namespace halvoran::dxtrade
