// Every stream message type, from envelope to broker events, with the debug
// switch on.
#include "dxtrade/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dxtrade/events.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"
#include "message_text.hpp"
#include "ws_debug_on.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;
using nlohmann::json;
using E = BrokerEvent;
using Events = std::vector<BrokerEvent>;

// Builds a one-element list by moving the event in; a braced list would copy it, since
// initializer_list elements are const.
std::vector<BrokerEvent> just(BrokerEvent event) {
    std::vector<BrokerEvent> out;
    out.push_back(std::move(event));
    return out;
}

// A parse failure is recorded as a test failure and yields JSON null, so the test goes on.
json parse(std::string_view text) {
    auto v = parse_peer_json(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? v.value() : json();
}

// account_id is JSON text, so "null" means the envelope carries no account and "7" a numeric one.
// All three parts go into one WsEnvelope.
WsMessage dispatch(const std::string& type, std::string_view body, std::string_view account_id = "null") {
    return dispatch_ws_message(WsEnvelope{type, parse(account_id), parse(body)});
}

// Converts through the WsMessage, the path the stream takes from envelope to broker events.
Events events(const std::string& type, std::string_view body, std::string_view account_id = "null") {
    return message_to_events(dispatch(type, body, account_id));
}

// take_lines, used below, returns the diagnostic lines written since its last call.
class Dispatch : public WsDebugLinesTest {};

// A message that gives no event must still come back whole as Unhandled.
void expect_unhandled(const std::string& type, std::string_view body) {
    // The Unhandled message must keep the type and a parsed body equal to what came in.
    const WsMessage m = dispatch(type, body);
    const auto* u = m.get_if<WsMessage::Unhandled>();
    ASSERT_NE(u, nullptr) << message_text(m);
    EXPECT_EQ(u->type, type);
    EXPECT_EQ(u->body, parse(body));
}

// Only id and paper_money are set, and every other field stays default, matching the bodies that
// omit them.
Account account(std::string id, std::optional<bool> paper = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

TEST_F(Dispatch, Accounts) {
    struct Case {
        const char* body;
        std::optional<Account> current;
        std::vector<Account> available;
    };
    Account full = account("A", true);
    full.account_code = "C";
    full.cash_type = "MARGIN";
    full.trade_asset_types = std::vector<std::string>{"STOCK"};
    full.currency = "USD";
    // An id becomes text whatever its JSON type: 12345 gives "12345", true gives "true" and null
    // gives an empty id. A null currentAccount gives no current account.
    const Case cases[] = {
        {R"({"currentAccount":null})", std::nullopt, {}},
        {R"({"availableAccounts":[{"id":12345},{"id":"B","paperMoney":false}]})", std::nullopt,
         {account("12345"), account("B", false)}},
        {R"({"currentAccount":{"id":"A","accountCode":"C","paperMoney":true,"cashType":"MARGIN",)"
         R"("tradeAssetTypes":["STOCK"],"currency":"USD"},"availableAccounts":[{"id":"A"}]})",
         full, {account("A")}},
        {R"({"currentAccount":{"id":null},"availableAccounts":[]})", account(""), {}},
        {R"({"currentAccount":{"id":true}})", account("true"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(events("ACCOUNTS", c.body), just(E::Accounts{c.current, c.available}));
    }
    // A null list, or one element without an id, makes the whole message unhandled instead of
    // dropping the element.
    expect_unhandled("ACCOUNTS", R"({"availableAccounts":null})");
    expect_unhandled("ACCOUNTS", R"({"availableAccounts":[{"accountCode":"no id"}]})");
}

TEST_F(Dispatch, AccountSwitched) {
    struct Case {
        const char* body;
        const char* id;
    };
    // Only a string accountId is used. Numbers, null, an array or null body and an empty object
    // all give an empty id, still as an event, and the envelope's account never fills it in.
    const Case cases[] = {
        {R"({"accountId":"A2"})", "A2"}, {R"({"accountId":42})", ""}, {R"({"accountId":null})", ""},
        {R"([{"accountId":"A2"}])", ""}, {"null", ""},                {R"({})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(events("ACCOUNT_SWITCHED", c.body, R"("ENV")"), just(E::AccountSwitched{c.id}));
    }
}

TEST_F(Dispatch, AccountMetrics) {
    AccountMetrics m;
    m.equity = 100;
    m.day_open_pl = -1.5;
    // The envelope's numeric account 7 becomes the event's account text "7".
    EXPECT_EQ(events("ACCOUNT_METRICS", R"({"allMetrics":{"equity":100,"dayOpenPl":-1.5}})", "7"),
              just(E::Metrics{m, "7"}));
    // A body that is an array holding the metrics object is accepted too, with an empty account
    // for a null envelope.
    EXPECT_EQ(events("ACCOUNT_METRICS", R"([{"equity":100,"dayOpenPl":-1.5}])"), just(E::Metrics{m, ""}));
    // No metrics, a null or non-object allMetrics, an empty array, a string number or a bare
    // number leave the message unhandled.
    for (const char* body : {R"({})", R"({"allMetrics":null})", "[]", R"({"allMetrics":"rich"})",
                             R"({"allMetrics":{"equity":"100"}})", "5"}) {
        SCOPED_TRACE(body);
        expect_unhandled("ACCOUNT_METRICS", body);
    }
}

TEST_F(Dispatch, OrdersAreCompletedOnlyWhereTheServerLeftAFieldOut) {
    struct Case {
        const char* order;
        const char* envelope_account;
        std::optional<std::string> account;
        std::optional<std::string> instrument;
        std::optional<std::string> side;
        std::optional<std::string> tif;
        std::optional<std::string> issue_time;
        std::optional<std::string> transaction_time;
    };
    using std::nullopt;
    // Each filled-in field yields to the server's own value. The envelope account 12345 fills a
    // missing account, but an empty account stays empty. A negative quantity means SELL and zero
    // means BUY unless side is given. tif beats timeInForce, and createdTime 0 becomes the epoch
    // as issue time unless issueTime is set.
    const Case cases[] = {
        {R"({})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({})", "12345", "12345", nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"account":""})", R"("A")", "", nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"account":"B"})", R"("A")", "B", nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"instruments":{"MSFT":1,"AAPL":2}})", "null", nullopt, "AAPL", nullopt, nullopt, nullopt, nullopt},
        {R"({"instrument":"X","instruments":{"AAPL":2}})", "null", nullopt, "X", nullopt, nullopt, nullopt, nullopt},
        {R"({"instruments":{}})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"instruments":["AAPL"]})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"quantity":-5})", "null", nullopt, nullopt, "SELL", nullopt, nullopt, nullopt},
        {R"({"quantity":0})", "null", nullopt, nullopt, "BUY", nullopt, nullopt, nullopt},
        {R"({"quantity":10,"side":"SELL"})", "null", nullopt, nullopt, "SELL", nullopt, nullopt, nullopt},
        {R"({"quantity":"10"})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {R"({"timeInForce":"GTC"})", "null", nullopt, nullopt, nullopt, "GTC", nullopt, nullopt},
        {R"({"timeInForce":"GTC","tif":"DAY"})", "null", nullopt, nullopt, nullopt, "DAY", nullopt, nullopt},
        {R"({"createdTime":0})", "null", nullopt, nullopt, nullopt, nullopt, "1970-01-01T00:00:00Z", nullopt},
        {R"({"createdTime":0,"issueTime":"given"})", "null", nullopt, nullopt, nullopt, nullopt, "given", nullopt},
        {R"({"lastFillTime":90061001,"modifiedTime":0})", "null", nullopt, nullopt, nullopt, nullopt, nullopt,
         "1970-01-02T01:01:01Z"},
        {R"({"modifiedTime":60000})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, "1970-01-01T00:01:00Z"},
        {R"({"modifiedTime":60000,"transactionTime":""})", "null", nullopt, nullopt, nullopt, nullopt, nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " accountId=" + c.envelope_account);
        // Each order is wrapped in a one-element array, the form an ORDERS body takes.
        const std::string body = std::string("[") + c.order + "]";
        Events got = events("ORDERS", body, c.envelope_account);
        ASSERT_EQ(got.size(), 1u);
        const auto* orders = got[0].get_if<E::Orders>();
        ASSERT_NE(orders, nullptr);
        // The list's account id is the envelope's account as text, which is empty for null.
        EXPECT_EQ(orders->account_id, json_value_text(parse(c.envelope_account)));
        ASSERT_EQ(orders->orders.size(), 1u);
        const Order& o = orders->orders[0];
        EXPECT_EQ(o.account, c.account);
        // An instrument comes from the instruments object only when instrument is absent; an empty
        // object or an array gives none.
        EXPECT_EQ(o.instrument, c.instrument);
        EXPECT_EQ(o.side, c.side);
        EXPECT_EQ(o.tif, c.tif);
        EXPECT_EQ(o.issue_time, c.issue_time);
        // lastFillTime 90061001 ms is 86400000 + 3600000 + 60000 + 1000 + 1, so it shows as
        // 1970-01-02T01:01:01Z without the millisecond and is used ahead of modifiedTime. A given
        // transactionTime, even an empty one, is kept.
        EXPECT_EQ(o.transaction_time, c.transaction_time);
    }
}

TEST_F(Dispatch, OrderAndPositionListsKeepTheirOrderAndFailWhole) {
    // Orders keep the server's order, and numeric and string ids both become text.
    Events got = events("ORDERS", R"([{"orderId":3},{"orderId":"1"},{"orderId":2}])", R"("A")");
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& o : got[0].get_if<E::Orders>()->orders) ids.push_back(*o.order_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "2"}));
    // An empty list is still an Orders event, with an empty account for a null envelope.
    EXPECT_EQ(events("ORDERS", "[]"), just(E::Orders{"", {}}));

    Position p;
    p.uid = "P1";
    p.position_key = PositionKey{"42", "C1"};
    p.quantity = 100;
    // instrumentId 42 in the key becomes the text "42".
    EXPECT_EQ(events("POSITIONS", R"([{"uid":"P1","positionKey":{"instrumentId":42,"positionCode":"C1"},"quantity":100}])",
                     R"("A")"),
              just(E::Positions{"A", {p}}));
    Instrument i;
    i.id = "7";
    i.symbol = "AAPL";
    EXPECT_EQ(events("INSTRUMENTS", R"([{"id":7,"symbol":"AAPL"}])"), just(E::Instruments{{i}}));

    // A single bad element, a non-array body or a null body makes the whole list unhandled instead
    // of dropping parts.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"ORDERS", R"({"orderId":1})"},
             {"ORDERS", R"([{"orderId":1},{"version":1.5}])"},
             {"POSITIONS", R"([{"quantity":"100"}])"},
             {"POSITIONS", "null"},
             {"INSTRUMENTS", R"([{"precision":2.5}])"},
         }) {
        SCOPED_TRACE(type + " " + body);
        expect_unhandled(type, body);
    }
}

