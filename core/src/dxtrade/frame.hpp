#pragma once

// One Atmosphere text frame: messages, size prefixes and the tracking id,
// joined by "|".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/message.hpp"

namespace halvoran::dxtrade {

struct WsFrame {
    // The 36-character Atmosphere tracking id, when the frame held one.
    std::optional<std::string> tracking_id;
    // One message per envelope read, in frame order.
    std::vector<WsMessage> messages;
};

// Never fails: a part that cannot be read is dropped after its debug line.
WsFrame parse_ws_frame(std::string_view frame);

// The same for a frame followed in memory by json_events::kJsonTextPadding
// readable bytes (a message the WebSocket read): its parts are parsed where
// they lie.
WsFrame parse_padded_ws_frame(std::string_view frame);

}  // namespace halvoran::dxtrade
