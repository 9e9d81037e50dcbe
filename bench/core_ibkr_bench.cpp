// The Interactive Brokers connection against the fake TWS on loopback.
//
// Order placement: many place_order calls in a row, timed from the first call
// until the fake has recorded every PLACE_ORDER, beside writing the very same
// frames on a bare socket to the same fake in the same run. Goal: at most
// 1.5 times the bare write per order.
//
// Idle: the CPU the connected program's threads (polling, order stream, P&L)
// use over 20 s without trading, beside a thread that only wakes every
// 100 ms for the same time. Goal: at most 0.5 % of one core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_tws/fake_tws.hpp"
#include "halvoran/ibkr.hpp"
#include "options.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halvoran::fake_tws::FakeTws;

constexpr int kOrders = 5000;
constexpr auto kIdle = 20s;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_some(int fd) {
    char buf[4096];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
}

// A bare socket that does the handshake and START_API by hand, then writes
// `frames` one send each, as the client does.
double bare_write(FakeTws& fake, const std::vector<std::string>& frames, std::size_t already) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(fake.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string range = "v100..176";
    std::string hello("API\0", 4);
    hello += std::string{'\0', '\0', '\0', static_cast<char>(range.size())} + range;
    if (!write_all(fd, hello) || !read_some(fd)) return -1;
    if (!write_all(fd, halvoran::fake_tws::Session::frame({"71", "2", "9", ""}))) return -1;
    if (!fake.wait_session(2)) return -1;
    const auto start = Clock::now();
    for (const std::string& f : frames) {
        if (!write_all(fd, f)) return -1;
    }
    if (!fake.wait_for(3, already + frames.size(), 60s)) return -1;
    const double elapsed = seconds_since(start);
    ::close(fd);
    return elapsed;
}

}  // namespace

int main() {
    halvoran::set_ibkr_line_sink([](std::string_view) {});
    FakeTws fake;
    if (!fake.start()) {
        std::fprintf(stderr, "fake TWS: cannot listen\n");
        return 1;
    }
    // The fake records placements without answering them, for both sides alike.
    fake.on(3, [](halvoran::fake_tws::Session&, const halvoran::fake_tws::Received&) {});

    halvoran::Config config;
    config.broker.broker_type = halvoran::BrokerType::Ibkr;
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(fake.port());
    halvoran::ConnectResult connected = halvoran::ibkr::ibkr_connect_with(config, halvoran::ibkr::IbkrOptions{});
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message().c_str());
        return 1;
    }
    halvoran::Connection connection = std::move(connected).value();
    auto streams = std::move(connection.starter)();
    if (!streams) {
        std::fprintf(stderr, "streams: %s\n", streams.error().message().c_str());
        return 1;
    }
    const auto& broker = connection.broker;

    const auto start = Clock::now();
    for (int i = 0; i < kOrders; ++i) {
        auto placed = broker->place_order("AAPL", i % 2 ? "SELL" : "BUY", "LIMIT", 100, 187.25 + i % 7, std::nullopt,
                                          "DAY", std::nullopt, std::nullopt);
        if (!placed) {
            std::fprintf(stderr, "place_order: %s\n", placed.error().message().c_str());
            return 1;
        }
    }
    if (!fake.wait_for(3, kOrders, 60s)) {
        std::fprintf(stderr, "the fake did not record every order\n");
        return 1;
    }
    const double placing = seconds_since(start);

    std::vector<std::string> frames;
    for (const auto& r : fake.received(3)) frames.push_back(halvoran::fake_tws::Session::frame(r.fields));
    const double bare = bare_write(fake, frames, frames.size());
    if (bare <= 0) {
        std::fprintf(stderr, "bare socket run failed\n");
        return 1;
    }
    const double per_order = placing / kOrders * 1e6;
    const double per_frame = bare / kOrders * 1e6;
    std::printf("place_order to PLACE_ORDER recorded: %.2f us/order (%d orders)\n", per_order, kOrders);
    std::printf("same frames on a bare socket:        %.2f us/order\n", per_frame);
    std::printf("ratio: %.2fx (goal <= 1.5x)\n", per_order / per_frame);

    // Idle: every stream thread running, nothing traded.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(kIdle);
    const double idle_cpu = process_cpu_seconds() - cpu_before;
    connection.broker->shutdown();
    streams.value().thread.join();
    std::this_thread::sleep_for(1500ms);  // the detached threads see the flag

    std::atomic<bool> stop{false};
    const double floor_before = process_cpu_seconds();
    std::thread waker([&] {
        while (!stop.load()) std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(kIdle);
    stop = true;
    waker.join();
    const double floor_cpu = process_cpu_seconds() - floor_before;

    const double secs = std::chrono::duration<double>(kIdle).count();
    std::printf("idle connected CPU: %.4f s over %.0f s (%.3f%% of one core, goal <= 0.5%%)\n", idle_cpu, secs,
                100 * idle_cpu / secs);
    std::printf("a 100 ms waker alone: %.4f s (%.3f%% of one core); ratio %.2fx\n", floor_cpu, 100 * floor_cpu / secs,
                floor_cpu > 0 ? idle_cpu / floor_cpu : 0.0);
    return 0;
}