// The arguments follow Quote's field order: bid, ask, last, time, symbol.
Quote quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last,
            std::optional<std::int64_t> time, std::string symbol) {
    return Quote{bid, ask, last, time, std::move(symbol)};
}

TEST_F(Dispatch, QuotesTradesAndSummaries) {
    struct Case {
        const char* type;
        const char* body;
        std::vector<Quote> quotes;
    };
    // For QUOTE, markPrice becomes last and date becomes the time. Elements without a string
    // symbol are dropped, but an empty symbol is kept. For TRADE only last, time and symbol are
    // used, and SUMMARY yields no price events.
    const Case cases[] = {
        {"QUOTE",
         R"([{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":10},{"symbol":"B","bid":3},{"symbol":"C"}])",
         {quote(1, 2, 1.5, 10, "A"), quote(3, {}, {}, {}, "B"), quote({}, {}, {}, {}, "C")}},
        {"QUOTE", R"([{"bid":1},{"symbol":"","ask":2},{"symbol":null}])", {quote({}, 2, {}, {}, "")}},
        {"QUOTE", R"([{"bid":1}])", {}},
        {"QUOTE", "[]", {}},
        {"TRADE", R"([{"symbol":"A","last":5,"time":9,"bid":1,"ask":2,"volume":100},{"last":6}])",
         {quote({}, {}, 5, 9, "A")}},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":2,"dayLow":1}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.body);
        Events expected;
        for (const auto& q : c.quotes) expected.emplace_back(E::PriceUpdate{q});
        EXPECT_EQ(events(c.type, c.body), expected);
    }
    // SUMMARY still dispatches to its own Summaries message; it just maps to no events.
    EXPECT_TRUE(dispatch("SUMMARY", R"([{"symbol":"A"}])").is<WsMessage::Summaries>());
    // An object body, or a single rejected element such as a string bid, a 1.7e12 date or a 100.0
    // volume, leaves the whole message unhandled.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"QUOTE", R"({"symbol":"A"})"},
             {"QUOTE", R"([{"symbol":"A"},{"symbol":"B","bid":"5"}])"},
             {"QUOTE", R"([{"symbol":"A","date":1.7e12}])"},
             {"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])"},
             {"TRADE", R"([{"symbol":"A","volume":100.0}])"},
             {"SUMMARY", R"(["A"])"},
         }) {
        SCOPED_TRACE(type + " " + body);
        expect_unhandled(type, body);
    }
}

