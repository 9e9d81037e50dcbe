#pragma once

// Short locates on the stream: destination lists, locate orders, and single
// locate updates, all turned into the core's ShortLocateRequest.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dxtrade/message.hpp"
#include "dxtrade/wire_records.hpp"
#include "halvoran/records.hpp"

namespace halvoran::dxtrade {

// SHORT_LOCATE_DESTINATIONS, SHORT_LOCATE_ORDER and the four update types;
// Unhandled with the body as it came when it cannot be used.
WsMessage short_locate_message(std::string type, nlohmann::json body);

// Zero means absent: no creation time means now, no offered quantity no offer.
ShortLocateRequest order_wire_to_request(ShortLocateOrderWire wire);

// Only absence counts. Nothing when the body names neither id nor requestId.
std::optional<ShortLocateRequest> update_body_to_request(ShortLocateUpdateBody body);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC, the milliseconds
// dropped; "" before 1970 unless on a whole second, and "" out of range.
std::string locate_time_text(std::int64_t millis);

}  // namespace halvoran::dxtrade
