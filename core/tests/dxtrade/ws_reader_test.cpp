// The stream reader thread against the fake server, with its read time-out
// (a Tick each) cut from the program's 5 seconds to a fraction of one.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/ws_connect.hpp"
#include "dxtrade/ws_reader.hpp"
#include "fake_dxtrade/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace halvoran::dxtrade;
using fake_dxtrade::atmosphere_frame;
using fake_dxtrade::envelope;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::Opcode;
using fake_dxtrade::WsScript;
using fake_dxtrade::WsStep;
using halvoran::BrokerEvent;
using halvoran::Receiver;
using halvoran::RecvStatus;
using Clock = std::chrono::steady_clock;

// Wraps a single QUOTE envelope in one atmosphere frame, its body a JSON array of quotes; for
// {"A","B"} the body is [{"symbol":"A",...},{"symbol":"B",...}].
std::string quotes_frame(const std::vector<std::string>& symbols) {
    std::string body = "[";
    for (const auto& s : symbols) {
        // The body is just "[" (size 1) until the first entry, so a comma goes before every entry
        // but the first.
        if (body.size() > 1) body += ",";
        body += R"({"symbol":")" + s + R"(","bid":1.5,"ask":1.6})";
    }
    return atmosphere_frame({envelope("QUOTE", "null", body + "]")});
}

// The Tick interval handed to dxtrade_start_stream: a connection that stays silent this long
// yields a Tick.
constexpr auto kTick = 300ms;

// A started stream on the server's first WebSocket; the snapshot is skipped.
struct Stream {
    FakeDxTradeServer server;
    halvoran::StreamHandles handles;

    // The connect timings are cut to zero and 1 ms. If the connect or the start fails, handles
    // stay default-built, and the destructor still runs on them.
    explicit Stream(std::vector<WsStep> steps = {}) {
        server.add_ws_script(WsScript::accept(std::move(steps)));
        WsConnectOptions quick;
        quick.timings.before_accounts = 0ms;
        quick.timings.read_timeout = 1ms;
        auto conn = ws_connect(server.base_url(), "", quick);
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) return;
        auto started = dxtrade_start_stream(std::move(conn.value().socket), kTick);
        EXPECT_TRUE(started.ok());
        if (started.ok()) handles = std::move(started.value());
    }
    // Dropping the receiver and stopping the server each end the reader thread, as the tests below
    // show, so both come before the join, which would otherwise wait on a live thread.
    ~Stream() {
        handles.events.reset();
        server.stop();
        handles.thread.join();
    }

    std::string next_symbol(std::chrono::seconds wait = 10s) {
        auto got = handles.events.recv_for(wait);
        if (got.status != RecvStatus::Value) return "<none>";
        if (got.value->is<BrokerEvent::Tick>()) return "<tick>";
        const auto* u = got.value->get_if<BrokerEvent::PriceUpdate>();
        return u ? u->quote.symbol : "<other>";
    }
    // Polls in 100 ms slices until recv reports Closed, meaning every sender is gone; any values
    // that arrive meanwhile are discarded.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            if (handles.events.recv_for(100ms).status == RecvStatus::Closed) return true;
        }
        return false;
    }
    // True once the client has sent a close frame with an empty payload, that is, one with no
    // status code.
    bool client_closed_without_code(std::chrono::milliseconds wait) {
        return server.wait_until(
            [](const auto& s) {
                for (const auto& f : s.frames()) {
                    if (f.opcode == Opcode::Close && f.payload.empty()) return true;
                }
                return false;
            },
            wait);
    }
};

// Pings, pongs, binary frames and the non-JSON text "1|X" produce no events. The quotes still
// arrive in frame order, and the client answers the ping with a pong as its first frame.
TEST(WsReader, DeliversEventsInFrameOrderIgnoringPingsAndBinaryFrames) {
    Stream s({WsStep::ping("p"), WsStep::binary("bin"), WsStep::text(quotes_frame({"A", "B", "C"})),
              WsStep::pong(), WsStep::text("1|X"), WsStep::text(quotes_frame({"D"}))});
    for (const char* symbol : {"A", "B", "C", "D"}) {
        SCOPED_TRACE(symbol);
        EXPECT_EQ(s.next_symbol(), symbol);
    }
    EXPECT_TRUE(s.server.wait_until(
        [](const auto& srv) { return !srv.frames().empty() && srv.frames()[0].opcode == Opcode::Pong; }, 2000ms));
}

