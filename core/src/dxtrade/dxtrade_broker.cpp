/*
 * Sends the REST requests of a logged-in DXtrade web session: orders, cancels, position closes,
 * symbol search, instrument info, account switch, quote subscriptions, order history and short
 * locates. Each call builds its URL from base_url_, takes common headers built from the csrf
 * token, tracking id and cookie jar under cookies_mutex_, and goes out through send to the agent.
 * current_account_ sits behind its own account_mutex_, and after construction only an accepted
 * switch_account changes it. The symbol-search answer is read from text by a streaming reader,
 * nesting response, root and suggests, into SymbolSuggestion records.
 */
#include "dxtrade/dxtrade_broker.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"
#include "halvoran/json_text_reader.hpp"
#include "halvoran/number_format.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

using nlohmann::json;

namespace {

// Any failure to read an answer body becomes an Io error with one fixed prefix, whether the text
// or its JSON failed.
CoreError read_json_failure(const CoreError& error) {
    return CoreError::from_io_message("Failed to read JSON: " + json_error_text(error));
}

// The invalid_argument code marks input refused before any request is sent.
CoreError refused_input(std::string text) {
    return CoreError::Io{std::move(text), std::make_error_code(std::errc::invalid_argument)};
}

// "+42", "-7": a sign, digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> integer_id(std::string_view text) {
    // std::from_chars takes no leading '+', so the sign is dropped and only '-' is put back. "+42"
    // is read as "42" and gives 42; "-7" gives -7; "-", "4a" and "9223372036854775808" give
    // nullopt.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const std::string spelled = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(spelled.data(), spelled.data() + spelled.size(), value);
    if (ec != std::errc() || end != spelled.data() + spelled.size()) return std::nullopt;
    return value;
}

json signed_quantity(std::string_view side, double quantity) {
    const double q = side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity);
    // Zero, either sign of it, fails the first test and is sent as the double 0.0. 2^63 does not
    // fit in int64, so 1e19 saturates to the maximum, while exactly -2^63 still converts.
    if (quantity != 0.0 && q == std::floor(q)) {
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        if (q >= kLimit) return std::numeric_limits<std::int64_t>::max();
        if (q < -kLimit) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(q);
    }
    return q;
}

// Only logs. Neither a failed pre-check nor an odd answer stops the order that follows.
void print_pre_check(const HttpOutcome& outcome) {
    if (!outcome.ok()) {
        rest_line("[order] pre-check failed (continuing): " + escape_controls(outcome.description()));
        return;
    }
    const std::string text = outcome.body_text().ok() ? outcome.body_text().value() : std::string();
    auto parsed = parse_peer_json(text);
    if (parsed && parsed.value().is_object()) {
        const json& v = parsed.value();
        const auto bp = v.find("resultingBP");
        if (bp != v.end() && bp->is_number()) {
            const auto effect = v.find("estimatedBPEffect");
            // A missing or non-numeric estimatedBPEffect is shown as 0.0000 rather than dropping
            // the line.
            const double e = effect != v.end() && effect->is_number() ? effect->get<double>() : 0.0;
            bool pdt = false;
            if (const auto m = v.find("metrics"); m != v.end() && m->is_object()) {
                const auto p = m->find("potentialDayTrader");
                pdt = p != m->end() && p->is_boolean() && p->get<bool>();
            }
            rest_line("[order] pre-check: resultingBP=" + format_fixed(bp->get<double>(), 2) +
                      ", estimatedBPEffect=" + format_fixed(e, 4) + ", PDT=" + (pdt ? "true" : "false"));
            return;
        }
    }
    // Any answer that is not an object with a numeric resultingBP is shown raw, cut to its first
    // 500 characters.
    rest_line("[order] pre-check response: " + escape_controls(first_chars(text, 500)));
}

// --- The symbol-search answer ------------------------------------------------

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + json_unexpected_text(v) + ", expected " + std::string(expected);
}

