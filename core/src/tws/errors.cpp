/*
 * Classifies client failures by looking at the I/O error code inside a CoreError; only I/O errors
 * count as resets or hit bounds, and any other error falls back to its own message.
 */
#include "halvoran/tws/client.hpp"

#include <cerrno>
#include <system_error>

namespace halvoran::tws {

bool is_connection_reset(const CoreError& error) {
    const auto* io = error.get_if<CoreError::Io>();
    return io && io->code == std::error_code(ECONNRESET, std::generic_category());
}

bool is_bound_hit(const CoreError& error) {
    const auto* io = error.get_if<CoreError::Io>();
    return io && io->code == std::errc::timed_out;
}

std::string client_error_text(const CoreError& error) {
    if (const auto* io = error.get_if<CoreError::Io>()) return io->message;
    return error.message();
}

}  // namespace halvoran::tws
