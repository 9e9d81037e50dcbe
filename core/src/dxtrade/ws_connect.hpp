#pragma once

// Opening the dxTrade Atmosphere WebSocket and reading the snapshot the
// server pushes right after the handshake.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "dxtrade/ws_stream.hpp"
#include "halvoran/error.hpp"
#include "halvoran/trading_state.hpp"

namespace halvoran::dxtrade {

struct WsConnection {
    TradingState state;       // the snapshot, status "Connected"
    std::string tracking_id;  // empty when the snapshot saw none
    std::unique_ptr<WsStream> socket;
};

inline constexpr std::chrono::seconds kSnapshotReadTimeout{15};

struct WsConnectTimings {
    std::chrono::milliseconds read_timeout = kSnapshotReadTimeout;
    // Tested only before a read starts; a read under way runs to its end.
    std::chrono::milliseconds before_accounts{12000};
    std::chrono::milliseconds after_accounts{3000};
};

// A request header value longer than this cannot be sent (Beast holds at
// most 64 KiB per field).
inline constexpr std::size_t kMaxWsHeaderBytes = 65533;

struct WsConnectOptions {
    WsTransportOptions transport;
    WsConnectTimings timings;
};

// The connector URL of a base URL ("https://" becomes "wss://", "http://"
// becomes "ws://"; nothing else changes).
std::string ws_url(std::string_view base_url);

// The exact handshake request, or "Failed to build WS request: {}" naming
// the fault (an invalid URL, a header value with a control character), never
// a header's value. An unsupported scheme is left to the connect.
Result<WsRequest> build_ws_request(std::string_view base_url, std::string_view cookie_header);

// Blocks for the connect and the snapshot (seconds). A close frame during
// the snapshot ends it early; a read that fails (a protocol error of the
// server's, a lost connection) fails the connect with a "[ws]" line, as do
// the connect and the handshake. The transport's interrupt bounds it all.
Result<WsConnection> ws_connect(std::string_view base_url, std::string_view cookie_header);
Result<WsConnection> ws_connect(std::string_view base_url, std::string_view cookie_header,
                                const WsConnectOptions& options);

}  // namespace halvoran::dxtrade
