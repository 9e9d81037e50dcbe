/*
 * Tests the dxTrade connect against a scripted fake server, checking which requests go out, their
 * cookies, headers and order, and what broker state and log lines result. The fixture puts a
 * username and password in a memory credential store and serves the landing page, login, account
 * switch and settings routes. It sets short timings so most connects end as soon as the snapshot's
 * ACCOUNTS frame arrives. Each test queues one WebSocket script per expected handshake, calls
 * dxtrade_connect_with, then inspects the recorded requests, frames and captured REST lines.
 */
#include "dxtrade/dxtrade_connect.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/login.hpp"
#include "dxtrade/rest_support.hpp"
#include "dxtrade/ws_lines.hpp"
#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/test_certificate.hpp"
#include "halvoran/testing/memory_credential_store.hpp"
#include "rest_lines.hpp"

namespace halvoran::dxtrade {
namespace {

using fake_dxtrade::atmosphere_frame;
using fake_dxtrade::envelope;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::HttpReply;
using fake_dxtrade::RecordedRequest;
using fake_dxtrade::WsScript;
using fake_dxtrade::WsStep;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using halvoran::testing::take_lines;

// Two distinct tracking ids, so a test can tell from broker.tracking_id() which handshake it last
// read.
const std::string kTracking1 = "11111111-2222-4333-8444-555555555555";
const std::string kTracking2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// A null `paper` leaves paperMoney out entirely; account_json("P", "true") gives
// {"id":"P","accountCode":"P","paperMoney":true}.
std::string account_json(const std::string& id, const char* paper) {
    return R"({"id":")" + id + R"(","accountCode":")" + id + R"(")" + (paper ? std::string(R"(,"paperMoney":)") + paper : "") + "}";
}

// The frames a server pushes at the handshake: a tracking id, then one frame
// of ACCOUNTS with `current` (none: null) among `accounts` and anything
// extra. The snapshot ends with that frame (no window after ACCOUNTS).
WsScript snapshot(const std::string& tracking, const std::optional<std::string>& current,
                  const std::vector<std::string>& accounts, std::vector<std::string> extra = {}) {
    WsScript s;
    s.steps.push_back(WsStep::text("36|" + tracking + "|"));
    std::string list;
    // Joins the account objects with commas and no leading comma, to form the body of the
    // availableAccounts array.
    for (const auto& a : accounts) list += (list.empty() ? "" : ",") + a;
    // ACCOUNTS goes in front of the extras, so the extras follow it inside the same atmosphere
    // frame.
    extra.insert(extra.begin(),
                 envelope("ACCOUNTS", "null", R"({"currentAccount":)" + current.value_or("null") +
                                                  R"(,"availableAccounts":[)" + list + "]}"));
    // All of these envelopes go into one text step, so the client reads them in a single frame
    // right after the tracking id.
    s.steps.push_back(WsStep::text(atmosphere_frame(extra)));
    return s;
}

class ConnectTest : public ::testing::Test {
protected:
    // A fresh fixture and server are built for each TEST_F, so the routes, scripts and credentials
    // below start clean in every test.
    ConnectTest() {
        halvoran::testing::catch_rest_lines();
        store_.put("username", "trader");
        store_.put("password", "s3cret-pass");
        serve_login(server_);
        options_.credentials = &store_;
        // Keeps each snapshot read short. before_accounts bounds the wait for ACCOUNTS, and
        // after_accounts of zero ends the snapshot as soon as ACCOUNTS arrives.
        options_.ws.timings.read_timeout = std::chrono::milliseconds(250);
        options_.ws.timings.before_accounts = std::chrono::milliseconds(3000);
        options_.ws.timings.after_accounts = std::chrono::milliseconds(0);
        // Zero waits after the switch and for the route keep connects fast; the drain still
        // listens 200 ms in 100 ms reads.
        options_.switch_wait = std::chrono::milliseconds(0);
        options_.drain = std::chrono::milliseconds(200);
        options_.drain_read = std::chrono::milliseconds(100);
        options_.route_wait = std::chrono::milliseconds(0);
        // Throws away any lines produced while the fixture was set up, so each test sees only its
        // own connect's lines.
        take_lines();
    }
    // Clears the REST line sink when the fixture ends.
    ~ConnectTest() override { set_rest_line_sink(nullptr); }