TEST_F(Dispatch, OrderRejections) {
    // Builds one MESSAGE element whose order fields sit inside parametersTO, with category
    // TRADE_LOG unless another is given.
    auto element = [](std::string params, std::string category = "TRADE_LOG") {
        return R"({"messageCategory":")" + category + R"(","parametersTO":{)" + params + "}}";
    };
    const std::string rejected = R"("orderStatus":"REJECTED","symbol":"AAPL","rejectReason":"No funds")";
    struct Case {
        std::string body;
        std::optional<E::OrderRejection> rejection;
    };
    // Only the first usable rejection counts, and an element with an empty reason and no symbol is
    // passed over. An empty orderKey is kept, a non-string one falls back to orderCode, and a
    // missing one gives an empty key. A non-string symbol gives an empty symbol. A lowercase
    // status, another category, fields outside parametersTO, a non-object parametersTO or element,
    // an empty list or an object body gives no event.
    const Case cases[] = {
        {"[" + element(R"("orderKey":"K1",)" + rejected) + "]", E::OrderRejection{"K1", "AAPL", "No funds"}},
        {"[" + element(R"("orderKey":"K1",)" + rejected) + "," +
             element(R"("orderKey":"K2","orderStatus":"REJECTED","symbol":"MSFT","rejectReason":"Other")") + "]",
         E::OrderRejection{"K1", "AAPL", "No funds"}},
        {"[" + element(R"("orderKey":"K0","orderStatus":"REJECTED","rejectReason":"")") + "," +
             element(R"("orderKey":"K2",)" + rejected) + "]",
         E::OrderRejection{"K2", "AAPL", "No funds"}},
        {"[" + element(R"("orderKey":"","orderCode":"X",)" + rejected) + "]", E::OrderRejection{"", "AAPL", "No funds"}},
        {"[" + element(R"("orderKey":123,"orderCode":"X",)" + rejected) + "]",
         E::OrderRejection{"X", "AAPL", "No funds"}},
        {"[" + element(rejected) + "]", E::OrderRejection{"", "AAPL", "No funds"}},
        {"[" + element(R"("orderStatus":"REJECTED","symbol":7,"rejectReason":"R")") + "]",
         E::OrderRejection{"", "", "R"}},
        {"[" + element(R"("orderStatus":"rejected","rejectReason":"R")") + "]", std::nullopt},
        {"[" + element(R"("orderStatus":"REJECTED","rejectReason":"R")", "OTHER") + "]", std::nullopt},
        {R"([{"messageCategory":"TRADE_LOG","orderStatus":"REJECTED","rejectReason":"R"}])", std::nullopt},
        {R"([{"messageCategory":"TRADE_LOG","parametersTO":"REJECTED"}])", std::nullopt},
        {R"([1,"x",null])", std::nullopt},
        {"[]", std::nullopt},
        {R"({"messageCategory":"TRADE_LOG"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (c.rejection) {
            EXPECT_EQ(events("MESSAGE", c.body), just(*c.rejection));
        } else {
            expect_unhandled("MESSAGE", c.body);
        }
    }
}

