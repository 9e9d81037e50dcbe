// The fake server itself, spoken to over a bare socket, so what the suites
// rely on (raw records, keep-alive, handshake answers, frame bytes) is known
// to hold before a client library is involved.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/paper_rest.hpp"
#include "fake_dxtrade/test_certificate.hpp"

namespace {

using namespace fake_dxtrade;
using namespace std::chrono_literals;

// A blocking loopback TCP client with no HTTP or WebSocket logic, so tests see the server's bytes
// exactly as written.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No retry: a refused connect leaves connected() false, and the descriptor stays open
        // until destruction.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Closing in the destructor makes each block scope in a test act as a client disconnect.
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // ASSERT_EQ inside a void helper fails the test but returns only from this helper; the caller
    // carries on.
    void send(const std::string& bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    // Reads until `count` bytes arrived, the peer closed, or `wait` passed.
    std::string read(std::size_t count, std::chrono::milliseconds wait = 2000ms) const {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (out.size() < count) {
            // The remaining time is recomputed each round, so the whole call stays within `wait`
            // however many reads it takes.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            // It never asks for more than is still missing, so bytes past `count` stay in the
            // socket for the next read.
            const auto n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads one byte at a time so it stops right after the blank line and leaves the body unread;
    // a timeout or close returns whatever part of the head arrived, possibly nothing.
    std::string read_head() const {
        std::string out;
        while (out.find("\r\n\r\n") == std::string::npos) {
            const std::string c = read(1);
            if (c.empty()) break;
            out += c;
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Client frames must be masked, and the length sits in the 7-bit field, so payloads stay under 126
// bytes. The fixed mask makes the bytes repeatable, so a recorded frame's raw bytes can be
// compared with a fresh call.
std::string masked_frame(std::uint8_t first, const std::string& payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// A fixed Sec-WebSocket-Key gives a fixed Sec-WebSocket-Accept, so the 101 reply can be compared
// whole.
const std::string kUpgrade =
    "GET /client/connector?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(FakeServer, AnswersRoutesOnOneKeptAliveConnectionAndRecordsRawRequests) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.route("POST", "/api/auth/login", [](const RecordedRequest& r) {
        // Two Set-Cookie headers must reach the wire as separate lines, in order.
        return HttpReply{200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "got " + r.body};
    });
    RawClient c(server.port());
    ASSERT_TRUE(c.connected());
    const std::string first = "POST /api/auth/login?q=1 HTTP/1.1\r\nHost: x\r\nX-Case: Mixed\r\nContent-Length: 2\r\n\r\nhi";
    c.send(first);
    // Content-Length 6 is the length of "got hi".
    EXPECT_EQ(c.read_head(), "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 6\r\n\r\n");
    EXPECT_EQ(c.read(6), "got hi");
    // The second request goes on the same socket; getting the 404 for an unrouted path shows the
    // connection stayed open.
    c.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_head().find("HTTP/1.1 404"), std::string::npos);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].target, "/api/auth/login?q=1");
    EXPECT_EQ(requests[0].path(), "/api/auth/login");
    // Header lookup ignores case: "x-case" finds the "X-Case" header.
    EXPECT_EQ(requests[0].header("x-case"), "Mixed");
    EXPECT_EQ(requests[0].body, "hi");
    // Both requests came over one connection, numbered 1, and only that one was accepted.
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeServer, AcceptsUpgradePlaysScriptAndRecordsClientFrames) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.add_ws_script(WsScript::accept({WsStep::text("hello"), WsStep::ping("p", 10ms), WsStep::close(1000)}));
    RawClient c(server.port());
    c.send(kUpgrade);
    EXPECT_EQ(c.read_head(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // 0x81 is a final text frame, followed by length 5 and the unmasked payload.
    EXPECT_EQ(c.read(7), std::string("\x81\x05hello", 7));
    EXPECT_EQ(c.read(3), std::string("\x89\x01p", 3));
    // A close frame whose two-byte payload is code 1000 in network byte order.
    EXPECT_EQ(c.read(4), std::string("\x88\x02\x03\xe8", 4));

    c.send(masked_frame(0x81, "up") + masked_frame(0x88, ""));
    ASSERT_TRUE(server.wait_until([](const auto& s) { return s.frames().size() == 2; }, 2000ms));
    const auto frames = server.frames();
    EXPECT_EQ(frames[0].opcode, Opcode::Text);
    EXPECT_EQ(frames[0].payload, "up");
    // raw keeps the frame as the client sent it, still masked.
    EXPECT_EQ(frames[0].raw, masked_frame(0x81, "up"));
    EXPECT_EQ(frames[1].opcode, Opcode::Close);
    EXPECT_EQ(frames[1].payload, "");
    // Frames record which websocket they arrived on; this is the first.
    EXPECT_EQ(frames[1].websocket, 1u);
    EXPECT_TRUE(server.wait_until([](const auto& s) { return s.websockets_open() == 0; }, 2000ms));
}

TEST(FakeServer, RefusesOrIgnoresHandshakesAsScripted) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    // Scripts are used one per upgrade, in the order they were added.
    server.add_ws_script(WsScript::refuse(403));
    server.add_ws_script(WsScript::silent());
    server.add_ws_script(WsScript::drop_tcp());
    {
        RawClient c(server.port());
        c.send(kUpgrade);
        EXPECT_EQ(c.read_head().substr(0, 22), "HTTP/1.1 403 Forbidden");
    }
    {
        RawClient c(server.port());
        c.send(kUpgrade);
        // The silent script neither answers nor accepts: the short read times out empty and no
        // websocket is counted.
        EXPECT_EQ(c.read(1, 300ms), "");
        EXPECT_EQ(server.websockets_accepted(), 0u);
    }
    {
        RawClient c(server.port());
        c.send(kUpgrade);
        EXPECT_EQ(c.read(1, 2000ms), "");  // closed at once, nothing written
    }
    // All three upgrades are recorded as requests, whatever the script did with them.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(FakeServer, StopClosesOpenConnections) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient c(server.port());
    c.send(kUpgrade);
    EXPECT_FALSE(c.read_head().empty());
    server.stop();
    EXPECT_EQ(c.read(1, 2000ms), "");
}

// Sessions in every state a stop can find them in: stop() must free each
// one (the sanitizer's leak check fails the test otherwise).
TEST(FakeServer, StopFreesSessionsInEveryState) {
    // Each case runs the same checks, once in plain text and once over TLS.
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case& row : {Case{"plain", false}, Case{"tls", true}}) {
        SCOPED_TRACE(row.name);
        ServerOptions options;
        if (row.tls) options.tls = make_self_signed_identity();
        FakeDxTradeServer server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        // The 60-second delays keep the reply and the next websocket step pending when stop()
        // runs.
        server.route("GET", "/slow", [](const RecordedRequest&) { return HttpReply{200, {}, "late", 60000ms}; });
        server.add_ws_script(WsScript::accept({WsStep::text("later", 60000ms)}));
        // A 100000-frame burst keeps the server writing to a client that never reads.
        server.add_ws_script(WsScript::accept({WsStep::burst("flood", 100000)}));
        server.add_ws_script(WsScript::silent());
        RawClient idle(server.port());
        RawClient half(server.port());
        // Over TLS only the idle connection and a stalled handshake are set up; the other states
        // need a completed HTTP exchange.
        if (!row.tls) {
            RawClient waiting(server.port()), stepping(server.port()), flooded(server.port()), silent(server.port());
            // With no blank line the request never completes, so it is not recorded.
            half.send("GET /slow HTTP/1.1\r\nHost: x\r\n");
            waiting.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
            stepping.send(kUpgrade);
            flooded.send(kUpgrade);
            silent.send(kUpgrade);
            // Four complete requests: the slow GET and the three upgrades; the half request does
            // not count.
            ASSERT_TRUE(server.wait_until([](const auto& s) { return s.requests().size() == 4; }, 5000ms));
            server.stop();
            EXPECT_EQ(waiting.read(1, 2000ms), "");
        } else {
            half.send(std::string("\x16\x03\x01", 3));  // a handshake that never completes
            // Two connections, the idle one and the half-open handshake.
            ASSERT_TRUE(server.wait_until([](const auto& s) { return s.connections_accepted() == 2; }, 5000ms));
            server.stop();
        }
        EXPECT_EQ(idle.read(1, 2000ms), "");
    }
}

