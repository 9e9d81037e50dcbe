// ws_connect against the fake server: the handshake request as sent, the
// request checks, each failing stage, and the two snapshot windows with
// shortened time-outs (the rules are the same at any scale).

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/ws_connect.hpp"
#include "dxtrade/ws_reader.hpp"
#include "fake_dxtrade/fake_server.hpp"
#include "ws_lines_capture.hpp"
#include "fake_dxtrade/paper_account.hpp"
#include "fake_dxtrade/test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using namespace halvoran::dxtrade;
using fake_dxtrade::atmosphere_frame;
using fake_dxtrade::envelope;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::WsScript;
using fake_dxtrade::WsStep;
using Clock = std::chrono::steady_clock;

// The exact connector path and query that is appended to every base URL. Targets are compared
// against it verbatim, so any change to the sent query must be mirrored here.
const std::string kQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// Two distinct ids of 36 characters. The tests only check which of them survives.
const std::string kIdOne = "0123456789abcdef0123456789ABCDEF-12-";
const std::string kIdTwo = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// One frame holding an ACCOUNTS envelope whose current account is A1. Getting it gives the
// snapshot a current account and moves ws_connect from the before-accounts window into the
// after-accounts window, as the window rows below rely on.
std::string accounts_frame() {
    return atmosphere_frame({envelope("ACCOUNTS", "null",
                                      R"({"currentAccount":{"id":"A1","paperMoney":true},)"
                                      R"("availableAccounts":[{"id":"A1","paperMoney":true}]})")});
}

// A POSITIONS envelope for A1 with one AAPL position, used to check that every envelope in a frame
// is applied.
std::string positions_envelope() {
    return envelope("POSITIONS", "\"A1\"", R"([{"uid":"P1","positionKey":{"instrumentId":"7","positionCode":"C"},"quantity":5,"symbol":"AAPL"}])");
}

// A QUOTE frame for the given symbol. The symbol shows which frame the reader thread delivered.
std::string quote_frame(const std::string& symbol) {
    return atmosphere_frame(
        {envelope("QUOTE", "null", R"([{"symbol":")" + symbol + R"(","bid":1.5,"ask":1.6,"markPrice":1.55,"date":1700000000000}])")});
}

// Puts 36|id| in front of a frame. The 36 matches the length of both test ids.
std::string with_tracking_id(const std::string& id, const std::string& frame) { return "36|" + id + "|" + frame; }

// Shortens only the read time-out and the two snapshot windows. Every other option keeps its
// default, so tests that need a shorter connect_timeout set it themselves.
WsConnectOptions scaled(std::chrono::milliseconds read, std::chrono::milliseconds before,
                        std::chrono::milliseconds after) {
    WsConnectOptions o;
    o.timings.read_timeout = read;
    o.timings.before_accounts = before;
    o.timings.after_accounts = after;
    return o;
}

WsScript script(std::vector<WsStep> steps) { return WsScript::accept(std::move(steps)); }

// took covers ws_connect alone. The server is built and given its script before the clock starts.
struct Timed {
    halvoran::Result<WsConnection> got;
    Clock::duration took;
};

// ws_connect to a fresh server that plays `steps`, and how long it took.
Timed timed_connect(std::vector<WsStep> steps, const WsConnectOptions& options) {
    FakeDxTradeServer server;
    EXPECT_TRUE(server.ok());
    server.add_ws_script(script(std::move(steps)));
    const auto started = Clock::now();
    auto got = ws_connect(server.base_url(), "", options);
    return {std::move(got), Clock::now() - started};
}

