#include "halvoran/app/order_table.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace halvoran::app {

namespace {

const std::string kEmpty;

// Newest first, equal times by key: a total order over the entries, so a
// changed entry has exactly one place in the view.
bool view_before(const Order* a, const Order* b) {
    const int c = order_sort_key(*a).compare(order_sort_key(*b));
    if (c != 0) return c > 0;
    return *order_key(*a) < *order_key(*b);
}

std::optional<std::string_view> position_effect(const Order& o) {
    if (!o.legs || o.legs->empty() || !o.legs->front().position_effect) return std::nullopt;
    return std::string_view(*o.legs->front().position_effect);
}

// Past this many changed entries, sorting anew is cheaper than moving each.
constexpr std::size_t kMaxPatched = 64;

}  // namespace

bool is_finished(const Order& order) {
    if (!order.status) return false;
    const std::string& s = *order.status;
    return s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" ||
           s == "EXPIRED";
}

namespace {
// Only finished orders that open or close take part in the realized P&L.
bool counts_for_pnl(const Order& o) {
    const auto effect = position_effect(o);
    return effect && (*effect == "OPENING" || *effect == "CLOSING") && is_finished(o);
}
}  // namespace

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

OrderTable& OrderTable::operator=(const OrderTable& other) {
    if (this == &other) return *this;
    entries_ = other.entries_;
    generation_ = std::max(generation_, other.generation_) + 1;
    needs_refill_ = other.needs_refill_;
    sorted_.clear();
    sorted_valid_ = false;
    pnl_valid_ = false;
    return *this;
}

bool OrderTable::merge(const std::vector<Order>& orders) {
    needs_refill_ = false;
    std::vector<const Order*> changed;
    bool pnl_inputs = false;
    for (const Order& order : orders) {
        const auto& key = order_key(order);
        if (!key || key->empty()) continue;
        auto it = entries_.find(*key);
        if (it != entries_.end()) {
            if (it->second == order) continue;
            pnl_inputs = pnl_inputs || counts_for_pnl(it->second) || counts_for_pnl(order);
            it->second = order;
        } else {
            pnl_inputs = pnl_inputs || counts_for_pnl(order);
            it = entries_.emplace(*key, order).first;
        }
        changed.push_back(&it->second);
    }
    if (changed.empty()) return false;
    ++generation_;
    update_view(changed);
    // Orders that neither open nor close a finished fill leave every sum as
    // it was, and the sums are kept by entry, not by row.
    if (pnl_inputs) pnl_valid_ = false;
    return true;
}

void OrderTable::clear() {
    entries_.clear();
    needs_refill_ = true;
    ++generation_;
    sorted_.clear();
    sorted_valid_ = true;
    pnl_.clear();
    pnl_valid_ = true;
}

void OrderTable::update_view(const std::vector<const Order*>& changed) const {
    if (!sorted_valid_) return;
    if (changed.size() > kMaxPatched) {
        sorted_valid_ = false;
        return;
    }
    // Entries never move in memory, so a changed entry is found by address;
    // one seen twice in the same list is placed once.
    const std::unordered_set<const Order*> moved(changed.begin(), changed.end());
    std::erase_if(sorted_, [&](const Order* o) { return moved.contains(o); });
    for (const Order* o : moved) sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), o, view_before), o);
}

const std::vector<const Order*>& OrderTable::newest_first() const {
    if (!sorted_valid_) {
        sorted_.clear();
        sorted_.reserve(entries_.size());
        for (const auto& entry : entries_) sorted_.push_back(&entry.second);
        std::sort(sorted_.begin(), sorted_.end(), view_before);
        sorted_valid_ = true;
    }
    return sorted_;
}

std::vector<Order> sorted_orders(const OrderTable& table) {
    std::vector<Order> out;
    out.reserve(table.size());
    for (const Order* order : table.newest_first()) out.push_back(*order);
    return out;
}

std::optional<Order> order_at_row(const OrderTable& table, std::size_t row) {
    const auto& view = table.newest_first();
    if (row >= view.size()) return std::nullopt;
    return *view[row];
}


