#pragma once

#include <chrono>
#include <cstdint>

namespace halvoran::app {

// Milliseconds since 1970-01-01 00:00 UTC.
struct TimeWindow {
    std::int64_t start = 0;
    std::int64_t now = 0;
    bool operator==(const TimeWindow&) const = default;
};

// From 00:00 of the current day in America/New_York until now.
TimeWindow today_window_ms();

// The same for a given present moment (tests inject it).
TimeWindow today_window_ms_at(std::chrono::system_clock::time_point now);

}  // namespace halvoran::app
