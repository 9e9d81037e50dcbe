// Serves the demo paper account until interrupted:
//   fake_tws [--server-version N]
// The port is chosen by the system and printed on the first line.

#include "fake_tws/fake_tws.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    halvoran::fake_tws::Options options;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--server-version") == 0 && k + 1 < argc) {
            options.server_version = std::atoi(argv[++k]);
        } else {
            std::fprintf(stderr, "usage: %s [--server-version N]\n", argv[0]);
            return 2;
        }
    }
    if (options.server_version < 100 || options.server_version > 176) {
        std::fprintf(stderr, "server version must lie in 100..176\n");
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    halvoran::fake_tws::FakeTws tws(options);
    if (!tws.start()) {
        std::perror("fake_tws: cannot listen");
        return 1;
    }
    std::printf("fake TWS listening on 127.0.0.1:%u (server version %d)\n", static_cast<unsigned>(tws.port()),
                options.server_version);
    std::fflush(stdout);
    while (!g_stop) pause();
    return 0;
}
