// The Interactive Brokers connection against the fake TWS on loopback.
//
// Order placement: the client's own work per order (building PLACE_ORDER and
// writing it), timed over batches of place_order calls, beside a floor that
// makes the very same socket writes (one send of each frame, byte for byte
// the client's, on a socket set up alike) to the same fake. The fake runs in
// a child process, so none of its reading and recording is counted; between
// batches, untimed, the child is asked for the frames of the batch once it
// has read them all, so no timed batch waits on a full socket. Goal: at most
// 1.5 times the floor.
//
// Idle: the CPU of the program's threads alone (reader, polling, order
// stream, P&L) while connected without trading, beside a thread that only
// wakes every 100 ms, window by window, against the same child's fake. Goal:
// at most 0.5 % of one core.
//
// Each prints the minimum and the median over its repetitions, and the ratio
// of each to the floor's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "fake_tws/fake_tws.hpp"
#include "halvoran/ibkr.hpp"
#include "options.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halvoran::fake_tws::FakeTws;

// A smoke run only checks that every side still runs: one short round each.
const int kBatches = halvoran::bench::smoke_run() ? 1 : 31;
const int kBatch = halvoran::bench::smoke_run() ? 20 : 200;
const int kWindows = halvoran::bench::smoke_run() ? 1 : 10;
const std::chrono::milliseconds kWindow = halvoran::bench::smoke_run() ? 200ms : 2000ms;

std::atomic<int> g_exited{0};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double minimum(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

bool read_all(int fd, void* out, std::size_t n) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, bytes + done, n - done);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_exact(int fd, const void* in, std::size_t n) {
    const auto* bytes = static_cast<const char*>(in);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// A bare socket past the handshake and START_API, done by hand and set up as
// the client sets up its own; -1 on failure.
int bare_session(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval send_bound{};
    send_bound.tv_sec = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound);
    const std::string range = "v100..176";
    std::string hello("API\0", 4);
    hello += std::string{'\0', '\0', '\0', static_cast<char>(range.size())} + range;
    char reply[4096];
    if (!write_all(fd, hello) || ::recv(fd, reply, sizeof reply, 0) <= 0) return -1;
    if (!write_all(fd, halvoran::fake_tws::Session::frame({"71", "2", "9", ""}))) return -1;
    // The fake has served START_API once its managed accounts arrive.
    if (::recv(fd, reply, sizeof reply, 0) <= 0) return -1;
    return fd;
}

// The fake, in a child forked before any thread exists. It reports its port
// on `port_fd`, then answers each count read from `control_fd`: once that
// many PLACE_ORDER messages have arrived, the frames of those not handed out
// yet (a count, then each as its length and bytes; a count of 0 when they did
// not all come). It ends when `control_fd` closes.
[[noreturn]] void serve_fake(int port_fd, int control_fd, int frames_fd) {
    {
        FakeTws fake;
        // Placements are recorded, never answered, for the client and the floor alike.
        fake.on(3, [](halvoran::fake_tws::Session&, const halvoran::fake_tws::Received&) {});
        const std::uint16_t port = fake.start() ? fake.port() : 0;
        (void)write_exact(port_fd, &port, sizeof port);
        std::uint32_t handed = 0;
        std::uint32_t wanted = 0;
        while (read_all(control_fd, &wanted, sizeof wanted)) {
            std::string out;
            std::uint32_t n = 0;
            if (fake.wait_for(3, wanted, 60s)) {
                const auto sent = fake.received(3);
                for (std::size_t k = handed; k < wanted; ++k) {
                    const std::string f = halvoran::fake_tws::Session::frame(sent[k].fields);
                    const auto len = static_cast<std::uint32_t>(f.size());
                    out.append(reinterpret_cast<const char*>(&len), sizeof len);
                    out += f;
                }
                n = wanted - handed;
                handed = wanted;
            }
            if (!write_exact(frames_fd, &n, sizeof n) || !write_exact(frames_fd, out.data(), out.size())) break;
        }
    }
    ::_exit(0);
}

// The parent's end of the child's pipes.
struct FakeChild {
    int control = -1;
    int frames = -1;

    // Waits until the fake has read `total` placements; their frames since
    // the last call, or nothing when they did not all come.
    std::optional<std::vector<std::string>> frames_up_to(std::uint32_t total) const {
        std::uint32_t n = 0;
        if (!write_exact(control, &total, sizeof total) || !read_all(frames, &n, sizeof n) || n == 0) {
            return std::nullopt;
        }
        std::vector<std::string> out(n);
        for (std::string& f : out) {
            std::uint32_t len = 0;
            if (!read_all(frames, &len, sizeof len)) return std::nullopt;
            f.resize(len);
            if (!read_all(frames, f.data(), len)) return std::nullopt;
        }
        return out;
    }
};

struct Running {
    halvoran::Connection connection;
    halvoran::StreamHandles streams;
};

bool connect_streams(std::uint16_t port, Running& out) {
    halvoran::Config config;
    config.broker.broker_type = halvoran::BrokerType::Ibkr;
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
    halvoran::ConnectResult connected = halvoran::ibkr::ibkr_connect_with(config, halvoran::ibkr::IbkrOptions{});
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message().c_str());
        return false;
    }
    out.connection = std::move(connected).value();
    auto streams = std::move(out.connection.starter)();
    if (!streams) {
        std::fprintf(stderr, "streams: %s\n", streams.error().message().c_str());
        return false;
    }
    out.streams = std::move(streams).value();
    return true;
}

