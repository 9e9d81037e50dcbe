#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace halvoran {

// Where a thread body's escaped exception is reported; by default nowhere
// (standard error lies under the full-screen interface). The program points it
// at its debug log. Set it before starting threads.
using EscapedExceptionSink = void (*)(std::string_view where, std::string_view what);
void set_escaped_exception_sink(EscapedExceptionSink sink) noexcept;
void report_escaped_exception(std::string_view where, const char* what) noexcept;

// Runs a thread body so that no exception escapes it: in C++ an escaped
// exception ends the whole program, and traders keep their other windows open.
template <class F>
void run_guarded(std::string_view where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_escaped_exception(where, e.what());
    } catch (...) {
        report_escaped_exception(where, "unknown exception");
    }
}

}  // namespace halvoran
