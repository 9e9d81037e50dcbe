// The WebSocket transport against the fake server: reads of every frame
// kind, reads that time out and leave the stream usable, writes, the close
// frame, and each way a connect can fail.

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dxtrade/ws_stream.hpp"
#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using halvoran::dxtrade::WsRead;
using halvoran::dxtrade::WsRequest;
using halvoran::dxtrade::WsStream;
using halvoran::dxtrade::WsTransportOptions;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::Opcode;
using fake_dxtrade::WsScript;
using fake_dxtrade::WsStep;
using Kind = WsRead::Kind;

// The host stays an address even when tls is set, so no server name is sent unless a caller
// replaces the host, as by_name does below.
WsRequest request_for(const FakeDxTradeServer& server, bool tls = false) {
    WsRequest r;
    r.tls = tls;
    r.host = "127.0.0.1";
    r.port = std::to_string(server.port());
    r.target = "/client/connector?a=1";
    r.headers = {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", ""}};
    return r;
}

// The script is queued before connecting so the server uses it for this WebSocket. When the
// connect fails, the failure is recorded and null is returned, which is why callers ASSERT_TRUE on
// the result.
std::unique_ptr<WsStream> open(FakeDxTradeServer& server, WsScript script = WsScript::accept()) {
    server.add_ws_script(std::move(script));
    auto ws = WsStream::connect(request_for(server));
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().message());
    return ws.ok() ? std::move(ws.value()) : nullptr;
}

TEST(WsStream, ReadsEveryFrameKindAndAnswersPings) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    auto ws = open(server, WsScript::accept({WsStep::text("1|X"), WsStep::binary("\x01\x02"), WsStep::ping("hi"), WsStep::pong(),
                             WsStep::text("after"), WsStep::close(1000)}));
    ASSERT_TRUE(ws);
    ws->set_read_timeout(5s);
    const struct { Kind kind; std::string data; } expected[] = {
        {Kind::Text, "1|X"}, {Kind::Binary, "\x01\x02"}, {Kind::Ping, ""}, {Kind::Pong, ""},
        {Kind::Text, "after"}, {Kind::Close, ""}, {Kind::Failed, "the server closed the WebSocket"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.data);
        const WsRead got = ws->read();
        EXPECT_EQ(got.kind, e.kind);
        EXPECT_EQ(got.data, e.data);
    }
    const auto frames = server.frames();
    // These are the frames the server received from the client, in order: the pong to the ping,
    // then the reply to the server's close.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, Opcode::Pong);
    EXPECT_EQ(frames[0].payload, "hi");
    EXPECT_EQ(frames[1].opcode, Opcode::Close);  // Beast answers the server's close
}

TEST(WsStream, TimedOutReadStaysPendingAndLosesNothingAcrossThreads) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    auto ws = open(server);
    ASSERT_TRUE(ws);
    ws->set_read_timeout(50ms);
    // Three timed-out reads in a row leave the stream usable.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws->read().kind, Kind::TimedOut);
    server.send(1, WsStep::text("late", 500ms));
    // "late" is not there within 50 ms, so this read times out while its underlying read is still
    // pending.
    EXPECT_EQ(ws->read().kind, Kind::TimedOut);  // the read started here completes in the other thread
    WsRead got;
    // A read from another thread, with a longer time-out, picks up that pending read's result, so
    // the message is not lost across threads.
    std::thread other([&] {
        ws->set_read_timeout(5s);
        got = ws->read();
    });
    other.join();
    EXPECT_EQ(got.kind, Kind::Text);
    EXPECT_EQ(got.data, "late");
    // Afterwards the original thread reads normally again.
    server.send(1, WsStep::text("again"));
    EXPECT_EQ(ws->read().data, "again");
}

