/*
 * Reads parsed JSON values into the wire records of the DXtrade stream and REST bodies, and reads
 * the stream envelope straight from text. Most records are described by a Layout struct (keys, one
 * required index, a minimum array length and a per-index read) that read_record and read_list
 * drive, accepting either an object keyed by name or an array in key order. finish turns the first
 * failure text into a CoreError::Json result. Account metrics and quotes go through the
 * json_events event readers instead, and read_ws_envelope walks raw text with JsonTextReader so it
 * can report duplicate keys and positions.
 */
#include "dxtrade/wire_records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "halvoran/json_fields.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"
#include "halvoran/json_text_reader.hpp"

namespace halvoran::dxtrade {

namespace {

using nlohmann::json;
using json_fields::Fail;
using json_fields::invalid_type;

// --- field kinds, reading a member without changing it ------------------------

// The core's field kinds take their value over; a scalar is cheap to copy.
template <class T, class Read>
Fail optional_field(std::optional<T>& dst, const json& v, Read read) {
    // What null means for the optional is left to the core's read function; this helper only
    // supplies the copy it consumes.
    return read(dst, json(v));
}

// A defaulted field keeps its default when absent, but null is no value for it.
template <class T, class Read>
Fail defaulted_field(T& dst, const json& v, Read read, std::string_view expected) {
    // For example "state": null fails as an invalid type expecting "a string", while an absent key
    // never reaches here.
    if (v.is_null()) return invalid_type(v, expected);
    std::optional<T> value;
    if (Fail f = read(value, json(v))) return f;
    // Relies on read filling the optional whenever it reports no failure.
    dst = std::move(*value);
    return {};
}

// The opt_ forms serve optional members; the plain forms serve defaulted members and carry the
// expected-type text for the null error.
Fail opt_text(std::optional<std::string>& d, const json& v) { return optional_field(d, v, json_fields::text_field); }
Fail opt_i64(std::optional<std::int64_t>& d, const json& v) { return optional_field(d, v, json_fields::i64_field); }
Fail opt_f64(std::optional<double>& d, const json& v) { return optional_field(d, v, json_fields::f64_field); }
Fail opt_flag(std::optional<bool>& d, const json& v) { return optional_field(d, v, json_fields::bool_field); }
Fail text(std::string& d, const json& v) { return defaulted_field(d, v, json_fields::text_field, "a string"); }
Fail i64(std::int64_t& d, const json& v) { return defaulted_field(d, v, json_fields::i64_field, "i64"); }
Fail f64(double& d, const json& v) { return defaulted_field(d, v, json_fields::f64_field, "f64"); }

// All or nothing: the list is built aside and dst changes only when every element is a string;
// null is not an array and fails.
Fail text_list(std::vector<std::string>& dst, const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& element : v) {
        if (!element.is_string()) return invalid_type(element, "a string");
        out.push_back(element.get_ref<const std::string&>());
    }
    dst = std::move(out);
    return {};
}

// null clears the optional instead of failing; anything else must pass text_list.
Fail opt_text_list(std::optional<std::vector<std::string>>& dst, const json& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    std::vector<std::string> out;
    if (Fail f = text_list(out, v)) return f;
    dst = std::move(out);
    return {};
}

// Every value must be a string; the first non-string fails and leaves dst as it was.
Fail text_map(TextMap& dst, const json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    TextMap out;
    out.reserve(v.size());
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
        if (!value.is_string()) return invalid_type(value, "a string");
        out.insert_or_assign(key, value.get_ref<const std::string&>());
    }
    dst = std::move(out);
    return {};
}

// A map of maps: one bad inner map fails the whole route map and dst is untouched.
Fail route_map(RouteMap& dst, const json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    RouteMap out;
    out.reserve(v.size());
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
        TextMap inner;
        if (Fail f = text_map(inner, value)) return f;
        out.insert_or_assign(key, std::move(inner));
    }
    dst = std::move(out);
    return {};
}

// --- records -------------------------------------------------------------------

