/*
 * Tests DxTradeBroker's REST calls against a local HttpResponder. RestTest answers each request
 * path from a table, with 200 "ok" as the default, and builds a broker holding a fixed token,
 * tracking id, cookie, account and route. Each test calls broker methods and then checks the
 * recorded requests (method, target, headers, body), the returned values or errors, and the
 * "[order]" and "[auth]" lines caught through the rest line sink. Failures come from the table:
 * error statuses, replies whose body is shorter than their Content-Length, and a base URL with no
 * server behind it.
 */
#include "dxtrade/dxtrade_broker.hpp"

#include <map>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_responder.hpp"
#include "halvoran/text.hpp"
#include "rest_lines.hpp"

namespace halvoran::dxtrade {
namespace {

using halvoran::testing::http_reply;
using halvoran::testing::HttpResponder;
using halvoran::testing::RawReply;
using halvoran::testing::RawRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using halvoran::testing::take_lines;

// Drops the query so replies are keyed by path. "/api/orders/cancel?accountId=A" becomes
// "/api/orders/cancel".
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// A server answering each path from a table (200 "ok" by default), and a
// broker on it as a connect would leave it.
class RestTest : public ::testing::Test {
protected:
    // The handler reads replies_ under mutex_, because reply() can change the table between
    // requests.
    RestTest()
        : server_([this](const RawRequest& r) {
              std::lock_guard lock(mutex_);
              const auto it = replies_.find(path_of(r.target));
              // Paths with no entry get 200 "ok", which is why most calls return "ok".
              return it == replies_.end() ? RawReply{http_reply(200, "ok")} : it->second;
          }) {
        // From here on, lines go to the capture that take_lines empties.
        halvoran::testing::catch_rest_lines();
    }
    // Clears the sink so nothing is written into this fixture's capture after it is gone.
    ~RestTest() override { set_rest_line_sink(nullptr); }

    // The reply stays for every later request to that path until it is replaced.
    void reply(const std::string& path, RawReply r) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(r);
    }
    void reply(const std::string& path, int status, std::string body) {
        reply(path, RawReply{http_reply(status, body)});
    }

    // By default the broker has account ACC1 and route SMART and points at this server. nullopt
    // lets a test leave the account or route out. Its token "tok", tracking id "trk" and cookie
    // sid=s1 are what the header checks expect.
    std::shared_ptr<DxTradeBroker> broker(std::optional<std::string> account = "ACC1",
                                          std::optional<std::string> route = "SMART",
                                          std::optional<std::string> base = std::nullopt) {
        const std::string url = base.value_or(server_.base_url());
        HttpAgentOptions options;
        options.origin = url;
        options.user_agent = std::string(kUserAgent);
        DxTradeBrokerFields f;
        f.agent = std::make_shared<HttpAgent>(options);
        f.base_url = url;
        f.csrf_token = "tok";
        f.tracking_id = "trk";
        f.cookies = {{"sid", "s1"}};
        f.current_account = std::move(account);
        f.order_route = std::move(route);
        return std::make_shared<DxTradeBroker>(std::move(f));
    }

    // Requires that at least one request has been recorded.
    RawRequest last() const { return server_.requests().back(); }
    std::string url(const std::string& target) const { return server_.base_url() + target; }
    // A base URL where nothing listens.
    static std::string dead_base() {
        // The responder lives only inside this function, so its URL outlives it.
        HttpResponder gone([](const RawRequest&) { return RawReply{}; });
        return gone.base_url();
    }

