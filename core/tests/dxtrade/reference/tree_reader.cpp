/*
 * Reads dxtrade stream frames by parsing each "|"-separated part into an envelope whose body is a
 * JSON value, then reading that value into records. ORDERS, POSITIONS, QUOTE and ACCOUNT_METRICS
 * bodies go through Layout tables: a list of keys plus a read function indexed by key position.
 * read_record and read_list use them for both the object form and the positional array form. Every
 * other message type goes to dispatch_ws_message. walk_frame splits the frame, picks out the
 * tracking id and reads each part. When a JSON part ended early because a "|" cut it, the walker
 * re-joins that part with the parts after it.
 */
#include "tree_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dxtrade/dispatch.hpp"
#include "dxtrade/wire_records.hpp"
#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_fields.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade::reference {

namespace {

using nlohmann::json;
using namespace json_fields;

// --- the records, read from a value (records module, as it was) -------------

// Order and Position as the tree readers left them: JSON values held as values.
struct TreeOrder {
    // The fields that are read straight into the order.
    Order order;
    // Kept as a value until complete_order. It needs the first key to pick an instrument, and only
    // then stores the text form.
    std::optional<json> instruments;
};

// A null value clears dst and any other value is kept as it is. This reader never reports a
// failure.
Fail any_field(std::optional<json>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
    } else {
        dst = std::move(v);
    }
    return {};
}

// Like any_field, but a non-null value is stored as its JsonText and null clears. It never fails.
Fail any_text_field(std::optional<JsonText>& dst, json&& v) {
    std::optional<json> value;
    any_field(value, std::move(v));
    if (value) {
        dst = JsonText(*value);
    } else {
        dst.reset();
    }
    return {};
}

// Stores whatever lenient_opt_string makes of the value, so ids sent as numbers or objects are
// still read. It never fails.
Fail lenient_text_field(std::optional<std::string>& dst, json&& v) {
    dst = lenient_opt_string(std::move(v));
    return {};
}

// lenient_opt_f64 decides the value, so this reader never turns a body into a failure.
Fail lenient_f64_field(std::optional<double>& dst, json&& v) {
    dst = lenient_opt_f64(v);
    return {};
}

// Linear search for key in Layout::keys. It returns the key's position, or keys.size() when the
// key is absent. In OrderLayout, "orderId" gives 1 and an unknown key gives 28.
template <class Layout>
std::size_t index_of(std::string_view key) {
    const auto it = std::find(Layout::keys.begin(), Layout::keys.end(), key);
    return static_cast<std::size_t>(it - Layout::keys.begin());
}

// Reads the object form by key and the array form by position. The first failing field stops the
// read, and its failure is returned as is. Any other JSON type fails with Layout::name in the
// message.
template <class Layout>
Fail read_record(json&& v, typename Layout::Record& out) {
    constexpr std::size_t n = Layout::keys.size();
    if (v.is_object()) {
        // Members are moved out of v, which this function owns as an rvalue. Keys that are not in
        // the layout are skipped.
        for (auto& [key, value] : v.get_ref<json::object_t&>()) {
            const std::size_t i = index_of<Layout>(key);
            if (i >= n) continue;
            if (Fail f = Layout::read(out, i, std::move(value))) return f;
        }
        return {};
    }
    if (v.is_array()) {
        auto& elements = v.get_ref<json::array_t&>();
        // Only the first n elements are read, so an index never passes the key list.
        const std::size_t count = std::min(elements.size(), n);
        for (std::size_t i = 0; i < count; ++i) {
            if (Fail f = Layout::read(out, i, std::move(elements[i]))) return f;
        }
        // The length is checked after reading, so out is already partly filled when this fails.
        // For example, 29 elements in an order give "invalid length 29, expected fewer elements in
        // array".
        if (elements.size() > n) {
            return "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array";
        }
        return {};
    }
    return invalid_type(v, Layout::name);
}

// Requires an array and reads each element into a fresh default record. It appends to out without
// clearing it. On the first bad element it returns that failure, and the records appended before
// it stay in out.
template <class Layout>
Fail read_list(json&& v, std::vector<typename Layout::Record>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    for (auto& element : v.get_ref<json::array_t&>()) {
        typename Layout::Record record;
        if (Fail f = read_record<Layout>(std::move(element), record)) return f;
        out.push_back(std::move(record));
    }
    return {};
}

// Null clears dst. Otherwise dst is assigned only after the record reads without failure, so a
// failed read leaves dst unchanged.
template <class Layout>
Fail optional_record_field(std::optional<typename Layout::Record>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    typename Layout::Record record;
    if (Fail f = read_record<Layout>(std::move(v), record)) return f;
    dst = std::move(record);
    return {};
}

