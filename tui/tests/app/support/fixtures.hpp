/*
 * Builds the account, position, metrics and order records that the terminal's tests feed into the
 * app, setting only the fields a test names and leaving the rest at their defaults. The order
 * builder starts from a working one-share BUY LIMIT order whose chain id equals its id. Each
 * setter overwrites one field and returns the builder, so calls chain. The finished record
 * converts implicitly to an Order, or comes out through get().
 */
#pragma once

// Small records for the terminal's tests.

#include <optional>
#include <string>
#include <vector>

#include "halvoran/records.hpp"

namespace halvoran::testing {

// paper defaults to true, so a bare account("A1") is a paper account that the live-account rule
// lets through; pass std::nullopt to model an account whose paper flag is absent.
inline Account account(std::string id, std::optional<bool> paper = true,
                       std::optional<std::string> code = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.account_code = std::move(code);
    a.paper_money = paper;
    return a;
}

inline Position position(std::optional<std::string> symbol, std::optional<double> quantity,
                         std::optional<double> cost = std::nullopt, std::optional<double> cost_basis = std::nullopt) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    p.cost = cost;
    p.cost_basis = cost_basis;
    // The uid is derived only when a symbol is given: position("AAPL", 10) gets "uid-AAPL", while
    // a position without a symbol keeps the uid's default.
    if (p.symbol) p.uid = "uid-" + *p.symbol;
    return p;
}

inline AccountMetrics equity(double value) {
    AccountMetrics m;
    m.equity = value;
    return m;
}

// An order built field by field: order("o1").instrument("AAPL").status("FILLED").
class order {
public:
    explicit order(std::string id) {
        o_.order_id = id;
        // id is copied into order_id before being moved into the chain id, so both hold it;
        // chain() can later set the chain id to a different value.
        o_.order_chain_id = std::move(id);
        o_.side = "BUY";
        o_.type = "LIMIT";
        o_.quantity = 1;
        o_.status = "WORKING";
    }
    order& instrument(std::optional<std::string> v) { return set(o_.instrument, std::move(v)); }
    order& side(std::optional<std::string> v) { return set(o_.side, std::move(v)); }
    order& type(std::optional<std::string> v) { return set(o_.type, std::move(v)); }
    order& status(std::optional<std::string> v) { return set(o_.status, std::move(v)); }
    order& time(std::optional<std::string> v) { return set(o_.transaction_time, std::move(v)); }
    order& issue_time(std::optional<std::string> v) { return set(o_.issue_time, std::move(v)); }
    order& chain(std::optional<std::string> v) { return set(o_.order_chain_id, std::move(v)); }
    order& quantity(std::optional<double> v) { return set(o_.quantity, v); }
    order& limit(std::optional<double> v) { return set(o_.limit_price, v); }
    order& fill(std::optional<double> price, std::optional<double> filled) {
        o_.average_price = price;
        o_.filled_quantity = filled;
        return *this;
    }
    // Replaces any earlier legs with a single leg that carries only the position effect.
    order& effect(std::string e) {
        OrderLeg leg;
        leg.position_effect = std::move(e);
        o_.legs = std::vector<OrderLeg>{leg};
        return *this;
    }
    operator Order() const { return o_; }
    Order get() const { return o_; }

private:
    // Shared body of the chaining setters: it assigns v to the given field and returns the
    // builder.
    template <class T, class V>
    order& set(T& field, V v) {
        field = std::move(v);
        return *this;
    }
    Order o_;
};

}  // namespace halvoran::testing