std::string element_count_text(std::size_t n) {
    // For example 1 gives "1 element" and 6 gives "6 elements".
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Layout: Record, name, keys, required (index of the one required field, or
// -1), min_elements (an array form shorter than this fails) and read().
template <class Layout>
Fail read_record(const json& v, typename Layout::Record& out) {
    // n is the number of declared keys, used both for the array length check and for its error
    // text.
    constexpr std::size_t n = Layout::keys.size();
    if (v.is_object()) {
        bool required_seen = false;
        // Object form: undeclared keys are skipped and fields are read in the object's iteration
        // order; a failure returns at once, leaving out partly filled.
        for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
            const auto it = std::find(Layout::keys.begin(), Layout::keys.end(), key);
            if (it == Layout::keys.end()) continue;
            const auto i = static_cast<std::size_t>(it - Layout::keys.begin());
            if (static_cast<int>(i) == Layout::required) required_seen = true;
            if (Fail f = Layout::read(out, i, value)) return f;
        }
        // The required check comes only after every member is read, so a bad field is reported
        // before a missing one.
        if (Layout::required >= 0 && !required_seen) {
            return "missing field `" + std::string(Layout::keys[static_cast<std::size_t>(Layout::required)]) + "`";
        }
        return {};
    }
    if (v.is_array()) {
        const auto& elements = v.get_ref<const json::array_t&>();
        // For example [] against ShortLocateOrderWire (min 1) gives "invalid length 0, expected
        // struct ShortLocateOrderWire with 15 elements".
        if (elements.size() < Layout::min_elements) {
            return "invalid length " + std::to_string(elements.size()) + ", expected " + Layout::name + " with " +
                   element_count_text(n);
        }
        // Array form is positional: element i is the field named by keys[i].
        const std::size_t count = std::min(elements.size(), n);
        for (std::size_t i = 0; i < count; ++i) {
            if (Fail f = Layout::read(out, i, elements[i])) return f;
        }
        // The first n elements are read before an overlong array is reported, so a bad field among
        // them wins over the length error.
        if (elements.size() > n) {
            return "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array";
        }
        return {};
    }
    // Neither object nor array, e.g. a number, fails with the record's name as the expected type.
    return invalid_type(v, Layout::name);
}

// Appends to out without clearing it; on failure the records read so far stay appended.
template <class Layout>
Fail read_list(const json& v, std::vector<typename Layout::Record>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.reserve(v.size());
    for (const json& element : v) {
        typename Layout::Record record;
        if (Fail f = read_record<Layout>(element, record)) return f;
        out.push_back(std::move(record));
    }
    return {};
}

template <class T>
Result<T> finish(Fail failure, T&& value) {
    // A set failure becomes a Json error and the value is dropped.
    if (failure) return CoreError(CoreError::Json{std::move(*failure)});
    return std::forward<T>(value);
}

// Read by the event readers from a copy, so the value stays as it came.
template <class Value, class Kind>
Result<Value> read_by_events(const json& v) {
    // out starts value-initialised, and the event reader writes into it through the Kind wrapper
    // while the copy is walked.
    Value out{};
    json_events::ValueReader<Kind> reader(Kind{out});
    json_events::walk_json(json(v), reader);
    return finish(reader.finish(), std::move(out));
}

template <class Layout>
Result<typename Layout::Record> record_result(const json& v) {
    typename Layout::Record record;
    Fail f = read_record<Layout>(v, record);
    return finish(std::move(f), std::move(record));
}

template <class Layout>
Result<std::vector<typename Layout::Record>> list_result(const json& v) {
    std::vector<typename Layout::Record> list;
    Fail f = read_list<Layout>(v, list);
    return finish(std::move(f), std::move(list));
}

// id is the one required field and is stored as whatever JSON it holds, with no type check; array
// form needs at least the id.
struct DxTradeAccountLayout {
    using Record = DxTradeAccount;
    static constexpr const char* name = "struct DxTradeAccount";
    static constexpr std::array<std::string_view, 6> keys{"id",       "accountCode",     "paperMoney",
                                                          "cashType", "tradeAssetTypes", "currency"};
    static constexpr int required = 0;
    static constexpr std::size_t min_elements = 1;
    static Fail read(DxTradeAccount& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: r.id = v; return {};
            case 1: return opt_text(r.account_code, v);
            case 2: return opt_flag(r.paper_money, v);
            case 3: return opt_text(r.cash_type, v);
            case 4: return opt_text_list(r.trade_asset_types, v);
            case 5: return opt_text(r.currency, v);
            default: return {};
        }
    }
};

