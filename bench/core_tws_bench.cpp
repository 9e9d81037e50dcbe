// The TWS reader thread's work: decoding and routing a long run of OPEN_ORDER
// and ORDER_STATUS messages at server version 176, beside merely splitting
// the same bytes into frames and fields (the floor), in the same run.
// Goal: decoding and routing at 50 % of the split-alone rate or better.

#include "fake_tws/fake_tws.hpp"
#include "router.hpp"
#include "wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using halvoran::tws::detail::Route;
using halvoran::tws::detail::Router;

// 20,000 pairs are 40,000 messages a round, and each figure is the best of the 5 rounds.
constexpr int kPairs = 20000;
constexpr int kRounds = 5;

// One OPEN_ORDER and one ORDER_STATUS as the fake TWS writes them.
std::string sample_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
    halvoran::fake_tws::FakeTws owner;
    std::string bytes;
    {
        // The Session writes into fds[0], and the bytes are read back from fds[1] after its scope
        // ends. The loop below stops only when read returns 0 or an error.
        halvoran::fake_tws::Session s(owner, fds[0], 0);
        halvoran::fake_tws::FakeOrder o;
        o.order_id = 42;
        o.account = "DU123456";
        o.con_id = 265598;
        o.symbol = "AAPL";
        o.quantity = 100;
        o.lmt_price = 187.25;
        o.perm_id = 1893456701;
        // The order within each pair is OPEN_ORDER, then ORDER_STATUS.
        s.send_open_order(o);
        s.send_order_status(o);
    }
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    return bytes;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Hands `stream` over in socket-sized reads, as the reader thread gets it.
template <class OnPayload>
void feed(const std::string& stream, OnPayload on_payload) {
    // Frames straddle the 64 KiB slice boundaries, so FrameBuffer must keep a partial frame across
    // appends.
    constexpr std::size_t kRead = 64 * 1024;
    halvoran::tws::wire::FrameBuffer frames;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
        frames.append(std::string_view(stream).substr(at, kRead));
        while (true) {
            auto next = frames.next();
            // Stops on an error or when no whole frame is buffered. The rest waits for the next
            // slice.
            if (!next.ok() || !next.value()) break;
            on_payload(*next.value());
        }
    }
}

// The floor: frames by length, fields by NUL, nothing read.
double split_only(const std::string& stream, std::size_t& fields_seen) {
    const auto start = Clock::now();
    std::vector<std::string_view> fields;
    // Reserving once keeps vector growth out of the timed loop after the first payload.
    fields.reserve(256);
    feed(stream, [&](std::string_view p) {
        fields.clear();
        while (!p.empty()) {
            const void* nul = std::memchr(p.data(), '\0', p.size());
            // A final field with no trailing NUL is taken whole. The min keeps remove_prefix
            // within the payload: "9\0" + "2\0" gives "9" and "2", and "a\0b" gives "a" and "b".
            const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p.data()) : p.size();
            fields.push_back(p.substr(0, len));
            p.remove_prefix(std::min(p.size(), len + 1));
        }
        // The count is kept so that the split work is used. It is never printed.
        fields_seen += fields.size();
    });
    return seconds_since(start);
}

double decode_and_route(const std::string& stream, std::size_t& delivered) {
    auto ids = std::make_shared<std::atomic<int>>(1);
    Router router(176, ids);
    // Subscribes an inbox to order updates. value() is taken unchecked, so a failed add is not
    // handled here.
    auto inbox = router.add(Route::OrderUpdates, -1, 0).value();
    const auto start = Clock::now();
    int since_drain = 0;
    feed(stream, [&](std::string_view p) {
        router.dispatch(p);
        // The order-stream thread keeps up with its queue.
        if (++since_drain == 64) {
            while (inbox->take(std::chrono::milliseconds(0))) ++delivered;
            since_drain = 0;
        }
    });
    while (inbox->take(std::chrono::milliseconds(0))) ++delivered;
    return seconds_since(start);
}

}  // namespace

int main() {
    const std::string pair = sample_pair();
    if (pair.empty()) {
        std::fprintf(stderr, "could not build the sample messages\n");
        return 1;
    }
    std::string stream;
    stream.reserve(pair.size() * kPairs);
    for (int k = 0; k < kPairs; ++k) stream += pair;
    const double messages = 2.0 * kPairs;

    double best_split = 1e9;
    double best_decode = 1e9;
    std::size_t fields = 0;
    std::size_t delivered = 0;
    for (int r = 0; r < kRounds; ++r) {
        // The two measurements alternate within each round, and fields and delivered accumulate
        // across rounds.
        best_split = std::min(best_split, split_only(stream, fields));
        best_decode = std::min(best_decode, decode_and_route(stream, delivered));
    }
    // The total must come to 40,000 × 5 = 200,000 items.
    if (delivered != static_cast<std::size_t>(messages) * kRounds) {
        std::fprintf(stderr, "only %zu of %.0f messages were delivered\n", delivered, messages * kRounds);
        return 1;
    }
    const double split_rate = messages / best_split;
    const double decode_rate = messages / best_decode;
    std::printf("TWS messages at server version 176 (%.0f per round, %zu bytes, best of %d rounds)\n", messages,
                stream.size(), kRounds);
    std::printf("  split into frames and fields (floor): %12.0f messages/s\n", split_rate);
    std::printf("  decode and route:                      %12.0f messages/s\n", decode_rate);
    // Both rates divide the same message count, so the ratio is best_split / best_decode.
    std::printf("  ratio: %.1f %% of the split-alone rate (goal: at least 50 %%)\n", 100.0 * decode_rate / split_rate);
    return 0;
}
