#pragma once

// The HTTP steps of the dxTrade connect and the checks around the account
// switch, apart from the WebSocket so each can be driven alone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/http_agent.hpp"
#include "dxtrade/rest_support.hpp"
#include "halvoran/credentials.hpp"
#include "halvoran/trading_state.hpp"

namespace halvoran::dxtrade {

// The base URL with every trailing "/" removed.
std::string connect_base(std::string_view base_url);

// The value of the first content=" at or after the first name="csrf"; empty
// when either is missing.
std::string scrape_csrf(std::string_view page);

// Landing page, CSRF scrape and login; the cookies of both answers go to
// the jar. Returns the CSRF token.
Result<std::string> browser_login(const HttpAgent& agent, std::string_view base, const Credentials& credentials,
                                  CookieJar& jar, const Interrupt& interrupt = {});

// Without allow_live: the snapshot's current account must be a paper account,
// and so must the account the broker will trade in (`trade_account`) when it
// is another one, as the snapshot's account list tells.
Result<void> live_account_guard(const TradingState& snapshot, const std::optional<std::string>& trade_account,
                                bool allow_live);

// "DEFAULT_ORDER_ROUTE_{account} STOCK".
std::string stock_route_key(std::string_view account_id);
// {"body":{"settings":{key:route}},"type":"SAVE_USER_SETTINGS"}
std::string save_user_settings_frame(std::string_view key, std::string_view route);

// Writes one text message on the connect's WebSocket.
using FrameWriter = std::function<Result<void>(std::string_view text)>;

// Makes sure the server's user settings hold a default STOCK route for the
// target account (by WebSocket, else by REST) and returns the route orders
// will carry. Never fails.
std::optional<std::string> default_stock_route_step(const TradingState& snapshot,
                                                    const std::optional<std::string>& target,
                                                    const HttpAgent& agent, std::string_view base,
                                                    std::string_view csrf_token, const CookieJar& jar,
                                                    const FrameWriter& write,
                                                    std::chrono::milliseconds wait_after_write,
                                                    const Interrupt& interrupt = {});

}  // namespace halvoran::dxtrade