// build_ws_request splits the base URL into a TLS flag, host and port, with 443 for https and 80
// for http when no port is given, and appends kQuery to any path. The Host header drops a default
// port but keeps an explicit one, and Origin repeats the base URL as given.
TEST(WsConnect, UrlAndRequestFromTheBaseUrl) {
    const struct {
        const char* base;
        bool tls;
        const char* host;
        const char* port;
        std::string target;
        const char* host_header;
    } rows[] = {
        {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", kQuery, "127.0.0.1:8080"},
        {"https://trade.example.com", true, "trade.example.com", "443", kQuery, "trade.example.com"},
        {"https://trade.example.com/", true, "trade.example.com", "443", "/" + kQuery, "trade.example.com"},
        {"http://h.example/dx", false, "h.example", "80", "/dx" + kQuery, "h.example"},
        {"https://h.example:8443", true, "h.example", "8443", kQuery, "h.example:8443"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        auto built = build_ws_request(row.base, "a=1");
        ASSERT_TRUE(built.ok()) << built.error().message();
        const WsRequest& r = built.value();
        EXPECT_EQ(r.tls, row.tls);
        EXPECT_EQ(r.host, row.host);
        EXPECT_EQ(r.port, row.port);
        EXPECT_EQ(r.target, row.target);
        // Seven headers in a fixed order: index 0 is Host and index 2 is Origin, matching the
        // order the handshake test below reads from the server.
        ASSERT_EQ(r.headers.size(), 7u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Host", row.host_header}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Origin", row.base}));
    }
    // A trailing slash on the base is kept, so the result has two slashes before the connector
    // path; only a lowercase https becomes wss.
    EXPECT_EQ(ws_url("https://x/"), "wss://x/" + kQuery);
    EXPECT_EQ(ws_url("HTTPS://x"), "HTTPS://x" + kQuery);
}

// Every build failure is wrapped as a WebSocket error, and the message names the header or URL
// fault without the value. That is why each cookie carries the word secret and the loop checks
// that it never appears. A line break, NUL or DEL in a Cookie is refused, while a tab is accepted.
TEST(WsConnect, RequestThatCannotBeBuiltNamesTheFaultNotTheValue) {
    const struct {
        const char* base;
        std::string cookie;
        const char* text;
    } rows[] = {
        {"http://127.0.0.1:1", "s=secret\nX-Evil: 1", "Failed to build WS request: invalid value for header Cookie"},
        {"http://127.0.0.1:1", std::string("s=secret\0x", 10), "Failed to build WS request: invalid value for header Cookie"},
        {"http://127.0.0.1:1", "s=secret\x7f", "Failed to build WS request: invalid value for header Cookie"},
        {"http://", "", "Failed to build WS request: invalid URL"},
        {"http://host:99999", "", "Failed to build WS request: invalid URL"},
        {"http://us er@host", "", "Failed to build WS request: invalid URL"},
        // Beast cannot hold a field of 64 KiB: its throw used to end the connect's thread.
        {"http://127.0.0.1:1", "big=" + std::string(65600, 'c'),
         "Failed to build WS request: header Cookie is too large (65604 bytes, at most 65533)"},
        {"http://127.0.0.1:1", "big=" + std::string(65530, 'c'),
         "Failed to build WS request: header Cookie is too large (65534 bytes, at most 65533)"},
    };
    // The size limit is 65533 bytes. big= adds 4 bytes, so 65600 characters give 65604 and 65530
    // give 65534, one over.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = ws_connect(row.base, row.cookie);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), std::string("WebSocket error: ") + row.text);
        EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
    }
    EXPECT_TRUE(build_ws_request("http://h", "a=1;\tb=2").ok());
    // Scheme matching is case-sensitive: HTTPS is reported as unsupported instead of being treated
    // as https.
    const auto capitals = ws_connect("HTTPS://127.0.0.1:1", "");
    ASSERT_FALSE(capitals.ok());
    EXPECT_EQ(capitals.error().message(), "WebSocket error: unsupported URL scheme \"HTTPS\"");
}