TEST(WsStream, WritesTextAndClosesWithoutStatusCode) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    auto ws = open(server);
    ASSERT_TRUE(ws);
    ws->set_read_timeout(20ms);
    // A read is left pending, and the write and the close below must still go through alongside
    // it.
    EXPECT_EQ(ws->read().kind, Kind::TimedOut);  // a read pending while writing and closing
    ASSERT_TRUE(ws->write_text("{\"type\":\"X\"}").ok());
    ws->close();
    ASSERT_TRUE(server.wait_until([](const auto& s) { return s.frames().size() >= 2; }, 3000ms));
    const auto frames = server.frames();
    EXPECT_EQ(frames[0].opcode, Opcode::Text);
    // Client frames must be masked, as RFC 6455 requires of clients.
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].payload, "{\"type\":\"X\"}");
    EXPECT_EQ(frames[1].opcode, Opcode::Close);
    // An empty close payload means the close carries no status code.
    EXPECT_EQ(frames[1].payload, "");
    // After close, reads report Failed and writes return an error.
    EXPECT_EQ(ws->read().kind, Kind::Failed);
    EXPECT_FALSE(ws->write_text("x").ok());
}

TEST(WsStream, DroppedConnectionFailsTheRead) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    // The server drops the TCP connection 50 ms after the handshake, with no close frame.
    auto ws = open(server, WsScript::accept({WsStep::drop_tcp(50ms)}));
    ASSERT_TRUE(ws);
    ws->set_read_timeout(5s);
    const WsRead got = ws->read();
    EXPECT_EQ(got.kind, Kind::Failed);
    EXPECT_NE(got.data.find("WebSocket read failed"), std::string::npos) << got.data;
}

TEST(WsStream, MessageOverTheLimitFailsTheStream) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    // One byte over kWsMaxMessageBytes is enough for the read to fail.
    auto ws = open(server, WsScript::accept({WsStep::text(std::string(halvoran::dxtrade::kWsMaxMessageBytes + 1, 'a'))}));
    ASSERT_TRUE(ws);
    ws->set_read_timeout(10s);
    EXPECT_EQ(ws->read().kind, Kind::Failed);
}

// Every message lies in the read buffer with room for a parser to read
// ahead; a large one's buffer is given back before the next read, and small
// messages keep the buffer they found.
TEST(WsStream, ReadBufferPadsEachMessageAndShrinksAfterALargeOne) {
    using halvoran::dxtrade::kWsReadPadding;
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    // At 5.5 million bytes, far above the 64 KiB the test later allows the buffer to keep.
    const std::string large(5'500'000, 'o');
    auto ws = open(server, WsScript::accept({WsStep::text("small"), WsStep::text(large), WsStep::text("small again"),
                                             WsStep::text("and again")}));
    ASSERT_TRUE(ws);
    ws->set_read_timeout(5s);
    const std::size_t sizes[] = {5, large.size(), 11, 9};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        const WsRead got = ws->read();
        ASSERT_EQ(got.kind, Kind::Text);
        EXPECT_EQ(got.data.size(), sizes[i]);
        // Each message must fit in the buffer with kWsReadPadding bytes to spare.
        EXPECT_GE(ws->read_buffer_capacity(), got.data.size() + kWsReadPadding);
        // The third message is the first one read after the large one, so its capacity shows
        // whether the large buffer was given back.
        if (i == 2) kept = ws->read_buffer_capacity();
    }
    EXPECT_LE(kept, 64u * 1024) << "the large message's buffer was kept";
    // The fourth message, also small, must reuse that buffer unchanged.
    EXPECT_EQ(ws->read_buffer_capacity(), kept) << "a small message reallocated the buffer";
}