// One record in object form (by key, a repeated declared key an error) or
// array form (by position, extra values an error). `field(i)` reads the
// value of field i, or skips it when i is the field count.
template <class Field>
Result<void> read_record(JsonTextReader& reader, std::span<const std::string_view> keys,
                         std::string_view struct_name, Field field) {
    // An object key maps to the index of its match in `keys`. An unknown key gives i == n, and
    // field(n) must still read and drop the value. Unknown keys are not tracked, so they may
    // repeat. Neither form checks that every field appeared, so absent ones keep the caller's
    // defaults.
    const std::size_t n = keys.size();
    const std::optional<char> first = reader.peek();
    if (first == '{') {
        if (auto r = reader.begin_object(); !r) return std::move(r).take_error();
        std::vector<bool> seen(n, false);
        for (;;) {
            auto more = reader.next_member();
            if (!more) return std::move(more).take_error();
            if (!more.value()) return {};
            auto key = reader.read_key();
            if (!key) return std::move(key).take_error();
            std::size_t i = 0;
            while (i < n && keys[i] != key.value()) ++i;
            if (i < n) {
                if (seen[i]) return reader.fail_here("duplicate field `" + key.value() + "`");
                seen[i] = true;
            }
            if (auto r = field(i); !r) return std::move(r).take_error();
        }
    }
    if (first == '[') {
        if (auto r = reader.begin_array(); !r) return std::move(r).take_error();
        for (std::size_t i = 0;; ++i) {
            auto more = reader.next_element();
            if (!more) return std::move(more).take_error();
            if (!more.value()) return {};
            // In array form element i is field i. A seventh element for the six suggest keys fails
            // at that element, before field is called.
            if (i == n) return reader.fail_next("trailing characters");
            if (auto r = field(i); !r) return std::move(r).take_error();
        }
    }
    // Anything else, such as a string, number or null, is read whole, so the error can name its
    // JSON type against the expected struct.
    auto value = reader.read_value();
    if (!value) return std::move(value).take_error();
    return reader.fail_here(invalid_type(value.value(), "struct " + std::string(struct_name)));
}

constexpr std::array<std::string_view, 1> kResponseKeys{"root"};
constexpr std::array<std::string_view, 1> kRootKeys{"suggests"};
constexpr std::array<std::string_view, 6> kSuggestKeys{"id", "name", "description", "type", "exchange",
                                                       "tickSize"};

// The fields follow kSuggestKeys by index: 0 id, 1 name, 2 description, 3 type, 4 exchange, 5
// tickSize.
Result<SymbolSuggestion> read_suggest(JsonTextReader& reader) {
    SymbolSuggestion out;
    auto r = read_record(reader, kSuggestKeys, "DxTradeSuggest", [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            // Only the id goes through lenient_opt_string_text. Every other field takes the plain
            // string or number checks below.
            auto id = lenient_opt_string_text(reader);
            if (!id) return std::move(id).take_error();
            out.id = std::move(id).value();
            return {};
        }
        auto value = reader.read_value();
        if (!value) return std::move(value).take_error();
        const json& v = value.value();
        // The value is read first, so unknown keys and nulls are consumed from the text. A null
        // leaves the field empty rather than failing.
        if (i >= kSuggestKeys.size() || v.is_null()) return {};
        if (i == 5) {
            // Any JSON number is taken as a double. Anything else fails with the type named
            // against f64.
            if (!v.is_number()) return reader.fail_here(invalid_type(v, "f64"));
            out.tick_size = v.get<double>();
            return {};
        }
        if (!v.is_string()) return reader.fail_here(invalid_type(v, "a string"));
        // Slot 0 is never used, because the id returned above.
        std::optional<std::string>* fields[] = {nullptr, &out.name, &out.description, &out.type, &out.exchange};
        *fields[i] = v.get<std::string>();
        return {};
    });
    if (!r) return std::move(r).take_error();
    return out;
}

Result<std::vector<SymbolSuggestion>> read_suggests(JsonTextReader& reader) {
    std::vector<SymbolSuggestion> out;
    // A suggests value that is not an array, null included, is an error and not an empty list. It
    // is still read, so the error can name its type.
    if (reader.peek() != '[') {
        auto value = reader.read_value();
        if (!value) return std::move(value).take_error();
        return reader.fail_here(invalid_type(value.value(), "a sequence"));
    }
    if (auto r = reader.begin_array(); !r) return std::move(r).take_error();
    for (;;) {
        auto more = reader.next_element();
        if (!more) return std::move(more).take_error();
        if (!more.value()) return out;
        auto one = read_suggest(reader);
        if (!one) return std::move(one).take_error();
        out.push_back(std::move(one).value());
    }
}

