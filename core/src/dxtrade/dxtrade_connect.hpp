#pragma once

// The dxTrade connect with its waits and outside services made replaceable,
// so tests can run it against a fake server in well under its real time.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "dxtrade/http_agent.hpp"
#include "dxtrade/ws_connect.hpp"
#include "dxtrade/ws_reader.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/config.hpp"
#include "halvoran/credentials.hpp"

namespace halvoran::dxtrade {

// Generous: the slowest connect the waits and windows allow stays well below.
inline constexpr std::chrono::minutes kConnectTimeout{3};

struct DxTradeConnectOptions {
    // Where the user name and password come from; the platform store by default.
    CredentialStore* credentials = nullptr;
    // Extra trust anchors for HTTPS (a PEM file) and the WebSocket; test code only.
    std::optional<std::string> ca_file;
    std::chrono::seconds stall_timeout{60};
    std::chrono::milliseconds transfer_timeout{kTransferTimeout};
    // The whole connect, from the first request to the broker built.
    std::chrono::milliseconds connect_timeout{kConnectTimeout};
    // Asked for when the trader gave the connect up (d or q): every request,
    // WebSocket and wait of it ends at once.
    std::stop_token stop;
    WsConnectOptions ws;
    // After the account switch: the wait, then the drain and its reads.
    std::chrono::milliseconds switch_wait{2000};
    std::chrono::milliseconds drain{2000};
    std::chrono::milliseconds drain_read{500};
    // After the route was written on the WebSocket.
    std::chrono::milliseconds route_wait{500};
    // The stream reader's read time-out, a Tick each.
    std::chrono::milliseconds stream_tick{kStreamReadTimeout};
};

// Throws nothing: whatever a step throws becomes the connect's CoreError.
ConnectResult dxtrade_connect_with(const Config& config, const DxTradeConnectOptions& options);

}  // namespace halvoran::dxtrade