struct AccountsBodyLayout {
    using Record = AccountsBody;
    static constexpr const char* name = "struct AccountsBody";
    static constexpr std::array<std::string_view, 2> keys{"currentAccount", "availableAccounts"};
    static constexpr int required = -1;
    static constexpr std::size_t min_elements = 1;
    // No field is required; a null currentAccount clears it, and a nested account missing its id
    // fails the whole body.
    static Fail read(AccountsBody& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: {
                if (v.is_null()) {
                    r.current_account.reset();
                    return {};
                }
                DxTradeAccount account;
                if (Fail f = read_record<DxTradeAccountLayout>(v, account)) return f;
                r.current_account = std::move(account);
                return {};
            }
            case 1: return read_list<DxTradeAccountLayout>(v, r.available_accounts);
            default: return {};
        }
    }
};

// No required field and no minimum length, so {} or [] gives a record with every field absent.
struct TradeWireLayout {
    using Record = TradeWire;
    static constexpr const char* name = "struct TradeWire";
    static constexpr std::array<std::string_view, 6> keys{"symbol",   "last", "volume",
                                                          "quantity", "time", "lastDirection"};
    static constexpr int required = -1;
    static constexpr std::size_t min_elements = 0;
    static Fail read(TradeWire& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: return opt_text(r.symbol, v);
            case 1: return opt_f64(r.last, v);
            case 2: return opt_i64(r.volume, v);
            case 3: return opt_i64(r.quantity, v);
            case 4: return opt_i64(r.time, v);
            case 5: return opt_i64(r.last_direction, v);
            default: return {};
        }
    }
};

// Same shape as TradeWire: every field optional, eight positions in the array form.
struct SummaryWireLayout {
    using Record = SummaryWire;
    static constexpr const char* name = "struct SummaryWire";
    static constexpr std::array<std::string_view, 8> keys{"symbol",       "dayHigh",       "dayLow",
                                                          "dayOpen",      "dayClosePrice", "prevDayClose",
                                                          "openInterest", "quantity"};
    static constexpr int required = -1;
    static constexpr std::size_t min_elements = 0;
    static Fail read(SummaryWire& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: return opt_text(r.symbol, v);
            case 1: return opt_f64(r.day_high, v);
            case 2: return opt_f64(r.day_low, v);
            case 3: return opt_f64(r.day_open, v);
            case 4: return opt_f64(r.day_close_price, v);
            case 5: return opt_f64(r.prev_day_close, v);
            case 6: return opt_i64(r.open_interest, v);
            case 7: return opt_i64(r.quantity, v);
            default: return {};
        }
    }
};

// Only orderId is required; the other fields are defaulted, so absence keeps the default but null
// fails, except rejectReason, which is optional.
struct ShortLocateOrderWireLayout {
    using Record = ShortLocateOrderWire;
    static constexpr const char* name = "struct ShortLocateOrderWire";
    static constexpr std::array<std::string_view, 15> keys{
        "orderId",        "accountId",      "accountCode", "createdTime", "state",
        "symbol",         "requestedQuantity", "offerQuantity", "filledQuantity", "offerPrice",
        "fillPrice",      "totalPrice",     "provider",    "expiresIn",   "rejectReason"};
    static constexpr int required = 0;
    static constexpr std::size_t min_elements = 1;
    static Fail read(ShortLocateOrderWire& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: return i64(r.order_id, v);
            case 1: return text(r.account_id, v);
            case 2: return text(r.account_code, v);
            case 3: return i64(r.created_time, v);
            case 4: return text(r.state, v);
            case 5: return text(r.symbol, v);
            case 6: return i64(r.requested_quantity, v);
            case 7: return i64(r.offer_quantity, v);
            case 8: return i64(r.filled_quantity, v);
            case 9: return f64(r.offer_price, v);
            case 10: return f64(r.fill_price, v);
            case 11: return f64(r.total_price, v);
            case 12: return text(r.provider, v);
            case 13: return i64(r.expires_in, v);
            case 14: return opt_text(r.reject_reason, v);
            default: return {};
        }
    }
};

