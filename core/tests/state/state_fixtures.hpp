/*
 * Builds records for the trading-state tests, filling in only the fields those tests compare; each
 * builder moves its string arguments into the record. It also gives gtest a PrintTo for
 * TradingState, so a failed EXPECT_EQ on whole states prints a short summary instead of raw bytes.
 */
#pragma once

// Small record builders for the trading-state tests.

#include <optional>
#include <ostream>
#include <string>

#include "halvoran/trading_state.hpp"

namespace halvoran::testing_fixtures {

// paper defaults to true, so account("A") built in two places compares equal. The tests pass false
// when an account must differ.
inline Account account(std::string id, std::optional<bool> paper = true) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

inline AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

inline Order order(std::optional<std::string> id, std::optional<std::string> code = std::nullopt,
                   std::optional<std::string> instrument = std::nullopt,
                   std::optional<std::string> status = std::nullopt) {
    Order o;
    o.order_id = std::move(id);
    o.order_code = std::move(code);
    o.instrument = std::move(instrument);
    o.status = std::move(status);
    return o;
}

inline Position position(std::string uid, std::optional<std::string> instrument_id,
                         std::optional<std::string> symbol = std::nullopt) {
    Position p;
    p.uid = std::move(uid);
    // position_key is set only when an instrument id is given. symbol stays empty unless passed,
    // which is how a position looks before its symbol is filled from the instruments.
    if (instrument_id) p.position_key = PositionKey{std::move(instrument_id), std::nullopt};
    p.symbol = std::move(symbol);
    return p;
}

inline Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                             std::optional<std::string> description = std::nullopt) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    return i;
}

inline ShortLocateRequest locate(std::string id, std::string symbol,
                                 ShortLocateStatus status = ShortLocateStatus::Pending) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = std::move(symbol);
    r.status = status;
    return r;
}

// A present string is printed in quotes and an absent one as "-", so an empty string shows as ""
// and not as "-".
inline std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

}  // namespace halvoran::testing_fixtures

namespace halvoran {

// A readable summary for failure messages; equality still compares every field.
inline void PrintTo(const TradingState& s, std::ostream* os) {
    using testing_fixtures::opt;
    *os << "{status=" << s.status << " current=" << opt(s.current_account_id())
        << " metrics.equity=" << (s.metrics && s.metrics->equity ? std::to_string(*s.metrics->equity) : "-")
        << " accounts=" << s.accounts.size() << " positions=[";
    // Each position prints only uid:symbol. The summary leaves most fields out, so two unequal
    // states can print alike.
    for (const auto& p : s.positions) *os << opt(p.uid) << ":" << opt(p.symbol) << " ";
    *os << "] orders=[";
    for (const auto& o : s.orders) *os << opt(o.order_id) << ":" << opt(o.reject_reason) << " ";
    *os << "] instruments=[";
    for (const auto& i : s.instruments) *os << opt(i.symbol) << ":" << opt(i.description) << " ";
    *os << "] quotes=" << s.quotes.size() << " short_locates=" << s.short_locates.size()
        << " metrics_cache=" << s.metrics_cache.size()
        << " buffered_positions=" << s.buffered_positions.size()
        << " buffered_orders=" << s.buffered_orders.size() << "}";
}

}  // namespace halvoran