TEST_F(Dispatch, RoutesSettingsAndUnknownTypes) {
    // The nested routes object comes through as nested maps with the same keys and values.
    EXPECT_EQ(events("DAZE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A":{"STOCK":"R1"}}})"),
              just(E::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}}));
    EXPECT_EQ(events("USER_SETTINGS", R"({"settings":{"k":"v"}})"), just(E::UserSettings{{{"k", "v"}}}));
    // Empty settings give a default UserSettings event, not an unhandled message.
    EXPECT_EQ(events("USER_SETTINGS", R"({"settings":{}})"), just(E::UserSettings{}));
    // Type names match exactly, so a lowercase type and unknown or empty types are unhandled, as
    // are missing fields and a non-string setting value.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"DAZE_DEFAULT_BROKERAGE_ROUTING", "{}"},
             {"USER_SETTINGS", "{}"},
             {"USER_SETTINGS", R"({"settings":{"k":1}})"},
             {"quote", R"([{"symbol":"A","bid":1}])"},
             {"HEARTBEAT", R"({"k":[1,2]})"},
             {"", "null"},
         }) {
        SCOPED_TRACE(type + " " + body);
        expect_unhandled(type, body);
    }
}

// The exact lines, one row per message; "[ws] ORDER REJECTED" is the only
// one written with the switch off too (see the debug-off test).
TEST_F(Dispatch, DiagnosticLines) {
    struct Case {
        const char* type;
        const char* body;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ACCOUNTS", R"({"availableAccounts":null})",
         {"[ws] Failed to parse ACCOUNTS body: invalid type: null, expected a sequence"}},
        {"ACCOUNT_SWITCHED", R"({"accountId":"A\u001b[2J"})", {"[ws] ACCOUNT_SWITCHED to A\\x1b[2J"}},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})", {}},
        {"ACCOUNT_METRICS", R"({"allMetrics":"x"})",
         {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"x\", expected struct AccountMetrics"}},
        {"ORDERS", R"([{"orderId":1,"limitPrice":1.0}])", {R"([ws] ORDERS raw body: [{"limitPrice":1.0,"orderId":1}])"}},
        {"ORDERS", R"({"a":1})",
         {R"([ws] ORDERS raw body: {"a":1})", "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence"}},
        {"POSITIONS", R"([{"quantity":"1"}])",
         {R"([ws] POSITIONS raw body: [{"quantity":"1"}])",
          "[ws] Failed to parse POSITIONS body: invalid type: string \"1\", expected f64"}},
        {"INSTRUMENTS", "{}", {"[ws] Failed to parse INSTRUMENTS body: invalid type: map, expected a sequence"}},
        {"QUOTE", "{}", {"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence"}},
        {"TRADE", "{}", {"[ws] Failed to parse TRADE body: invalid type: map, expected a sequence"}},
        {"SUMMARY", R"(["x"])",
         {"[ws] Failed to parse SUMMARY body: invalid type: string \"x\", expected struct SummaryWire"}},
        {"DAZE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A":{"STOCK":"R\"1"}}})",
         {R"([ws] DEFAULT_ROUTES: {"A": {"STOCK": "R\"1"}})"}},
        {"DAZE_DEFAULT_BROKERAGE_ROUTING", "{}",
         {"[ws] Failed to parse DAZE_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`"}},
        {"USER_SETTINGS", R"({"settings":{}})", {"[ws] USER_SETTINGS: 0 keys"}},
        {"USER_SETTINGS", R"({"settings":{"a":"1","b":"2"}})", {"[ws] USER_SETTINGS: 2 keys"}},
        {"USER_SETTINGS", "{}", {"[ws] Failed to parse USER_SETTINGS: missing field `settings`"}},
        {"MESSAGE",
         R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","symbol":"A\u009b",)"
         R"("rejectReason":"bad\u001b[2Jprice"}}])",
         {"[ws] ORDER REJECTED: symbol=A\\u{9b} reason=bad\\x1b[2Jprice"}},
        {"MESSAGE", "[]", {}},
        {"quote", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.body);
        // Drops earlier lines so that only this dispatch's lines are compared.
        take_lines();
        dispatch(c.type, c.body);
        EXPECT_EQ(take_lines(), c.lines);
    }
}

