#pragma once

// The records that dxTrade stream messages are read into, and their readers.
// Bodies are read strictly: a value of the wrong JSON type in any declared
// field fails the whole body, and one bad element fails a whole list. A record
// comes as an object (by key; undeclared keys skipped) or as an array (by
// field position). Readers leave the value they read untouched, so a body
// that fails can still be passed on as it arrived.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvoran/broker_event.hpp"
#include "halvoran/error.hpp"
#include "halvoran/json_events.hpp"
#include "halvoran/record_layouts.hpp"
#include "halvoran/records.hpp"

namespace halvoran::dxtrade {

// One stream message.
struct WsEnvelope {
    std::string type;
    nlohmann::json account_id;  // null when missing
    nlohmann::json body;        // null when missing

    bool operator==(const WsEnvelope&) const = default;
};

struct DxTradeAccount {
    nlohmann::json id;  // required; null is a value
    std::optional<std::string> account_code;
    std::optional<bool> paper_money;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;

    bool operator==(const DxTradeAccount&) const = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> all_metrics;
};

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> mark_price;
    std::optional<std::int64_t> date;
};

// The two of these records that are read from parser events
// (halvoran/json_events.hpp), with the trading core's records.
struct AccountMetricsBodyLayout {
    using Record = AccountMetricsBody;
    static constexpr const char* name = "struct AccountMetricsBody";
    static constexpr std::array<std::string_view, 1> keys{"allMetrics"};
    template <class F>
    static decltype(auto) visit(AccountMetricsBody& r, std::size_t, F&& f) {
        return f(json_events::OptionalRecord<json_events::AccountMetricsLayout>{r.all_metrics});
    }
};

struct QuoteWireLayout {
    using Record = QuoteWire;
    static constexpr const char* name = "struct QuoteWire";
    static constexpr std::array<std::string_view, 5> keys{"symbol", "bid", "ask", "markPrice", "date"};
    template <class F>
    static decltype(auto) visit(QuoteWire& r, std::size_t i, F&& f) {
        using namespace json_events;
        switch (i) {
            case 0: return f(Text{r.symbol});
            case 1: return f(Number{r.bid});
            case 2: return f(Number{r.ask});
            case 3: return f(Number{r.mark_price});
            default: return f(Integer{r.date});
        }
    }
};

// volume, quantity and last_direction are checked, never used.
struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> last_direction;
};

// Checked, then dropped.
struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> day_high;
    std::optional<double> day_low;
    std::optional<double> day_open;
    std::optional<double> day_close_price;
    std::optional<double> prev_day_close;
    std::optional<std::int64_t> open_interest;
    std::optional<std::int64_t> quantity;
};

// Zero and absent are the same here, so the fields have defaults.
struct ShortLocateOrderWire {
    std::int64_t order_id = 0;
    std::string account_id;
    std::string account_code;
    std::int64_t created_time = 0;
    std::string state;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::int64_t offer_quantity = 0;
    std::int64_t filled_quantity = 0;
    double offer_price = 0.0;
    double fill_price = 0.0;
    double total_price = 0.0;
    std::string provider;
    std::int64_t expires_in = 0;
    std::optional<std::string> reject_reason;
};

// Here only absence counts: a zero is a value.
struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> request_id;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requested_quantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> available_quantity;
    std::optional<double> rate;
    std::optional<double> rate_per_share;
    std::optional<double> total_cost;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> expiration_time;
    std::optional<std::int64_t> created_time;
    std::optional<std::string> message;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destination_codes;
};

struct DefaultRoutesBody {
    RouteMap default_routes;
};

struct UserSettingsBody {
    TextMap settings;
};

// One envelope straight from the text of a frame part: exactly one JSON value
// with blanks around it. A repeated "type", "accountId" or "body" fails, as
// does a "type" that is not a string. Failures are CoreError::Json.
Result<WsEnvelope> read_ws_envelope(std::string_view text);

// True for a failure that only says the text ended before the value did.
bool ended_early(const CoreError& error);

Result<DxTradeAccount> read_dxtrade_account(const nlohmann::json& value);
Result<AccountsBody> read_accounts_body(const nlohmann::json& value);
Result<AccountMetricsBody> read_account_metrics_body(const nlohmann::json& value);
Result<std::vector<QuoteWire>> read_quote_list(const nlohmann::json& value);
Result<std::vector<TradeWire>> read_trade_list(const nlohmann::json& value);
Result<std::vector<SummaryWire>> read_summary_list(const nlohmann::json& value);
Result<std::vector<ShortLocateOrderWire>> read_short_locate_order_list(const nlohmann::json& value);
Result<ShortLocateUpdateBody> read_short_locate_update_body(const nlohmann::json& value);
Result<ShortLocateDestinationsBody> read_short_locate_destinations_body(const nlohmann::json& value);
Result<DefaultRoutesBody> read_default_routes_body(const nlohmann::json& value);
Result<UserSettingsBody> read_user_settings_body(const nlohmann::json& value);

// A JSON value as display text: null is "", a string its content, anything
// else its compact JSON text.
std::string json_value_text(const nlohmann::json& value);

}  // namespace halvoran::dxtrade
