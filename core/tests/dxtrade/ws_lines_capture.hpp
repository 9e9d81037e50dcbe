/*
 * Routes each line the stream writes into one process-wide vector through the ws line sink, and
 * pins the stream clock to kNowMs so that tests can compare exact output. WsLinesTest installs
 * both in SetUp and keeps the sink and clock it replaced, which TearDown puts back; take_lines
 * hands the collected lines to the test.
 */
#pragma once

// Collects the "[ws]" lines of one test and pins the stream clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/ws_lines.hpp"

namespace halvoran::dxtrade::testing_support {

// 2024-01-02T03:04:05Z and 678 ms.
inline constexpr std::int64_t kNowMs = 1704164645678;
inline constexpr const char* kNowText = "2024-01-02T03:04:05Z";

inline std::vector<std::string>& captured_lines() {
    static std::vector<std::string> lines;
    return lines;
}

class WsLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        captured_lines().clear();
        previous_sink_ = set_ws_line_sink([](std::string_view line) { captured_lines().emplace_back(line); });
        previous_clock_ = set_stream_clock([] { return kNowMs; });
    }
    void TearDown() override {
        set_ws_line_sink(previous_sink_);
        set_stream_clock(previous_clock_);
    }
    // Swapping out the store, rather than copying it, leaves it empty, so a second call returns
    // only the lines written since the first.
    static std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        out.swap(captured_lines());
        return out;
    }

private:
    WsLineSink previous_sink_ = nullptr;
    StreamClock previous_clock_ = nullptr;
};

}  // namespace halvoran::dxtrade::testing_support
