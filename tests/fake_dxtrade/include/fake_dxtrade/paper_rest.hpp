#pragma once

// The REST half of the scripted paper account: the browser login, the
// account switch and the trading calls a client makes. Orders placed or
// cancelled come back on every open WebSocket as ORDERS messages, the way a
// dxTrade server reports them.

#include <cstddef>
#include <functional>
#include <string>

#include "fake_dxtrade/fake_server.hpp"

namespace fake_dxtrade {

// The credentials the paper account accepts; made up for the fake server.
inline constexpr const char* kPaperUsername = "demo";
inline constexpr const char* kPaperPassword = "demo-password";
inline constexpr const char* kPaperCsrfToken = "paper-csrf-token";

// Sends every open WebSocket the paper account's whole order list again.
using PaperOrdersPush = std::function<void()>;

// With a `request_log` path, each REST request is appended to that file as
// one line: method, target and body, separated by blanks. `orders` is the
// size of the account's starting order list (paper_orders_json).
PaperOrdersPush serve_paper_rest(FakeDxTradeServer& server, const std::string& request_log = {},
                                 std::size_t orders = 1);

}  // namespace fake_dxtrade
