/*
 * Tests the login flow and the connect steps against the fake server: scraping the CSRF token from
 * the landing page, trimming the connect base, the two requests of a browser-style login with
 * their headers, body and cookies, how login replies map to success or error text, the
 * live-account guard, and the default stock route step with its WebSocket frame and REST fallback.
 * LoginTest routes a landing page and a successful login in its constructor, and set_login swaps
 * the login reply for each table row. Each login call builds a new agent through agent_for, so no
 * cookies or state carry over between calls except through the jar passed in.
 */
#include "dxtrade/login.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_dxtrade/fake_server.hpp"
#include "http_responder.hpp"
#include "rest_lines.hpp"

namespace halvoran::dxtrade {
namespace {

using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::HttpReply;
using fake_dxtrade::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using halvoran::testing::take_lines;

// The shared agent is taken from the server's own base URL and sends kUserAgent, which the landing
// request is checked against.
std::shared_ptr<HttpAgent> agent_for(const std::string& base) {
    HttpAgentOptions o;
    o.origin = base;
    o.user_agent = std::string(kUserAgent);
    return std::make_shared<HttpAgent>(o);
}

// Keeps header names in their recorded order, so the landing test can compare the exact order, not
// just the set.
std::vector<std::string> names(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
}

TEST(Csrf, ScrapedFromTheLandingPage) {
    struct Row {
        const char* page;
        const char* token;
    };
    // The name must be exactly "csrf" and come before content: the second row takes "next" from
    // the following tag, because the first content after name="csrf" wins even across tags. A
    // content placed only before the name, a longer name, an unterminated value or an empty value
    // all give an empty token.
    const Row rows[] = {
        {R"(<meta name="csrf" content="abc123">)", "abc123"},
        {R"(<meta content="early" name="csrf"><meta name="x" content="next">)", "next"},
        {R"(<meta content="only-before" name="csrf">)", ""},
        {R"(<meta name="csrf-token" content="t">)", ""},
        {R"(<html>nothing</html>)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="csrf" content="">)", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        EXPECT_EQ(scrape_csrf(row.page), row.token);
    }
}

// Any run of trailing slashes goes, so three become none, and a base without one is unchanged.
TEST(ConnectBase, TrailingSlashesGo) {
    EXPECT_EQ(connect_base("https://dx.example///"), "https://dx.example");
    EXPECT_EQ(connect_base("https://dx.example/"), "https://dx.example");
    EXPECT_EQ(connect_base("https://dx.example"), "https://dx.example");
}

// The landing page sets two cookies and carries token "tok-1"; the default login reply sets a new
// JSESSIONID, which must replace the landing one in the jar.
class LoginTest : public ::testing::Test {
protected:
    LoginTest() {
        server_.route("GET", "/", [](const RecordedRequest&) {
            HttpReply r;
            r.headers = {{"Set-Cookie", "JSESSIONID=landing; Path=/"}, {"Set-Cookie", "lang=en"}};
            r.body = R"(<meta name="csrf" content="tok-1">)";
            return r;
        });
        set_login(HttpReply{200, {{"Set-Cookie", "JSESSIONID=session; HttpOnly"}},
                            R"({"loginInfoTO":{"successful":true}})"});
    }
    void set_login(HttpReply reply) {
        server_.route("POST", "/api/auth/login", [reply](const RecordedRequest&) { return reply; });
    }
    // The password holds a quote, an ampersand and the word "secret", so the tests can check JSON
    // escaping in the body and that no error text repeats it.
    Result<std::string> login(CookieJar& jar) {
        return browser_login(*agent_for(server_.base_url()), server_.base_url(), {"trader", "p\"w&secret"}, jar);
    }

    FakeDxTradeServer server_;
};

TEST_F(LoginTest, LandingPageAndLoginRequestsExactly) {
    CookieJar jar;
    auto csrf = login(jar);
    ASSERT_TRUE(csrf.ok()) << csrf.error().message();
    EXPECT_EQ(csrf.value(), "tok-1");
    // JSESSIONID holds the login's "session", not "landing", while lang=en from the landing page
    // stays.
    EXPECT_EQ(jar, (CookieJar{{"JSESSIONID", "session"}, {"lang", "en"}}));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& landing = requests[0];
    EXPECT_EQ(landing.method, "GET");
    EXPECT_EQ(landing.target, "/");
    EXPECT_EQ(names(landing), (std::vector<std::string>{
                                  "Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                  "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                  "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
    EXPECT_EQ(landing.header("User-Agent"), std::string(kUserAgent));

    const RecordedRequest& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/auth/login");
    EXPECT_EQ(post.body, R"({"password":"p\"w&secret","username":"trader"})");
    // The login POST carries no CSRF header even though a token was scraped, and sends no Expect
    // header.
    EXPECT_EQ(post.header("X-CSRF-Token"), std::nullopt);
    EXPECT_EQ(post.header("Origin"), server_.base_url());
    EXPECT_EQ(post.header("Referer"), server_.base_url() + "/");
    const std::string cookie = post.header("Cookie").value_or("");
    // Either cookie order is accepted, since only the pair of values is fixed.
    EXPECT_TRUE(cookie == "JSESSIONID=landing; lang=en" || cookie == "lang=en; JSESSIONID=landing") << cookie;
    EXPECT_EQ(post.header("Expect"), std::nullopt);
}

TEST_F(LoginTest, LoginOutcomes) {
    struct Row {
        const char* name;
        HttpReply reply;
        const char* message;  // a prefix; nullptr for success
    };
    // A trailing space after the JSON is accepted, but trailing text is a parse error.
    // "successful" must be the boolean true: the string "true" fails, and the body is echoed
    // pretty-printed with sorted keys and a two-space indent.
    const Row rows[] = {
        {"true", {200, {}, R"({"loginInfoTO":{"successful":true}} )"}, nullptr},
        {"text true", {200, {}, R"({"loginInfoTO":{"successful":"true"},"b":[1,2]})"},
         "login failed: Login failed: {\n  \"b\": [\n    1,\n    2\n  ],\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {"not successful", {200, {}, R"({"loginInfoTO":{"successful":false}})"},
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
        {"missing", {200, {}, R"({})"}, "login failed: Login failed: {}"},
        {"trailing text", {200, {}, R"({"loginInfoTO":{"successful":true}} x)"}, "IO error: Failed to read JSON: "},
        {"not json", {200, {}, "<html>"}, "IO error: Failed to read JSON: "},
        {"401", {401, {}, "who are you"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_login(row.reply);
        CookieJar jar;
        auto got = login(jar);
        // The 401 row is matched by name and expects the exact message, with the URL and the
        // response body.
        if (std::string(row.name) == "401") {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(),
                      "HTTP error: HTTP 401 from " + server_.base_url() + "/api/auth/login: who are you");
            continue;
        }
        if (!row.message) {
            EXPECT_TRUE(got.ok()) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got.ok());
        // Only a prefix is compared, because the parse error detail after "Failed to read JSON: "
        // is not fixed.
        EXPECT_EQ(got.error().message().substr(0, std::string(row.message).size()), row.message);
        EXPECT_THAT(got.error().message(), Not(HasSubstr("secret")));
    }
}

TEST_F(LoginTest, LandingPageFailures) {
    // A 503 landing page ends the flow after one request, so no login POST is sent.
    server_.route("GET", "/", [](const RecordedRequest&) { return HttpReply{503, {}, "maintenance"}; });
    CookieJar jar;
    auto got = login(jar);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "HTTP error: HTTP 503 from " + server_.base_url() + "/: maintenance");
    EXPECT_EQ(server_.requests().size(), 1u);

    // A token with a line break never reaches a request header.
    server_.route("GET", "/", [](const RecordedRequest&) {
        return HttpReply{200, {}, "<meta name=\"csrf\" content=\"a\r\nX-Evil: 1\">"};
    });
    // Login still succeeds with the CR LF token. It is refused only when the switch headers are
    // checked, and the error names the header without echoing the injected text.
    auto token = login(jar);
    ASSERT_TRUE(token.ok());
    auto switched = switch_account_headers(server_.base_url(), token.value(), jar);
    auto checked = check_header_values(switched);
    ASSERT_FALSE(checked.ok());
    EXPECT_THAT(checked.error().message(), HasSubstr("X-CSRF-Token"));
    EXPECT_THAT(checked.error().message(), Not(HasSubstr("Evil")));
}

// A missing paper flag shows as "None" in guard messages, false as "Some(false)".
Account account(std::string id, std::optional<bool> paper) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

TEST(LiveAccountGuard, Table) {
    struct Row {
        const char* name;
        std::optional<Account> current;
        std::vector<Account> accounts;
        std::optional<std::string> trade;
        bool allow_live;
        const char* error;  // nullptr: passes
    };
    // Every failure ends with this sentence after the per-row reason and the "live account guard:
    // " prefix.
    const char* kTail = ". Set allow_live = true to trade on live accounts.";
    // The guard judges the account to trade, looked up in accounts, rather than the current one:
    // trading L while on paper account P fails, an id missing from the list reads as None, and
    // with no target the id is "unknown". allow_live lets every row pass.
    const Row rows[] = {
        {"paper", account("P", true), {}, "P", false, nullptr},
        {"live", account("L", false), {}, "L", false, "account L is not a paper account (paperMoney=Some(false))"},
        {"flag absent", account("L", std::nullopt), {}, "L", false, "account L is not a paper account (paperMoney=None)"},
        {"no current", std::nullopt, {}, std::nullopt, false, "account unknown is not a paper account (paperMoney=None)"},
        {"live allowed", account("L", false), {}, "L", true, nullptr},
        {"no current, live allowed", std::nullopt, {}, std::nullopt, true, nullptr},
        {"refused switch to a live account", account("P", true), {account("P", true), account("L", false)}, "L", false,
         "account L is not a paper account (paperMoney=Some(false))"},
        {"refused switch to an unknown account", account("P", true), {account("P", true)}, "X", false,
         "account X is not a paper account (paperMoney=None)"},
        {"refused switch to another paper account", account("P", true), {account("P", true), account("Q", true)}, "Q",
         false, nullptr},
        {"refused switch, live allowed", account("P", true), {account("L", false)}, "L", true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TradingState s;
        s.current_account = row.current;
        s.accounts = row.accounts;
        auto got = live_account_guard(s, row.trade, row.allow_live);
        if (!row.error) {
            EXPECT_TRUE(got.ok()) << got.error().message();
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is<CoreError::LiveAccountGuard>());
            EXPECT_EQ(got.error().message(), std::string("live account guard: ") + row.error + kTail);
        }
    }
}

// The key is "DEFAULT_ORDER_ROUTE_" plus the account id and " STOCK", and the frame wraps it in a
// SAVE_USER_SETTINGS message.
TEST(RouteStep, SettingsFrameText) {
    EXPECT_EQ(save_user_settings_frame(stock_route_key("A1"), "ARCA"),
              R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})");
}

TEST(RouteStep, Table) {
    // Log lines are captured for take_lines until the sink is cleared at the end of the test.
    halvoran::testing::catch_rest_lines();
    struct Row {
        const char* name;
        std::optional<std::string> current;
        std::optional<std::string> target;
        RouteMap routes;
        bool settings_hold_key;
        bool ws_works;
        int rest_status;
        std::optional<std::string> frame_route;  // what the frame or REST body carries; none: nothing written
        bool rest_sent;
        std::optional<std::string> order_route;
    };
    // If the settings already hold the key, nothing is written and the order route comes from the
    // map or is none. Otherwise the map route, or SMART, is written by frame, and by REST PUT if
    // the socket fails. A REST 500 still returns the route. In "refused switch" the frame writes
    // B's route under B's key, but the order uses A's NSDQ.
    const Row rows[] = {
        {"key present, route known", "A", "A", {{"A", {{"STOCK", "ARCA"}}}}, true, true, 200, {}, false, "ARCA"},
        {"key present, no route", "A", "A", {}, true, true, 200, {}, false, std::nullopt},
        {"route from the map", "A", "A", {{"A", {{"STOCK", "ARCA"}}}}, false, true, 200, "ARCA", false, "ARCA"},
        {"no route: SMART", "A", "A", {}, false, true, 200, "SMART", false, "SMART"},
        {"closed socket: REST", "A", "A", {}, false, false, 200, "SMART", true, "SMART"},
        {"REST fails too", "A", "A", {}, false, false, 500, "SMART", true, "SMART"},
        {"no target", std::nullopt, std::nullopt, {}, false, true, 200, {}, false, std::nullopt},
        {"refused switch", "A", "B", {{"A", {{"STOCK", "NSDQ"}}}, {"B", {{"STOCK", "EDGX"}}}}, false, true, 200, "EDGX",
         false, "NSDQ"},
    };
    // One server serves every row, so its request log keeps growing; seen counts the requests from
    // earlier rows so each row checks only its own.
    FakeDxTradeServer server;
    std::size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drains lines left by earlier rows before this row runs.
        take_lines();
        // Re-routing replaces the handler, so each row's PUT answers with that row's status.
        server.route("PUT", "/api/users/settings", [status = row.rest_status](const RecordedRequest&) {
            return HttpReply{status, {}, "{}"};
        });
        TradingState s;
        if (row.current) s.current_account = account(*row.current, true);
        s.default_routes = row.routes;
        // Any value under the key, here "X", counts as a route already set.
        if (row.settings_hold_key && row.current) s.user_settings[stock_route_key(*row.current)] = "X";
        std::vector<std::string> frames;
        const FrameWriter write = [&](std::string_view text) -> Result<void> {
            // A failing writer stands in for a closed socket and sends the step to REST.
            if (!row.ws_works) return CoreError::websocket("closed");
            frames.emplace_back(text);
            return {};
        };
        auto agent = agent_for(server.base_url());
        const auto route = default_stock_route_step(s, row.target, *agent, server.base_url(), "tok", {{"c", "1"}},
                                                    write, std::chrono::milliseconds(0));
        EXPECT_EQ(route, row.order_route);
        auto requests = server.requests();
        // For example, after the two REST rows seen is 1, and then 2: each row erases what came
        // before and adds its own count.
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(seen));
        seen += requests.size();
        EXPECT_EQ(requests.size(), row.rest_sent ? 1u : 0u);
        // Frames are recorded only by a working writer, so a failed attempt leaves the list empty.
        if (row.frame_route && row.ws_works) {
            EXPECT_THAT(frames, ElementsAre(save_user_settings_frame(stock_route_key(*row.target), *row.frame_route)));
        } else {
            EXPECT_TRUE(frames.empty());
        }
        if (row.rest_sent && !requests.empty()) {
            const RecordedRequest& r = requests[0];
            EXPECT_EQ(r.method, "PUT");
            EXPECT_EQ(r.target, "/api/users/settings");
            // The REST body carries the bare settings object, without the frame's type and body
            // wrapper.
            EXPECT_EQ(r.body, R"({"settings":{"DEFAULT_ORDER_ROUTE_)" + *row.target + R"( STOCK":")" + *row.frame_route + R"("}})");
            EXPECT_EQ(r.header("X-CSRF-Token"), "tok");
            EXPECT_EQ(r.header("Cookie"), "c=1");
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
        }
        const auto lines = take_lines();
        // Only a failed REST write logs, as one WARNING line with the URL and the status code.
        if (row.rest_status >= 400 && row.rest_sent) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "[connect] WARNING: Could not set default stock route via REST: " + server.base_url() +
                                    "/api/users/settings: status code 500");
        } else {
            EXPECT_TRUE(lines.empty());  // the rest are debug lines
        }
    }
    // Clears the capture so later tests are not affected by this sink.
    set_rest_line_sink(nullptr);
}

}  // namespace
}  // namespace halvoran::dxtrade