    // mutex_ and replies_ are declared before server_. They are built before the handler can run
    // and destroyed after server_.
    std::mutex mutex_;
    std::map<std::string, RawReply> replies_;
    HttpResponder server_;
};

// Request ids vary from call to call. Any id of the shape gwt-uid-, four digits not starting with
// 0, then -trk, becomes "R", so that payloads compare exactly.
std::string without_request_id(std::string payload) {
    return std::regex_replace(payload, std::regex(R"("requestId":"gwt-uid-[1-9][0-9]{3}-trk")"), R"("requestId":"R")");
}

// The rows show how the payload is built. Upper-case SELL negates the quantity (100 becomes -100),
// while "sell" with -3 sends 3. MARKET drops the limit price, STOP sends no price and STOP_MARKET
// sends only the stop. Instrument ids "+42" and "-7" become numbers, while "4x", "+" and too-large
// ids are left out. An empty route is still sent and a missing route is omitted. Whole quantities
// print as integers, but zero as 0.0 or -0.0, and 1e300 becomes the largest int64.
TEST_F(RestTest, OrderPayloads) {
    struct Row {
        const char* name;
        const char* side;
        const char* type;
        double quantity;
        std::optional<double> limit, stop;
        std::optional<std::string_view> effect, instrument;
        std::optional<std::string> account, route;
        const char* payload;
    };
    const Row rows[] = {
        {"limit buy", "BUY", "LIMIT", 100, 150.0, {}, {}, {}, "ACC1", "SMART",
         R"({"accountId":"ACC1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
        {"sell is negative", "SELL", "MARKET", 100, 150.25, {}, {}, {}, "ACC1", {},
         R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"R","timeInForce":"DAY"})"},
        {"lower-case sell stays positive", "sell", "limit", -3, 1.5, {}, {}, {}, {}, {},
         R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"sell","orderType":"limit","quantity":3,"requestId":"R","timeInForce":"DAY"})"},
        {"fractions and zero", "SELL", "STOP_LIMIT", 2.5, 10.0, 9.75, "CLOSING", "+42", "A", "",
         R"({"accountId":"A","additionalParameters":{"DXBRO_ROUTING":""},"legs":[{"instrumentId":42,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":10.0,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-2.5,"requestId":"R","stopPrice":9.75,"timeInForce":"DAY"})"},
        {"zero buy", "BUY", "STOP_MARKET", 0, 10.0, 9.0, "", "-7", "A", {},
         R"({"accountId":"A","legs":[{"instrumentId":-7,"positionEffect":"","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":0.0,"requestId":"R","stopPrice":9.0,"timeInForce":"DAY"})"},
        {"zero sell, no prices for STOP", "SELL", "STOP", 0, 10.0, 9.0, {}, "4x", "A", {},
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"STOP","quantity":-0.0,"requestId":"R","timeInForce":"DAY"})"},
        {"ids that are not integers", "BUY", "MARKET", 1, {}, {}, {}, "99999999999999999999", "A", {},
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"huge whole quantity saturates", "BUY", "MARKET", 1e300, {}, {}, {}, "+", "A", {},
         R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":9223372036854775807,"requestId":"R","timeInForce":"DAY"})"},
    };
    // Each row gets a fresh broker, but requests pile up on the one server. So the last two
    // requests are this row's.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto b = broker(row.account, row.route);
        auto sent = b->place_order("AAPL", row.side, row.type, row.quantity, row.limit, row.stop, "DAY", row.effect,
                                   row.instrument);
        ASSERT_TRUE(sent.ok()) << sent.error().message();
        EXPECT_EQ(sent.value(), "ok");
        const auto requests = server_.requests();
        ASSERT_GE(requests.size(), 2u);
        // The pre-check must come right before the order and carry the same body.
        const RawRequest& pre = requests[requests.size() - 2];
        const RawRequest& order = requests.back();
        EXPECT_EQ(pre.method, "POST");
        EXPECT_EQ(pre.target, "/api/prospectiveMetrics/orders/single");
        EXPECT_EQ(order.target, "/api/orders/single");
        EXPECT_EQ(pre.body, order.body);
        EXPECT_EQ(without_request_id(order.body), row.payload);
    }
}

