#include "halvoran/app/order_table.hpp"

#include <algorithm>
#include <utility>

namespace halvoran::app {

namespace {
const std::string kEmpty;
}

const std::optional<std::string>& order_key(const Order& order) {
    return order.order_chain_id ? order.order_chain_id : order.order_id;
}

const std::string& order_sort_key(const Order& order) {
    if (order.transaction_time) return *order.transaction_time;
    if (order.issue_time) return *order.issue_time;
    return kEmpty;
}

bool order_time_newest_first(const Order& a, const Order& b) { return order_sort_key(a) > order_sort_key(b); }

bool order_time_oldest_first(const Order& a, const Order& b) { return order_sort_key(a) < order_sort_key(b); }

void OrderTable::merge(const std::vector<Order>& orders) {
    for (const Order& order : orders) {
        const auto& key = order_key(order);
        if (!key || key->empty()) continue;
        auto it = entries_.find(*key);
        if (it != entries_.end()) {
            it->second = order;
        } else {
            entries_.emplace(*key, order);
        }
    }
}

std::vector<const Order*> sorted_order_refs(const OrderTable& table) {
    std::vector<const OrderTable::Map::value_type*> rows;
    rows.reserve(table.size());
    for (const auto& entry : table.entries()) rows.push_back(&entry);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        const int c = order_sort_key(a->second).compare(order_sort_key(b->second));
        if (c != 0) return c > 0;
        return a->first < b->first;
    });
    std::vector<const Order*> out;
    out.reserve(rows.size());
    for (const auto* row : rows) out.push_back(&row->second);
    return out;
}

std::vector<Order> sorted_orders(const OrderTable& table) {
    std::vector<Order> out;
    out.reserve(table.size());
    for (const Order* order : sorted_order_refs(table)) out.push_back(*order);
    return out;
}

}  // namespace halvoran::app