// Shuts the broker down and waits for its three stream threads to end.
void stop_streams(Running& r) {
    const int target = g_exited.load() + 3;
    r.connection.broker->shutdown();
    r.streams.thread.join();
    while (g_exited.load() < target) std::this_thread::sleep_for(10ms);
    r.connection.broker.reset();
}

}  // namespace

int main() {
    int port_pipe[2];
    int control_pipe[2];
    int frames_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0 || ::pipe(frames_pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(control_pipe[1]);
        ::close(frames_pipe[0]);
        serve_fake(port_pipe[1], control_pipe[0], frames_pipe[1]);
    }
    ::close(port_pipe[1]);
    ::close(control_pipe[0]);
    ::close(frames_pipe[1]);
    std::uint16_t port = 0;
    if (!read_all(port_pipe[0], &port, sizeof port) || port == 0) {
        std::fprintf(stderr, "fake TWS: cannot listen\n");
        return 1;
    }
    const FakeChild fake{control_pipe[1], frames_pipe[0]};

    halvoran::set_ibkr_line_sink([](std::string_view line) {
        if (line.ends_with("thread exited")) g_exited.fetch_add(1);
    });

    std::vector<double> client_us;
    std::vector<double> floor_us;
    {
        Running placing;
        if (!connect_streams(port, placing)) return 1;
        const int fd = bare_session(port);
        if (fd < 0) {
            std::fprintf(stderr, "bare socket run failed\n");
            return 1;
        }
        std::uint32_t recorded = 0;
        for (int batch = 0; batch < kBatches; ++batch) {
            const auto start = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                auto placed = placing.connection.broker->place_order("AAPL", i % 2 ? "SELL" : "BUY", "LIMIT", 100,
                                                                     187.25 + i % 7, std::nullopt, "DAY",
                                                                     std::nullopt, std::nullopt);
                if (!placed) {
                    std::fprintf(stderr, "place_order: %s\n", placed.error().message().c_str());
                    return 1;
                }
            }
            const double client = seconds_since(start);
            recorded += kBatch;
            const auto frames = fake.frames_up_to(recorded);
            if (!frames || frames->size() != static_cast<std::size_t>(kBatch)) {
                std::fprintf(stderr, "the fake did not record every order\n");
                return 1;
            }
            const auto bare_start = Clock::now();
            for (const std::string& f : *frames) {
                if (!write_all(fd, f)) return 1;
            }
            const double bare = seconds_since(bare_start);
            recorded += kBatch;
            if (!fake.frames_up_to(recorded)) {
                std::fprintf(stderr, "the fake did not record every bare frame\n");
                return 1;
            }
            client_us.push_back(client / kBatch * 1e6);
            floor_us.push_back(bare / kBatch * 1e6);
        }
        ::close(fd);
        stop_streams(placing);
    }
    std::printf("place_order, the client's own work: min %.2f, median %.2f us/order (%d batches of %d)\n",
                minimum(client_us), median(client_us), kBatches, kBatch);
    std::printf("same writes on a bare socket:       min %.2f, median %.2f us/order\n", minimum(floor_us),
                median(floor_us));
    std::printf("ratio: %.2fx at the minimum, %.2fx at the median (goal <= 1.5x)\n",
                minimum(client_us) / minimum(floor_us), median(client_us) / median(floor_us));

    // Idle: every stream thread running against the child's fake, nothing traded.
    std::vector<double> idle_cpu;
    {
        Running idle;
        if (!connect_streams(port, idle)) return 1;
        for (int w = 0; w < kWindows; ++w) {
            const double before = process_cpu_seconds();
            std::this_thread::sleep_for(kWindow);
            idle_cpu.push_back(process_cpu_seconds() - before);
        }
        stop_streams(idle);
    }

    std::vector<double> floor_cpu;
    {
        std::atomic<bool> stop{false};
        std::thread waker([&] {
            while (!stop.load()) std::this_thread::sleep_for(100ms);
        });
        for (int w = 0; w < kWindows; ++w) {
            const double before = process_cpu_seconds();
            std::this_thread::sleep_for(kWindow);
            floor_cpu.push_back(process_cpu_seconds() - before);
        }
        stop = true;
        waker.join();
    }
    ::close(control_pipe[1]);
    ::waitpid(child, nullptr, 0);

    const double window = std::chrono::duration<double>(kWindow).count();
    const auto ratio = [](double figure, double floor) { return floor > 0 ? figure / floor : 0.0; };
    std::printf("idle connected CPU: min %.3f%%, median %.3f%% of one core (%d windows of %.0f s, goal <= 0.5%%)\n",
                100 * minimum(idle_cpu) / window, 100 * median(idle_cpu) / window, kWindows, window);
    std::printf("a 100 ms waker alone: min %.3f%%, median %.3f%% of one core\n", 100 * minimum(floor_cpu) / window,
                100 * median(floor_cpu) / window);
    std::printf("ratio: %.2fx at the minimum, %.2fx at the median\n", ratio(minimum(idle_cpu), minimum(floor_cpu)),
                ratio(median(idle_cpu), median(floor_cpu)));
    return 0;
}