// The script only closes, yet the connect still succeeds, so the request the server recorded can
// be checked. The headers come in a fixed order, the Cookie passes through unchanged including its
// inner equals sign, and the key has the 24-character, ==-ending shape of base64 over 16 bytes
// that RFC 6455 asks for.
TEST(WsConnect, SendsTheHandshakeRequestExactly) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    server.add_ws_script(script({WsStep::close(1000)}));
    auto got = ws_connect(server.base_url(), "JSESSIONID=abc; DXTFID=x=y", scaled(1s, 1s, 1s));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kQuery);
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.header("Cookie"), "JSESSIONID=abc; DXTFID=x=y");
    EXPECT_EQ(r.header("Origin"), server.base_url());
    EXPECT_EQ(r.header("Connection"), "Upgrade");
    EXPECT_EQ(r.header("Upgrade"), "websocket");
    EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
    const std::string key = r.header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(r.body, "");
}

// The largest Cookie the limit lets through is sent whole.
TEST(WsConnect, ACookieAtTheLimitIsSentWhole) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    server.add_ws_script(script({WsStep::close(1000)}));
    // 4 bytes of big= plus 65529 gives exactly 65533, the largest Cookie that is accepted.
    const std::string cookie = "big=" + std::string(65529, 'c');
    ASSERT_EQ(cookie.size(), 65533u);
    auto got = ws_connect(server.base_url(), cookie, scaled(1s, 1s, 1s));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), cookie);
}

// A refusal, a silent server and an untrusted certificate each fail with their own message. The
// silent case is bounded by the 300 ms connect_timeout, not by the snapshot windows. Adding the
// test CA through extra_root_pem then lets the same TLS server finish a handshake and deliver
// ACCOUNTS.
TEST(WsConnect, FailuresOfTheConnectAreWebSocketErrors) {
    const auto certs = fake_dxtrade::make_test_certificates();
    FakeDxTradeServer plain;
    FakeDxTradeServer tls({certs.server});
    ASSERT_TRUE(plain.ok() && tls.ok());
    // Scripts are queued in the order added, and the two connects below meet them in that order:
    // the 403 first, then the silent server.
    plain.add_ws_script(WsScript::refuse(403));
    plain.add_ws_script(WsScript::silent());
    WsConnectOptions quick = scaled(1s, 1s, 1s);
    quick.transport.connect_timeout = 300ms;

    auto refused = ws_connect(plain.base_url(), "", quick);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("with HTTP 403"), std::string::npos) << refused.error().message();
    auto silent = ws_connect(plain.base_url(), "", quick);
    ASSERT_FALSE(silent.ok());
    EXPECT_NE(silent.error().message().find("timed out after 300 ms"), std::string::npos) << silent.error().message();
    auto untrusted = ws_connect(tls.base_url(), "", quick);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
        << untrusted.error().message();

    WsConnectOptions trusted = quick;
    trusted.transport.extra_root_pem = certs.ca_pem;
    tls.add_ws_script(script({WsStep::text(accounts_frame()), WsStep::close(1000)}));
    auto ok = ws_connect(tls.base_url(), "", trusted);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok.value().state.current_account_id(), "A1");
}

