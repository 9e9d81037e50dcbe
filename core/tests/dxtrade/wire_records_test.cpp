/*
 * Table-driven checks of the wire-record readers; each row gives an input and either the rendered
 * result or the exact error text. Envelope rows pass raw text to read_ws_envelope and cover the
 * object and positional-array forms, duplicate fields, trailing characters and early end. Body
 * rows go through check_bodies, which parses each row with parse_peer_json, runs a reader and
 * renders a success with a per-reader lambda. It also asserts that the reader left its input
 * unchanged. The helpers opt and opt_num print a dash for an empty optional, so an absent member
 * and a present but empty one give different text.
 */
#include "dxtrade/wire_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvoran/json_parse.hpp"

namespace halvoran::dxtrade {
namespace {

using nlohmann::json;

// Parses a fixture with the peer JSON parser. A failure is recorded as a non-fatal failure naming
// the text, and a null json is returned, so the caller's comparison then fails with a readable
// mismatch instead of reading a missing value.
json parse(const std::string& text) {
    auto v = parse_peer_json(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? v.value() : json();
}

// Turns a result into one comparable string: "ok" on success, otherwise the error's text. An
// unexpected success then shows up as a mismatch against the expected error, not as an access to
// an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : json_error_text(r.error());
}

// An envelope is read either as an object with its keys in any order, or as a positional array of
// type, accountId and body. An absent accountId or body reads as JSON null. The dump of account_id
// keeps its JSON form, so a string id compares as "A1" in quotes and a number as 7.
TEST(WsEnvelopeText, ObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* type;
        const char* account_id;
        const char* body;
    };
    // Duplicate keys outside the three envelope fields are accepted. A duplicate key inside body
    // keeps the last value, so {"k":1,"k":2} dumps as {"k":2}. Whitespace around the object is
    // allowed.
    const Case cases[] = {
        {R"({"type":"ORDERS","accountId":"A1","body":[]})", "ORDERS", R"("A1")", "[]"},
        {R"({"type":"X"})", "X", "null", "null"},
        {R"({"body":{"k":1},"type":"X","accountId":7})", "X", "7", R"({"k":1})"},
        {R"({"type":"X","other":1,"other":2})", "X", "null", "null"},
        {R"({"type":"X","body":{"k":1,"k":2}})", "X", "null", R"({"k":2})"},
        {R"(  {"type":"X"}  )", "X", "null", "null"},
        {R"(["X"])", "X", "null", "null"},
        {R"(["X","A"])", "X", R"("A")", "null"},
        {R"(["X",1,[2]])", "X", "1", "[2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = read_ws_envelope(c.text);
        ASSERT_TRUE(e.ok()) << json_error_text(e.error());
        EXPECT_EQ(e.value().type, c.type);
        EXPECT_EQ(e.value().account_id.dump(), c.account_id);
        EXPECT_EQ(e.value().body.dump(), c.body);
    }
}

// Each failure text carries a line and the column where reading stopped. For the doubled `type` in
// {"type":"A","type":"B"}, column 19 is the colon after the second key. Empty input reports column
// 0.
TEST(WsEnvelopeText, UnreadableEnvelopes) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Arrays are positional. An empty array fails the length check that names the three-element
    // struct, while a fourth element fails as trailing characters at that element's column: in
    // ["A",1,2,3] the 3 sits at column 10.
    const Case cases[] = {
        {R"({"type":"A","type":"B"})", "duplicate field `type` at line 1 column 19"},
        {R"({"type":"A","accountId":1,"accountId":2})", "duplicate field `accountId` at line 1 column 38"},
        {R"({"type":"A","body":1,"body":2})", "duplicate field `body` at line 1 column 28"},
        {R"({"accountId":1})", "missing field `type` at line 1 column 15"},
        {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"type":"A"} x)", "trailing characters at line 1 column 14"},
        {R"({"type":"A"}{})", "trailing characters at line 1 column 13"},
        {R"([])", "invalid length 0, expected struct WsEnvelope with 3 elements at line 1 column 2"},
        {R"(["A",1,2,3])", "trailing characters at line 1 column 10"},
        {R"("ORDERS")", "invalid type: string \"ORDERS\", expected struct WsEnvelope at line 1 column 8"},
        {R"(null)", "invalid type: null, expected struct WsEnvelope at line 1 column 4"},
        {R"({"type":"A","body":[1,)", "EOF while parsing a value at line 1 column 22"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(read_ws_envelope(c.text)), c.error);
    }
    // A NUL is a character like any other, not the end of the text.
    const std::string with_nul("{\"type\":\"A\"}\0{\"type\":\"B\"}", 25);
    EXPECT_EQ(error_of(read_ws_envelope(with_nul)), "trailing characters at line 1 column 13");
}