Result<std::vector<SymbolSuggestion>> read_root(JsonTextReader& reader) {
    std::vector<SymbolSuggestion> out;
    // An absent suggests key leaves the list empty without error. Other keys are read and dropped.
    auto r = read_record(reader, kRootKeys, "MultiAssetRoot", [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto list = read_suggests(reader);
            if (!list) return std::move(list).take_error();
            out = std::move(list).value();
            return {};
        }
        auto skipped = reader.read_value();
        if (!skipped) return std::move(skipped).take_error();
        return {};
    });
    if (!r) return std::move(r).take_error();
    return out;
}

}  // namespace

// {"root":{"suggests":[{"id":"1","name":"X"}]}} gives one suggestion, and the array form
// [[[["1","X"]]]] gives the same. An answer with no root gives an empty list.
Result<std::vector<SymbolSuggestion>> suggestions_from_text(std::string_view text) {
    JsonTextReader reader(text);
    std::vector<SymbolSuggestion> out;
    auto r = read_record(reader, kResponseKeys, "MultiAssetSuggestResponse", [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto root = read_root(reader);
            if (!root) return std::move(root).take_error();
            out = std::move(root).value();
            return {};
        }
        auto skipped = reader.read_value();
        if (!skipped) return std::move(skipped).take_error();
        return {};
    });
    if (!r) return std::move(r).take_error();
    // finish is still checked after the value is read, so its failure fails the call even though a
    // list was built.
    if (auto done = reader.finish(); !done) return std::move(done).take_error();
    return out;
}

// --- Account switch ----------------------------------------------------------

Result<void> switch_account_request(const HttpAgent& agent, std::string_view base_url,
                                    std::string_view csrf_token, std::string_view account_id,
                                    CookieJar& jar, std::optional<CoreError>* refused, const Interrupt& interrupt) {
    // There are three outcomes. With no answer, the error is returned. A non-ok answer returns
    // success but sets *refused. An ok answer returns success alone.
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = std::string(base_url) + "/api/accounts/switch?accountId=" + percent_encode(account_id);
    request.headers = switch_account_headers(base_url, csrf_token, jar);
    HttpOutcome outcome = agent.send(request, interrupt);
    if (!outcome.has_answer()) return outcome.error();
    // Cookies are stored from every answer, refused ones included, before the status is looked at.
    store_set_cookies(jar, outcome.response());
    if (!outcome.ok()) {
        const std::string body = outcome.body_text().ok() ? outcome.body_text().value() : std::string();
        rest_line("[auth] switch_account got " + std::to_string(outcome.response().status) + " for account " +
                  escape_controls(account_id) + ": " + escape_controls(body));
        // With a null `refused`, a refusal is only logged.
        if (refused) *refused = outcome.error();
    }
    return {};
}

// --- DxTradeBroker -----------------------------------------------------------

DxTradeBroker::DxTradeBroker(DxTradeBrokerFields f)
    : agent_(std::move(f.agent)),
      base_url_(std::move(f.base_url)),
      csrf_token_(std::move(f.csrf_token)),
      tracking_id_(std::move(f.tracking_id)),
      cookies_(std::move(f.cookies)),
      current_account_(std::move(f.current_account)),
      order_route_(std::move(f.order_route)),
      allow_live_(f.allow_live) {}

// Returns a copy taken under the lock, so callers never hold a view of the shared value.
std::optional<std::string> DxTradeBroker::current_account() const {
    std::lock_guard lock(account_mutex_);
    return current_account_;
}

CookieJar DxTradeBroker::cookies() const {
    std::lock_guard lock(cookies_mutex_);
    return cookies_;
}

// The headers are built under the cookie lock, so a switch storing new cookies cannot change the
// jar while it is read.
HttpHeaders DxTradeBroker::headers() const {
    std::lock_guard lock(cookies_mutex_);
    return common_headers(base_url_, csrf_token_, tracking_id_, cookies_);
}