// A 302 whose Location is a path, or an absolute URL on the same origin, is followed and the
// Cookie goes along. A Location on another origin fails without contacting it. A run of redirects
// longer than three is returned as the HTTP 302 failure.
TEST(WsConnect, FollowsUpToThreeRedirectsWithinTheOrigin) {
    auto moved = [](std::string location) {
        return WsScript::refuse(302, {{"Location", std::move(location)}});
    };
    {
        SCOPED_TRACE("same origin, path and absolute forms");
        FakeDxTradeServer server;
        ASSERT_TRUE(server.ok());
        server.add_ws_script(moved("/client/connector?hop=1"));
        server.add_ws_script(moved(server.base_url() + "/client/connector?hop=2"));
        server.add_ws_script(script({WsStep::close(1000)}));
        auto got = ws_connect(server.base_url(), "k=v", scaled(1s, 1s, 1s));
        ASSERT_TRUE(got.ok()) << got.error().message();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].target, "/client/connector?hop=1");
        EXPECT_EQ(requests[2].target, "/client/connector?hop=2");
        EXPECT_EQ(requests[2].header("Cookie"), "k=v");
    }
    {
        SCOPED_TRACE("another origin is not followed");
        FakeDxTradeServer server;
        FakeDxTradeServer elsewhere;
        ASSERT_TRUE(server.ok() && elsewhere.ok());
        server.add_ws_script(moved(elsewhere.base_url() + "/client/connector"));
        auto got = ws_connect(server.base_url(), "k=v", scaled(1s, 1s, 1s));
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message().find("redirected away from"), std::string::npos) << got.error().message();
        EXPECT_TRUE(elsewhere.requests().empty());
    }
    {
        SCOPED_TRACE("a fourth redirect fails");
        FakeDxTradeServer server;
        ASSERT_TRUE(server.ok());
        // Three redirects are followed and the fourth response becomes the error, so the server
        // sees exactly four requests.
        for (int i = 0; i < 4; ++i) server.add_ws_script(moved("/client/connector?again"));
        auto got = ws_connect(server.base_url(), "", scaled(1s, 1s, 1s));
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message().find("with HTTP 302"), std::string::npos) << got.error().message();
        EXPECT_EQ(server.requests().size(), 4u);
    }
}

TEST(WsConnect, SnapshotWindowsEndOnTime) {
    // Read time-out 300 ms, 2500 ms before ACCOUNTS, 400 ms after it. Upper
    // bounds leave room for a loaded machine; each still tells the windows apart.
    const auto read = 300ms;
    const auto before = 2500ms;
    const auto after = 400ms;
    const auto slack = 1500ms;
    std::vector<WsStep> heartbeats;
    // A hundred heartbeats 50 ms apart keep the stream busy for about five seconds, longer than
    // any window. A row therefore ends because of its window, not because the script ran out.
    for (int i = 0; i < 100; ++i) heartbeats.push_back(WsStep::heartbeat(50ms));
    std::vector<WsStep> accounts_then_heartbeats{WsStep::text(accounts_frame())};
    accounts_then_heartbeats.insert(accounts_then_heartbeats.end(), heartbeats.begin(), heartbeats.end());

    const struct {
        const char* name;
        std::vector<WsStep> steps;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
        bool accounts;
    } rows[] = {
        // Windows are tested before a read starts, so a silent server adds one whole read.
        {"silent server", {}, before, before + read + slack, false},
        {"heartbeats without ACCOUNTS", heartbeats, before, before + slack, false},
        {"ACCOUNTS then silence", {WsStep::text(accounts_frame())}, read, before - 500ms, true},
        {"ACCOUNTS then heartbeats", accounts_then_heartbeats, after, before - 500ms, true},
        {"closed after the handshake", {WsStep::close(1000)}, 0ms, before - 500ms, false},
    };
    // With ACCOUNTS followed by silence, the connect takes at least one read time-out but ends
    // well before the before-accounts window, and a close ends it at once. Every row still
    // connects with status Connected, and only rows that sent ACCOUNTS have a current account.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [got, took] = timed_connect(row.steps, scaled(read, before, after));
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.below);
        EXPECT_EQ(got.value().state.status, "Connected");
        EXPECT_EQ(got.value().state.current_account_id().has_value(), row.accounts);
        // No row sends a tracking id, so it stays empty.
        EXPECT_EQ(got.value().tracking_id, "");
    }
}

// A stream that breaks while the snapshot is read fails the connect, naming
// the stream, and says so in a "[ws]" line; a protocol error followed by
// silence ends within the closing handshake's bound, not the windows'.
class WsSnapshot : public halvoran::dxtrade::testing_support::WsLinesTest {};