// Origin is the base URL, and Referer is the base URL with "/". No Expect header is sent. The
// request id ends with the tracking id "trk".
TEST_F(RestTest, OrderRequestsCarryTheCommonHeaders) {
    auto b = broker();
    ASSERT_TRUE(b->place_order("X", "BUY", "MARKET", 1, {}, {}, "GTC", {}, {}).ok());
    const RawRequest r = last();
    EXPECT_EQ(r.header("X-CSRF-Token"), "tok");
    EXPECT_EQ(r.header("X-Atmosphere-tracking-id"), "trk");
    EXPECT_EQ(r.header("Cookie"), "sid=s1");
    EXPECT_EQ(r.header("Origin"), server_.base_url());
    EXPECT_EQ(r.header("Referer"), server_.base_url() + "/");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_THAT(r.body, MatchesRegex(R"(.*"requestId":"gwt-uid-[1-9][0-9]{3}-trk".*)"));
}

// Every order writes four lines: the payload, the pre-check POST, the pre-check outcome and the
// order POST. The outcome row shows resultingBP with 2 decimals and estimatedBPEffect with 4. A
// missing estimate gives 0.0000 and a non-boolean PDT gives false. A text figure logs the raw
// response, a non-JSON body is cut to 500 characters, and an error status logs a failure while the
// order is still sent.
TEST_F(RestTest, OrderLinesAndPreCheckOutcomes) {
    struct Row {
        const char* name;
        RawReply pre_check;
        const char* line;
    };
    const std::string long_text(600, 'y');
    const Row rows[] = {
        {"figures", {http_reply(200, R"({"resultingBP":1234.567,"estimatedBPEffect":-12.34567,"metrics":{"potentialDayTrader":true}})")},
         "[order] pre-check: resultingBP=1234.57, estimatedBPEffect=-12.3457, PDT=true"},
        {"defaults", {http_reply(200, R"({"resultingBP":5,"metrics":{"potentialDayTrader":"yes"}})")},
         "[order] pre-check: resultingBP=5.00, estimatedBPEffect=0.0000, PDT=false"},
        {"no figures", {http_reply(200, R"({"resultingBP":"5"})")}, R"([order] pre-check response: {"resultingBP":"5"})"},
        {"not json, cut to 500", {http_reply(200, long_text)}, nullptr},
        {"error status", {http_reply(500, "down")}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reply("/api/prospectiveMetrics/orders/single", row.pre_check);
        auto b = broker();
        // Throws away lines left over from earlier rows, so lines[0] is this order's payload line.
        take_lines();
        ASSERT_TRUE(b->place_order("AAPL", "BUY", "LIMIT", 1, 2.0, {}, "DAY", {}, {}).ok());
        const auto lines = take_lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_THAT(lines[0], StartsWith("[order] payload: {\"accountId\":\"ACC1\""));
        EXPECT_EQ(lines[1], "[order] POST " + url("/api/prospectiveMetrics/orders/single") + " (pre-check)");
        EXPECT_EQ(lines[3], "[order] POST " + url("/api/orders/single") + " (order)");
        if (row.line) {
            EXPECT_EQ(lines[2], row.line);
        }
        // Rows with a null line have outcomes that depend on the URL or long text. Their checks
        // are made here by name.
        if (std::string(row.name) == "not json, cut to 500") {
            EXPECT_EQ(lines[2], "[order] pre-check response: " + std::string(500, 'y'));
        }
        if (std::string(row.name) == "error status") {
            EXPECT_EQ(lines[2], "[order] pre-check failed (continuing): " +
                                    url("/api/prospectiveMetrics/orders/single") + ": status code 500");
        }
    }
}

// Nobody reads standard error (the terminal without a debug log): the order
// goes out the same, and no "[order]" line is made.
TEST_F(RestTest, OrderLinesThatNobodyReadsAreNotWritten) {
    // Once the sink is cleared, whether lines are written depends only on the stderr read check.
    reply("/api/prospectiveMetrics/orders/single", 200, R"({"resultingBP":1.0})");
    auto b = broker();
    const auto previous = set_rest_line_sink(nullptr);
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "read" : "not read");
        // The unary + turns each captureless lambda into a function pointer, so both branches of
        // the conditional have one type.
        set_stderr_read_check(read ? +[] { return true; } : +[] { return false; });
        ::testing::internal::CaptureStderr();
        const auto sent = b->place_order("AAPL", "BUY", "LIMIT", 1, 2.0, {}, "DAY", {}, {});
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sent.ok());
        if (read) {
            EXPECT_THAT(written, HasSubstr("[order] payload: "));
            EXPECT_THAT(written, HasSubstr("[order] pre-check: resultingBP=1.00"));
        } else {
            EXPECT_EQ(written, "");
        }
    }
    // Restores both settings, so later tests still capture lines.
    set_stderr_read_check(nullptr);
    set_rest_line_sink(previous);
    // Two orders, each with a pre-check, make 4 requests. So the order went out whether or not
    // anyone read the lines.
    EXPECT_EQ(server_.requests().size(), 4u);
}