// The key order is also the positional order of the array form. ["AAPL",null,187.21] sets
// instrument, positionEffect and price.
struct OrderLegLayout {
    using Record = OrderLeg;
    static constexpr const char* name = "struct OrderLeg";
    static constexpr std::array<std::string_view, 8> keys{
        "instrument", "positionEffect", "price", "legRatio",
        "quantity", "filledQuantity", "remainingQuantity", "averagePrice"};
    // Prices and quantities are read leniently. The two text fields use the strict text_field.
    static Fail read(OrderLeg& r, std::size_t i, json&& v) {
        switch (i) {
            case 0: return text_field(r.instrument, std::move(v));
            case 1: return text_field(r.position_effect, std::move(v));
            case 2: return lenient_f64_field(r.price, std::move(v));
            case 3: return lenient_f64_field(r.leg_ratio, std::move(v));
            case 4: return lenient_f64_field(r.quantity, std::move(v));
            case 5: return lenient_f64_field(r.filled_quantity, std::move(v));
            case 6: return lenient_f64_field(r.remaining_quantity, std::move(v));
            case 7: return lenient_f64_field(r.average_price, std::move(v));
            default: return {};
        }
    }
};

// Null clears the legs. An empty array gives an engaged empty vector, so "legs":[] and a missing
// or null "legs" stay distinct.
Fail legs_field(std::optional<std::vector<OrderLeg>>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    std::vector<OrderLeg> legs;
    if (Fail f = read_list<OrderLegLayout>(std::move(v), legs)) return f;
    dst = std::move(legs);
    return {};
}

// The first 24 keys are the order's own fields in array-form order. The last four are read only so
// that complete_order can derive instrument, issueTime and transactionTime from them. An 8-element
// array fills account through type.
struct OrderLayout {
    using Record = TreeOrder;
    static constexpr const char* name = "struct Order";
    static constexpr std::array<std::string_view, 28> keys{
        "account", "orderId", "orderCode", "version", "clientOrderId", "actionCode", "legCount",
        "type", "instrument", "status", "finalStatus", "side", "tif", "legs", "issueTime",
        "transactionTime", "orderChainId", "quantity", "limitPrice", "averagePrice",
        "filledQuantity", "remainingQuantity", "rejectReason", "timeInForce", "instruments",
        "createdTime", "modifiedTime", "lastFillTime"};
    static Fail read(TreeOrder& t, std::size_t i, json&& v) {
        Order& r = t.order;
        switch (i) {
            case 0: return text_field(r.account, std::move(v));
            // The ids use the lenient reader, unlike the other text fields, so numeric or object
            // ids do not fail the body.
            case 1: return lenient_text_field(r.order_id, std::move(v));
            case 2: return text_field(r.order_code, std::move(v));
            case 3: return i64_field(r.version, std::move(v));
            case 4: return text_field(r.client_order_id, std::move(v));
            case 5: return text_field(r.action_code, std::move(v));
            case 6: return i64_field(r.leg_count, std::move(v));
            case 7: return text_field(r.type, std::move(v));
            case 8: return text_field(r.instrument, std::move(v));
            case 9: return text_field(r.status, std::move(v));
            case 10: return bool_field(r.final_status, std::move(v));
            case 11: return text_field(r.side, std::move(v));
            case 12: return text_field(r.tif, std::move(v));
            case 13: return legs_field(r.legs, std::move(v));
            case 14: return text_field(r.issue_time, std::move(v));
            case 15: return text_field(r.transaction_time, std::move(v));
            case 16: return lenient_text_field(r.order_chain_id, std::move(v));
            case 17: return lenient_f64_field(r.quantity, std::move(v));
            case 18: return lenient_f64_field(r.limit_price, std::move(v));
            case 19: return lenient_f64_field(r.average_price, std::move(v));
            case 20: return lenient_f64_field(r.filled_quantity, std::move(v));
            case 21: return lenient_f64_field(r.remaining_quantity, std::move(v));
            case 22: return text_field(r.reject_reason, std::move(v));
            case 23: return text_field(r.time_in_force, std::move(v));
            // This value goes to TreeOrder, not Order. complete_order stores it as text.
            case 24: return any_field(t.instruments, std::move(v));
            case 25: return i64_field(r.created_time, std::move(v));
            case 26: return i64_field(r.modified_time, std::move(v));
            case 27: return i64_field(r.last_fill_time, std::move(v));
            default: return {};
        }
    }
};

