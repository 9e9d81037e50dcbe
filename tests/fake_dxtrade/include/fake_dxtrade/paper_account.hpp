#pragma once

// A scripted paper account, as the standalone server streams it: the frames
// a dxTrade server pushes right after the WebSocket opens, and quotes that
// move afterwards.

#include <cstddef>
#include <string>
#include <vector>

#include "fake_dxtrade/fake_server.hpp"

namespace fake_dxtrade {

inline constexpr const char* kPaperAccountId = "DEMO-PAPER-1";

// The demo's two positions and one order; more of each are generated after
// those, as a large account has them (each order with its instruments value).
struct PaperAccountSize {
    std::size_t positions = 2;
    std::size_t orders = 1;
};

// Accounts, metrics, positions, orders and instruments, then first quotes.
std::vector<std::string> paper_snapshot_frames(const PaperAccountSize& size = {});

// The orders the paper account starts with, as the JSON array an ORDERS
// message carries.
std::string paper_orders_json(std::size_t orders = 1);

// The quotes of step `n`: bid and ask of every instrument walk a little.
std::string paper_quote_frame(std::size_t n);

// Every WebSocket that opens gets the snapshot.
void serve_paper_account(FakeDxTradeServer& server, const PaperAccountSize& size = {});

}  // namespace fake_dxtrade
