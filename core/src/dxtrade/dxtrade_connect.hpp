#pragma once

// The dxTrade connect with its waits and outside services made replaceable,
// so tests can run it against a fake server in well under its real time.

#include <chrono>
#include <optional>
#include <string>

#include "dxtrade/ws_connect.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/config.hpp"
#include "halvoran/credentials.hpp"

namespace halvoran::dxtrade {

struct DxTradeConnectOptions {
    // Where the user name and password come from; the platform store by default.
    CredentialStore* credentials = nullptr;
    // Extra trust anchors for HTTPS (a PEM file) and the WebSocket; test code only.
    std::optional<std::string> ca_file;
    std::chrono::seconds stall_timeout{60};
    WsConnectOptions ws;
    // After the account switch: the wait, then the drain and its reads.
    std::chrono::milliseconds switch_wait{2000};
    std::chrono::milliseconds drain{2000};
    std::chrono::milliseconds drain_read{500};
    // After the route was written on the WebSocket.
    std::chrono::milliseconds route_wait{500};
};

ConnectResult dxtrade_connect_with(const Config& config, const DxTradeConnectOptions& options);

}  // namespace halvoran::dxtrade
