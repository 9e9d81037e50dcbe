/*
 * Keeps one process-wide debug log descriptor, which open_debug_log swaps in and debug_log_line
 * writes to, both under the slot's mutex. Control characters in each line are escaped except for a
 * final newline. Failures while opening or writing are swallowed, so callers do not see them.
 */
#include "halvoran/app/debug_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "halvoran/text.hpp"

namespace halvoran::app {

namespace {

struct DebugLogSlot {
    std::mutex mutex;
    int fd = -1;
};

// Leaked on purpose: detached threads report escaped exceptions here, and the
// slot must outlive every one of them.
DebugLogSlot& slot() {
    static DebugLogSlot* s = new DebugLogSlot();
    return *s;
}

// Retries after EINTR and continues after short writes; any other error, or a write of zero bytes,
// silently drops the rest of the line.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string expand_debug_log_path(std::string_view path) {
    // Only a leading "~/" is expanded, so "~/logs/d.txt" becomes "$HOME/logs/d.txt", while a bare
    // "~" or "~user" stays as written.
    if (path.substr(0, 2) != "~/") return std::string(path);
    const char* home = std::getenv("HOME");
    std::string base = (home != nullptr && is_valid_utf8(home)) ? std::string(home) : std::string(".");
    return base + "/" + std::string(path.substr(2));
}

void open_debug_log(std::string_view path) {
    try {
        const std::string expanded = expand_debug_log_path(path);
        if (expanded.empty()) return;
        const std::filesystem::path p(expanded);
        if (p.has_parent_path()) {
            std::error_code ec;
            // Errors from creating the directories are ignored; if the directory is missing, the
            // open below fails and the function returns.
            std::filesystem::create_directories(p.parent_path(), ec);
        }
        // Appends to the file, creates it readable and writable by the owner only, and closes it
        // on exec.
        const int fd = ::open(expanded.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        auto& s = slot();
        int old = -1;
        {
            std::lock_guard lock(s.mutex);
            old = s.fd;
            s.fd = fd;
        }
        if (old >= 0) ::close(old);
    } catch (...) {
        // A debug log that cannot be opened is not reported.
    }
}

void debug_log_line(std::string_view line) {
    try {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        if (s.fd < 0) return;
        const bool ends_in_newline = !line.empty() && line.back() == '\n';
        // Only the text before a final newline is escaped, so that newline is written as it is.
        std::string text = escape_controls(ends_in_newline ? line.substr(0, line.size() - 1) : line);
        if (ends_in_newline) text += '\n';
        write_all(s.fd, text);
    } catch (...) {
        // Failed writes are ignored.
    }
}

bool debug_log_is_open() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.fd >= 0;
}

}  // namespace halvoran::app
