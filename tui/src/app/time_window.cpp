#include "halvoran/app/time_window.hpp"

#include <date/tz.h>

namespace halvoran::app {

namespace {

constexpr std::int64_t kFallbackMs = 18LL * 60 * 60 * 1000;

const date::time_zone* new_york() {
    // Looked up once; the zone database lives as long as the process.
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (...) {
            return nullptr;
        }
    }();
    return zone;
}

}  // namespace

TimeWindow today_window_ms_at(std::chrono::system_clock::time_point now_tp) {
    using namespace std::chrono;
    const auto now_ms = floor<milliseconds>(now_tp);
    const std::int64_t now_count = now_ms.time_since_epoch().count();
    TimeWindow w{now_count - kFallbackMs, now_count};

    const date::time_zone* zone = new_york();
    if (zone == nullptr) return w;  // no zone database: the same fallback as a missing midnight
    try {
        const auto local = zone->to_local(now_ms);
        const auto midnight = date::floor<date::days>(local);
        const date::local_info info = zone->get_info(midnight);
        if (info.result == date::local_info::nonexistent) return w;
        // For an ambiguous midnight `first` is the earlier instant.
        const auto start = midnight - info.first.offset;
        const auto start_sys = date::sys_time<milliseconds>(duration_cast<milliseconds>(start.time_since_epoch()));
        w.start = start_sys.time_since_epoch().count();
    } catch (...) {
    }
    return w;
}

TimeWindow today_window_ms() { return today_window_ms_at(std::chrono::system_clock::now()); }

}  // namespace halvoran::app
