#pragma once

// The REST half's diagnostic lines, caught in memory for a test process.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dxtrade/rest_support.hpp"

namespace halvoran::testing {

inline std::mutex& rest_lines_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& rest_lines_store() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_rest_line(std::string_view line) {
    std::lock_guard lock(rest_lines_mutex());
    rest_lines_store().emplace_back(line);
}
// Installs the catching sink; the lines caught so far are dropped.
inline void catch_rest_lines() {
    dxtrade::set_rest_line_sink(capture_rest_line);
    std::lock_guard lock(rest_lines_mutex());
    rest_lines_store().clear();
}
// The lines caught since the last call.
inline std::vector<std::string> take_lines() {
    std::lock_guard lock(rest_lines_mutex());
    return std::exchange(rest_lines_store(), {});
}

}  // namespace halvoran::testing
