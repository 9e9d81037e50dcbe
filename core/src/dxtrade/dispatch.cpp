/*
 * Turns each decoded websocket envelope into exactly one WsMessage, chosen by its type. ORDERS,
 * POSITIONS, QUOTE and ACCOUNT_METRICS go through an EventBody. Its constructor picks a reader
 * that writes into one of its vectors or its metrics record, and parse events are fed to reader().
 * message() then checks the reader's finish result and builds the message. Other types are read
 * from the body as a JSON value by small handlers. A body that cannot be read writes a debug line
 * when ws_debug is on and comes back as Unhandled, with the original type and body.
 */
#include "dxtrade/dispatch.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "dxtrade/short_locate.hpp"
#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

using nlohmann::json;
using json_fields::Fail;

// Moves both the type and the body out of the envelope, so the envelope holds neither afterwards.
WsMessage unhandled(WsEnvelope& e) { return WsMessage::Unhandled{std::move(e.type), std::move(e.body)}; }

// The text is escaped before it is written, so control characters in a peer's text cannot break
// the line. Nothing is built when debug is off.
void failure_line(std::string_view line_start, std::string_view text) {
    if (ws_debug()) write_ws_line(std::string(line_start) + escape_controls(text));
}

// The read-failure path: a debug line, then the message as it came.
WsMessage failed(WsEnvelope& e, std::string_view line_start, const CoreError& error) {
    failure_line(line_start, json_error_text(error));
    return unhandled(e);
}

// Writes without checking ws_debug itself. Callers check it first, so the body is only dumped when
// the line will be shown.
void raw_body_line(std::string_view type, const json& body) {
    write_ws_line("[ws] " + std::string(type) + " raw body: " + escape_controls(dump_json(body, JsonFloats::Read)));
}

// Fills what the server leaves out of an order, never overwriting a field it sent.
void complete_order(Order& o, const std::string& account_text) {
    // An empty account text never fills a missing account, so the field stays absent rather than
    // becoming "".
    if (!o.account && !account_text.empty()) o.account = account_text;
    // Only the first key of the instruments map is taken, whatever the map's size.
    if (!o.instrument && o.instruments) o.instrument = o.instruments->first_key();
    // The side comes from the quantity's sign: -5 gives "SELL", while 0 and 3 give "BUY".
    if (!o.side && o.quantity) o.side = *o.quantity >= 0 ? "BUY" : "SELL";
    if (!o.tif && o.time_in_force) o.tif = *o.time_in_force;
    if (!o.issue_time && o.created_time) o.issue_time = millis_to_iso_text(*o.created_time);
    // The last fill time is preferred over the modified time. With neither, the transaction time
    // stays empty.
    if (!o.transaction_time) {
        if (o.last_fill_time) {
            o.transaction_time = millis_to_iso_text(*o.last_fill_time);
        } else if (o.modified_time) {
            o.transaction_time = millis_to_iso_text(*o.modified_time);
        }
    }
}

WsMessage accounts(WsEnvelope& e) {
    auto body = read_accounts_body(e.body);
    // On success only the two parsed fields are kept, and the raw body is dropped.
    if (!body) return failed(e, "[ws] Failed to parse ACCOUNTS body: ", body.error());
    return WsMessage::Accounts{std::move(body.value().available_accounts), std::move(body.value().current_account)};
}

WsMessage account_switched(WsEnvelope& e) {
    std::string id;
    // A body that is not an object, or has no string accountId, still gives AccountSwitched, with
    // an empty id, never Unhandled.
    if (e.body.is_object()) {
        const auto it = e.body.find("accountId");
        if (it != e.body.end() && it->is_string()) id = it->get_ref<const std::string&>();
    }
    if (ws_debug()) write_ws_line("[ws] ACCOUNT_SWITCHED to " + escape_controls(id));
    return WsMessage::AccountSwitched{std::move(id)};
}

WsMessage instruments(WsEnvelope& e) {
    auto list = instruments_from_value(e.body);
    if (!list) return failed(e, "[ws] Failed to parse INSTRUMENTS body: ", list.error());
    return WsMessage::Instruments{std::move(list).value()};
}

WsMessage trades(WsEnvelope& e) {
    auto list = read_trade_list(e.body);
    if (!list) return failed(e, "[ws] Failed to parse TRADE body: ", list.error());
    std::vector<Quote> out;
    out.reserve(list.value().size());
    for (TradeWire& w : list.value()) {
        // A trade without a symbol is skipped rather than failing the list. The first two Quote
        // fields, which QUOTE messages fill with bid and ask, stay empty here.
        if (!w.symbol) continue;
        out.push_back(Quote{std::nullopt, std::nullopt, w.last, w.time, std::move(*w.symbol)});
    }
    return WsMessage::Trades{std::move(out)};
}