// Each row breaks the stream in its own way during the snapshot. Long 20 s reads and 10 s windows
// make the 5 s bound show that the failure itself ended the connect. The error wraps the cause
// text, and exactly one [ws] line carries the same cause.
TEST_F(WsSnapshot, AStreamThatBreaksFailsTheConnect) {
    std::string huge_header("\x81\x7f", 2);
    huge_header += std::string("\x40\0\0\0\0\0\0\0", 8);  // 2^62 bytes announced
    // 9u << 20 is 9,437,184 bytes. The fragmented message carries this payload twice across its
    // two frames.
    const std::string nine_mib(9u << 20, 'a');
    std::string fragmented("\x01\x7f", 2);  // text, more to come
    fragmented += std::string("\0\0\0\0\0\x90\0\0", 8) + nine_mib;
    fragmented += std::string("\x00\x7f", 2) + std::string("\0\0\0\0\0\x90\0\0", 8) + nine_mib;

    // The causes are Beast's texts: the bounded close keeps them.
    const std::string not_utf8 = "WebSocket read failed: The WebSocket frame payload was not valid utf8";
    const std::string too_big = "WebSocket read failed: The WebSocket message exceeded the locally configured limit";
    const struct {
        const char* name;
        std::vector<WsStep> steps;
        std::string cause;
    } rows[] = {
        {"text that is not UTF-8, then silence", {WsStep::text("\xff\xfe"), WsStep::silence()}, not_utf8},
        {"a frame of 2^62 bytes announced, then silence", {WsStep::raw(huge_header), WsStep::silence()}, too_big},
        {"a message over the size limit", {WsStep::text(std::string(kWsMaxMessageBytes + 1, 'a'))}, too_big},
        {"a fragmented message over the size limit, then silence", {WsStep::raw(fragmented), WsStep::silence()},
         too_big},
        {"ACCOUNTS, then text that is not UTF-8 and silence",
         {WsStep::text(accounts_frame()), WsStep::text("\xff"), WsStep::silence()}, not_utf8},
        {"dropped after the handshake", {WsStep::drop_tcp()}, "WebSocket read failed: End of file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [got, took] = timed_connect(row.steps, scaled(20s, 10s, 10s));
        ASSERT_FALSE(got.ok());
        ASSERT_TRUE(got.error().is<halvoran::CoreError::WebSocket>());
        EXPECT_EQ(got.error().message(), "WebSocket error: the stream failed during the snapshot: " + row.cause);
        EXPECT_EQ(take_lines(), std::vector<std::string>{"[ws] Snapshot read failed: " + row.cause});
        EXPECT_LT(took, 5s);
    }
}

TEST(WsConnect, AChainOfStallingRedirectsEndsWithinTheOneConnectTimeOut) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    // Each hop answers after 400 ms; three of them and a silent fourth would
    // take 2.2 s if each had the whole second.
    for (int i = 0; i < 3; ++i) {
        WsScript hop = WsScript::refuse(302, {{"Location", "/client/connector?hop=" + std::to_string(i)}});
        hop.delay = 400ms;
        server.add_ws_script(hop);
    }
    server.add_ws_script(WsScript::silent());
    // connect_timeout covers the whole chain of hops. Three hops of 400 ms already pass the 1000
    // ms budget, so the connect times out during the third hop instead of giving each hop a
    // second.
    WsConnectOptions options = scaled(1s, 1s, 1s);
    options.transport.connect_timeout = 1000ms;
    const auto started = Clock::now();
    auto got = ws_connect(server.base_url(), "", options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
    // The 950 ms to 1800 ms range fits one budget of about a second and stays below the 2.2 s that
    // a time-out per hop would take.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1800ms);
}

// Before ACCOUNTS, each tracking id replaces the one before. After ACCOUNTS, an id is taken only
// if none is kept yet, so the first one wins. An id on the ACCOUNTS frame itself counts.
TEST(WsConnect, TrackingIdRulesAcrossTheTwoWindows) {
    const struct {
        const char* name;
        std::vector<std::string> frames;
        std::string kept;
    } rows[] = {
        {"two before ACCOUNTS: the later wins",
         {with_tracking_id(kIdOne, "X"), with_tracking_id(kIdTwo, "X"), accounts_frame()}, kIdTwo},
        {"first seen after ACCOUNTS is taken, a second is not",
         {accounts_frame(), with_tracking_id(kIdOne, "X"), with_tracking_id(kIdTwo, "X")}, kIdOne},
        {"kept from before ACCOUNTS", {with_tracking_id(kIdOne, "X"), accounts_frame(), with_tracking_id(kIdTwo, "X")},
         kIdOne},
        {"in the ACCOUNTS frame itself", {with_tracking_id(kIdTwo, accounts_frame())}, kIdTwo},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDxTradeServer server;
        ASSERT_TRUE(server.ok());
        std::vector<WsStep> steps;
        for (const auto& f : row.frames) steps.push_back(WsStep::text(f));
        steps.push_back(WsStep::close(1000, 100ms));
        server.add_ws_script(script(steps));
        auto got = ws_connect(server.base_url(), "", scaled(2s, 2s, 2s));
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got.value().tracking_id, row.kept);
    }
}

