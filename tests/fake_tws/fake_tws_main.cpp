// Serves the demo paper account until SIGINT or SIGTERM:
//   fake_tws [--server-version N]
// The port is chosen by the system and printed on the first line.
// SIGUSR1 ends every live connection in order and SIGUSR2 resets them, as a
// TWS that goes away does; new connections are served as before.

#include "fake_tws/fake_tws.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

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
