// Serves the demo paper account until SIGINT or SIGTERM:
//   fake_tws [--server-version N] [--status-burst N]
// The port is chosen by the system and printed on the first line. With
// --status-burst, every order placed is followed by a burst: a new order and
// N statuses of it, the last one filling it, then a line saying so.
// SIGUSR1 ends every live connection in order and SIGUSR2 resets them, as a
// TWS that goes away does; new connections are served as before.

#include "fake_tws/fake_tws.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// A burst of one-order updates, as TWS sends them on a busy morning or at a
// mass cancel, pushed to the latest connection after each order placed.
class StatusBursts {
public:
    StatusBursts(halvoran::fake_tws::FakeTws& tws, int statuses) {
        if (statuses <= 0) return;
        thread_ = std::thread([this, &tws, statuses] {
            for (std::size_t placed = 1; !stop_;) {
                if (!tws.wait_for(3 /* PLACE_ORDER */, placed, std::chrono::milliseconds(200))) continue;
                ++placed;
                push(tws, statuses);
            }
        });
    }
    ~StatusBursts() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    static void push(halvoran::fake_tws::FakeTws& tws, int statuses) {
        const auto session = tws.session();
        halvoran::fake_tws::FakeOrder o;
        o.order_id = 90001;
        o.account = tws.account().managed_accounts.front();
        o.con_id = 265598;
        o.symbol = "AAPL";
        o.quantity = statuses;
        o.lmt_price = 187.0;
        o.avg_fill_price = o.lmt_price;
        o.perm_id = 1990000001;
        o.client_id = session->client_id();
        session->send_open_order(o);
        for (int k = 1; k <= statuses; ++k) {
            o.filled = k;
            if (k == statuses) o.status = "Filled";
            session->send_order_status(o);
        }
        std::printf("status burst: %d statuses of order %d sent\n", statuses, o.order_id);
        std::fflush(stdout);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};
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
    // Blocked before any thread starts, so every thread inherits the mask and
    // each signal waits for sigwait below, whenever it comes.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    halvoran::fake_tws::FakeTws tws(options);
    if (!tws.start()) {
        std::perror("fake_tws: cannot listen");
        return 1;
    }
    std::printf("fake TWS listening on 127.0.0.1:%u (server version %d)\n", static_cast<unsigned>(tws.port()),
                options.server_version);
    std::fflush(stdout);
    StatusBursts bursts(tws, status_burst);
    while (true) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) return 1;
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            tws.drop_sessions(sig == SIGUSR2);
            continue;
        }
        return 0;
    }
}
