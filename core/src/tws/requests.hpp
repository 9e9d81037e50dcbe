#pragma once

// Outgoing messages, laid out by the negotiated server version. Each refuses
// what the server cannot take, before anything is written.

#include "halvoran/error.hpp"
#include "halvoran/tws/client.hpp"

#include <string>
#include <string_view>

namespace halvoran::tws::requests {

namespace out {
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
}  // namespace out

Result<std::string> start_api(int client_id);
Result<std::string> managed_accounts();
Result<std::string> account_summary(int sv, int req_id, std::string_view group, std::string_view tags);
Result<std::string> positions(int sv);
Result<std::string> all_open_orders();
Result<std::string> matching_symbols(int sv, int req_id, std::string_view pattern);
Result<std::string> contract_details(int sv, int req_id, const ContractQuery& contract);
Result<std::string> pnl(int sv, int req_id, std::string_view account, std::string_view model_code);
Result<std::string> place_order(int sv, int order_id, const ContractQuery& contract, const OrderRequest& order);
Result<std::string> cancel_order(int sv, int order_id, std::string_view manual_cancel_time);
// The cancel of account summary (63), positions (64) or P&L (93).
Result<std::string> cancel(int cancel_msg, int req_id);

}  // namespace halvoran::tws::requests