// ended_early separates a truncated text from every other failure. An unterminated string or array
// counts as an early end, while a wrong type met before the end, or trailing characters after a
// complete value, does not, even though the body text in the type-5 row is also cut short.
TEST(WsEnvelopeText, OnlyAnEarlyEndCountsAsEndedEarly) {
    EXPECT_TRUE(ended_early(read_ws_envelope(R"({"type":"A","body":"x)").error()));
    EXPECT_TRUE(ended_early(read_ws_envelope(R"(["A",)").error()));
    EXPECT_FALSE(ended_early(read_ws_envelope(R"({"type":5,"body":"x)").error()));
    EXPECT_FALSE(ended_early(read_ws_envelope(R"({"type":"A"} x)").error()));
}

// Each row: a body, what its reader makes of it (or the failure text).
struct BodyCase {
    const char* body;
    // Holds either the text that a test's show lambda produces or an exact error text. Body errors
    // here carry no line and column, unlike the envelope errors above.
    const char* expected;
};

// Runs each row through read and compares show(value), or the error text, with expected. The copy
// taken before reading lets it assert that the reader leaves its input equal to what came in.
template <class Read, class Show>
void check_bodies(const BodyCase* begin, const BodyCase* end, Read read, Show show) {
    for (const BodyCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->body);
        const json body = parse(c->body);
        const json before = body;
        auto r = read(body);
        EXPECT_EQ(r ? show(r.value()) : json_error_text(r.error()), c->expected);
        EXPECT_EQ(body, before) << "a reader must leave the body as it came";
    }
}

// A dash marks an absent string. A present empty string prints as nothing, so the two cases stay
// apart, as in the quote row whose symbol is "".
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
// Numbers go through json dump, so a double keeps its decimal point (a bid of 5 prints as 5.0) and
// booleans print as true or false.
template <class T>
std::string opt_num(const std::optional<T>& v) {
    return v ? json(*v).dump() : "-";
}

// Renders every account field on one line. Each trade asset type is followed by a semicolon; a
// missing list prints a dash, and a present empty list prints nothing.
std::string account_text(const DxTradeAccount& a) {
    std::string types = "-";
    if (a.trade_asset_types) {
        types.clear();
        for (const auto& t : *a.trade_asset_types) types += t + ";";
    }
    return "id=" + a.id.dump() + " code=" + opt(a.account_code) + " paper=" + opt_num(a.paper_money) +
           " cash=" + opt(a.cash_type) + " types=" + types + " ccy=" + opt(a.currency);
}

// Accounts bodies take the object form or a two-element array. A missing or null currentAccount
// reads as none, and a missing availableAccounts reads as an empty list, but a null
// availableAccounts is an error. Unknown keys are ignored. Within an account only id is required,
// and it may be any JSON value, even null.
TEST(WireRecords, AccountsBodies) {
    const BodyCase cases[] = {
        {R"({"availableAccounts":[{"id":5}]})", "current=none available=[id=5 code=- paper=- cash=- types=- ccy=-]"},
        {R"({"currentAccount":null})", "current=none available=[]"},
        {R"({"currentAccount":{"id":"A","accountCode":"C","paperMoney":true,"cashType":"MARGIN",)"
         R"("tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"},"availableAccounts":[]})",
         "current=id=\"A\" code=C paper=true cash=MARGIN types=STOCK;OPTION; ccy=USD available=[]"},
        {R"({"currentAccount":{"id":null}})", "current=id=null code=- paper=- cash=- types=- ccy=- available=[]"},
        {R"({"currentAccount":["A","C"]})", "current=id=\"A\" code=C paper=- cash=- types=- ccy=- available=[]"},
        {R"([null,[]])", "current=none available=[]"},
        {R"({"other":{"x":1}})", "current=none available=[]"},
        {R"({"availableAccounts":null})", "invalid type: null, expected a sequence"},
        {R"({"availableAccounts":[{"accountCode":"C"}]})", "missing field `id`"},
        {R"({"currentAccount":[]})", "invalid length 0, expected struct DxTradeAccount with 6 elements"},
        {R"({"currentAccount":{"id":1,"paperMoney":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"currentAccount":{"id":1,"tradeAssetTypes":[1]}})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected struct AccountsBody with 2 elements"},
        {R"([null,[],3])", "invalid length 3, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct AccountsBody"},
    };
    check_bodies(std::begin(cases), std::end(cases), read_accounts_body, [](const AccountsBody& b) {
        std::string out = "current=" + (b.current_account ? account_text(*b.current_account) : "none") + " available=[";
        for (std::size_t i = 0; i < b.available_accounts.size(); ++i) {
            out += (i ? ", " : "") + account_text(b.available_accounts[i]);
        }
        return out + "]";
    });
}

// Quote lists must be arrays whose elements are objects or positional arrays, and every quote
// member is optional. Prices accept integers and print as doubles. date is an i64: it rejects
// floating values even when they are whole, like 1.7e12, and rejects 9223372036854775808, one past
// the signed 64-bit maximum.
TEST(WireRecords, QuoteTradeAndSummaryLists) {
    const BodyCase quotes[] = {
        {R"([{"symbol":"AAPL","bid":5,"ask":5.5,"markPrice":5.25,"date":1700000000000}])",
         "AAPL 5.0 5.5 5.25 1700000000000;"},
        {R"([{"bid":1},{"symbol":"","k":{}}])", "- 1.0 - - -; - - - -;"},
        {R"([["AAPL",1,2]])", "AAPL 1.0 2.0 - -;"},
        {R"([])", ""},
        {R"({"symbol":"AAPL"})", "invalid type: map, expected a sequence"},
        {R"([{"symbol":"AAPL","bid":"5"}])", "invalid type: string \"5\", expected f64"},
        {R"([{"symbol":"A"},{"symbol":"B","date":1.7e12}])", "invalid type: floating point `1700000000000.0`, expected i64"},
        {R"([{"symbol":"A","date":9223372036854775808}])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([3])", "invalid type: integer `3`, expected struct QuoteWire"},
        {R"([["A",1,2,3,4,5]])", "invalid length 6, expected fewer elements in array"},
    };
    check_bodies(std::begin(quotes), std::end(quotes), read_quote_list, [](const std::vector<QuoteWire>& list) {
        std::string out;
        for (const auto& q : list) {
            out += opt(q.symbol) + " " + opt_num(q.bid) + " " + opt_num(q.ask) + " " + opt_num(q.mark_price) + " " +
                   opt_num(q.date) + ";";
        }
        return out;
    });
    // A member that belongs to another record, like bid in the last row, is ignored rather than
    // rejected. volume and lastDirection are still type-checked as i64, although the rendering
    // shows only symbol, last and time.
    const BodyCase trades[] = {
        {R"([{"symbol":"AAPL","last":10,"volume":100,"quantity":5,"time":7,"lastDirection":-1}])", "AAPL 10.0 7;"},
        {R"([{"symbol":"AAPL","volume":100.0}])", "invalid type: floating point `100.0`, expected i64"},
        {R"([{"symbol":"AAPL","lastDirection":"UP"}])", "invalid type: string \"UP\", expected i64"},
        {R"([{"symbol":"AAPL","bid":"not a trade member"}])", "AAPL - -;"},
    };
    check_bodies(std::begin(trades), std::end(trades), read_trade_list, [](const std::vector<TradeWire>& list) {
        std::string out;
        for (const auto& t : list) out += opt(t.symbol) + " " + opt_num(t.last) + " " + opt_num(t.time) + ";";
        return out;
    });
    // Only the count is rendered. The rows check that an object decodes, that a bare string
    // element is rejected, and that openInterest rejects a fractional value.
    const BodyCase summaries[] = {
        {R"([{"symbol":"AAPL","dayHigh":2,"openInterest":3,"quantity":4}])", "1"},
        {R"(["AAPL"])", "invalid type: string \"AAPL\", expected struct SummaryWire"},
        {R"([{"openInterest":1.5}])", "invalid type: floating point `1.5`, expected i64"},
    };
    check_bodies(std::begin(summaries), std::end(summaries), read_summary_list,
                 [](const std::vector<SummaryWire>& list) { return std::to_string(list.size()); });
}

// A short-locate order requires orderId. Its other members default to zero or an empty string
// rather than being optional, so the first row prints zeros and empty fields, and a present null
// string is rejected. The positional form fills members in declared order: in [1,"acc","code",2]
// the fourth element lands in createdTime.
TEST(WireRecords, ShortLocateBodies) {
    const BodyCase orders[] = {
        {R"([{"orderId":42}])", "42 created=0 state= sym= req=0 offer=0 price=0.0 total=0.0 prov= exp=0"},
        {R"([{"orderId":-7,"createdTime":5,"state":"EXPIRED","symbol":"AAPL","requestedQuantity":10,)"
         R"("offerQuantity":8,"offerPrice":0.5,"totalPrice":4,"provider":"P","expiresIn":9,"rejectReason":null}])",
         "-7 created=5 state=EXPIRED sym=AAPL req=10 offer=8 price=0.5 total=4.0 prov=P exp=9"},
        {R"([[1,"acc","code",2]])", "1 created=2 state= sym= req=0 offer=0 price=0.0 total=0.0 prov= exp=0"},
        {R"([])", ""},
        {R"([{"orderId":1},{"symbol":"AAPL"}])", "missing field `orderId`"},
        {R"([{"orderId":1,"symbol":null}])", "invalid type: null, expected a string"},
        {R"([{"orderId":1.0}])", "invalid type: floating point `1.0`, expected i64"},
        {R"([[]])", "invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},
        {R"({"orderId":1})", "invalid type: map, expected a sequence"},
    };
    check_bodies(std::begin(orders), std::end(orders), read_short_locate_order_list,
                 [](const std::vector<ShortLocateOrderWire>& list) {
                     std::string out;
                     for (const auto& w : list) {
                         out += std::to_string(w.order_id) + " created=" + std::to_string(w.created_time) +
                                " state=" + w.state + " sym=" + w.symbol +
                                " req=" + std::to_string(w.requested_quantity) +
                                " offer=" + std::to_string(w.offer_quantity) + " price=" + json(w.offer_price).dump() +
                                " total=" + json(w.total_price).dump() + " prov=" + w.provider +
                                " exp=" + std::to_string(w.expires_in);
                     }
                     return out;
                 });
    // Every update member is optional, so an empty positional array reads as a body with nothing
    // set.
    const BodyCase updates[] = {
        {R"({"requestId":"R1"})", "id=- req=R1 qty=- avail=- rate=-"},
        {R"({"id":"I","quantity":200,"availableQuantity":0,"rate":2.5})", "id=I req=- qty=200 avail=0 rate=2.5"},
        {R"({"quantity":200.0})", "invalid type: floating point `200.0`, expected i64"},
        {R"({"message":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "id=- req=- qty=- avail=- rate=-"},
    };
    check_bodies(std::begin(updates), std::end(updates), read_short_locate_update_body,
                 [](const ShortLocateUpdateBody& b) {
                     return "id=" + opt(b.id) + " req=" + opt(b.request_id) + " qty=" + opt_num(b.quantity) +
                            " avail=" + opt_num(b.available_quantity) + " rate=" + opt_num(b.rate);
                 });
    // destinationCodes may be missing, which reads as an empty list, but not null. Duplicates are
    // kept in order.
    const BodyCase destinations[] = {
        {R"({})", ""},
        {R"({"destinationCodes":["A","B","A"]})", "A;B;A;"},
        {R"({"destinationCodes":null})", "invalid type: null, expected a sequence"},
        {R"({"destinationCodes":[1]})", "invalid type: integer `1`, expected a string"},
    };
    check_bodies(std::begin(destinations), std::end(destinations), read_short_locate_destinations_body,
                 [](const ShortLocateDestinationsBody& b) {
                     std::string out;
                     for (const auto& d : b.destination_codes) out += d + ";";
                     return out;
                 });
}

// settings and defaultRoutes are required maps of strings. allMetrics is the opposite: null,
// missing, or a body given as an empty array all read as absent.
TEST(WireRecords, RoutesSettingsAndMetrics) {
    const BodyCase settings[] = {
        {R"({"settings":{"a":"1","b":"2"}})", "2"},
        {R"({"settings":{}})", "0"},
        {R"(["settings"])", "invalid type: string \"settings\", expected a map"},
        {R"({})", "missing field `settings`"},
        {R"([])", "invalid length 0, expected struct UserSettingsBody with 1 element"},
        {R"({"settings":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"settings":null})", "invalid type: null, expected a map"},
    };
    check_bodies(std::begin(settings), std::end(settings), read_user_settings_body,
                 [](const UserSettingsBody& b) { return std::to_string(b.settings.size()); });
    const BodyCase routes[] = {
        {R"({"defaultRoutes":{"A":{"STOCK":"R1"},"B":{}}})", "A.STOCK=R1;B;"},
        {R"({})", "missing field `defaultRoutes`"},
        {R"([])", "invalid length 0, expected struct DefaultRoutesBody with 1 element"},
        {R"({"defaultRoutes":{"A":"R1"}})", "invalid type: string \"R1\", expected a map"},
    };
    check_bodies(std::begin(routes), std::end(routes), read_default_routes_body, [](const DefaultRoutesBody& b) {
        // default_routes is copied into ordered maps before printing, so the expected text does
        // not depend on the container's iteration order. An account with no routes still prints
        // its name and a semicolon.
        std::map<std::string, std::map<std::string, std::string>> sorted;
        for (const auto& [a, inner] : b.default_routes) sorted[a].insert(inner.begin(), inner.end());
        std::string out;
        for (const auto& [a, inner] : sorted) {
            out += a;
            for (const auto& [t, r] : inner) out += "." + t + "=" + r;
            out += ";";
        }
        return out;
    });
    const BodyCase metrics[] = {
        {R"({"allMetrics":{"equity":100,"openPl":-2.5}})", "equity=100.0 openPl=-2.5"},
        {R"({"allMetrics":null})", "absent"},
        {R"({})", "absent"},
        {R"([])", "absent"},
        {R"({"allMetrics":"rich"})", "invalid type: string \"rich\", expected struct AccountMetrics"},
        {R"({"allMetrics":{"equity":"100"}})", "invalid type: string \"100\", expected f64"},
    };
    check_bodies(std::begin(metrics), std::end(metrics), read_account_metrics_body, [](const AccountMetricsBody& b) {
        if (!b.all_metrics) return std::string("absent");
        return "equity=" + opt_num(b.all_metrics->equity) + " openPl=" + opt_num(b.all_metrics->open_pl);
    });
}

// json_value_text gives plain text. null becomes empty, a string loses its quotes and escapes, and
// numbers, booleans, arrays and objects print as their JSON text.
TEST(JsonValueText, EachKindOfValue) {
    struct Case {
        const char* json_text;
        const char* text;
    };
    const Case cases[] = {
        {"null", ""},           {R"("A1")", "A1"},     {R"("a\"b")", "a\"b"}, {"12345", "12345"},
        {"-7", "-7"},           {"true", "true"},      {"false", "false"},    {"[1,2]", "[1,2]"},
        {R"({"a":1})", R"({"a":1})"}, {"1.5", "1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        EXPECT_EQ(json_value_text(parse(c.json_text)), c.text);
    }
}

}  // namespace
}  // namespace halvoran::dxtrade