// A refused order gives an error holding the status, the full URL and the reply body.
TEST_F(RestTest, OrderFailures) {
    reply("/api/orders/single", 422, "bad order");
    auto b = broker();
    auto refused = b->place_order("AAPL", "BUY", "LIMIT", 1, 2.0, {}, "DAY", {}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "HTTP error: HTTP 422 from " + url("/api/orders/single") + ": bad order");

    // This body is shorter than its Content-Length of 50, and reading it gives an Io error, not an
    // HTTP one.
    reply("/api/orders/single", RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut", {}, true});
    auto unreadable = b->place_order("AAPL", "BUY", "LIMIT", 1, 2.0, {}, "DAY", {}, {});
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().is<CoreError::Io>());

    // With nothing listening, the pre-check failure is only logged. The order request itself then
    // fails with an Http error, and its POST line is the last line written.
    auto dead = broker("A", {}, dead_base());
    auto none = dead->place_order("AAPL", "BUY", "LIMIT", 1, 2.0, {}, "DAY", {}, {});
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is<CoreError::Http>());
    const auto lines = take_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[lines.size() - 2], StartsWith("[order] pre-check failed (continuing): "));
}

// Each non-finite amount is refused by place_order. This includes a stop of -infinity on a
// STOP_LIMIT. The empty request list and the empty line list show that not even the pre-check was
// sent.
TEST_F(RestTest, OrderAmountsThatAreNotFiniteAreRefusedBeforeAnyRequest) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        double quantity;
        std::optional<double> limit, stop;
    };
    const Row rows[] = {
        {"infinite quantity", inf, 1.0, {}},
        {"NaN quantity", nan, 1.0, {}},
        {"NaN limit", 1, nan, {}},
        {"infinite stop", 1, {}, -inf},
    };
    auto b = broker();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = b->place_order("AAPL", "BUY", "STOP_LIMIT", row.quantity, row.limit, row.stop, "DAY", {}, {});
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), HasSubstr("not a finite number"));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(take_lines().empty());
}

// A cancel is a DELETE with an empty body. Query values are percent-encoded: & as %26, # as %23
// and space as %20. A close is a POST whose positionKey takes the broker's account. Its request id
// ends in a version-4 UUID instead of the tracking id.
TEST_F(RestTest, CancelAndCloseRequests) {
    auto b = broker();
    ASSERT_EQ(b->cancel_order("A1", "123").value(), "ok");
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(last().target, "/api/orders/cancel?accountId=A1&orderChainId=123");
    EXPECT_EQ(last().body, "");

    ASSERT_TRUE(b->cancel_order("a&b", "1#2 3").ok());
    EXPECT_EQ(last().target, "/api/orders/cancel?accountId=a%26b&orderChainId=1%232%203");

    ASSERT_EQ(b->close_position("P1", "AAPL").value(), "ok");
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().target, "/api/positions/close");
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_THAT(last().body, MatchesRegex(R"(\{"positionKey":\{"accountId":"ACC1","positionCode":"P1","symbol":"AAPL"\},"requestId":"gwt-uid-[1-9][0-9]{3}-)" + uuid + R"("\})"));
    const std::string first_body = last().body;

    auto no_account = broker(std::nullopt);
    ASSERT_TRUE(no_account->close_position("", "MSFT").ok());
    // With no account, accountId is left out of positionKey. The id pattern here accepts any four
    // digits.
    EXPECT_THAT(last().body, MatchesRegex(R"(\{"positionKey":\{"positionCode":"","symbol":"MSFT"\},"requestId":"gwt-uid-[0-9]{4}-)" + uuid + R"("\})"));
    // Each close gets a new request id.
    EXPECT_NE(last().body.substr(last().body.find("requestId")), first_body.substr(first_body.find("requestId")));
}