namespace {

// The sums of the closing orders of an oldest-first list, in list order:
// each (order, sum) once per closing order considered.
std::vector<std::pair<const Order*, double>> closing_sums(const std::vector<const Order*>& oldest) {
    const auto has_effect = [](const Order& o, std::string_view want) { return position_effect(o) == want; };

    struct OpenFill {
        double price;
        double remaining;
    };
    std::unordered_map<std::string, std::deque<OpenFill>> open;
    for (const Order* o : oldest) {
        if (!has_effect(*o, "OPENING") || !is_finished(*o)) continue;
        if (!o->average_price || !o->filled_quantity) continue;
        const double filled = *o->filled_quantity;
        if (filled == 0.0 || std::isnan(filled)) continue;
        if (!o->instrument || o->instrument->empty()) continue;
        open[*o->instrument].push_back({*o->average_price, std::fabs(filled)});
    }

    std::vector<std::pair<const Order*, double>> sums;
    for (const Order* o : oldest) {
        if (!has_effect(*o, "CLOSING") || !is_finished(*o) || !o->average_price) continue;
        double to_match = o->filled_quantity ? std::fabs(*o->filled_quantity) : 0.0;
        if (to_match == 0.0) continue;
        const auto& key = order_key(*o);
        if (!key || key->empty() || open.empty()) continue;
        const auto list = open.find(o->instrument.value_or(""));
        if (list == open.end()) continue;
        auto& fills = list->second;
        const bool buy = o->side == "BUY";
        const double price = *o->average_price;
        double sum = 0.0;
        while (to_match > 0.0 && !fills.empty()) {
            OpenFill& fill = fills.front();
            const double take = std::min(to_match, fill.remaining);
            sum += buy ? (fill.price - price) * take : (price - fill.price) * take;
            fill.remaining -= take;
            to_match -= take;
            if (fill.remaining < 0.0001) fills.pop_front();
        }
        sums.emplace_back(o, sum);
    }
    return sums;
}

std::vector<const Order*> stable_oldest_first(std::vector<const Order*> orders) {
    std::stable_sort(orders.begin(), orders.end(),
                     [](const Order* a, const Order* b) { return order_time_oldest_first(*a, *b); });
    return orders;
}

}  // namespace

void OrderTable::update_pnl() const {
    if (pnl_valid_) return;
    const auto& view = newest_first();
    // A stable oldest-first sort of the view: its runs of equal times in
    // reverse, each run in its own order; no second sort needed.
    std::vector<const Order*> oldest;
    oldest.reserve(view.size());
    for (std::size_t end = view.size(); end > 0;) {
        std::size_t begin = end - 1;
        while (begin > 0 && order_sort_key(*view[begin - 1]) == order_sort_key(*view[end - 1])) --begin;
        oldest.insert(oldest.end(), view.begin() + static_cast<std::ptrdiff_t>(begin),
                      view.begin() + static_cast<std::ptrdiff_t>(end));
        end = begin;
    }
    // Table keys are unique, so each closing entry has its own sum.
    const auto sums = closing_sums(oldest);
    pnl_.clear();
    pnl_.reserve(sums.size());
    for (const auto& [order, sum] : sums) pnl_[order] = sum;
    pnl_valid_ = true;
}

std::optional<double> OrderTable::realized_pnl_of(const Order& entry) const {
    update_pnl();
    const auto it = pnl_.find(&entry);
    if (it == pnl_.end()) return std::nullopt;
    return it->second;
}

std::unordered_map<std::string, double> realized_pnl(const std::vector<Order>& newest_first) {
    std::vector<const Order*> refs;
    refs.reserve(newest_first.size());
    for (const Order& o : newest_first) refs.push_back(&o);
    return realized_pnl(refs);
}

std::unordered_map<std::string, double> realized_pnl(const std::vector<const Order*>& newest_first) {
    std::unordered_map<std::string, double> result;
    for (const auto& [order, sum] : closing_sums(stable_oldest_first(newest_first))) result[*order_key(*order)] = sum;
    return result;
}

}  // namespace halvoran::app
