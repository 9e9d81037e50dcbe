#include "lines.hpp"

#include <atomic>

#include "halvoran/text.hpp"

namespace halvoran {

namespace {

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
    (sink ? sink : write_stderr_line)(line);
}

}  // namespace ibkr
}  // namespace halvoran
