#include "halvoran/debug.hpp"

#include "halvoran/text.hpp"

#include <cstdlib>

namespace halvoran {

namespace {
bool read_switch() {
    const char* value = std::getenv("HALVORAN_DEBUG");
    return value != nullptr && is_valid_utf8(value);
}
}  // namespace

bool debug_enabled(DebugModule module) {
    // Function-local statics: thread-safe first use, trivially destructible,
    // so detached threads may still read them while the process exits.
    switch (module) {
        case DebugModule::State: {
            static const bool on = read_switch();
            return on;
        }
        case DebugModule::Stream: {
            static const bool on = read_switch();
            return on;
        }
        case DebugModule::Rest: {
            static const bool on = read_switch();
            return on;
        }
    }
    return false;
}

}  // namespace halvoran