// One send per message: once its first quote is there, the rest of the list
// is too, so the screen never draws half a quote list.
TEST(WsReader, AQuoteListIsQueuedWhole) {
    Stream s({WsStep::text(quotes_frame({"A", "B", "C", "D", "E"}))});
    EXPECT_EQ(s.next_symbol(), "A");
    for (const char* symbol : {"B", "C", "D", "E"}) {
        SCOPED_TRACE(symbol);
        // try_recv does not wait, so this passes only if B to E were queued together with A.
        auto got = s.handles.events.try_recv();
        ASSERT_EQ(got.status, RecvStatus::Value);
        const auto* u = got.value->get_if<BrokerEvent::PriceUpdate>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->quote.symbol, symbol);
    }
}

TEST(WsReader, SilenceGivesTicksAndTheStreamGoesOn) {
    Stream s;
    const auto started = Clock::now();
    EXPECT_EQ(s.next_symbol(), "<tick>");
    // A 50 ms slack is allowed for timer granularity.
    EXPECT_GE(Clock::now() - started, kTick - 50ms);
    s.server.send(1, WsStep::text(quotes_frame({"AFTER"})));
    EXPECT_EQ(s.next_symbol(), "AFTER");
    // After the quote the connection is silent again and Ticks resume.
    EXPECT_EQ(s.next_symbol(), "<tick>");
}

TEST(WsReader, ServerCloseOrDropEndsTheThreadAndEverySenderIsGone) {
    const struct {
        const char* name;
        WsStep end;
    } rows[] = {{"close frame", WsStep::close(1000)}, {"TCP drop", WsStep::drop_tcp()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stream s({WsStep::text(quotes_frame({"LAST"})), row.end});
        EXPECT_EQ(s.next_symbol(), "LAST");
        EXPECT_TRUE(s.closed_within(3s));
    }
}

// A stream the server broke and then left silent, its TCP connection open,
// must not pass for a live one: the thread ends within the closing
// handshake's bound (2 s), and so does every sender.
TEST(WsReader, AProtocolErrorThenSilenceEndsTheThread) {
    // 0x81 is a final text frame, and a length of 127 means an 8-byte length follows. With 0x40 as
    // its top byte, that length reads as 2^62.
    std::string huge_header("\x81\x7f", 2);
    huge_header += std::string("\x40\0\0\0\0\0\0\0", 8);  // 2^62 bytes announced
    const struct {
        const char* name;
        WsStep bad;
    } rows[] = {
        {"text that is not UTF-8", WsStep::text("\xc3\x28")},
        {"a frame of 2^62 bytes announced", WsStep::raw(huge_header)},
        {"a close frame the server never follows up", WsStep::close(1000)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stream s({WsStep::text(quotes_frame({"BEFORE"})), row.bad, WsStep::silence()});
        EXPECT_EQ(s.next_symbol(), "BEFORE");
        // 4 s leaves room above the 2 s bound for the poll slices and the scheduler.
        EXPECT_TRUE(s.closed_within(4000ms));
    }
}

TEST(WsReader, DroppedReceiverEndsTheThreadWithAnEmptyCloseFrame) {
    {
        SCOPED_TRACE("at the next frame");
        Stream s;
        // The receiver is dropped before anything arrives, so the thread learns of it only on its
        // next send: in the first case the quote's events, in the second the first Tick.
        s.handles.events.reset();
        s.server.send(1, WsStep::text(quotes_frame({"X"})));
        EXPECT_TRUE(s.client_closed_without_code(3000ms));
    }
    {
        SCOPED_TRACE("at the first Tick of a silent connection");
        Stream s;
        s.handles.events.reset();
        // The first Tick is due only after kTick, so the wait adds it to the margin.
        EXPECT_TRUE(s.client_closed_without_code(kTick + 3000ms));
    }
}

// A starter built and then dropped without being called must close the socket itself. The server
// sees its WebSocket close, yet receives no frame at all, not even a close frame.
TEST(WsReader, StarterDroppedUncalledClosesTheSocketWithoutCloseFrame) {
    FakeDxTradeServer server;
    ASSERT_TRUE(server.ok());
    WsConnectOptions quick;
    quick.timings.before_accounts = 0ms;
    quick.timings.read_timeout = 1ms;
    auto conn = ws_connect(server.base_url(), "", quick);
    ASSERT_TRUE(conn.ok());
    {
        halvoran::StreamStarter starter = dxtrade_stream_starter(std::move(conn.value().socket));
        // The starter tests true while it holds a socket.
        EXPECT_TRUE(static_cast<bool>(starter));
    }
    EXPECT_TRUE(server.wait_until([](const auto& srv) { return srv.websockets_open() == 0; }, 3000ms));
    EXPECT_TRUE(server.frames().empty());
}

}  // namespace
