#pragma once

// One part of an Atmosphere frame read as a stream message: the envelope and
// its body in one pass over the text. ORDERS, POSITIONS, QUOTE and
// ACCOUNT_METRICS bodies go straight into their records; other bodies are
// held as values for the dispatcher.

#include <string_view>

#include "dxtrade/message.hpp"
#include "halvoran/error.hpp"

namespace halvoran::dxtrade {

// The message of an envelope, written "[ws] Got message" and dispatched
// exactly as read_ws_envelope and dispatch_ws_message would. A part that is
// no envelope by read_ws_envelope's rules fails with that reader's error,
// word for word. One leading byte order mark is skipped. `padded`: the part
// is followed in memory by json_events::kJsonTextPadding readable bytes.
Result<WsMessage> read_ws_message(std::string_view part, bool padded = false);

}  // namespace halvoran::dxtrade