// Nobody reads standard error (the terminal without a debug log): neither the
// debug lines nor the rejection line are made, and the messages are the same.
TEST_F(Dispatch, LinesThatNobodyReadsAreNotWritten) {
    const std::string rejection =
        R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"R"}}])";
    // With no line sink the lines go to standard error, which is captured here; the old sink is
    // put back at the end.
    const WsLineSink previous = set_ws_line_sink(nullptr);
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "read" : "not read");
        // Unary plus turns each captureless lambda into a plain function pointer, so both branches
        // of the conditional share one type.
        set_stderr_read_check(read ? +[] { return true; } : +[] { return false; });
        // The debug switch follows the read check.
        EXPECT_EQ(ws_debug(), read);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(dispatch("ORDERS", R"([{"orderId":1}])").is<WsMessage::Orders>());
        EXPECT_TRUE(dispatch("MESSAGE", rejection).is<WsMessage::OrderRejection>());
        const std::string written = ::testing::internal::GetCapturedStderr();
        // When stderr is read, the raw-body line and the rejection line are written, the latter
        // with an empty symbol because none was sent. Otherwise nothing is written, though the
        // messages are the same.
        EXPECT_EQ(written, read ? "[ws] ORDERS raw body: [{\"orderId\":1}]\n[ws] ORDER REJECTED: symbol= reason=R\n"
                                : "");
    }
    // Clears the check and restores the previous sink so later tests run as before.
    set_stderr_read_check(nullptr);
    set_ws_line_sink(previous);
}

