#pragma once

// The terminal's own table of every order seen since the last clear, one
// entry per order chain, holding the latest copy.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvoran/records.hpp"

namespace halvoran::app {

class OrderTable {
public:
    using Map = std::unordered_map<std::string, Order>;

    // Merges a list in list order: later copies replace earlier ones with the
    // same key, orders without a usable key are skipped, nothing is removed.
    void merge(const std::vector<Order>& orders);
    void clear() { entries_.clear(); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Map& entries() const { return entries_; }

private:
    Map entries_;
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

// The same order without the copies: pointers into `table`, valid until it changes.
std::vector<const Order*> sorted_order_refs(const OrderTable& table);

}  // namespace halvoran::app
