// Frames pushed by the fake server over loopback, read by the stream reader
// thread, decoded and received as events, beside two floors measured in the
// same run over the same frames: a bare Beast read loop, and a Beast read
// loop that parses each message into an nlohmann tree and does nothing else.
// For one-quote and ten-quote QUOTE frames, repeated with the loops taking
// turns so machine load hits all three alike; prints the median rates and
// the min and median of the ratios (goal: the reader at least 1.5 times the
// parse loop), the stream object's reads without decoding and the decoder
// alone without a socket (the two parts of the reader), both on one thread
// without the channel, and the resident memory
// before and after one stream run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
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

// A smoke run only checks that every loop still runs.
const std::size_t kFrames = halvoran::bench::smoke_run() ? 2'000 : 200'000;
const int kRepetitions = halvoran::bench::smoke_run() ? 1 : 5;

struct FrameKind {
    const char* name;
    std::size_t quotes;  // per frame
    std::string frame;
};

std::string quote_frame(std::size_t quotes) {
    static const char* const symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMZN",
                                          "GOOG", "META", "NFLX", "AMD", "INTC"};
    std::string body = "[";
    for (std::size_t i = 0; i < quotes; ++i) {
        if (i != 0) body += ",";
        body += std::string(R"({"symbol":")") + symbols[i % 10] +
                R"(","bid":187.19,"ask":187.21,"markPrice":187.2,"date":1765843200000})";
    }
    body += "]";
    return fake_dxtrade::atmosphere_frame({fake_dxtrade::envelope("QUOTE", "null", body)});
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double per_second(std::size_t count, Clock::time_point start) {
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain Beast client on a fresh WebSocket that bursts `frames` copies.
struct BeastClient {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws{io};

    BeastClient(FakeDxTradeServer& server, const std::string& frame, std::size_t frames) {
        server.add_ws_script(WsScript::accept({WsStep::burst(frame, frames)}));
        asio::ip::tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
        ws.handshake("127.0.0.1", "/client/connector");
    }
};

// Frames per second of a plain Beast client on a fresh WebSocket, calling
// `take` with each message's text.
template <class Take>
double beast_loop_rate(FakeDxTradeServer& server, const FrameKind& kind, Take&& take) {
    BeastClient client(server, kind.frame, kFrames);
    boost::beast::flat_buffer buffer;
    std::size_t taken = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        client.ws.read(buffer);
        const auto data = buffer.cdata();
        taken += take(std::string_view(static_cast<const char*>(data.data()), data.size())) ? 1 : 0;
        buffer.consume(buffer.size());
    }
    const double rate = per_second(kFrames, start);
    if (taken != kFrames) std::printf("only %zu of %zu messages taken\n", taken, kFrames);
    return rate;
}

double bare_beast_rate(FakeDxTradeServer& server, const FrameKind& kind) {
    return beast_loop_rate(server, kind, [](std::string_view text) { return !text.empty(); });
}

// The same reads, and each message parsed into a tree: the part after the
// size prefix, as the frame carries one message.
double parse_loop_rate(FakeDxTradeServer& server, const FrameKind& kind) {
    return beast_loop_rate(server, kind, [](std::string_view text) {
        const nlohmann::json tree = nlohmann::json::parse(text.substr(text.find('|') + 1), nullptr, false);
        return !tree.is_discarded();
    });
}

// The stream object of a fresh connection that bursts kFrames copies of the
// frame; none when the connect fails.
std::unique_ptr<halvoran::dxtrade::WsStream> burst_stream(FakeDxTradeServer& server, const FrameKind& kind) {
    server.add_ws_script(WsScript::accept({WsStep::burst(kind.frame, kFrames)}));
    halvoran::dxtrade::WsConnectOptions quick;
    quick.timings.before_accounts = std::chrono::milliseconds(0);
    quick.timings.read_timeout = std::chrono::milliseconds(1);
    auto conn = halvoran::dxtrade::ws_connect(server.base_url(), "", quick);
    if (!conn.ok()) return nullptr;
    conn.value().socket->set_read_timeout(std::chrono::seconds(5));
    return std::move(conn.value().socket);
}

// The stream object's reads alone, no decoding: the reader thread's ceiling.
double transport_rate(FakeDxTradeServer& server, const FrameKind& kind) {
    const auto stream = burst_stream(server, kind);
    if (!stream) return 0;
    auto& ws = *stream;
    std::size_t got = 0;
    const auto start = Clock::now();
    while (got < kFrames && ws.read().kind == halvoran::dxtrade::WsRead::Kind::Text) ++got;
    return per_second(got, start);
}