struct PositionKeyLayout {
    using Record = PositionKey;
    static constexpr const char* name = "struct PositionKey";
    static constexpr std::array<std::string_view, 2> keys{"instrumentId", "positionCode"};
    static Fail read(PositionKey& r, std::size_t i, json&& v) {
        switch (i) {
            case 0: return lenient_text_field(r.instrument_id, std::move(v));
            case 1: return text_field(r.position_code, std::move(v));
            default: return {};
        }
    }
};

// Unlike orders, amounts use the strict f64_field. takeProfit and stopLoss accept any value and
// keep its text.
struct PositionLayout {
    using Record = Position;
    static constexpr const char* name = "struct Position";
    static constexpr std::array<std::string_view, 14> keys{
        "uid", "accountId", "positionKey", "quantity", "cost", "costBasis", "openCost",
        "marginRate", "time", "modifiedTime", "userLogin", "takeProfit", "stopLoss", "symbol"};
    static Fail read(Position& r, std::size_t i, json&& v) {
        switch (i) {
            case 0: return text_field(r.uid, std::move(v));
            case 1: return text_field(r.account_id, std::move(v));
            // A null positionKey is allowed. Any other value must read as a PositionKey, or the
            // whole POSITIONS body fails.
            case 2: return optional_record_field<PositionKeyLayout>(r.position_key, std::move(v));
            case 3: return f64_field(r.quantity, std::move(v));
            case 4: return f64_field(r.cost, std::move(v));
            case 5: return f64_field(r.cost_basis, std::move(v));
            case 6: return f64_field(r.open_cost, std::move(v));
            case 7: return f64_field(r.margin_rate, std::move(v));
            case 8: return i64_field(r.time, std::move(v));
            case 9: return i64_field(r.modified_time, std::move(v));
            case 10: return text_field(r.user_login, std::move(v));
            case 11: return any_text_field(r.take_profit, std::move(v));
            case 12: return any_text_field(r.stop_loss, std::move(v));
            case 13: return text_field(r.symbol, std::move(v));
            default: return {};
        }
    }
};

struct AccountMetricsLayout {
    using Record = AccountMetrics;
    static constexpr const char* name = "struct AccountMetrics";
    static constexpr std::array<std::string_view, 12> keys{
        "availableFunds", "openPl", "equity", "initialMargin", "maintenanceMargin",
        "netLiquidation", "cashWithoutLoan", "stockBuyingPower", "settledFunds",
        "dayClosedPl", "dayNetPl", "dayOpenPl"};
    static Fail read(AccountMetrics& r, std::size_t i, json&& v) {
        // The pointers are listed in the same order as keys. Reordering one without the other
        // would put each figure into the wrong field.
        std::optional<double>* fields[] = {&r.available_funds,  &r.open_pl,           &r.equity,
                                           &r.initial_margin,   &r.maintenance_margin, &r.net_liquidation,
                                           &r.cash_without_loan, &r.stock_buying_power, &r.settled_funds,
                                           &r.day_closed_pl,    &r.day_net_pl,        &r.day_open_pl};
        // The guard matches the 12 entries of fields and returns success for any other index.
        return i < 12 ? f64_field(*fields[i], std::move(v)) : Fail{};
    }
};

// --- the wire records, read from a copy (dxtrade module, as it was) ----------

struct QuoteWireLayout {
    using Record = QuoteWire;
    // Quote fields are strict. A symbol that is missing is only dropped later, in dispatch.
    static constexpr const char* name = "struct QuoteWire";
    static constexpr std::array<std::string_view, 5> keys{"symbol", "bid", "ask", "markPrice", "date"};
    static Fail read(QuoteWire& r, std::size_t i, json&& v) {
        switch (i) {
            case 0: return text_field(r.symbol, std::move(v));
            case 1: return f64_field(r.bid, std::move(v));
            case 2: return f64_field(r.ask, std::move(v));
            case 3: return f64_field(r.mark_price, std::move(v));
            case 4: return i64_field(r.date, std::move(v));
            default: return {};
        }
    }
};

struct AccountMetricsBodyLayout {
    using Record = AccountMetricsBody;
    static constexpr const char* name = "struct AccountMetricsBody";
    static constexpr std::array<std::string_view, 1> keys{"allMetrics"};
    // The index is ignored because allMetrics is the only key.
    static Fail read(AccountMetricsBody& r, std::size_t, json&& v) {
        return optional_record_field<AccountMetricsLayout>(r.all_metrics, std::move(v));
    }
};

// --- the dispatcher's handling of the four types, as it was --------------------