WsMessage summaries(WsEnvelope& e) {
    auto list = read_summary_list(e.body);
    if (!list) return failed(e, "[ws] Failed to parse SUMMARY body: ", list.error());
    // The summary list is only checked to be readable. Its contents are dropped, and Summaries
    // carries nothing.
    return WsMessage::Summaries{};
}

// {"A": {"STOCK": "R"}}, every text quoted and escaped.
std::string routes_debug_text(const RouteMap& routes) {
    // A separator goes before every entry but the first. An empty map gives "{}", and an account
    // with no types gives {"A": {}}.
    std::string out = "{";
    bool first = true;
    for (const auto& [account, inner] : routes) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(account) + ": {";
        bool first_inner = true;
        for (const auto& [type, route] : inner) {
            if (!first_inner) out += ", ";
            first_inner = false;
            out += quote_text(type) + ": " + quote_text(route);
        }
        out += "}";
    }
    out += "}";
    return out;
}

WsMessage default_routes(WsEnvelope& e) {
    auto body = read_default_routes_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse DAZE_DEFAULT_BROKERAGE_ROUTING: ", body.error());
    if (ws_debug()) write_ws_line("[ws] DEFAULT_ROUTES: " + routes_debug_text(body.value().default_routes));
    return WsMessage::DefaultRoutes{std::move(body.value().default_routes)};
}

WsMessage user_settings(WsEnvelope& e) {
    auto body = read_user_settings_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse USER_SETTINGS: ", body.error());
    // Only the number of keys is logged, never their values.
    if (ws_debug()) write_ws_line("[ws] USER_SETTINGS: " + std::to_string(body.value().settings.size()) + " keys");
    return WsMessage::UserSettings{std::move(body.value().settings)};
}

// A member that is a string; "" for anything else.
std::string_view member_text(const json& object, const char* key) {
    // The view points into `object`'s own string, so it is valid only while that JSON element
    // lives.
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

WsMessage message(WsEnvelope& e) {
    if (!e.body.is_array()) return unhandled(e);
    for (const json& element : e.body) {
        // Only the first TRADE_LOG element whose parametersTO reports a REJECTED order with a
        // non-empty reason becomes a message. Any later rejection in the same array is not
        // reported.
        if (member_text(element, "messageCategory") != "TRADE_LOG") continue;
        // member_text has checked that the element is an object.
        const auto p = element.find("parametersTO");
        if (p == element.end()) continue;
        if (member_text(*p, "orderStatus") != "REJECTED") continue;
        const std::string_view reason = member_text(*p, "rejectReason");
        if (reason.empty()) continue;
        // A string orderKey wins even when it is empty. Otherwise orderCode is used, and with
        // neither the code is "".
        const auto key = p->find("orderKey");
        const bool has_key = key != p->end() && key->is_string();
        std::string code(has_key ? member_text(*p, "orderKey") : member_text(*p, "orderCode"));
        std::string symbol(member_text(*p, "symbol"));
        // This line depends on ws_lines_read, not ws_debug, so it shows whenever ws lines are read
        // at all.
        if (ws_lines_read()) {
            write_ws_line("[ws] ORDER REJECTED: symbol=" + escape_controls(symbol) + " reason=" + escape_controls(reason));
        }
        return WsMessage::OrderRejection{std::move(code), std::move(symbol), std::string(reason)};
    }
    // An array with no such rejection, an empty one included, comes back Unhandled with its body.
    return unhandled(e);
}

}  // namespace

// These four types are the ones EventBody's constructor and message() handle. Adding one here
// needs a branch and a reader there.
bool body_read_from_events(std::string_view type) {
    return type == "ORDERS" || type == "POSITIONS" || type == "QUOTE" || type == "ACCOUNT_METRICS";
}

// metrics_ is declared before reader_, so it exists when this default reader is built. Any type
// not matched below, ACCOUNT_METRICS included, therefore reads into metrics_.
EventBody::EventBody(std::string_view type)
    : reader_(std::in_place_type<MetricsReader>, json_events::Record<AccountMetricsBodyLayout>{metrics_}) {
    if (type == "ORDERS") {
        reader_.emplace<OrdersReader>(json_events::List<json_events::OrderLayout>{orders_});
    } else if (type == "POSITIONS") {
        reader_.emplace<PositionsReader>(json_events::List<json_events::PositionLayout>{positions_});
    } else if (type == "QUOTE") {
        reader_.emplace<QuotesReader>(json_events::List<QuoteWireLayout>{quotes_});
    }
}