// The error for a cancel quotes the full URL, with its query, and the reply body.
TEST_F(RestTest, CancelAndCloseFailures) {
    reply("/api/orders/cancel", 404, "gone");
    reply("/api/positions/close", RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", {}, true});
    auto b = broker();
    EXPECT_EQ(b->cancel_order("A", "1").error().message(),
              "HTTP error: HTTP 404 from " + url("/api/orders/cancel?accountId=A&orderChainId=1") + ": gone");
    EXPECT_TRUE(b->close_position("P", "S").error().is<CoreError::Io>());
    auto dead = broker("A", {}, dead_base());
    EXPECT_TRUE(dead->cancel_order("A", "1").error().is<CoreError::Http>());
    EXPECT_TRUE(dead->close_position("P", "S").error().is<CoreError::Http>());
}

// The query text is encoded, and STOCK, ETF and groupBy NONE are always added. An empty object or
// an empty root gives no suggestions, but a null root is an error. Numeric ids become text, true
// becomes "true", and null or missing ids stay empty. The array form is read by position. A number
// as the name or a text as tickSize, a repeated key, and trailing text all fail the whole search.
TEST_F(RestTest, SymbolSearch) {
    struct Row {
        const char* name;
        const char* answer;
        std::vector<SymbolSuggestion> expected;
        const char* error_start;  // nullptr: success
    };
    const Row rows[] = {
        {"empty object", "{}", {}, nullptr},
        {"empty root", R"({"root":{}})", {}, nullptr},
        {"null root", R"({"root":null})", {}, "IO error: Failed to read JSON: invalid type: null, expected struct MultiAssetRoot"},
        {"one", R"({"root":{"suggests":[{"id":123,"name":"X"}]}})", {{"123", "X", {}, {}, {}, {}}}, nullptr},
        {"full", R"( {"root":{"suggests":[{"id":"AB","name":"A","description":"d","type":"STOCK","exchange":"NYSE","tickSize":0.01,"other":[1]}]}} )",
         {{"AB", "A", "d", "STOCK", "NYSE", 0.01}}, nullptr},
        {"odd ids", R"({"root":{"suggests":[{"id":null},{"id":true},{}]}})", {{}, {"true", {}, {}, {}, {}, {}}, {}}, nullptr},
        {"array form", R"({"root":{"suggests":[[7,"X"]]}})", {{"7", "X", {}, {}, {}, {}}}, nullptr},
        {"name a number", R"({"root":{"suggests":[{"name":5}]}})", {}, "IO error: Failed to read JSON: invalid type: integer `5`, expected a string"},
        {"tick size a text", R"({"root":{"suggests":[{"tickSize":"0.01"}]}})", {}, "IO error: Failed to read JSON: invalid type: string \"0.01\", expected f64"},
        {"repeated suggests", R"({"root":{"suggests":[],"suggests":[]}})", {}, "IO error: Failed to read JSON: duplicate field `suggests`"},
        {"trailing text", R"({} x)", {}, "IO error: Failed to read JSON: trailing characters"},
        {"not json", "<html>", {}, "IO error: Failed to read JSON: "},
    };
    auto b = broker();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reply("/api/suggest/multiasset", 200, row.answer);
        auto got = b->search_symbols("a b&c");
        EXPECT_EQ(last().target, "/api/suggest/multiasset?text=a%20b%26c&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
        if (row.error_start) {
            ASSERT_FALSE(got.ok());
            EXPECT_THAT(got.error().message(), StartsWith(row.error_start));
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got.value(), row.expected);
        }
    }
    // An HTTP error status is reported rather than read as JSON.
    reply("/api/suggest/multiasset", 404, "nope");
    EXPECT_THAT(b->search_symbols("x").error().message(), HasSubstr("HTTP 404 from"));
}

