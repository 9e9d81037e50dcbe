#include "lines.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace halvoran {

namespace {

void write_to_stderr(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    // One write per line: the three stream threads print their own lines.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// Trivially destructible: a detached stream thread may still print while the
// process exits.
std::atomic<IbkrLineSink> g_sink{nullptr};

}  // namespace

IbkrLineSink set_ibkr_line_sink(IbkrLineSink sink) noexcept {
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

namespace ibkr {

void emit_line(std::string_view line) {
    const IbkrLineSink sink = g_sink.load(std::memory_order_acquire);
    (sink ? sink : write_to_stderr)(line);
}

}  // namespace ibkr
}  // namespace halvoran