// Hands out whichever alternative is active, through its ContainerReader base.
json_events::ContainerReader& EventBody::reader() {
    return std::visit([](auto& r) -> json_events::ContainerReader& { return r; }, reader_);
}

WsMessage EventBody::message(std::string type, const std::string& account_text,
                             const std::function<json()>& body) {
    // The body as a value, made at most once: for the raw-body line and Unhandled.
    std::optional<json> value;
    // The body is built at most once, and only when a debug line or Unhandled needs it. A
    // successful QUOTE or metrics message with debug off never calls `body`.
    auto as_value = [&]() -> json& {
        if (!value) value = body();
        return *value;
    };
    auto unhandled = [&] { return WsMessage::Unhandled{std::move(type), std::move(as_value())}; };
    // finish is called once on the active reader. An empty Fail means success; otherwise *fail is
    // the text for the debug line.
    const Fail fail = std::visit([](auto& r) { return r.finish(); }, reader_);
    auto failed = [&](std::string_view line_start) {
        failure_line(line_start, *fail);
        return unhandled();
    };
    // The case numbers follow the order of reader_'s alternatives: 0 orders, 1 positions, 2
    // quotes, and the default for metrics. Reordering the variant would mismatch them.
    switch (reader_.index()) {
        case 0:
            // The raw body comes first, failed or not: it is what a failure is about.
            if (ws_debug()) raw_body_line("ORDERS", as_value());
            if (fail) return failed("[ws] Failed to parse ORDERS body: ");
            for (Order& o : orders_) complete_order(o, account_text);
            // orders_ is moved out, so the body's order list is empty after this call.
            return WsMessage::Orders{account_text, std::move(orders_)};
        case 1:
            if (ws_debug()) raw_body_line("POSITIONS", as_value());
            if (fail) return failed("[ws] Failed to parse POSITIONS body: ");
            return WsMessage::Positions{account_text, std::move(positions_)};
        case 2: {
            // Unlike ORDERS and POSITIONS, QUOTE writes no raw-body line.
            if (fail) return failed("[ws] Failed to parse QUOTE body: ");
            std::vector<Quote> out;
            out.reserve(quotes_.size());
            for (QuoteWire& w : quotes_) {
                if (!w.symbol) continue;
                out.push_back(Quote{w.bid, w.ask, w.mark_price, w.date, std::move(*w.symbol)});
            }
            return WsMessage::Quotes{std::move(out)};
        }
        default:
            if (fail) return failed("[ws] Failed to parse ACCOUNT_METRICS body: ");
            // A metrics record read without all_metrics is not an error line, but it still gives
            // Unhandled with the body.
            if (!metrics_.all_metrics) return unhandled();
            return WsMessage::AccountMetrics{std::move(*metrics_.all_metrics), account_text};
    }
}

WsMessage dispatch_ws_message(WsEnvelope e) {
    // The account text is computed once, and ORDERS, POSITIONS and ACCOUNT_METRICS messages carry
    // it.
    std::string account_text = json_value_text(e.account_id);
    const std::string_view t = e.type;
    if (body_read_from_events(t)) {
        // A body already held as a value goes through the same readers.
        EventBody body(t);
        // json(e.body) walks a copy, so e.body stays whole for the callback below, which may move
        // it into Unhandled.
        json_events::walk_json(json(e.body), body.reader());
        // The callback moves e.body out. message() calls it at most once, so the move happens at
        // most once.
        return body.message(std::move(e.type), account_text, [&e] { return std::move(e.body); });
    }
    if (t == "ACCOUNTS") return accounts(e);
    if (t == "ACCOUNT_SWITCHED") return account_switched(e);
    if (t == "TRADE") return trades(e);
    if (t == "SUMMARY") return summaries(e);
    if (t == "SHORT_LOCATE_DESTINATIONS" || t == "SHORT_LOCATE_ORDER" || t == "SHORT_LOCATE_UPDATE" ||
        t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" || t == "SHORT_LOCATE_REQUEST") {
        // All six short-locate types are passed on with their type and body to
        // short_locate_message.
        return short_locate_message(std::move(e.type), std::move(e.body));
    }
    if (t == "INSTRUMENTS") return instruments(e);
    if (t == "DAZE_DEFAULT_BROKERAGE_ROUTING") return default_routes(e);
    if (t == "USER_SETTINGS") return user_settings(e);
    if (t == "MESSAGE") return message(e);
    return unhandled(e);
}

}  // namespace halvoran::dxtrade
