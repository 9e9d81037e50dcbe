#pragma once

// What ends a blocking step of the dxTrade connect early: the trader
// abandoning the connect (d or q) and the connect's own deadline. The
// default ends nothing, so calls outside a connect wait as long as they
// always did.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace halvoran::dxtrade {

using SteadyClock = std::chrono::steady_clock;

struct Interrupt {
    std::stop_token stop;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();

    bool stopped() const noexcept { return stop.stop_requested(); }
    bool expired() const noexcept { return deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline; }
    // The earlier of `until` and the deadline.
    SteadyClock::time_point bound(SteadyClock::time_point until) const noexcept { return std::min(until, deadline); }
    // `now + wait`, no later than the deadline.
    SteadyClock::time_point after(SteadyClock::duration wait) const noexcept {
        const auto now = SteadyClock::now();
        if (deadline - now <= wait) return deadline;
        return now + wait;
    }

    // Waits `wait`, no longer than the deadline, and at once returns false
    // when the stop is asked for (before or during the wait).
    bool sleep_for(SteadyClock::duration wait) const {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, stop, after(wait), [] { return false; });
        return !stopped();
    }
};

}  // namespace halvoran::dxtrade