HttpOutcome DxTradeBroker::send(HttpMethod method, std::string url, HttpHeaders headers,
                                std::optional<std::string> body) const {
    // No Interrupt is passed on these requests, unlike the account switch.
    HttpRequest request{method, std::move(url), std::move(headers), std::move(body)};
    return agent_->send(request);
}

Result<std::string> DxTradeBroker::place_order(std::string_view symbol, std::string_view side,
                                               std::string_view order_type, double quantity,
                                               std::optional<double> limit_price,
                                               std::optional<double> stop_price,
                                               std::string_view time_in_force,
                                               std::optional<std::string_view> position_effect,
                                               std::optional<std::string_view> instrument_id) const {
    // An infinite or NaN amount would reach the server as a saturated integer or null.
    if (!std::isfinite(quantity)) return refused_input("order quantity is not a finite number");
    if (limit_price && !std::isfinite(*limit_price)) return refused_input("limit price is not a finite number");
    if (stop_price && !std::isfinite(*stop_price)) return refused_input("stop price is not a finite number");

    // With no current account, accountId is sent as "" rather than left out.
    const std::string account = current_account().value_or("");
    // The request number comes from a fresh random UUID. The requestId reads
    // "gwt-uid-<n>-<tracking id>".
    const int n = request_number(random_uuid());

    json leg = json::object();
    leg["positionEffect"] = std::string(position_effect.value_or("OPENING"));
    leg["ratioQuantity"] = 1;
    leg["symbol"] = std::string(symbol);
    if (instrument_id) {
        // Only an id that integer_id accepts is sent. Something like "abc", or an out-of-range id,
        // drops instrumentId without an error.
        if (const auto id = integer_id(*instrument_id)) leg["instrumentId"] = *id;
    }

    json order = json::object();
    order["accountId"] = account;
    order["legs"] = json::array({std::move(leg)});
    order["orderSide"] = std::string(side);
    order["orderType"] = std::string(order_type);
    order["timeInForce"] = std::string(time_in_force);
    order["requestId"] = "gwt-uid-" + std::to_string(n) + "-" + tracking_id_;
    if (order_route_) order["additionalParameters"] = json{{"DXBRO_ROUTING", *order_route_}};
    order["quantity"] = signed_quantity(side, quantity);
    // A price is sent only for order types that use it. A LIMIT order given a stop price leaves
    // the stop price out.
    if ((order_type == "LIMIT" || order_type == "STOP_LIMIT") && limit_price) order["limitPrice"] = *limit_price;
    if ((order_type == "STOP_MARKET" || order_type == "STOP_LIMIT") && stop_price) order["stopPrice"] = *stop_price;

    const std::string payload = dump_json(order);
    const HttpHeaders common = headers();
    // Always written, but not built (escaped, the answer parsed) for nobody.
    const bool lines = rest_lines_read();
    if (lines) rest_line("[order] payload: " + escape_controls(payload));

    const std::string pre_check_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    if (lines) rest_line("[order] POST " + pre_check_url + " (pre-check)");
    // The same payload and headers go to both endpoints. The pre-check result is only logged, and
    // the order is sent whatever it says.
    const HttpOutcome pre_check = send(HttpMethod::Post, pre_check_url, common, payload);
    if (lines) print_pre_check(pre_check);

    const std::string order_url = base_url_ + "/api/orders/single";
    if (lines) rest_line("[order] POST " + order_url + " (order)");
    const HttpOutcome outcome = send(HttpMethod::Post, order_url, common, payload);
    // A body that cannot be read as text comes back as the error of body_text itself.
    if (!outcome.ok()) return outcome.error();
    return outcome.body_text();
}

Result<std::string> DxTradeBroker::cancel_order(std::string_view account_id, std::string_view order_id) const {
    // The order id is sent as orderChainId.
    std::string url = base_url_ + "/api/orders/cancel?accountId=" + percent_encode(account_id) +
                      "&orderChainId=" + percent_encode(order_id);
    const HttpOutcome outcome = send(HttpMethod::Delete, std::move(url), headers(), std::nullopt);
    if (!outcome.ok()) return outcome.error();
    return outcome.body_text();
}

