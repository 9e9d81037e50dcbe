// Serves the demo paper account until interrupted:
//   fake_tws [--server-version N] [--status-burst N]
// The port is chosen by the system and printed on the first line. With
// --status-burst, each SIGUSR1 pushes a new order and N statuses of it to the
// latest connection, the last one filling it, and prints a line when done.

#include "fake_tws/fake_tws.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A burst of one-order updates, as TWS sends during a busy morning or a mass cancel.
void push_status_burst(halvoran::fake_tws::FakeTws& tws, int count) {
    const auto session = tws.session();
    if (!session) {
        std::printf("status burst: no connection\n");
        std::fflush(stdout);
        return;
    }
    halvoran::fake_tws::FakeOrder o;
    o.order_id = 90001;
    o.account = tws.account().managed_accounts.front();
    o.con_id = 265598;
    o.symbol = "AAPL";
    o.quantity = count;
    o.lmt_price = 187.0;
    o.perm_id = 1990000001;
    o.client_id = session->client_id();
    session->send_open_order(o);
    o.avg_fill_price = o.lmt_price;
    for (int k = 1; k <= count; ++k) {
        o.filled = k;
        if (k == count) o.status = "Filled";
        session->send_order_status(o);
    }
    std::printf("status burst: %d statuses of order %d sent\n", count, o.order_id);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    halvoran::fake_tws::Options options;
    int status_burst = 0;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--server-version") == 0 && k + 1 < argc) {
            options.server_version = std::atoi(argv[++k]);
        } else if (std::strcmp(argv[k], "--status-burst") == 0 && k + 1 < argc && std::atoi(argv[k + 1]) > 0) {
            status_burst = std::atoi(argv[++k]);
        } else {
            std::fprintf(stderr, "usage: %s [--server-version N] [--status-burst N]\n", argv[0]);
            return 2;
        }
    }
    if (options.server_version < 100 || options.server_version > 176) {
        std::fprintf(stderr, "server version must lie in 100..176\n");
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Blocked in every thread, so only the burst thread's wait takes it and none is lost.
    sigset_t burst_signal;
    sigemptyset(&burst_signal);
    sigaddset(&burst_signal, SIGUSR1);
    if (status_burst > 0) pthread_sigmask(SIG_BLOCK, &burst_signal, nullptr);
    halvoran::fake_tws::FakeTws tws(options);
    if (!tws.start()) {
        std::perror("fake_tws: cannot listen");
        return 1;
    }
    std::printf("fake TWS listening on 127.0.0.1:%u (server version %d)\n", static_cast<unsigned>(tws.port()),
                options.server_version);
    std::fflush(stdout);
    std::thread burster;
    if (status_burst > 0) {
        burster = std::thread([&] {
            for (int sig = 0; sigwait(&burst_signal, &sig) == 0 && !g_stop;) push_status_burst(tws, status_burst);
        });
    }
    while (!g_stop) pause();
    if (burster.joinable()) {
        pthread_kill(burster.native_handle(), SIGUSR1);
        burster.join();
    }
    return 0;
}
