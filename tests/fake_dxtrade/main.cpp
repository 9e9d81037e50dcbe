// fake-dxtrade: the fake server on its own, streaming a paper account, for
// end-to-end checks and demonstrations. Prints its base URL on the first
// line of standard output and serves until SIGINT or SIGTERM. --positions and
// --orders make the account larger; SIGUSR2 pushes its whole order list again.
// SIGUSR1 breaks every open WebSocket as a faulty server does: one text frame
// that is not UTF-8, then nothing more while the connection stays open.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/paper_account.hpp"
#include "fake_dxtrade/paper_rest.hpp"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_break{false};
std::atomic<int> g_pushes{0};

void on_signal(int) { g_stop = true; }
void on_break(int) { g_break = true; }
void on_push(int) { ++g_pushes; }

void usage() {
    std::fprintf(stderr,
                 "usage: fake-dxtrade [--port N] [--quote-interval-ms N] [--request-log FILE] [--positions N] "
                 "[--orders N]\n");
}

// A count of at least 1.
bool read_count(const char* text, std::size_t& out) {
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 10'000'000) return false;
    out = static_cast<std::size_t>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fake_dxtrade::ServerOptions options;
    long quote_interval_ms = 1000;
    std::string request_log;
    fake_dxtrade::PaperAccountSize size;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && has_value) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            if (port < 0 || port > 65535) return usage(), 2;
            options.port = static_cast<std::uint16_t>(port);
        } else if (std::strcmp(argv[i], "--request-log") == 0 && has_value) {
            request_log = argv[++i];
        } else if (std::strcmp(argv[i], "--quote-interval-ms") == 0 && has_value) {
            quote_interval_ms = std::strtol(argv[++i], nullptr, 10);
            if (quote_interval_ms <= 0) return usage(), 2;
        } else if (std::strcmp(argv[i], "--positions") == 0 && has_value) {
            if (!read_count(argv[++i], size.positions)) return usage(), 2;
        } else if (std::strcmp(argv[i], "--orders") == 0 && has_value) {
            if (!read_count(argv[++i], size.orders)) return usage(), 2;
        } else {
            return usage(), 2;
        }
    }

    fake_dxtrade::FakeDxTradeServer server(options);
    if (!server.ok()) {
        std::fprintf(stderr, "fake-dxtrade: cannot listen: %s\n", server.error().c_str());
        return 1;
    }
    fake_dxtrade::serve_paper_account(server, size);
    const fake_dxtrade::PaperOrdersPush push_orders = fake_dxtrade::serve_paper_rest(server, request_log, size.orders);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGUSR1, on_break);
    std::signal(SIGUSR2, on_push);
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);

    std::size_t step = 1;
    auto next = std::chrono::steady_clock::now();
    while (!g_stop) {
        next += std::chrono::milliseconds(quote_interval_ms);
        while (!g_stop && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (g_break.exchange(false)) {
                server.send_to_all(fake_dxtrade::WsStep::text("\xff\xfe not UTF-8"));
                server.send_to_all(fake_dxtrade::WsStep::silence());
            }
            for (; g_pushes > 0; --g_pushes) push_orders();
        }
        if (!g_stop) server.send_to_all(fake_dxtrade::WsStep::text(fake_dxtrade::paper_quote_frame(step++)));
    }
    server.stop();
    return 0;
}
