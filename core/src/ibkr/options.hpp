#pragma once

// What the tests and the benchmark change about a connection: the client's
// bounds and the stream threads' intervals. The program uses the defaults.

#include <chrono>
#include <functional>
#include <stop_token>

#include "halvoran/connect.hpp"
#include "halvoran/tws/client.hpp"

namespace halvoran::ibkr {

struct IbkrOptions {
    tws::Bounds bounds;
    // The polling thread tests the shutdown flag (and the account) once a
    // tick and fetches the positions every `poll_ticks` ticks.
    std::chrono::milliseconds poll_tick{1000};
    int poll_ticks = 10;
    // How long the order-stream thread waits for an update before it looks
    // at the shutdown flag again. The wait ends at once when the connection
    // ends or the broker shuts down, so a long wait delays no disconnect and
    // spares the idle program most of its wake-ups.
    std::chrono::milliseconds order_idle{1000};
    // How long the P&L thread waits for an update before it looks at the
    // current account again.
    std::chrono::milliseconds pnl_wake{1000};
    // Tests only: runs on the polling thread once a poll has its numbered
    // list and before the list is delivered, so a test can hold it there.
    std::function<void()> poll_fetched;
};

// `stop` as for `ibkr_connect`.
ConnectResult ibkr_connect_with(const Config& config, const IbkrOptions& options, std::stop_token stop = {});

}  // namespace halvoran::ibkr