    // The landing page, the login, the account switch and the settings.
    static void serve_login(FakeDxTradeServer& server) {
        server.route("GET", "/", [](const RecordedRequest&) {
            // The landing page sets the first JSESSIONID and carries the csrf meta tag; the
            // connect must send both back on later calls.
            return HttpReply{200, {{"Set-Cookie", "JSESSIONID=landing; Path=/"}}, R"(<meta name="csrf" content="csrf-1">)"};
        });
        server.route("POST", "/api/auth/login", [](const RecordedRequest&) {
            // The login replaces JSESSIONID. Test one checks that every later request carries
            // "session" and not "landing".
            return HttpReply{200, {{"Set-Cookie", "JSESSIONID=session; HttpOnly"}}, R"({"loginInfoTO":{"successful":true}})"};
        });
        // The switch reply adds an ACC cookie, which is why the final jar holds both
        // JSESSIONID=session and ACC=switched.
        set_switch(server, HttpReply{200, {{"Set-Cookie", "ACC=switched"}}, ""});
        server.route("PUT", "/api/users/settings", [](const RecordedRequest&) { return HttpReply{200, {}, "{}"}; });
    }
    static void set_switch(FakeDxTradeServer& server, HttpReply reply) {
        // Re-registering the route replaces the earlier handler, so a test can change the switch
        // answer after the fixture set it.
        server.route("POST", "/api/accounts/switch", [reply](const RecordedRequest&) { return reply; });
    }
    void set_switch(HttpReply reply) { set_switch(server_, std::move(reply)); }
    // The fixture's options for a connect to `server` (which gets the login
    // routes), changed by `arrange`.
    using Arrange = std::function<void(FakeDxTradeServer&, DxTradeConnectOptions&)>;
    // Gives a second server the login routes and copies the fixture options, so a row's changes
    // never reach options_ or other rows.
    DxTradeConnectOptions options_for(FakeDxTradeServer& server, const Arrange& arrange) const {
        serve_login(server);
        DxTradeConnectOptions o = options_;
        arrange(server, o);
        return o;
    }
    // `at` chooses a server other than server_, for tests that need a fresh server per row.
    Config config(std::optional<std::string> account, bool allow_live = false, const FakeDxTradeServer* at = nullptr) {
        Config c;
        // The trailing slashes have to be trimmed by the connect, since requests still arrive at
        // "/" and "/api/...".
        c.broker.base_url = (at ? *at : server_).base_url() + "//";
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }
    // Reads options_ when called, so a test that changes options_ before connecting gets the
    // changed values.
    ConnectResult connect(const Config& c) { return dxtrade_connect_with(c, options_); }
    static const DxTradeBroker& broker_of(const Connection& c) {
        // A reference dynamic_cast throws std::bad_cast when the broker is not a DxTradeBroker.
        return dynamic_cast<const DxTradeBroker&>(*c.broker);
    }
    // Matches on path() and not target, so a switch sent as
    // "/api/accounts/switch?accountId=PAPER-1" still counts.
    std::vector<RecordedRequest> http_requests(std::string_view path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.path() == path) out.push_back(r);
        }
        return out;
    }

    halvoran::testing::MemoryCredentialStore store_;
    FakeDxTradeServer server_;
    DxTradeConnectOptions options_;
};

