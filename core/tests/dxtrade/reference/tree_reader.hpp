#pragma once

// The stream reader as it was before ORDERS, POSITIONS, QUOTE and
// ACCOUNT_METRICS were read from parser events: every part parsed into an
// envelope holding its body as a value, the records read from that value.
// Kept for the differential test only, so the event readers are compared
// with an implementation of their own rather than with themselves.

#include <string_view>

#include "dxtrade/frame.hpp"
#include "dxtrade/message.hpp"
#include "halvoran/error.hpp"

namespace halvoran::dxtrade::reference {

// One part: the message, or the envelope reader's failure.
Result<WsMessage> tree_read_message(std::string_view part);

// A whole frame, walked as parse_ws_frame walks it.
WsFrame tree_parse_frame(std::string_view frame);

// The same walk with another part reader: the re-join of parts cut at a "|"
// as it was first written, its scan run to the frame's end for each part.
WsFrame walk_frame(std::string_view frame, Result<WsMessage> (*read)(std::string_view));

}  // namespace halvoran::dxtrade::reference
