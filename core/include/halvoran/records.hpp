/*
 * Plain value records for orders and their legs, positions, instruments, account metrics,
 * accounts, quotes, short locates and symbol suggestions. Nearly every field is optional, so a
 * field the peer left out stays apart from a zero or empty one. The defaulted operator== compares
 * member by member: absent and present differ, and a NaN field makes a record unequal to itself.
 * JsonText holds peer JSON that records carry without reading it. The member order of OrderLeg,
 * Order, PositionKey, Position and AccountMetrics must match the keys of their layouts.
 */
#pragma once

// Broker-neutral records. Field order is the broker JSON's declared order:
// the array forms of the readers depend on it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvoran {

// A peer's JSON value that a record carries along without looking into it,
// kept as its compact text (keys in byte order, each once; numbers as read):
// a fraction of the memory of the parsed value.
class JsonText {
public:
    // The default text is "null", so a default JsonText stands for JSON null and equals one built
    // from a null value.
    JsonText() = default;  // null
    // Implicit: a value becomes its text without loss.
    JsonText(const nlohmann::json& value);

    // Two objects with the same members in a different order give the same text, because keys are
    // stored sorted and once each.
    const std::string& text() const { return text_; }
    // The value again (null if the text were ever not JSON).
    nlohmann::json value() const;
    // For an object with at least one key: the least key in byte order.
    std::optional<std::string> first_key() const;

    // Compares the stored texts, so equality follows the compact text rather than the parsed
    // value.
    bool operator==(const JsonText&) const = default;

private:
    std::string text_ = "null";
};

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> position_effect;
    std::optional<double> price;
    std::optional<double> leg_ratio;
    std::optional<double> quantity;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<double> average_price;

    bool operator==(const OrderLeg&) const = default;
};

// Members follow OrderLayout::keys one for one; moving one shifts every array-form reading after
// it.
struct Order {
    std::optional<std::string> account;
    std::optional<std::string> order_id;
    std::optional<std::string> order_code;
    std::optional<std::int64_t> version;
    std::optional<std::string> client_order_id;
    std::optional<std::string> action_code;
    std::optional<std::int64_t> leg_count;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> final_status;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issue_time;
    std::optional<std::string> transaction_time;
    std::optional<std::string> order_chain_id;
    std::optional<double> quantity;
    std::optional<double> limit_price;
    std::optional<double> average_price;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<std::string> reject_reason;
    std::optional<std::string> time_in_force;
    // Input only: never written out with the order.
    std::optional<JsonText> instruments;
    // created_time, modified_time and last_fill_time are input only as well; order_json_text stops
    // before instruments.
    std::optional<std::int64_t> created_time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::int64_t> last_fill_time;

    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrument_id;
    std::optional<std::string> position_code;

    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> account_id;
    std::optional<PositionKey> position_key;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> cost_basis;
    std::optional<double> open_cost;
    std::optional<double> margin_rate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::string> user_login;
    // take_profit and stop_loss are kept as JsonText whatever JSON the peer sends, so their shape
    // is never checked here.
    std::optional<JsonText> take_profit;
    std::optional<JsonText> stop_loss;
    std::optional<std::string> symbol;

    bool operator==(const Position&) const = default;
};

// Its 17 members match the unknown-key answer 17 of instrument_field_index; the three precision
// fields are 32-bit integers.
struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    std::optional<double> pips_size;
    std::optional<double> quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    std::optional<double> price_increment;
    std::optional<double> lot_size;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> trading_hours;
    // A std::map holds each name once, in ascending key order.
    std::optional<std::map<std::string, std::string>> additional_fields;

    bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
    std::optional<double> available_funds;
    std::optional<double> open_pl;
    std::optional<double> equity;
    std::optional<double> initial_margin;
    std::optional<double> maintenance_margin;
    std::optional<double> net_liquidation;
    std::optional<double> cash_without_loan;
    std::optional<double> stock_buying_power;
    std::optional<double> settled_funds;
    std::optional<double> day_closed_pl;
    std::optional<double> day_net_pl;
    std::optional<double> day_open_pl;

    bool operator==(const AccountMetrics&) const = default;
};

// id is the only member that is not optional; every other field may be missing.
struct Account {
    std::string id;
    std::optional<std::string> account_code;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    std::optional<bool> paper_money;

    // Absent counts as live.
    bool is_paper() const { return paper_money.value_or(false); }

    bool operator==(const Account&) const = default;
};

struct Quote {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;
    // symbol is always present, even when bid, ask, last and time are all missing.
    std::string symbol;

    bool operator==(const Quote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ...
const char* to_string(ShortLocateStatus status);

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::string destination;
    std::string created_at;
    std::optional<std::string> expires_at;
    // The numeric members default to zero and status to Pending, so a request built without values
    // has all of them set.
    std::int64_t available_quantity = 0;
    double rate = 0.0;
    double total_cost = 0.0;
    std::int64_t requested_quantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;

    bool operator==(const ShortLocateRequest&) const = default;
};

struct SymbolSuggestion {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> exchange;
    std::optional<double> tick_size;

    bool operator==(const SymbolSuggestion&) const = default;
};

}  // namespace halvoran