Result<std::string> DxTradeBroker::close_position(std::string_view position_code, std::string_view symbol) const {
    const std::optional<std::string> account = current_account();
    const int n = request_number(random_uuid());
    json key = json::object();
    // With no current account, accountId is left out of the key entirely, unlike place_order,
    // which sends "".
    if (account) key["accountId"] = *account;
    key["positionCode"] = std::string(position_code);
    key["symbol"] = std::string(symbol);
    // Keys in ascending order are also the fields' declared order here.
    json body = json::object();
    body["positionKey"] = std::move(key);
    // This requestId ends with a second random UUID's text rather than the tracking id.
    body["requestId"] = "gwt-uid-" + std::to_string(n) + "-" + uuid_text(random_uuid());
    const HttpOutcome outcome =
        send(HttpMethod::Post, base_url_ + "/api/positions/close", headers(), dump_json(body));
    if (!outcome.ok()) return outcome.error();
    return outcome.body_text();
}

Result<std::vector<SymbolSuggestion>> DxTradeBroker::search_symbols(std::string_view query) const {
    // The search is always limited to STOCK and ETF instruments, without grouping.
    std::string url = base_url_ + "/api/suggest/multiasset?text=" + percent_encode(query) +
                      "&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE";
    const HttpOutcome outcome = send(HttpMethod::Get, std::move(url), headers(), std::nullopt);
    if (!outcome.ok()) return outcome.error();
    auto text = outcome.body_text();
    // Both a body that cannot be read and a body that cannot be parsed get the same "Failed to
    // read JSON" prefix.
    if (!text) return read_json_failure(text.error());
    auto list = suggestions_from_text(text.value());
    if (!list) return read_json_failure(list.error());
    return list;
}

Result<Instrument> DxTradeBroker::instrument_details(std::string_view symbol) const {
    // The timezone offset and ex-dividend flag are fixed in the query.
    std::string url = base_url_ + "/api/instruments/info?symbol=" + percent_encode(symbol) +
                      "&timezoneOffset=-300&withExDividends=true";
    const HttpOutcome outcome = send(HttpMethod::Get, std::move(url), headers(), std::nullopt);
    if (!outcome.ok()) return outcome.error();
    auto text = outcome.body_text();
    if (!text) return read_json_failure(text.error());
    auto instrument = instrument_from_text(text.value());
    if (!instrument) return read_json_failure(instrument.error());
    return instrument;
}

Result<void> DxTradeBroker::switch_account(std::string_view account_id) const {
    std::optional<CoreError> refused;
    {
        // Held for the whole request: it reads the jar and stores the answer's cookies.
        std::lock_guard lock(cookies_mutex_);
        // A transport failure returns here, with the current account untouched.
        auto sent = switch_account_request(*agent_, base_url_, csrf_token_, account_id, cookies_, &refused);
        if (!sent) return sent;
    }
    // A refused switch leaves the server on its account; trading on as if it
    // had switched would send orders for an account the server did not take.
    if (refused) return *refused;
    // The cookie lock is released before this one is taken, so the two locks are never held
    // together here.
    std::lock_guard lock(account_mutex_);
    current_account_ = std::string(account_id);
    return {};
}

// Both PUTs are always sent, first the instrument subscription and then the market-data
// subscription. Failures are only logged, and the call reports success either way.
Result<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string_view>& symbols) const {
    const bool debug = rest_debug_enabled();
    json list = json::array();
    // One list goes to both bodies: as "instruments" in the first, and as "symbolsToAdd", with an
    // empty "symbolsToRemove", in the second.
    for (const auto s : symbols) list.push_back(std::string(s));

    const std::string instruments_url = base_url_ + "/api/instruments/subscribeInstrumentSymbols";
    const std::string instruments_body = dump_json(json{{"instruments", list}});
    if (debug) rest_line("[instruments] PUT " + instruments_url + " body=" + escape_controls(instruments_body));
    const HttpOutcome first = send(HttpMethod::Put, instruments_url, headers(), instruments_body);
    if (debug) {
        if (first.ok()) {
            const auto text = first.body_text();
            rest_line("[instruments] subscribe response: " +
                      escape_controls(first_chars(text.ok() ? text.value() : std::string(), 500)));
        } else {
            rest_line("[instruments] subscribe failed: " + escape_controls(first.description()));
        }
    }

    const std::string quotes_url = base_url_ + "/api/marketdata";
    const std::string quotes_body = dump_json(json{{"symbolsToAdd", list}, {"symbolsToRemove", json::array()}});
    if (debug) rest_line("[quotes] PUT " + quotes_url + " body=" + escape_controls(quotes_body));
    const HttpOutcome second = send(HttpMethod::Put, quotes_url, headers(), quotes_body);
    if (debug) {
        if (second.ok()) {
            const auto text = second.body_text();
            rest_line("[quotes] marketdata subscribe response: " +
                      escape_controls(first_chars(text.ok() ? text.value() : std::string(), 500)));
        } else {
            rest_line("[quotes] marketdata subscribe failed: " + escape_controls(second.description()));
        }
    }
    return {};
}

