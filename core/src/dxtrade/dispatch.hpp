#pragma once

#include "dxtrade/message.hpp"
#include "dxtrade/wire_records.hpp"

namespace halvoran::dxtrade {

// Reads the body by the message type; exactly one message per envelope. An
// unknown type or a body that cannot be read gives Unhandled with the body as
// it came.
WsMessage dispatch_ws_message(WsEnvelope envelope);

}  // namespace halvoran::dxtrade