// Target and current account match here, so the connect needs one WebSocket and one switch
// request.
TEST_F(ConnectTest, SameAccountRequestByRequest) {
    // Proxy variables pointing at nothing change nothing: no proxy is read.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }
    // One script is enough: PAPER-1 is the current account and the only account, and it is paper.
    server_.add_ws_script(snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")}));
    auto result = connect(config("PAPER-1"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    const Connection& c = result.value();
    EXPECT_EQ(c.state.current_account_id(), "PAPER-1");
    EXPECT_EQ(c.broker->name(), "dxtrade");
    const DxTradeBroker& b = broker_of(c);
    EXPECT_EQ(b.current_account(), "PAPER-1");
    EXPECT_EQ(b.csrf_token(), "csrf-1");
    EXPECT_EQ(b.tracking_id(), kTracking1);
    EXPECT_EQ(b.order_route(), "SMART");
    // The login's JSESSIONID=session replaced landing's, and the switch answer added ACC.
    EXPECT_EQ(b.cookies(), (CookieJar{{"JSESSIONID", "session"}, {"ACC", "switched"}}));

    const auto requests = server_.requests();
    std::vector<std::string> order;
    for (const auto& r : requests) order.push_back(r.method + " " + r.target);
    // Guards the indexing below, so a short request list fails cleanly and does not read out of
    // range.
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], "GET /");
    EXPECT_EQ(order[1], "POST /api/auth/login");
    EXPECT_THAT(order[2], StartsWith("GET /client/connector"));
    EXPECT_EQ(order[3], "POST /api/accounts/switch?accountId=PAPER-1");
    // Cookies are passed along step by step: none before the landing page, landing's cookie on the
    // login, and the session cookie after that.
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(requests[1].header("Cookie"), "JSESSIONID=landing");
    EXPECT_EQ(requests[1].body, R"({"password":"s3cret-pass","username":"trader"})");
    EXPECT_EQ(requests[2].header("Cookie"), "JSESSIONID=session");
    EXPECT_EQ(requests[3].header("Cookie"), "JSESSIONID=session");
    // The switch carries the CSRF token from the landing page's meta tag, with an empty body and
    // the account id in the query.
    EXPECT_EQ(requests[3].header("X-CSRF-Token"), "csrf-1");
    EXPECT_EQ(requests[3].body, "");
    EXPECT_EQ(server_.websockets_accepted(), 1u);

    // The route went out on the WebSocket, so no REST fallback.
    const std::string frame = save_user_settings_frame(stock_route_key("PAPER-1"), "SMART");
    // The route frame is sent asynchronously, so this polls the server's recorded frames for up to
    // 5 s.
    EXPECT_TRUE(server_.wait_until(
        [&](const FakeDxTradeServer& s) {
            for (const auto& f : s.frames()) {
                if (f.payload == frame) return true;
            }
            return false;
        },
        std::chrono::milliseconds(5000)));
    EXPECT_TRUE(http_requests("/api/users/settings").empty());

    // needs_new_ws=false because the target PAPER-1 is already current, so no "Saved ..." or "New
    // WS handshake" lines appear.
    EXPECT_THAT(take_lines(), ElementsAre(
                                  "[connect] Account switch: target=PAPER-1, current=Some(\"PAPER-1\"), needs_new_ws=false",
                                  "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                                  "[connect] Post-drain short locate: 0 destinations, 0 requests",
                                  "[connect] Final short locate: 0 destinations, 0 requests"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
}

// Two scripts are queued: the first socket shows PAPER-A as current, and the handshake after the
// switch to PAPER-B shows PAPER-B.
TEST_F(ConnectTest, AccountChangeOpensASecondWebSocketAndKeepsTheShortLocates) {
    const std::string destinations = envelope("SHORT_LOCATE_DESTINATIONS", "null", R"({"destinationCodes":["LOC1","LOC2"]})");
    server_.add_ws_script(snapshot(kTracking1, account_json("PAPER-A", "true"),
                                   {account_json("PAPER-A", "true"), account_json("PAPER-B", "true")}, {destinations}));
    server_.add_ws_script(snapshot(kTracking2, account_json("PAPER-B", "true"),
                                   {account_json("PAPER-A", "true"), account_json("PAPER-B", "true")}));
    // The switch answer sets a new JSESSIONID, which the second handshake must send.
    set_switch(HttpReply{200, {{"Set-Cookie", "JSESSIONID=after-switch"}}, ""});
    auto result = connect(config("PAPER-B"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    const Connection& c = result.value();
    EXPECT_EQ(server_.websockets_accepted(), 2u);
    EXPECT_EQ(c.state.current_account_id(), "PAPER-B");
    // The second socket's snapshot brings no destinations, so LOC1 and LOC2 can only have come
    // from the first socket and been carried across.
    EXPECT_EQ(c.state.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
    // kTracking2 comes from the second script, so the broker's tracking id is the one from the
    // newest socket.
    EXPECT_EQ(broker_of(c).tracking_id(), kTracking2);
    // The second handshake carries the switch answer's cookie.
    const auto upgrades = http_requests("/client/connector");
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(upgrades[1].header("Cookie"), "JSESSIONID=after-switch");
    // The saved counts (2 destinations) survive a new handshake that reports 0, giving a final 2.
    EXPECT_THAT(take_lines(), ElementsAre(
                                  "[connect] Account switch: target=PAPER-B, current=Some(\"PAPER-A\"), needs_new_ws=true",
                                  "[connect] Pre-drain short locate: 2 destinations, 0 requests",
                                  "[connect] Post-drain short locate: 2 destinations, 0 requests",
                                  "[connect] Saved 2 destinations and 0 locates before new WS",
                                  "[connect] New WS handshake: 0 destinations, 0 requests",
                                  "[connect] Final short locate: 2 destinations, 0 requests"));
}

// The late frame arrives after the snapshot has ended, so only the drain can pick it up.
TEST_F(ConnectTest, DrainAppliesWhatArrivesWhileTheSwitchTakesEffect) {
    server_.add_ws_script(snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")}));
    // Pushed as the switch is answered, so after the snapshot and before the drain.
    server_.route("POST", "/api/accounts/switch", [this](const RecordedRequest&) {
        // Pushes the destinations frame on socket 1 while the switch answer is still being built,
        // so it lands between the snapshot and the drain.
        server_.send(1, WsStep::text(atmosphere_frame(
                            {envelope("SHORT_LOCATE_DESTINATIONS", "null", R"({"destinationCodes":["LATE"]})")})));
        return HttpReply{200, {}, ""};
    });
    // A longer drain leaves time to read the pushed frame.
    options_.drain = std::chrono::milliseconds(1000);
    auto result = connect(config(std::nullopt));
    ASSERT_TRUE(result.ok()) << result.error().message();
    // No configured account: the switch still goes out, for the current one.
    EXPECT_EQ(http_requests("/api/accounts/switch").size(), 1u);
    // LATE appears nowhere in the snapshot, so finding it proves the drain applied it.
    EXPECT_EQ(result.value().state.short_locate_destinations, (std::vector<std::string>{"LATE"}));
    EXPECT_EQ(broker_of(result.value()).current_account(), "PAPER-1");
}

// Each row runs a full connect on the shared server_. Scripts are queued per row, and switch
// counts are taken as the difference from before that row.
TEST_F(ConnectTest, GuardTable) {
    struct Row {
        const char* name;
        std::optional<std::string> configured;
        std::optional<std::string> current;  // JSON of the snapshot's current account
        std::vector<std::string> accounts;
        int switch_status;
        bool allow_live;
        const char* error;  // nullptr: connects
        // Expected broker account and, through it, the route: nullopt means no account and no
        // order route.
        std::optional<std::string> trades_in = std::nullopt;
    };
    const Row rows[] = {
        {"live current", std::nullopt, account_json("LIVE-1", "false"), {account_json("LIVE-1", "false")}, 200, false,
         "live account guard: account LIVE-1 is not a paper account (paperMoney=Some(false))"},
        {"flag absent", std::nullopt, account_json("LIVE-1", nullptr), {account_json("LIVE-1", nullptr)}, 200, false,
         "live account guard: account LIVE-1 is not a paper account (paperMoney=None)"},
        {"no account at all", std::nullopt, std::nullopt, {}, 200, false,
         "live account guard: account unknown is not a paper account (paperMoney=None)"},
        {"no account, live allowed", std::nullopt, std::nullopt, {}, 200, true, nullptr},
        {"live allowed", std::nullopt, account_json("LIVE-1", "false"), {account_json("LIVE-1", "false")}, 200, true, nullptr,
         "LIVE-1"},
        {"refused switch to a live account", "LIVE-2", account_json("PAPER-1", "true"),
         {account_json("PAPER-1", "true"), account_json("LIVE-2", "false")}, 403, false,
         "live account guard: account LIVE-2 is not a paper account (paperMoney=Some(false))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t switches_before = http_requests("/api/accounts/switch").size();
        // Row "no account at all" queues a snapshot with null current and no accounts. It expects
        // no switch and an "account unknown" guard error.
        server_.add_ws_script(snapshot(kTracking1, row.current, row.accounts));
        // A refused switch leaves the server where it was: the same snapshot again.
        if (row.configured) server_.add_ws_script(snapshot(kTracking2, row.current, row.accounts));
        // Every row sets the switch answer; only the last row's 403 and "refused" body show up in
        // its log line.
        set_switch(HttpReply{row.switch_status, {}, "refused"});
        auto result = connect(config(row.configured, row.allow_live));
        const std::size_t switches = http_requests("/api/accounts/switch").size() - switches_before;
        // A switch goes out when there is either a current or a configured account; with neither,
        // none is sent.
        EXPECT_EQ(switches, row.current || row.configured ? 1u : 0u);
        if (!row.error) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(broker_of(result.value()).current_account(), row.trades_in);
            EXPECT_EQ(broker_of(result.value()).order_route(),
                      row.trades_in ? std::optional<std::string>("SMART") : std::nullopt);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_TRUE(result.error().is<CoreError::LiveAccountGuard>());
            // The guard message always ends with the same advice to set allow_live.
            EXPECT_EQ(result.error().message(), std::string(row.error) + ". Set allow_live = true to trade on live accounts.");
        }
        const auto lines = take_lines();
        // With no account to switch to, the connect writes no switch or short-locate lines.
        if (!row.current && !row.configured) {
            EXPECT_TRUE(lines.empty());
        }
        if (row.switch_status >= 400) {
            EXPECT_THAT(lines, Contains("[auth] switch_account got 403 for account LIVE-2: refused"));
        }
    }
}

TEST_F(ConnectTest, RouteFallsBackToRestWhenTheSocketIsClosed) {
    WsScript s = snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")});
    // Closing with code 1000 right after the snapshot leaves no open socket for the route frame,
    // forcing the REST PUT.
    s.steps.push_back(WsStep::close(1000));
    server_.add_ws_script(s);
    auto result = connect(config("PAPER-1"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    const auto puts = http_requests("/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    // The settings key is the stock route key for PAPER-1, and the value is the same SMART route
    // the WebSocket path would send.
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK":"SMART"}})");
    EXPECT_EQ(puts[0].header("X-CSRF-Token"), "csrf-1");
    EXPECT_EQ(broker_of(result.value()).order_route(), "SMART");
}

TEST_F(ConnectTest, FailuresBeforeTheStream) {
    struct Row {
        const char* name;
        std::string base_url;
        bool credentials;
        const char* error_start;
    };
    // The first two rows are rejected for the base URL's form and the third for empty credentials,
    // each before any request.
    const Row rows[] = {
        {"user information", "http://user:pw@127.0.0.1:1", true, "config error: base_url must not carry"},
        {"query", server_.base_url() + "/?x=1", true, "config error: base_url must not carry a query"},
        {"no credentials", server_.base_url(), false, "config error: Failed to load username from keyring: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        halvoran::testing::MemoryCredentialStore empty;
        DxTradeConnectOptions o = options_;
        // Only the credentials row swaps in an empty store; the others keep the fixture's username
        // and password.
        if (!row.credentials) o.credentials = &empty;
        Config c = config(std::nullopt);
        c.broker.base_url = row.base_url;
        auto result = dxtrade_connect_with(c, o);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error().message(), StartsWith(row.error_start));
    }
    // Proves all three failures were caught before anything reached the server.
    EXPECT_TRUE(server_.requests().empty());

    // A second WebSocket that is refused fails the whole connect.
    server_.add_ws_script(snapshot(kTracking1, account_json("PAPER-A", "true"), {account_json("PAPER-A", "true")}));
    WsScript refused;
    // PAPER-B differs from the current PAPER-A, so the connect opens a second socket, and this
    // script refuses that handshake.
    refused.handshake = WsScript::Handshake::Refuse;
    server_.add_ws_script(refused);
    auto result = connect(config("PAPER-B"));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<CoreError::WebSocket>());
}

// The drain ends on time whatever read time-out the snapshot left on the
// socket: 5 s here, against a drain of 300 ms and a silent server.
TEST_F(ConnectTest, TheDrainEndsOnTimeWhateverTheSocketsReadTimeOut) {
    // The snapshot sends nothing after ACCOUNTS, so the drain reads only silence.
    WsScript s = snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")});
    server_.add_ws_script(s);
    options_.ws.timings.read_timeout = std::chrono::milliseconds(5000);
    options_.drain = std::chrono::milliseconds(300);
    options_.drain_read = std::chrono::milliseconds(100);
    const auto started = std::chrono::steady_clock::now();
    auto result = connect(config("PAPER-1"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.ok()) << result.error().message();
    // At least the full 300 ms drain, and well under the 5 s read time-out a single blocking read
    // would take.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// d during a connect: whatever step it waits in, it stops at once and
// closes what it opened.
TEST_F(ConnectTest, AnAbandonedConnectStopsAtOnce) {
    using namespace std::chrono_literals;
    // Builds a predicate that is true once a request for `path` has been recorded, whatever its
    // query.
    const auto requested = [](std::string path) {
        return [path](const FakeDxTradeServer& s) {
            for (const auto& r : s.requests()) {
                if (r.path() == path) return true;
            }
            return false;
        };
    };
    struct Row {
        const char* name;
        Arrange arrange;
        std::function<bool(const FakeDxTradeServer&)> reached;
    };
    // Each row parks the connect at a different step, then the test stops it there.
    const Row rows[] = {
        {"waiting for the landing page",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions&) {
             srv.route("GET", "/", [](const RecordedRequest&) { return HttpReply{200, {}, "", {}, true}; });
         },
         requested("/")},
        {"waiting for the WebSocket handshake",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions&) { srv.add_ws_script(WsScript::silent()); },
         requested("/client/connector")},
        {"reading the snapshot",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             // A handshake that is accepted but sends no frames, with 30 s timings, so only the
             // stop can end the snapshot read.
             srv.add_ws_script(WsScript::accept());
             o.ws.timings.read_timeout = 30s;
             o.ws.timings.before_accounts = 30s;
         },
         [](const FakeDxTradeServer& srv) { return srv.websockets_accepted() == 1; }},
        {"waiting after the switch",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             srv.add_ws_script(snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")}));
             o.switch_wait = 30s;
         },
         requested("/api/accounts/switch")},
        {"draining",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             srv.add_ws_script(snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")}));
             // A 10 s read inside a 30 s drain means the stop has to cut one read short, not just
             // skip the next one.
             o.drain = 30s;
             o.drain_read = 10s;
         },
         requested("/api/accounts/switch")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server per row, so scripts, routes and open sockets from one row cannot reach
        // another.
        FakeDxTradeServer server;
        ASSERT_TRUE(server.ok());
        DxTradeConnectOptions o = options_for(server, row.arrange);
        std::stop_source stop;
        o.stop = stop.get_token();
        const Config c = config("PAPER-1", false, &server);
        std::optional<ConnectResult> result;
        // The worker captures result and the options by reference; they stay alive because the
        // loop body joins before leaving.
        std::thread worker([&] { result.emplace(dxtrade_connect_with(c, o)); });
        const bool reached = server.wait_until(row.reached, 10s);
        const auto asked = std::chrono::steady_clock::now();
        // The time is measured from the stop request, so the bound of one second covers only the
        // reaction to the stop.
        stop.request_stop();
        worker.join();
        const auto took = std::chrono::steady_clock::now() - asked;
        // Asserts come after join: an early return with a joinable std::thread would end in
        // std::terminate.
        ASSERT_TRUE(reached);
        EXPECT_LT(took, 1s);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        EXPECT_THAT(result->error().message(), HasSubstr("the connect was abandoned"));
        // Closing what it opened is checked on the server side: every socket count reaches zero
        // within 3 s.
        EXPECT_TRUE(server.wait_until([](const FakeDxTradeServer& s) { return s.websockets_open() == 0; }, 3s));
    }
}

// A server that answers, but too slowly, ends the connect within the bound
// of the request or of the whole connect, each in its own words; the
// 1-byte-per-second stall rule alone never fires on a trickle. The next
// connect to the same server, answering at once, goes through.
TEST_F(ConnectTest, SlowAnswersEndWithinTheirBounds) {
    using namespace std::chrono_literals;
    const auto trickled = [](std::string body) {
        HttpReply r{200, {}, std::move(body)};
        // Sends one byte every 100 ms, so a 200-byte body would take about 20 s, far past the 1 s
        // and 2 s bounds.
        r.trickle = 100ms;
        return r;
    };
    // The connect-wide failure has one fixed text, so those rows compare it whole.
    const std::string past_connect = "IO error: the dxTrade connect did not finish within 2 s";
    struct Row {
        const char* name;
        Arrange arrange;
        std::chrono::milliseconds bound;
        std::string text;
    };
    const Row rows[] = {
        {"a landing page one byte at a time, past the request's bound",
         [&](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             srv.route("GET", "/", [&](const RecordedRequest&) { return trickled(std::string(200, 'p')); });
             // Only the per-request transfer bound is set here, so the request's own time-out
             // message is expected.
             o.transfer_timeout = 1000ms;
         },
         1000ms, ": Operation timed out after "},
        {"a landing page one byte at a time, past the connect's bound",
         [&](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             srv.route("GET", "/", [&](const RecordedRequest&) { return trickled(std::string(200, 'p')); });
             o.connect_timeout = 2000ms;
         },
         2000ms, past_connect},
        {"a login answer one byte at a time, past the connect's bound",
         [&](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             srv.route("POST", "/api/auth/login",
                       [&](const RecordedRequest&) { return trickled(R"({"loginInfoTO":{"successful":true}})"); });
             o.connect_timeout = 2000ms;
         },
         2000ms, past_connect},
        {"a snapshot that never brings ACCOUNTS, past the connect's bound",
         [](FakeDxTradeServer& srv, DxTradeConnectOptions& o) {
             std::vector<WsStep> heartbeats;
             // 100 heartbeats 100 ms apart keep the socket busy for about 10 s without ever
             // sending ACCOUNTS. Only the 2 s connect bound ends it.
             for (int i = 0; i < 100; ++i) heartbeats.push_back(WsStep::heartbeat(100ms));
             srv.add_ws_script(WsScript::accept(std::move(heartbeats)));
             o.ws.timings.read_timeout = 30s;
             o.ws.timings.before_accounts = 30s;
             o.connect_timeout = 2000ms;
         },
         2000ms, past_connect},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDxTradeServer server;
        ASSERT_TRUE(server.ok());
        const DxTradeConnectOptions o = options_for(server, row.arrange);
        const auto started = std::chrono::steady_clock::now();
        auto result = dxtrade_connect_with(config("PAPER-1", false, &server), o);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.ok());
        if (row.text == past_connect) {
            EXPECT_EQ(result.error().message(), past_connect);
        } else {
            EXPECT_THAT(result.error().message(), HasSubstr(row.text));
        }
        // No earlier than the bound less 50 ms of slack, and under 2 s past it.
        EXPECT_GE(took, row.bound - 50ms);
        EXPECT_LT(took, row.bound + 2000ms);

        // Restores the fast login routes and queues a fresh snapshot, so the same options `o` now
        // have to succeed against the same server.
        serve_login(server);
        server.add_ws_script(snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")}));
        auto again = dxtrade_connect_with(config("PAPER-1", false, &server), o);
        EXPECT_TRUE(again.ok()) << again.error().message();
    }
}

TEST_F(ConnectTest, CookiesTooLargeForTheHandshakeFailTheConnectWithItsText) {
    struct Row {
        const char* name;
        fake_dxtrade::Headers set_cookies;
    };
    fake_dxtrade::Headers many;
    // Each cookie is small, but 10,000 of them together overflow the handshake's Cookie header.
    for (int i = 0; i < 10000; ++i) many.emplace_back("Set-Cookie", "c" + std::to_string(i) + "=v");
    const Row rows[] = {
        {"one cookie of 65.6 KB", {{"Set-Cookie", "big=" + std::string(65600, 'b')}}},
        {"10,000 small cookies", many},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the login route per row. The handler reads row by reference, which stays valid
        // while that row's connect runs.
        server_.route("POST", "/api/auth/login", [&](const RecordedRequest&) {
            return HttpReply{200, row.set_cookies, R"({"loginInfoTO":{"successful":true}})"};
        });
        auto result = connect(config("PAPER-1"));
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is<CoreError::WebSocket>());
        EXPECT_THAT(result.error().message(),
                    StartsWith("WebSocket error: Failed to build WS request: header Cookie is too large ("));
    }
    // Both rows fail while building the handshake request, so the upgrade never reaches the
    // server.
    EXPECT_TRUE(http_requests("/client/connector").empty());
}

// A function-local static, reachable from the captureless sink lambda below.
std::vector<std::string>& ws_lines() {
    static std::vector<std::string> lines;
    return lines;
}

// The live-account guard speaks only of accounts the snapshot really showed.
TEST_F(ConnectTest, AStreamBrokenDuringTheSnapshotIsNotBlamedOnTheAccount) {
    WsScript s = snapshot(kTracking1, account_json("PAPER-1", "true"), {account_json("PAPER-1", "true")});
    // Put at index 1, between the tracking id and ACCOUNTS, so the read fails before any account
    // is known.
    s.steps.insert(s.steps.begin() + 1, WsStep::text("\xff\xfe"));
    // Trailing silence keeps the server from closing the socket, so the failure comes only from
    // the bad frame.
    s.steps.push_back(WsStep::silence());
    server_.add_ws_script(s);
    ws_lines().clear();
    const WsLineSink before = set_ws_line_sink([](std::string_view line) { ws_lines().emplace_back(line); });
    // No configured account, so a guard error could only come from snapshot data that was never
    // read.
    auto result = connect(config(std::nullopt));
    // The old sink goes back before any ASSERT can return early.
    set_ws_line_sink(before);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<CoreError::WebSocket>());
    // A WebSocket error, not the live-account guard, because the snapshot never delivered
    // ACCOUNTS.
    EXPECT_EQ(result.error().message(),
              "WebSocket error: the stream failed during the snapshot: WebSocket read failed: The WebSocket frame "
              "payload was not valid utf8");
    EXPECT_THAT(ws_lines(), ElementsAre(StartsWith("[ws] Snapshot read failed: WebSocket read failed: ")));
}

// Plain default options, apart from credentials; the certificate the server presents is
// self-signed.
TEST(ConnectTls, SelfSignedServerIsRefused) {
    fake_dxtrade::ServerOptions options;
    options.tls = fake_dxtrade::make_self_signed_identity();
    FakeDxTradeServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    halvoran::testing::MemoryCredentialStore store;
    store.put("username", "u");
    store.put("password", "p");
    DxTradeConnectOptions o;
    o.credentials = &store;
    Config c;
    c.broker.base_url = server.base_url();
    auto result = dxtrade_connect_with(c, o);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<CoreError::Http>());
    // The error text must not contain the password as it would end a JSON string value.
    EXPECT_THAT(result.error().message(), Not(HasSubstr("p\"")));
    // The TLS handshake is refused before any HTTP request, so the server records none.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace halvoran::dxtrade