Result<std::optional<std::vector<Position>>> DxTradeBroker::refresh_positions() const {
    // An empty optional, not an empty list: nothing is fetched here, and no list comes back.
    return std::optional<std::vector<Position>>{};
}

Result<std::optional<std::vector<Order>>> DxTradeBroker::refresh_orders() const {
    return std::optional<std::vector<Order>>{};
}

// The window is sent as two millisecond numbers in the query. Failure is only logged, and the call
// returns success.
Result<void> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    const bool debug = rest_debug_enabled();
    std::string url = base_url_ + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) +
                      "&to=" + std::to_string(to_ms);
    if (debug) rest_line("[orders] POST " + url);
    // An empty string body, not nullopt, so the request carries an empty body.
    const HttpOutcome outcome = send(HttpMethod::Post, url, headers(), std::string());
    if (debug) {
        if (outcome.ok()) {
            rest_line("[orders] historyToOrders request accepted");
        } else {
            rest_line("[orders] historyToOrders failed: " + escape_controls(outcome.description()));
        }
    }
    return {};
}

Result<void> DxTradeBroker::short_locate_issue(std::string_view symbol, std::int64_t quantity) const {
    const bool debug = rest_debug_enabled();
    // With no current account, accountId is sent empty. The quantity goes into the query as a
    // decimal integer.
    std::string url = base_url_ + "/api/shortlocate/issue?accountId=" + percent_encode(current_account().value_or("")) +
                      "&symbol=" + percent_encode(symbol) + "&quantity=" + std::to_string(quantity);
    if (debug) rest_line("[sls] POST " + url);
    const HttpOutcome outcome = send(HttpMethod::Post, url, headers(), std::string());
    if (!outcome.ok()) {
        if (debug) rest_line("[sls] issue failed: " + escape_controls(outcome.description()));
        // Unlike the history request, a failed issue comes back as an http error carrying the
        // outcome's description.
        return CoreError::http("Short locate issue failed: " + outcome.description());
    }
    if (debug) {
        const auto text = outcome.body_text();
        rest_line("[sls] issue response: " + escape_controls(first_chars(text.ok() ? text.value() : std::string(), 500)));
    }
    return {};
}

// Shared by accept and decline. `what` names the action in both the log line and the returned
// error.
Result<void> DxTradeBroker::short_locate_post(std::string_view what, std::string url) const {
    const bool debug = rest_debug_enabled();
    if (debug) rest_line("[sls] POST " + url + " (" + std::string(what) + ")");
    const HttpOutcome outcome = send(HttpMethod::Post, url, headers(), std::string());
    if (outcome.ok()) return {};
    if (debug) rest_line("[sls] " + std::string(what) + " failed: " + escape_controls(outcome.description()));
    return CoreError::http("Short locate " + std::string(what) + " failed: " + outcome.description());
}

Result<void> DxTradeBroker::short_locate_accept(std::string_view short_locate_order_id) const {
    // Accept sends shortLocateOrderId, while decline below sends locateId.
    return short_locate_post("accept", base_url_ + "/api/shortlocate/accept?accountId=" +
                                           percent_encode(current_account().value_or("")) +
                                           "&shortLocateOrderId=" + percent_encode(short_locate_order_id));
}

Result<void> DxTradeBroker::short_locate_decline(std::string_view locate_id) const {
    return short_locate_post("decline", base_url_ + "/api/shortlocate/decline?accountId=" +
                                            percent_encode(current_account().value_or("")) +
                                            "&locateId=" + percent_encode(locate_id));
}

}  // namespace halvoran::dxtrade
