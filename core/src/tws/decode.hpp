#pragma once

// Incoming messages by id, laid out by the negotiated server version.

#include "halvoran/tws/messages.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvoran::tws::decode {

namespace in {
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kManagedAccts = 15;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
}  // namespace in

struct NextValidId {
    int order_id = 0;
};

// One decoded payload. `key` is the request or order id when it could be read
// even if the rest failed, so a failure still reaches the right waiter.
struct Decoded {
    int msg_id = 0;
    bool known = false;
    std::optional<int> key;
    std::optional<Message> message;
    std::optional<NextValidId> next_valid_id;
    // Set when a known message failed to decode.
    std::string problem;
};

Decoded decode(std::string_view payload, int server_version);

}  // namespace halvoran::tws::decode