// Adds timezoneOffset=-300 and withExDividends=true. "BRK.B" is sent unencoded. A numeric id
// becomes text, and the array form is read by position. A repeated key, a non-JSON body and a 404
// are all errors.
TEST_F(RestTest, InstrumentDetails) {
    auto b = broker();
    reply("/api/instruments/info", 200, R"({"id":5,"symbol":"AAPL","lotSize":1.0})");
    auto object = b->instrument_details("AAPL");
    EXPECT_EQ(last().target, "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");
    ASSERT_TRUE(object.ok()) << object.error().message();
    EXPECT_EQ(object.value().id, "5");
    EXPECT_EQ(object.value().symbol, "AAPL");

    reply("/api/instruments/info", 200, R"(["6","MSFT"])");
    auto array = b->instrument_details("BRK.B");
    EXPECT_EQ(last().target, "/api/instruments/info?symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(array.value().symbol, "MSFT");

    reply("/api/instruments/info", 200, R"({"symbol":"A","symbol":"B"})");
    EXPECT_THAT(b->instrument_details("A").error().message(), StartsWith("IO error: Failed to read JSON: duplicate field `symbol`"));
    reply("/api/instruments/info", 200, "oops");
    EXPECT_THAT(b->instrument_details("A").error().message(), StartsWith("IO error: Failed to read JSON: "));
    reply("/api/instruments/info", 404, "none");
    EXPECT_THAT(b->instrument_details("A").error().message(), HasSubstr("HTTP 404 from"));
}

// The switch is a POST that sends the CSRF token but no tracking-id header, with the cookie it had
// before. Success sets the current account and takes the Set-Cookie value into the jar without its
// Path attribute.
TEST_F(RestTest, SwitchAccount) {
    auto b = broker("OLD");
    reply("/api/accounts/switch", RawReply{http_reply(200, "", {{"Set-Cookie", "sid=s2; Path=/"}})});
    ASSERT_TRUE(b->switch_account("NEW 1&2").ok());
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().target, "/api/accounts/switch?accountId=NEW%201%262");
    EXPECT_EQ(last().header("X-CSRF-Token"), "tok");
    EXPECT_EQ(last().header("X-Atmosphere-tracking-id"), std::nullopt);
    EXPECT_EQ(last().header("Cookie"), "sid=s1");
    EXPECT_EQ(b->current_account(), "NEW 1&2");
    EXPECT_EQ(b->cookies(), (CookieJar{{"sid", "s2"}}));
    // Later calls carry the switch answer's cookie.
    ASSERT_TRUE(b->cancel_order("A", "1").ok());
    EXPECT_EQ(last().header("Cookie"), "sid=s2");
    EXPECT_TRUE(take_lines().empty());

    // Refused: cookies taken, the line written, the error returned, the account kept.
    reply("/api/accounts/switch", RawReply{http_reply(403, "not yours", {{"Set-Cookie", "sid=s3"}})});
    // A refusal still takes the new cookie, writes an "[auth]" line and returns the error. The
    // current account is kept.
    auto refused = b->switch_account("LIVE");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "HTTP error: HTTP 403 from " + url("/api/accounts/switch?accountId=LIVE") + ": not yours");
    EXPECT_THAT(take_lines(), ElementsAre("[auth] switch_account got 403 for account LIVE: not yours"));
    EXPECT_EQ(b->current_account(), "NEW 1&2");
    EXPECT_EQ(b->cookies(), (CookieJar{{"sid", "s3"}}));

    // A failed connection keeps the current account.
    auto dead = broker("OLD", {}, dead_base());
    EXPECT_TRUE(dead->switch_account("NEW").error().is<CoreError::Http>());
    EXPECT_EQ(dead->current_account(), "OLD");
}

