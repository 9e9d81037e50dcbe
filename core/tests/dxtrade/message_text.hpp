#pragma once

// A short text naming a message, so frame tables can list what they expect.

#include <array>
#include <string>

#include "dxtrade/message.hpp"

namespace halvoran::dxtrade::testing_support {

inline std::string message_text(const WsMessage& m) {
    static constexpr std::array<const char*, 16> names{
        "Accounts",      "AccountSwitched",        "AccountMetrics",    "Orders",
        "Positions",     "Instruments",            "Quotes",            "Trades",
        "Summaries",     "ShortLocateDestinations", "ShortLocateUpdate", "ShortLocateOrders",
        "DefaultRoutes", "UserSettings",           "OrderRejection",    "Unhandled"};
    std::string out = names[m.variant().index()];
    if (const auto* u = m.get_if<WsMessage::Unhandled>()) out += " " + u->type + " " + u->body.dump();
    return out;
}

}  // namespace halvoran::dxtrade::testing_support