// Nothing is required here; whether the body names an id or requestId is decided later, by
// update_body_to_request.
struct ShortLocateUpdateBodyLayout {
    using Record = ShortLocateUpdateBody;
    static constexpr const char* name = "struct ShortLocateUpdateBody";
    static constexpr std::array<std::string_view, 15> keys{
        "id",       "requestId",  "symbol",       "requestedQuantity", "quantity",
        "destination", "status",  "availableQuantity", "rate",         "ratePerShare",
        "totalCost", "expiresAt", "expirationTime", "createdTime",     "message"};
    static constexpr int required = -1;
    static constexpr std::size_t min_elements = 0;
    static Fail read(ShortLocateUpdateBody& r, std::size_t i, const json& v) {
        switch (i) {
            case 0: return opt_text(r.id, v);
            case 1: return opt_text(r.request_id, v);
            case 2: return opt_text(r.symbol, v);
            case 3: return opt_i64(r.requested_quantity, v);
            case 4: return opt_i64(r.quantity, v);
            case 5: return opt_text(r.destination, v);
            case 6: return opt_text(r.status, v);
            case 7: return opt_i64(r.available_quantity, v);
            case 8: return opt_f64(r.rate, v);
            case 9: return opt_f64(r.rate_per_share, v);
            case 10: return opt_f64(r.total_cost, v);
            case 11: return opt_text(r.expires_at, v);
            case 12: return opt_i64(r.expiration_time, v);
            case 13: return opt_i64(r.created_time, v);
            case 14: return opt_text(r.message, v);
            default: return {};
        }
    }
};

// One key, so read ignores the index; an absent destinationCodes leaves the list at its default.
struct ShortLocateDestinationsBodyLayout {
    using Record = ShortLocateDestinationsBody;
    static constexpr const char* name = "struct ShortLocateDestinationsBody";
    static constexpr std::array<std::string_view, 1> keys{"destinationCodes"};
    static constexpr int required = -1;
    static constexpr std::size_t min_elements = 0;
    static Fail read(ShortLocateDestinationsBody& r, std::size_t, const json& v) {
        return text_list(r.destination_codes, v);
    }
};

// defaultRoutes is required, in object form by name and in array form as the first element.
struct DefaultRoutesBodyLayout {
    using Record = DefaultRoutesBody;
    static constexpr const char* name = "struct DefaultRoutesBody";
    static constexpr std::array<std::string_view, 1> keys{"defaultRoutes"};
    static constexpr int required = 0;
    static constexpr std::size_t min_elements = 1;
    static Fail read(DefaultRoutesBody& r, std::size_t, const json& v) { return route_map(r.default_routes, v); }
};

// Same rule as DefaultRoutesBody: settings is required and must be a map of strings.
struct UserSettingsBodyLayout {
    using Record = UserSettingsBody;
    static constexpr const char* name = "struct UserSettingsBody";
    static constexpr std::array<std::string_view, 1> keys{"settings"};
    static constexpr int required = 0;
    static constexpr std::size_t min_elements = 1;
    static Fail read(UserSettingsBody& r, std::size_t, const json& v) { return text_map(r.settings, v); }
};

// The order fixes the array form of an envelope: [type, accountId, body].
constexpr std::array<std::string_view, 3> kEnvelopeKeys{"type", "accountId", "body"};

// Stores field i of an envelope from the reader's next value.
Result<void> read_envelope_field(JsonTextReader& reader, WsEnvelope& out, std::size_t i) {
    // The value is read even for an undeclared key so the reader moves past it.
    auto value = reader.read_value();
    if (!value) return std::move(value).take_error();
    switch (i) {
        case 0:
            // fail_here reports the failure at the reader's position in the text.
            if (!value.value().is_string()) return reader.fail_here(invalid_type(value.value(), "a string"));
            out.type = std::move(value.value().get_ref<std::string&>());
            break;
        // accountId and body are kept as any JSON value, unchecked.
        case 1: out.account_id = std::move(value).value(); break;
        case 2: out.body = std::move(value).value(); break;
        default: break;  // an undeclared key, skipped
    }
    return {};
}

}  // namespace