// The reader thread's work done on one thread without the channel: the
// stream object's reads, each message decoded into its events. What the
// reader loses beside it is the hand-over to the other thread.
double one_thread_rate(FakeDxTradeServer& server, const FrameKind& kind) {
    const auto stream = burst_stream(server, kind);
    if (!stream) return 0;
    auto& ws = *stream;
    std::size_t got = 0, events = 0;
    const auto start = Clock::now();
    for (; got < kFrames; ++got) {
        const auto read = ws.read();
        if (read.kind != halvoran::dxtrade::WsRead::Kind::Text) break;
        for (auto& m : halvoran::dxtrade::parse_padded_ws_frame(read.data).messages) {
            events += halvoran::dxtrade::message_to_events(std::move(m)).size();
        }
    }
    const double rate = per_second(got, start);
    if (events != kFrames * kind.quotes) std::printf("one thread: %zu events\n", events);
    return rate;
}

// Frames per second from the first read to the last event taken, taken the
// way the terminal's event loop takes them: every pass drains what is queued
// without waiting, then the loop does other work (here: a pause).
double stream_rate(FakeDxTradeServer& server, const FrameKind& kind, long* rss_early, long* rss_end) {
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
    const std::size_t socket = server.websockets_accepted();
    const std::size_t expected = kFrames * kind.quotes;
    server.send(socket, WsStep::burst(kind.frame, kFrames));
    const auto start = Clock::now();
    std::size_t quotes = 0;
    bool open = true;
    while (open && quotes < expected) {
        for (;;) {
            auto got = events.try_recv();
            if (got.status == halvoran::RecvStatus::Closed) open = false;
            if (got.status != halvoran::RecvStatus::Value) break;
            if (got.value->is<halvoran::BrokerEvent::PriceUpdate>() && ++quotes == expected / 10 && rss_early) {
                *rss_early = resident_kib();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double rate = per_second(quotes / kind.quotes, start);
    if (rss_end) *rss_end = resident_kib();
    // The reader ends at its first send after the receiver is gone.
    events.reset();
    server.send(socket, WsStep::text(kind.frame));
    started.value().thread.join();
    if (quotes != expected) std::printf("only %zu of %zu quotes arrived\n", quotes, expected);
    return rate;
}

// Decoding alone, without any socket: what the stream path cannot beat.
double decode_rate(const FrameKind& kind) {
    std::size_t events = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        for (auto& m : halvoran::dxtrade::parse_ws_frame(kind.frame).messages) {
            events += halvoran::dxtrade::message_to_events(std::move(m)).size();
        }
    }
    const double rate = per_second(kFrames, start);
    if (events != kFrames * kind.quotes) std::printf("decoded %zu events\n", events);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
    FakeDxTradeServer server;
    if (!server.ok()) {
        std::printf("fake server: %s\n", server.error().c_str());
        return 1;
    }
    std::vector<FrameKind> kinds = {{"one-quote frames", 1, quote_frame(1)}, {"ten-quote frames", 10, quote_frame(10)}};
    struct Figures {
        std::vector<double> bare, parse, transport, one_thread, reader, over_parse, over_bare;
    };
    std::vector<Figures> figures(kinds.size());
    long rss_early = 0, rss_end = 0;
    for (int rep = 0; rep < kRepetitions; ++rep) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            Figures& f = figures[k];
            f.bare.push_back(bare_beast_rate(server, kinds[k]));
            f.parse.push_back(parse_loop_rate(server, kinds[k]));
            f.transport.push_back(transport_rate(server, kinds[k]));
            f.one_thread.push_back(one_thread_rate(server, kinds[k]));
            const bool first = rep == 0 && k == 0;
            f.reader.push_back(stream_rate(server, kinds[k], first ? &rss_early : nullptr, first ? &rss_end : nullptr));
            f.over_parse.push_back(f.reader.back() / f.parse.back());
            f.over_bare.push_back(f.reader.back() / f.bare.back());
        }
    }
    std::printf("%d repetitions of %zu frames each; rates are medians, in frames/s\n", kRepetitions, kFrames);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const Figures& f = figures[k];
        std::printf("%s (%zu bytes):\n", kinds[k].name, kinds[k].frame.size());
        std::printf("  bare Beast read loop:            %10.0f\n", median(f.bare));
        std::printf("  read + one nlohmann parse:       %10.0f\n", median(f.parse));
        std::printf("  reader thread to events:         %10.0f\n", median(f.reader));
        std::printf("  reader / parse loop: min %.2f, median %.2f (goal >= 1.50)\n", minimum(f.over_parse),
                    median(f.over_parse));
        std::printf("  reader / bare loop:  min %.2f, median %.2f\n", minimum(f.over_bare), median(f.over_bare));
        std::printf("  stream object reads, no decoding: %9.0f\n", median(f.transport));
        std::printf("  reads + decoding on one thread:  %10.0f\n", median(f.one_thread));
        std::printf("  decoding alone, no socket:       %10.0f\n", decode_rate(kinds[k]));
    }
    std::printf("resident memory: %ld KiB after 10%% of the first one-quote run, %ld KiB after it (growth %ld KiB)\n",
                rss_early, rss_end, rss_end - rss_early);
    server.stop();
    return 0;
}