// Subscribing sends two PUTs in order: instruments, then marketdata with the symbols to add. An
// empty list still sends both, with empty arrays.
TEST_F(RestTest, QuoteSubscriptionAndHistory) {
    auto b = broker();
    ASSERT_TRUE(b->subscribe_quotes({"AAPL"}).ok());
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/api/instruments/subscribeInstrumentSymbols");
    EXPECT_EQ(requests[0].body, R"({"instruments":["AAPL"]})");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/api/marketdata");
    EXPECT_EQ(requests[1].body, R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    ASSERT_TRUE(b->subscribe_quotes({}).ok());
    requests = server_.requests();
    EXPECT_EQ(requests[2].body, R"({"instruments":[]})");
    EXPECT_EQ(requests[3].body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");

    // Order history is a POST with from and to in the query. Negative values are sent as they are,
    // and the empty body has Content-Length 0.
    ASSERT_TRUE(b->request_order_history(-5, 1700000000000).ok());
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().target, "/api/orders/historyToOrders?from=-5&to=1700000000000");
    EXPECT_EQ(last().header("Content-Length"), "0");

    // Both never fail, and say nothing without the debug switch.
    auto dead = broker("A", {}, dead_base());
    EXPECT_TRUE(dead->subscribe_quotes({"X"}).ok());
    EXPECT_TRUE(dead->request_order_history(1, 2).ok());
    EXPECT_TRUE(take_lines().empty());
}

// Each short-locate call is a POST whose query takes the broker's account, which is empty when
// there is none. Symbol and ids are encoded, and a quantity of -1 is passed through as it is.
TEST_F(RestTest, ShortLocates) {
    auto b = broker();
    ASSERT_TRUE(b->short_locate_issue("AB C", 100).ok());
    EXPECT_EQ(last().target, "/api/shortlocate/issue?accountId=ACC1&symbol=AB%20C&quantity=100");
    ASSERT_TRUE(b->short_locate_accept("L#1").ok());
    EXPECT_EQ(last().target, "/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=L%231");
    ASSERT_TRUE(b->short_locate_decline("D1").ok());
    EXPECT_EQ(last().target, "/api/shortlocate/decline?accountId=ACC1&locateId=D1");
    auto none = broker(std::nullopt);
    ASSERT_TRUE(none->short_locate_issue("X", -1).ok());
    EXPECT_EQ(last().target, "/api/shortlocate/issue?accountId=&symbol=X&quantity=-1");
    EXPECT_EQ(last().method, "POST");

    reply("/api/shortlocate/accept", 500, "secret body");
    reply("/api/shortlocate/issue", 400, "x");
    reply("/api/shortlocate/decline", 404, "x");
    // The error names the operation, the URL and the status only. The reply body, "secret body"
    // here, is left out.
    EXPECT_EQ(b->short_locate_accept("L1").error().message(),
              "HTTP error: Short locate accept failed: " +
                  url("/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=L1") + ": status code 500");
    EXPECT_EQ(b->short_locate_issue("X", 1).error().message(),
              "HTTP error: Short locate issue failed: " +
                  url("/api/shortlocate/issue?accountId=ACC1&symbol=X&quantity=1") + ": status code 400");
    EXPECT_EQ(b->short_locate_decline("D").error().message(),
              "HTTP error: Short locate decline failed: " +
                  url("/api/shortlocate/decline?accountId=ACC1&locateId=D") + ": status code 404");
}

// The position and order lists come only from the stream, so both refreshes return success with no
// value. Nothing here sends a request, and shutdown leaves the current account as it was.
TEST_F(RestTest, StreamOnlyListsAndConstantAnswers) {
    auto b = broker();
    auto positions = b->refresh_positions();
    auto orders = b->refresh_orders();
    ASSERT_TRUE(positions.ok());
    ASSERT_TRUE(orders.ok());
    EXPECT_FALSE(positions.value().has_value());
    EXPECT_FALSE(orders.value().has_value());
    EXPECT_EQ(b->name(), "dxtrade");
    b->shutdown();
    EXPECT_EQ(b->current_account(), "ACC1");
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace halvoran::dxtrade