// The line of a message that gives no event belongs to the event side.
TEST_F(Dispatch, UnhandledMessagesWriteOneLine) {
    struct Case {
        const char* type;
        std::string body;
        std::string line;
    };
    // The type is escaped like body text, and the body is cut to 200 characters: the 300-character
    // body shows as the bracket, the quote and 198 x's.
    const Case cases[] = {
        {"MESSAGE", "[]", "[ws] Unhandled message type=MESSAGE body=[]"},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})",
         R"([ws] Unhandled message type=ACCOUNT_METRICS body={"allMetrics":null})"},
        {"quote\x1b", R"({"k":"\u009b"})", R"([ws] Unhandled message type=quote\x1b body={"k":"\u{9b}"})"},
        {"NEW_TYPE", "[\"" + std::string(300, 'x') + "\"]",
         "[ws] Unhandled message type=NEW_TYPE body=[\"" + std::string(198, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const WsMessage m = dispatch(c.type, c.body);
        // Lines from dispatch are dropped first, so the one line counted is written by
        // message_to_events.
        take_lines();
        EXPECT_TRUE(message_to_events(m).empty());
        EXPECT_EQ(take_lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(Dispatch, ApplyingAMessageIsApplyingItsEvents) {
    const std::string body = R"({"currentAccount":{"id":"A","paperMoney":true},"availableAccounts":[{"id":"A"},{"id":"B"}]})";
    // State lines are discarded during this test, and the old sink is restored at the end.
    const StateLineSink previous = set_state_line_sink([](std::string_view) {});
    TradingState applied = TradingState::empty();
    apply_stream_message(applied, dispatch("ACCOUNTS", body));
    TradingState expected = TradingState::empty();
    for (auto& e : events("ACCOUNTS", body)) expected.apply(std::move(e));
    // apply_stream_message gives the same state as applying the message's events one by one in
    // order.
    EXPECT_EQ(applied, expected);
    ASSERT_TRUE(applied.current_account);
    EXPECT_EQ(applied.current_account->id, "A");
    // The state holds both listed accounts, A and B.
    EXPECT_EQ(applied.accounts.size(), 2u);
    set_state_line_sink(previous);
}

}  // namespace
}  // namespace halvoran::dxtrade
