// Frames pushed by the fake server over loopback, read by the stream reader
// thread, decoded and received as events, beside a bare Beast read loop of
// the same frames in the same run (the floor). Prints both rates, the ratio
// and the resident memory before and after the stream run.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "dxtrade/ws_connect.hpp"
#include "dxtrade/ws_reader.hpp"
#include "fake_dxtrade/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::WsScript;
using fake_dxtrade::WsStep;

constexpr std::size_t kFrames = 1'000'000;

std::string quote_frame() {
    return fake_dxtrade::atmosphere_frame({fake_dxtrade::envelope(
        "QUOTE", "null", R"([{"symbol":"AAPL","bid":187.19,"ask":187.21,"markPrice":187.2,"date":1765843200000}])")});
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Decoding alone, without any socket: what the stream path cannot beat.
double decode_rate() {
    const std::string frame = quote_frame();
    std::size_t events = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        for (auto& m : halvoran::dxtrade::parse_ws_frame(frame).messages) {
            events += halvoran::dxtrade::message_to_events(std::move(m)).size();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (events != kFrames) std::printf("decoded %zu events\n", events);
    return static_cast<double>(kFrames) / seconds;
}

double bare_beast_rate(FakeDxTradeServer& server) {
    server.add_ws_script(WsScript::accept({WsStep::burst(quote_frame(), kFrames)}));
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
    ws.handshake("127.0.0.1", "/client/connector");
    boost::beast::flat_buffer buffer;
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kFrames; ++i) {
        ws.read(buffer);
        bytes += buffer.size();
        buffer.consume(buffer.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes == 0) std::printf("no data\n");
    return static_cast<double>(kFrames) / seconds;
}

// The stream object's reads alone, no decoding: the transport's own cost.
double transport_rate(FakeDxTradeServer& server) {
    server.add_ws_script(WsScript::accept({WsStep::burst(quote_frame(), kFrames)}));
    halvoran::dxtrade::WsConnectOptions quick;
    quick.timings.before_accounts = std::chrono::milliseconds(0);
    quick.timings.read_timeout = std::chrono::milliseconds(1);
    auto conn = halvoran::dxtrade::ws_connect(server.base_url(), "", quick);
    if (!conn.ok()) return 0;
    auto& ws = *conn.value().socket;
    ws.set_read_timeout(std::chrono::seconds(5));
    std::size_t got = 0;
    const auto start = Clock::now();
    while (got < kFrames && ws.read().kind == halvoran::dxtrade::WsRead::Kind::Text) ++got;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(got) / seconds;
}

double stream_rate(FakeDxTradeServer& server, long& rss_early, long& rss_end) {
    server.add_ws_script(WsScript::accept());
    halvoran::dxtrade::WsConnectOptions quick;
    quick.timings.before_accounts = std::chrono::milliseconds(0);
    quick.timings.read_timeout = std::chrono::milliseconds(1);
    auto conn = halvoran::dxtrade::ws_connect(server.base_url(), "", quick);
    if (!conn.ok()) {
        std::printf("connect failed: %s\n", conn.error().message().c_str());
        return 0;
    }
    auto started = halvoran::dxtrade::dxtrade_start_stream(std::move(conn.value().socket));
    if (!started.ok()) return 0;
    auto& events = started.value().events;
    server.send(server.websockets_accepted(), WsStep::burst(quote_frame(), kFrames));
    const auto start = Clock::now();
    std::size_t quotes = 0;
    bool open = true;
    // As the terminal's event loop takes them: every pass drains what is
    // queued without waiting, then the loop does other work (here: a pause).
    while (open && quotes < kFrames) {
        for (;;) {
            auto got = events.try_recv();
            if (got.status == halvoran::RecvStatus::Closed) open = false;
            if (got.status != halvoran::RecvStatus::Value) break;
            if (got.value->is<halvoran::BrokerEvent::PriceUpdate>() && ++quotes == kFrames / 10) {
                rss_early = resident_kib();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rss_end = resident_kib();
    events.reset();
    server.stop();
    started.value().thread.join();
    if (quotes != kFrames) std::printf("only %zu of %zu quotes arrived\n", quotes, kFrames);
    return static_cast<double>(quotes) / seconds;
}

}  // namespace

int main() {
    FakeDxTradeServer server;
    if (!server.ok()) {
        std::printf("fake server: %s\n", server.error().c_str());
        return 1;
    }
    const double floor = bare_beast_rate(server);
    const double transport = transport_rate(server);
    long rss_early = 0, rss_end = 0;
    const double rate = stream_rate(server, rss_early, rss_end);
    const double decode = decode_rate();
    std::printf("bare Beast read loop: %.0f frames/s\n", floor);
    std::printf("reader thread to events: %.0f frames/s\n", rate);
    std::printf("ratio: %.2f (goal >= 0.50)\n", rate / floor);
    std::printf("decoding alone, no socket: %.0f frames/s (stream path at %.2f of it)\n", decode, rate / decode);
    std::printf("stream object reads alone, no decoding: %.0f frames/s\n", transport);
    std::printf("resident memory: %ld KiB after 10%% of the frames, %ld KiB after all (growth %ld KiB)\n", rss_early,
                rss_end, rss_end - rss_early);
    return 0;
}
