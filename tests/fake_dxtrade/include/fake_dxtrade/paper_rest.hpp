#pragma once

// The REST half of the scripted paper account: the browser login, the
// account switch and the trading calls a client makes. Orders placed or
// cancelled come back on every open WebSocket as ORDERS messages, the way a
// dxTrade server reports them.

#include <string>

#include "fake_dxtrade/fake_server.hpp"

namespace fake_dxtrade {

// The credentials the paper account accepts; made up for the fake server.
inline constexpr const char* kPaperUsername = "demo";
inline constexpr const char* kPaperPassword = "demo-password";
inline constexpr const char* kPaperCsrfToken = "paper-csrf-token";

void serve_paper_rest(FakeDxTradeServer& server);

}  // namespace fake_dxtrade
