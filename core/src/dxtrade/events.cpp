/*
 * Turns each parsed stream message into zero or more broker-neutral events and, for a snapshot
 * built before any reader thread runs, applies them to a TradingState. message_to_events
 * dispatches on the message variant to one to_events overload per message kind. Most kinds give a
 * single event; quotes, trades, summaries and short-locate orders give one event per item; an
 * unhandled message gives none, after an optional debug line. Payloads are moved from the message
 * into the events, never copied.
 */
#include "dxtrade/events.hpp"

#include <type_traits>
#include <utility>

#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

// Cap on the body text in the unhandled-message debug line, counted by first_chars, so a large
// payload cannot flood the log.
constexpr std::size_t kUnhandledBodyChars = 200;

using E = BrokerEvent;
using M = WsMessage;

// Builds the vector by push_back, since a braced initializer list holds const elements and would
// copy the event instead of moving it.
std::vector<BrokerEvent> one(BrokerEvent event) {
    std::vector<BrokerEvent> out;
    out.push_back(std::move(event));
    return out;
}

// Converts every available account and the current one, if present, through account_from_dxtrade;
// an absent current account stays empty rather than taking a default.
std::vector<BrokerEvent> to_events(M::Accounts&& m) {
    std::vector<Account> available;
    available.reserve(m.available.size());
    for (auto& a : m.available) available.push_back(account_from_dxtrade(std::move(a)));
    std::optional<Account> current;
    if (m.current) current = account_from_dxtrade(std::move(*m.current));
    return one(E::Accounts{std::move(current), std::move(available)});
}
std::vector<BrokerEvent> to_events(M::AccountSwitched&& m) { return one(E::AccountSwitched{std::move(m.account_id)}); }
std::vector<BrokerEvent> to_events(M::AccountMetrics&& m) {
    return one(E::Metrics{std::move(m.metrics), std::move(m.account_id)});
}
std::vector<BrokerEvent> to_events(M::Orders&& m) { return one(E::Orders{std::move(m.account_id), std::move(m.orders)}); }
std::vector<BrokerEvent> to_events(M::Positions&& m) {
    return one(E::Positions{std::move(m.account_id), std::move(m.positions)});
}
std::vector<BrokerEvent> to_events(M::Instruments&& m) { return one(E::Instruments{std::move(m.instruments)}); }
// Quotes, trades and summaries all carry quotes and become the same PriceUpdate events, one per
// quote.
std::vector<BrokerEvent> to_events(M::Quotes&& m) { return quotes_to_events(std::move(m.quotes)); }
std::vector<BrokerEvent> to_events(M::Trades&& m) { return quotes_to_events(std::move(m.quotes)); }
std::vector<BrokerEvent> to_events(M::Summaries&& m) { return quotes_to_events(std::move(m.quotes)); }
std::vector<BrokerEvent> to_events(M::ShortLocateDestinations&& m) {
    return one(E::ShortLocateDestinations{std::move(m.destinations)});
}
std::vector<BrokerEvent> to_events(M::ShortLocateUpdate&& m) { return one(E::ShortLocateUpdate{std::move(m.request)}); }
// A batch of n requests gives n ShortLocateUpdate events, the same kind a single update gives.
std::vector<BrokerEvent> to_events(M::ShortLocateOrders&& m) {
    std::vector<BrokerEvent> out;
    out.reserve(m.requests.size());
    for (auto& r : m.requests) out.emplace_back(E::ShortLocateUpdate{std::move(r)});
    return out;
}
std::vector<BrokerEvent> to_events(M::DefaultRoutes&& m) { return one(E::DefaultRoutes{std::move(m.routes)}); }
std::vector<BrokerEvent> to_events(M::UserSettings&& m) { return one(E::UserSettings{std::move(m.settings)}); }
std::vector<BrokerEvent> to_events(M::OrderRejection&& m) {
    return one(E::OrderRejection{std::move(m.code), std::move(m.symbol), std::move(m.reason)});
}
// The message is dropped; in the debug line, control characters in the type and the body are
// escaped.
std::vector<BrokerEvent> to_events(M::Unhandled&& m) {
    if (ws_debug()) {
        const std::string body = dump_json(m.body, JsonFloats::Read);
        write_ws_line("[ws] Unhandled message type=" + escape_controls(m.type) +
                      " body=" + escape_controls(first_chars(body, kUnhandledBodyChars)));
    }
    return {};
}

}  // namespace

// std::visit calls the overload that matches the held alternative; every alternative needs one, or
// this line does not compile.
std::vector<BrokerEvent> message_to_events(WsMessage message) {
    return std::visit([](auto&& m) { return to_events(std::move(m)); }, std::move(message).variant());
}

// Events are applied in the order the message produced them; for example, a Quotes message with
// three quotes applies three PriceUpdates in quote order.
void apply_stream_message(TradingState& state, WsMessage message) {
    for (BrokerEvent& event : message_to_events(std::move(message))) state.apply(std::move(event));
}

// The id goes through json_value_text to become text; the other fields move across as they are.
Account account_from_dxtrade(DxTradeAccount account) {
    Account out;
    out.id = json_value_text(account.id);
    out.account_code = std::move(account.account_code);
    out.cash_type = std::move(account.cash_type);
    out.trade_asset_types = std::move(account.trade_asset_types);
    out.currency = std::move(account.currency);
    out.paper_money = account.paper_money;
    return out;
}

std::vector<BrokerEvent> quotes_to_events(std::vector<Quote> quotes) {
    std::vector<BrokerEvent> out;
    out.reserve(quotes.size());
    for (Quote& q : quotes) out.emplace_back(E::PriceUpdate{std::move(q)});
    return out;
}

}  // namespace halvoran::dxtrade