TEST(WsStream, AStopEndsTheWaitAtOnceAndADeadlineEndsItOnTime) {
    using halvoran::dxtrade::Interrupt;
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    {
        SCOPED_TRACE("a stop asked for from another thread");
        auto ws = open(server);
        ASSERT_TRUE(ws);
        std::stop_source stop;
        // The stop token is watched during reads, so a stop requested elsewhere ends a read
        // without waiting for its time-out.
        ws->watch(Interrupt{stop.get_token()});
        ws->set_read_timeout(30s);
        std::thread asker([&] {
            // The stop is requested only once the server has this WebSocket open, so it hits the
            // read rather than the connect.
            server.wait_until([](const auto& s) { return s.websockets_open() == 1; }, 5s);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        const WsRead got = ws->read();
        asker.join();
        // The read ends well inside its 30 s time-out, reports the abandon text, and the socket is
        // closed on the server's side.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(got.kind, Kind::Failed);
        EXPECT_EQ(got.data, "the connect was abandoned");
        EXPECT_TRUE(server.wait_until([](const auto& s) { return s.websockets_open() == 0; }, 3s));
    }
    {
        SCOPED_TRACE("a deadline before the read time-out");
        auto ws = open(server);
        ASSERT_TRUE(ws);
        // No stop token, only a deadline 300 ms ahead: the read reports TimedOut at the deadline
        // rather than after 30 s.
        ws->watch(Interrupt{{}, std::chrono::steady_clock::now() + 300ms});
        ws->set_read_timeout(30s);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ws->read().kind, Kind::TimedOut);
        const auto took = std::chrono::steady_clock::now() - started;
        // The 250 ms lower bound leaves slack for clock granularity.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
        // The watch ends: reads wait their own time-out again, and the stream still works.
        ws->watch({});
        ws->set_read_timeout(5s);
        server.send(2, WsStep::text("still here"));
        EXPECT_EQ(ws->read().data, "still here");
    }
}

TEST(WsStream, ConnectFailsAtEachStage) {
    const auto certs = fake_dxtrade::make_test_certificates();
    ASSERT_FALSE(certs.ca_pem.empty());
    // A server is built and destroyed only to obtain a port on which nothing listens any more.
    std::uint16_t closed_port = 0;
    {
        FakeDxTradeServer gone;
        closed_port = gone.port();
    }
    FakeDxTradeServer plain;
    FakeDxTradeServer self_signed({fake_dxtrade::make_self_signed_identity()});
    // Its certificate is issued by the test root, which only with_ca trusts.
    FakeDxTradeServer trusted({certs.server});
    ASSERT_TRUE(plain.ok() && self_signed.ok() && trusted.ok());
    // The scripts are used in order: the first handshake on plain is refused with 403, and the
    // next finds a server that never answers. The rows rely on that order.
    plain.add_ws_script(WsScript::refuse(403));
    plain.add_ws_script(WsScript::silent());

    WsRequest refused = request_for(plain);
    refused.port = std::to_string(closed_port);
    WsTransportOptions quick;
    // The short connect time-out is used only by the silent-server row, whose message quotes it as
    // 300 ms.
    quick.connect_timeout = 300ms;
    WsRequest by_name = request_for(trusted, true);
    by_name.host = "localhost";
    WsTransportOptions with_ca;
    // Without the test root as an extra root, the trusted server fails verification just as the
    // self-signed one does.
    with_ca.extra_root_pem = certs.ca_pem;

    const struct {
        const char* name;
        WsRequest request;
        WsTransportOptions options;
        std::string text;  // empty: the connect succeeds
    } rows[] = {
        {"nothing listening", refused, {}, "failed: Connection refused"},
        {"handshake refused", request_for(plain), {}, "refused by 127.0.0.1:" + std::to_string(plain.port()) + " with HTTP 403"},
        {"silent server", request_for(plain), quick, "WebSocket handshake with 127.0.0.1:" + std::to_string(plain.port()) + " timed out after 300 ms"},
        {"self-signed certificate", request_for(self_signed, true), {}, "certificate verify failed"},
        {"certificate of an unknown root", request_for(trusted, true), {}, "certificate verify failed"},
        {"certificate of the test root", request_for(trusted, true), with_ca, ""},
        {"certificate of the test root, by name", by_name, with_ca, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = std::chrono::steady_clock::now();
        auto got = WsStream::connect(row.request, row.options);
        // A row with empty text expects the connect to succeed.
        if (row.text.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got.ok());
        ASSERT_TRUE(got.error().is<halvoran::CoreError::WebSocket>());
        EXPECT_NE(got.error().message().find(row.text), std::string::npos) << got.error().message();
        // No failing stage may hang: each one fails within 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    // A name is sent as SNI; an address is not.
    const auto names = trusted.tls_server_names();
    // The trusted server saw three TLS handshakes. Only the by-name row sent "localhost"; the two
    // rows by address sent no name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "localhost"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), ""), 2);
}

}  // namespace