// An ORDERS message holds the account's whole order list, so every push
// after a placement or a cancel carries all of the account's orders.
TEST(PaperRest, PushesTheCompleteOrderListAfterEachChange) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    // Called with defaults: no request log, and the seeded order list the expectations begin with.
    serve_paper_rest(server);
    RawClient ws(server.port());
    ws.send(kUpgrade);
    ASSERT_FALSE(ws.read_head().empty());
    // Each REST call uses a fresh connection with Connection: close, reads up to 64 KiB and checks
    // only the status line.
    const auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
        RawClient rest(server.port());
        rest.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(rest.read(1 << 16).substr(0, 15), "HTTP/1.1 200 OK");
    };
    const std::string order =
        R"({"accountId":"DEMO-PAPER-1","orderType":"LIMIT","quantity":5,"limitPrice":1.5,"legs":[{"symbol":"AAPL"}]})";
    struct Step {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> expected;  // order id and status, in list order
    };
    // O-5001 is the seeded order, and placements get 7001 and 7002 in turn. Each cancel finds its
    // order by orderChainId and leaves it in the list as CANCELED.
    const std::vector<Step> steps = {
        {"POST", "/api/orders/single", order, {{"O-5001", "WORKING"}, {"7001", "WORKING"}}},
        {"POST", "/api/orders/single", order, {{"O-5001", "WORKING"}, {"7001", "WORKING"}, {"7002", "WORKING"}}},
        {"DELETE", "/api/orders/cancel?accountId=DEMO-PAPER-1&orderChainId=7001", "",
         {{"O-5001", "WORKING"}, {"7001", "CANCELED"}, {"7002", "WORKING"}}},
        {"DELETE", "/api/orders/cancel?accountId=DEMO-PAPER-1&orderChainId=O-5001", "",
         {{"O-5001", "CANCELED"}, {"7001", "CANCELED"}, {"7002", "WORKING"}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].target);
        // Wait for the 200 before the push is looked at.
        call(steps[i].method, steps[i].target, steps[i].body);
        // Every step pushes exactly one frame, so step i's push is sent()[i].
        ASSERT_TRUE(server.wait_until([&](const auto& s) { return s.sent().size() == i + 1; }, 5000ms));
        const std::string frame = server.sent()[i].payload;
        // The JSON message is parsed from the text after the frame's first '|'.
        const auto message = nlohmann::json::parse(frame.substr(frame.find('|') + 1), nullptr, false);
        ASSERT_TRUE(message.is_object()) << frame;
        EXPECT_EQ(message["type"], "ORDERS");
        EXPECT_EQ(message["accountId"], "DEMO-PAPER-1");
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& o : message["body"]) got.emplace_back(o["orderId"], o["status"]);
        EXPECT_EQ(got, steps[i].expected);
    }
}

}  // namespace