// An ACCOUNTS frame that also carries a POSITIONS envelope has both applied, so the snapshot
// already holds the AAPL position.
TEST(WsConnect, AppliesEveryMessageOfTheAccountsFrame) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    const std::string both = atmosphere_frame(
        {envelope("ACCOUNTS", "null", R"({"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"}]})"),
         positions_envelope()});
    server.add_ws_script(script({WsStep::text(both), WsStep::close(1000, 50ms)}));
    auto got = ws_connect(server.base_url(), "", scaled(2s, 2s, 2s));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().state.positions.size(), 1u);
    EXPECT_EQ(got.value().state.positions[0].symbol, "AAPL");
}

TEST(WsConnect, FrameArrivingAfterTheSnapshotReachesTheReaderThread) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    server.add_ws_script(script({WsStep::text(accounts_frame())}));
    // The snapshot ends with a read still pending; the frame lands in it.
    auto got = ws_connect(server.base_url(), "", scaled(200ms, 2s, 100ms));
    ASSERT_TRUE(got.ok());
    // Waiting until the server has recorded two sent frames, ACCOUNTS and this quote, makes sure
    // the quote was written before dxtrade_start_stream takes the socket.
    server.send(1, WsStep::text(quote_frame("LATE")));
    ASSERT_TRUE(server.wait_until([](const auto& s) { return s.sent().size() == 2; }, 2s));
    auto started = dxtrade_start_stream(std::move(got.value().socket));
    ASSERT_TRUE(started.ok());
    // The first event of the started stream must be the LATE price update, showing that the frame
    // caught by the pending read is passed on.
    auto first = started.value().events.recv_for(10s);
    ASSERT_EQ(first.status, halvoran::RecvStatus::Value);
    const auto* update = first.value->get_if<halvoran::BrokerEvent::PriceUpdate>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->quote.symbol, "LATE");
}

// The standalone server's paper account must read as the real decoder reads it.
TEST(WsConnect, PaperAccountOfTheStandaloneServerMakesAFullSnapshot) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    fake_dxtrade::serve_paper_account(server);
    auto got = ws_connect(server.base_url(), "", scaled(300ms, 2s, 300ms));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const auto& state = got.value().state;
    ASSERT_TRUE(state.current_account.has_value());
    EXPECT_EQ(state.current_account->id, fake_dxtrade::kPaperAccountId);
    EXPECT_EQ(state.current_account->paper_money, true);
    EXPECT_TRUE(state.metrics.has_value());
    EXPECT_EQ(state.positions.size(), 2u);
    EXPECT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.instruments.size(), 3u);
    EXPECT_EQ(state.quotes.size(), 3u);
    ASSERT_TRUE(state.quotes.count("AAPL"));
    EXPECT_TRUE(state.quotes.at("AAPL").bid.has_value());
    // paper_quote_frame depends on its argument, so quote frames built for different arguments
    // differ.
    EXPECT_NE(fake_dxtrade::paper_quote_frame(1), fake_dxtrade::paper_quote_frame(5));
}

}  // namespace
