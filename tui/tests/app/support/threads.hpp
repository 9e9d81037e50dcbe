#pragma once

// The threads of this process by name, so a test can wait for detached ones.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace halvoran::testing {

inline int threads_named(const std::string& name) {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

}  // namespace halvoran::testing