WsMessage unhandled(WsEnvelope& e) { return WsMessage::Unhandled{std::move(e.type), std::move(e.body)}; }

// In debug mode, writes the failure text after line_start. It then returns the envelope as
// Unhandled, so a bad body becomes a message and not an error.
WsMessage failed(WsEnvelope& e, std::string_view line_start, const std::string& text) {
    if (ws_debug()) write_ws_line(std::string(line_start) + escape_controls(text));
    return unhandled(e);
}

// Writes the body with its floats as they were read, with control characters escaped.
void raw_body_line(std::string_view type, const json& body) {
    write_ws_line("[ws] " + std::string(type) + " raw body: " + escape_controls(dump_json(body, JsonFloats::Read)));
}

// Fills missing fields from other fields, in this order. The account comes from the envelope text
// unless that text is empty. The instrument is the first key of a non-empty instruments object.
// The side comes from the sign of the quantity, tif from timeInForce and issueTime from
// createdTime. transactionTime comes from lastFillTime, or else from modifiedTime. Fields the
// order already has are never overwritten.
Order complete_order(TreeOrder t, const std::string& account_text) {
    Order& o = t.order;
    if (!o.account && !account_text.empty()) o.account = account_text;
    // An instruments array, or an empty object, leaves instrument unset.
    if (!o.instrument && t.instruments && t.instruments->is_object() && !t.instruments->empty()) {
        o.instrument = t.instruments->get_ref<const json::object_t&>().begin()->first;
    }
    // -0.0 >= 0 holds, so quantities 0 and -0.0 both give BUY. Only a negative quantity such as -3
    // gives SELL.
    if (!o.side && o.quantity) o.side = *o.quantity >= 0 ? "BUY" : "SELL";
    if (!o.tif && o.time_in_force) o.tif = *o.time_in_force;
    if (!o.issue_time && o.created_time) o.issue_time = millis_to_iso_text(*o.created_time);
    if (!o.transaction_time) {
        if (o.last_fill_time) {
            o.transaction_time = millis_to_iso_text(*o.last_fill_time);
        } else if (o.modified_time) {
            o.transaction_time = millis_to_iso_text(*o.modified_time);
        }
    }
    // The text is taken after the instrument has been chosen from the value.
    if (t.instruments) o.instruments = JsonText(*t.instruments);
    return std::move(o);
}

// Each reader works on json(e.body), a copy. failed() and unhandled() move e.body into the
// Unhandled message, so it must still be intact after a failed read. The account text is taken
// before any branch, because every message kind that is built here uses it.
WsMessage dispatch(WsEnvelope e) {
    std::string account_text = json_value_text(e.account_id);
    const std::string t = e.type;
    if (t == "ACCOUNT_METRICS") {
        AccountMetricsBody body;
        if (Fail f = read_record<AccountMetricsBodyLayout>(json(e.body), body)) {
            return failed(e, "[ws] Failed to parse ACCOUNT_METRICS body: ", *f);
        }
        // A missing or null allMetrics gives Unhandled, not an empty metrics message.
        if (!body.all_metrics) return unhandled(e);
        return WsMessage::AccountMetrics{std::move(*body.all_metrics), std::move(account_text)};
    }
    if (t == "ORDERS") {
        if (ws_debug()) raw_body_line("ORDERS", e.body);
        std::vector<TreeOrder> list;
        if (Fail f = read_list<OrderLayout>(json(e.body), list)) return failed(e, "[ws] Failed to parse ORDERS body: ", *f);
        std::vector<Order> orders;
        // Every order is completed with the same envelope account text.
        for (TreeOrder& o : list) orders.push_back(complete_order(std::move(o), account_text));
        return WsMessage::Orders{std::move(account_text), std::move(orders)};
    }
    if (t == "POSITIONS") {
        if (ws_debug()) raw_body_line("POSITIONS", e.body);
        std::vector<Position> list;
        if (Fail f = read_list<PositionLayout>(json(e.body), list)) {
            return failed(e, "[ws] Failed to parse POSITIONS body: ", *f);
        }
        return WsMessage::Positions{std::move(account_text), std::move(list)};
    }
    if (t == "QUOTE") {
        std::vector<QuoteWire> list;
        if (Fail f = read_list<QuoteWireLayout>(json(e.body), list)) return failed(e, "[ws] Failed to parse QUOTE body: ", *f);
        std::vector<Quote> out;
        for (QuoteWire& w : list) {
            // Quotes without a symbol are dropped one by one. They do not fail the body.
            if (!w.symbol) continue;
            out.push_back(Quote{w.bid, w.ask, w.mark_price, w.date, std::move(*w.symbol)});
        }
        return WsMessage::Quotes{std::move(out)};
    }
    return dispatch_ws_message(std::move(e));
}

