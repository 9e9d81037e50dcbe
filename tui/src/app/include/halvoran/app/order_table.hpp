#pragma once

// The terminal's own table of every order seen since the last clear, one
// entry per order chain, holding the latest copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvoran/records.hpp"

namespace halvoran::app {

class OrderTable {
public:
    using Map = std::unordered_map<std::string, Order>;

    OrderTable() = default;
    // The cached views point into the entries, so a copy starts without them.
    OrderTable(const OrderTable& other) : entries_(other.entries_), generation_(other.generation_) {}
    OrderTable& operator=(const OrderTable& other);
    OrderTable(OrderTable&&) noexcept = default;
    OrderTable& operator=(OrderTable&&) noexcept = default;

    // Merges a list in list order: later copies replace earlier ones with the
    // same key, orders without a usable key are skipped, nothing is removed.
    // An order equal to the stored copy changes nothing. True when an entry
    // was added or replaced.
    bool merge(const std::vector<Order>& orders);
    // Empties the table; until the next merge `needs_refill` says so.
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Map& entries() const { return entries_; }

    // Changes exactly when the entries change.
    std::uint64_t generation() const { return generation_; }
    bool needs_refill() const { return needs_refill_; }

    // The entries newest first (equal times by table key), kept until the
    // entries change; the pointers are valid as long as the view.
    const std::vector<const Order*>& newest_first() const;
    // The realized P&L (`realized_pnl`) of an entry of the table; kept until
    // an entry changes that the P&L depends on.
    std::optional<double> realized_pnl_of(const Order& entry) const;

private:
    void update_view(const std::vector<const Order*>& changed) const;
    void update_pnl() const;

    Map entries_;
    std::uint64_t generation_ = 0;
    bool needs_refill_ = false;

    mutable std::vector<const Order*> sorted_;
    mutable bool sorted_valid_ = false;
    mutable std::unordered_map<const Order*, double> pnl_;
    mutable bool pnl_valid_ = false;
};

// orderChainId when present (even empty), else orderId.
const std::optional<std::string>& order_key(const Order& order);

// transactionTime when present, else issueTime, else the empty text.
const std::string& order_sort_key(const Order& order);

// Byte-wise comparison of the sort keys.
bool order_time_newest_first(const Order& a, const Order& b);
bool order_time_oldest_first(const Order& a, const Order& b);

// Copies of every entry, newest first. Equal times are ordered by table key,
// so a row does not move under the selection from one frame to the next.
std::vector<Order> sorted_orders(const OrderTable& table);

// A copy of the order at `row` of the newest-first view; none past its end.
std::optional<Order> order_at_row(const OrderTable& table, std::size_t row);

// Finished: "FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED".
bool is_finished(const Order& order);

// Realized P&L of finished closing orders, first in first out against
// finished opening fills of the same instrument; keyed by order key.
std::unordered_map<std::string, double> realized_pnl(const std::vector<Order>& newest_first);
std::unordered_map<std::string, double> realized_pnl(const std::vector<const Order*>& newest_first);

}  // namespace halvoran::app