// The first character picks the form; duplicates of declared keys fail, undeclared keys are read
// and dropped, and type is the one required field.
Result<WsEnvelope> read_ws_envelope(std::string_view text) {
    constexpr std::size_t n = kEnvelopeKeys.size();
    JsonTextReader reader(text);
    WsEnvelope out;
    const std::optional<char> first = reader.peek();
    if (first == '{') {
        if (auto r = reader.begin_object(); !r) return std::move(r).take_error();
        std::array<bool, n> seen{};
        for (;;) {
            auto more = reader.next_member();
            if (!more) return std::move(more).take_error();
            if (!more.value()) break;
            auto key = reader.read_key();
            if (!key) return std::move(key).take_error();
            const auto it = std::find(kEnvelopeKeys.begin(), kEnvelopeKeys.end(), key.value());
            // A key that is not found leaves it at end, so i equals n and the field reader only
            // skips its value.
            const auto i = static_cast<std::size_t>(it - kEnvelopeKeys.begin());
            if (i < n) {
                if (seen[i]) return reader.fail_here("duplicate field `" + key.value() + "`");
                seen[i] = true;
            }
            if (auto r = read_envelope_field(reader, out, i); !r) return std::move(r).take_error();
        }
        // Missing type is reported only after the whole object has been read.
        if (!seen[0]) return reader.fail_here("missing field `type`");
    } else if (first == '[') {
        if (auto r = reader.begin_array(); !r) return std::move(r).take_error();
        for (std::size_t i = 0;; ++i) {
            auto more = reader.next_element();
            if (!more) return std::move(more).take_error();
            if (!more.value()) {
                // An empty array fails; any shorter non-empty array is accepted, with the later
                // fields left as they were.
                if (i == 0) {
                    return reader.fail_here("invalid length 0, expected struct WsEnvelope with " +
                                            element_count_text(n));
                }
                break;
            }
            // i reaching n means a fourth element, which fails at that element.
            if (i == n) return reader.fail_next("trailing characters");
            if (auto r = read_envelope_field(reader, out, i); !r) return std::move(r).take_error();
        }
    } else {
        // The value is read only to name its kind in the error.
        auto value = reader.read_value();
        if (!value) return std::move(value).take_error();
        return reader.fail_here(invalid_type(value.value(), "struct WsEnvelope"));
    }
    // Rejects anything after the envelope, so the whole text must be one value.
    if (auto r = reader.finish(); !r) return std::move(r).take_error();
    return out;
}

// Tells a truncated text from other failures by the message prefix alone; errors of other kinds
// give false.
bool ended_early(const CoreError& error) {
    const auto* j = error.get_if<CoreError::Json>();
    return j != nullptr && j->message.starts_with("EOF while parsing");
}

Result<DxTradeAccount> read_dxtrade_account(const json& v) { return record_result<DxTradeAccountLayout>(v); }
Result<AccountsBody> read_accounts_body(const json& v) { return record_result<AccountsBodyLayout>(v); }
// Metrics and quotes use the event readers; every other reader below goes through a Layout.
Result<AccountMetricsBody> read_account_metrics_body(const json& v) {
    return read_by_events<AccountMetricsBody, json_events::Record<AccountMetricsBodyLayout>>(v);
}
Result<std::vector<QuoteWire>> read_quote_list(const json& v) {
    return read_by_events<std::vector<QuoteWire>, json_events::List<QuoteWireLayout>>(v);
}
Result<std::vector<TradeWire>> read_trade_list(const json& v) { return list_result<TradeWireLayout>(v); }
Result<std::vector<SummaryWire>> read_summary_list(const json& v) { return list_result<SummaryWireLayout>(v); }
Result<std::vector<ShortLocateOrderWire>> read_short_locate_order_list(const json& v) {
    return list_result<ShortLocateOrderWireLayout>(v);
}
Result<ShortLocateUpdateBody> read_short_locate_update_body(const json& v) {
    return record_result<ShortLocateUpdateBodyLayout>(v);
}
Result<ShortLocateDestinationsBody> read_short_locate_destinations_body(const json& v) {
    return record_result<ShortLocateDestinationsBodyLayout>(v);
}
Result<DefaultRoutesBody> read_default_routes_body(const json& v) { return record_result<DefaultRoutesBodyLayout>(v); }
Result<UserSettingsBody> read_user_settings_body(const json& v) { return record_result<UserSettingsBodyLayout>(v); }

std::string json_value_text(const json& value) {
    // The lenient text rule, with null as the empty text.
    if (value.is_string()) return value.get_ref<const std::string&>();
    return lenient_opt_string(value).value_or(std::string());
}

}  // namespace halvoran::dxtrade