// --- the frame walk, as it was ------------------------------------------------

bool all_digits(std::string_view part) {
    // Is also true for an empty part. walk_frame checks for the empty part first.
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks only the length, 36, and the character set: hex digits of either case, and dashes. Where
// the dashes fall is not checked.
bool looks_like_tracking_id(std::string_view part) {
    if (part.size() != 36) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Finds where the JSON value that starts at from ends, scanning past this part's "|". It tracks
// strings and bracket depth and returns the index just after the bracket that brings depth back to
// zero. A closer met at depth zero also ends the value. For example, {"a":"x|y"} is cut at the bar
// inside the string: the scan skips that bar and returns the position after the final brace.
std::size_t value_end(std::string_view frame, std::size_t from) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < frame.size(); ++i) {
        const char c = frame[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                if (depth == 0 || --depth == 0) return i + 1;
                break;
            // A bar outside any string means the value does not run across this cut, so no end is
            // reported.
            case '|': return std::string_view::npos;
            default: break;
        }
    }
    return std::string_view::npos;
}

// Writes only in debug mode. Parts that start with '{' are logged as envelope failures with the
// error and the first 300 characters. Other parts, including ones starting with '[', are logged as
// non-JSON with a character count and the first 200 characters.
void unreadable_part_line(std::string_view part, const CoreError& error) {
    if (!ws_debug()) return;
    if (part.starts_with('{')) {
        write_ws_line("[ws] Failed to parse envelope: " + escape_controls(json_error_text(error)) +
                      " | raw: " + escape_controls(first_chars(part, 300)));
    } else {
        write_ws_line("[ws] Non-JSON frame part (" + std::to_string(char_count(part)) +
                      " chars): " + escape_controls(first_chars(part, 200)));
    }
}

}  // namespace

// A failed envelope read is returned as an error, which lets walk_frame try a re-join. After that,
// dispatch never fails: a bad body becomes an Unhandled message.
Result<WsMessage> tree_read_message(std::string_view part) {
    auto envelope = read_ws_envelope(part);
    if (!envelope) return std::move(envelope).take_error();
    if (ws_debug()) {
        write_ws_line("[ws] Got message type=" + escape_controls(envelope.value().type) + " accountId=" +
                      escape_controls(dump_json(envelope.value().account_id, JsonFloats::Read)));
    }
    return dispatch(std::move(envelope).value());
}

// The loop runs while start <= size. A frame ending in "|" therefore yields a final empty part,
// which is skipped. start then becomes size + 1 and the loop ends.
WsFrame walk_frame(std::string_view frame, Result<WsMessage> (*read)(std::string_view)) {
    WsFrame out;
    std::size_t start = 0;
    while (start <= frame.size()) {
        const std::size_t bar = std::min(frame.find('|', start), frame.size());
        const std::string_view part = frame.substr(start, bar - start);
        std::size_t next = bar + 1;
        // Empty and digits-only parts produce nothing.
        if (part.empty() || all_digits(part)) {
        } else if (!out.tracking_id && looks_like_tracking_id(part)) {
            out.tracking_id = std::string(part);
        } else if (auto message = read(part)) {
            out.messages.push_back(std::move(message).value());
        } else {
            bool joined = false;
            // A re-join is tried only for a part that starts like JSON and failed because its text
            // ended early.
            if ((part.starts_with('{') || part.starts_with('[')) && ended_early(message.error())) {
                const std::size_t end = value_end(frame, start);
                // The value must end past this part's bar, or joining would not change the text
                // that was read.
                if (end != std::string_view::npos && end > bar) {
                    // The joined text runs on to the next bar after the value, or to the frame's
                    // end, so trailing text before that bar is part of it.
                    const std::size_t whole_end = std::min(frame.find('|', end), frame.size());
                    if (auto whole = read(frame.substr(start, whole_end - start))) {
                        out.messages.push_back(std::move(whole).value());
                        // Skips every part the joined value took up, so none of them is read
                        // again.
                        next = whole_end + 1;
                        joined = true;
                    }
                }
            }
            // When no join was tried, or the joined text did not read either, the original part's
            // failure is logged.
            if (!joined) unreadable_part_line(part, message.error());
        }
        start = next;
    }
    return out;
}

// walk_frame with the envelope-and-value part reader.
WsFrame tree_parse_frame(std::string_view frame) { return walk_frame(frame, tree_read_message); }

}  // namespace halvoran::dxtrade::reference
