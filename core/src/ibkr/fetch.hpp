#pragma once

// The snapshot fetches, shared by the connect, the stream threads and the
// refreshes. A positions or open-orders list is complete only when TWS's end
// marker arrived; anything short of it is a failure, reported once as an
// "[ibkr] failed to fetch …" line, so no caller shows a cut list as the
// whole one.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "halvoran/error.hpp"
#include "halvoran/records.hpp"
#include "halvoran/tws/client.hpp"

namespace halvoran::ibkr {

// The account's positions of a non-zero size, in the order TWS sent them.
// `asked` runs once the request has gone out, before any reply is read.
// `unanswered`, when given, is set when the fetch failed because TWS did not
// answer within `bound` on a connection that stays open.
Result<std::vector<Position>> fetch_positions(tws::Client& client, std::string_view account_id,
                                              std::chrono::milliseconds bound,
                                              const std::function<void()>& asked = {},
                                              bool* unanswered = nullptr);

// The open orders of every account of the login, each paired with the
// status of its id that arrived before it.
Result<std::vector<Order>> fetch_open_orders(tws::Client& client, std::chrono::milliseconds bound);

// Absent on any failure and when no summary row was usable; writes nothing.
std::optional<AccountMetrics> fetch_account_metrics(tws::Client& client, std::string_view account_id,
                                                    std::chrono::milliseconds bound);

// What is left of a bound that ends at `deadline`; never negative. A bound
// covers a whole exchange: a TWS that trickles replies must not hold the
// caller longer than one that stays silent.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline);

}  // namespace halvoran::ibkr
