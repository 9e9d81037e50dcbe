/*
 * Checks that the today window runs from the most recent New York midnight up to the given moment,
 * with both ends in milliseconds since the Unix epoch. The cases are built in UTC, so New York
 * midnight falls at 05:00 UTC under standard time and at 04:00 UTC under daylight time. Cases on
 * the days the clocks change check that the offset is taken at that day's midnight rather than at
 * the current moment.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "halvoran/app/time_window.hpp"

namespace halvoran::app {
namespace {

using namespace std::chrono;

// Converts a UTC calendar time to milliseconds since the epoch; with hour 5 and minute 0 on a
// winter day it gives New York midnight under standard time.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    const auto day0 = sys_days(year(y) / month(mo) / std::chrono::day(d));
    return duration_cast<milliseconds>((day0 + hours(h) + minutes(mi) + seconds(s)).time_since_epoch()).count();
}

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(TodayWindow, MidnightInNewYork) {
    struct Case {
        const char* name;
        std::int64_t now;
        std::int64_t start;
    };
    // At 03:30 UTC in winter it is still 22:30 of the previous evening in New York, so the window
    // starts at 05:00 UTC on the day before.
    const Case cases[] = {
        {"winter, before New York midnight in UTC", utc_ms(2024, 1, 15, 3, 30), utc_ms(2024, 1, 14, 5, 0)},
        {"winter, afternoon", utc_ms(2024, 1, 15, 18, 0), utc_ms(2024, 1, 15, 5, 0)},
        {"summer", utc_ms(2024, 7, 15, 12, 0), utc_ms(2024, 7, 15, 4, 0)},
        {"summer, one minute before midnight", utc_ms(2024, 7, 15, 3, 59), utc_ms(2024, 7, 14, 4, 0)},
        {"summer, exactly midnight", utc_ms(2024, 7, 15, 4, 0), utc_ms(2024, 7, 15, 4, 0)},
        // 2024-03-10: clocks go forward at 02:00; that day's midnight is still EST.
        {"spring-forward day, before the change", utc_ms(2024, 3, 10, 6, 30), utc_ms(2024, 3, 10, 5, 0)},
        {"spring-forward day, after the change", utc_ms(2024, 3, 10, 20, 0), utc_ms(2024, 3, 10, 5, 0)},
        {"day after spring forward", utc_ms(2024, 3, 11, 12, 0), utc_ms(2024, 3, 11, 4, 0)},
        // 2024-11-03: clocks go back at 02:00; that day's midnight is still EDT.
        {"fall-back day, after the change", utc_ms(2024, 11, 3, 20, 0), utc_ms(2024, 11, 3, 4, 0)},
        {"day after fall back", utc_ms(2024, 11, 4, 12, 0), utc_ms(2024, 11, 4, 5, 0)},
    };
    for (const auto& c : cases) {
        const TimeWindow w = today_window_ms_at(at_ms(c.now));
        EXPECT_EQ(w.now, c.now) << c.name;
        EXPECT_EQ(w.start, c.start) << c.name;
    }
}

TEST(TodayWindow, SubMillisecondPartsAreDropped) {
    // The 999 extra microseconds are truncated, not rounded up, so now equals the whole
    // millisecond.
    const auto now = at_ms(utc_ms(2024, 7, 15, 12, 0)) + microseconds(999);
    EXPECT_EQ(today_window_ms_at(now).now, utc_ms(2024, 7, 15, 12, 0));
}

TEST(TodayWindow, SystemClockWindowIsAtMostOneDayLong) {
    // This uses the real clock, so only bounds that hold at any moment can be checked: the start
    // is not after now, and the span stays under 25 hours.
    const TimeWindow w = today_window_ms();
    EXPECT_LE(w.start, w.now);
    EXPECT_LT(w.now - w.start, 25LL * 3600 * 1000);
}

}  // namespace
}  // namespace halvoran::app
