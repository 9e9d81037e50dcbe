#pragma once

// Small records for the terminal's tests.

#include <optional>
#include <string>
#include <vector>

#include "halvoran/records.hpp"

namespace halvoran::testing {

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
    if (p.symbol) p.uid = "uid-" + *p.symbol;
    return p;
}

struct OrderSpec {
    std::string id;
    std::optional<std::string> instrument;
    std::optional<std::string> side = "BUY";
    std::optional<std::string> type = "LIMIT";
    std::optional<double> quantity = 1;
    std::optional<double> limit = std::nullopt;
    std::optional<double> fill = std::nullopt;
    std::optional<double> filled = std::nullopt;
    std::optional<std::string> status = "WORKING";
    std::optional<std::string> time = std::nullopt;
    std::optional<std::string> effect = std::nullopt;
};

inline Order order(const OrderSpec& s) {
    Order o;
    o.order_id = s.id;
    o.order_chain_id = s.id;
    o.instrument = s.instrument;
    o.side = s.side;
    o.type = s.type;
    o.quantity = s.quantity;
    o.limit_price = s.limit;
    o.average_price = s.fill;
    o.filled_quantity = s.filled;
    o.status = s.status;
    o.transaction_time = s.time;
    if (s.effect) {
        OrderLeg leg;
        leg.position_effect = s.effect;
        o.legs = std::vector<OrderLeg>{leg};
    }
    return o;
}

}  // namespace halvoran::testing
