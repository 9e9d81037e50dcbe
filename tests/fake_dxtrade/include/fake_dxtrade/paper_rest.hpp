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

// With a `request_log` path, each REST request is appended to that file as
// one line: method, target and body, separated by blanks.
void serve_paper_rest(FakeDxTradeServer& server, const std::string& request_log = {});

}  // namespace fake_dxtrade
