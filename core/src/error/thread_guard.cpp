/*
 * Passes exceptions that escaped a thread to one process-wide sink if one is set, and swallows
 * anything the sink throws, so reporting stays noexcept.
 */
#include "halvoran/thread_guard.hpp"

#include <atomic>

namespace halvoran {

namespace {
std::atomic<EscapedExceptionSink> g_sink{nullptr};
}

void set_escaped_exception_sink(EscapedExceptionSink sink) noexcept { g_sink.store(sink); }

void report_escaped_exception(std::string_view where, const char* what) noexcept {
    if (auto sink = g_sink.load()) {
        try {
            sink(where, what);
        } catch (...) {
        }
    }
}

}  // namespace halvoran
