#pragma once

// What TWS sends, decoded. A value TWS leaves unset (an empty field, or the
// largest double it writes for "not yet known") is an absent optional; a plain
// int field that arrives empty reads as 0, as TWS means it. Nothing here knows
// the trading core's records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvoran::tws {

// The contract fields TWS repeats in positions, orders and executions.
struct Contract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

struct ManagedAccounts {
    // The list as sent, e.g. "DU111,DU222," (the caller splits it).
    std::string accounts;
};

// ERR_MSG. `id` is a request id, an order id, or -1 for the whole connection.
struct ErrorMessage {
    int id = -1;
    int code = 0;
    std::string text;
    std::string advanced_order_reject_json;

    // Codes 2100-2169 are information, not failures.
    bool is_notice() const { return code >= 2100 && code <= 2169; }
};

struct AccountSummaryRow {
    int req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};
struct AccountSummaryEnd {
    int req_id = 0;
};

struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;
    std::optional<double> avg_cost;
};
struct PositionEnd {};

// OPEN_ORDER: the order's contract, its terms and its state. The fields up to
// the state's status are required; the ones after it (margins, commissions,
// the later additions) are taken when they decode and left unset otherwise,
// so a surprise in that tail never loses an order.
struct OpenOrder {
    int order_id = 0;
    Contract contract;
    std::string action;
    std::optional<double> total_quantity;
    std::string order_type;
    // TWS writes 0.0 here for a market order; it is passed on as 0.0.
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    std::string account;
    std::string open_close;
    int origin = 0;
    std::string order_ref;
    int client_id = 0;
    std::int64_t perm_id = 0;
    bool outside_rth = false;
    bool hidden = false;
    std::string good_after_time;
    std::string model_code;
    std::string good_till_date;
    std::optional<int> display_size;
    int parent_id = 0;
    bool what_if = false;
    // The order state.
    std::string status;
    std::string init_margin_after;
    std::string maint_margin_after;
    std::string equity_with_loan_after;
    std::optional<double> commission;
    std::optional<double> min_commission;
    std::optional<double> max_commission;
    std::string commission_currency;
    std::string warning_text;
    std::optional<double> cash_qty;
};

struct OrderStatus {
    int order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    std::optional<double> avg_fill_price;
    std::int64_t perm_id = 0;
    int parent_id = 0;
    std::optional<double> last_fill_price;
    int client_id = 0;
    std::string why_held;
    std::optional<double> mkt_cap_price;
};
struct OpenOrderEnd {};

struct Execution {
    int req_id = -1;
    int order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string account;
    std::string exchange;
    std::string side;
    std::optional<double> shares;
    std::optional<double> price;
    std::int64_t perm_id = 0;
    int client_id = 0;
    int liquidation = 0;
    std::optional<double> cum_qty;
    std::optional<double> avg_price;
    std::string order_ref;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::string model_code;
    std::optional<int> last_liquidity;
};

struct CommissionReport {
    std::string exec_id;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realized_pnl;
    std::optional<double> yield;
    std::optional<int> yield_redemption_date;
};

// PNL. Unrealized is absent below server version 129, realized below 135.
struct Pnl {
    int req_id = 0;
    std::optional<double> daily_pnl;
    std::optional<double> unrealized_pnl;
    std::optional<double> realized_pnl;
};

struct SymbolSample {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string primary_exchange;
    std::string currency;
    std::vector<std::string> derivative_sec_types;
    // Sent from server version 176 on; absent before.
    std::optional<std::string> description;
    std::optional<std::string> issuer_id;
};
struct SymbolSamples {
    int req_id = 0;
    std::vector<SymbolSample> samples;
};

struct ContractDetails {
    int req_id = 0;
    Contract contract;
    std::string market_name;
    std::optional<double> min_tick;
    std::string order_types;
    std::string valid_exchanges;
    int price_magnifier = 0;
    int under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    // The trading-hours text split at ";", e.g. {"20250324:0400-20250324:2000",
    // "20250325:CLOSED"}; empty when TWS sent none.
    std::vector<std::string> trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::vector<std::pair<std::string, std::string>> sec_id_list;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    std::optional<double> min_size;
    std::optional<double> size_increment;
    std::optional<double> suggested_size_increment;
};
struct ContractDetailsEnd {
    int req_id = 0;
};

// One decoded message as a reader or subscription hands it out.
using Message = std::variant<ManagedAccounts, ErrorMessage, AccountSummaryRow, AccountSummaryEnd,
                             PositionRow, PositionEnd, OpenOrder, OrderStatus, OpenOrderEnd, Execution,
                             CommissionReport, Pnl, SymbolSamples, ContractDetails, ContractDetailsEnd>;

}  // namespace halvoran::tws
