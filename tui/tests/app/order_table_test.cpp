/*
 * Tests OrderTable, which merges order lists into entries keyed by chain id, falling back to order
 * id, and keeps a newest-first view along with each order's realized P&L. Times sort as plain
 * bytes: transaction time first, then issue time, with ties broken by key. The later tests compare
 * the kept view and P&L after each merge with a fresh sort and a fresh realized_pnl over
 * sorted_orders. merge's return value, generation() and needs_refill() show when the views are
 * rebuilt.
 */
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/order_table.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A nullopt argument leaves that field absent, which the tests treat as different from a present
// but empty string.
Order make(std::optional<std::string> chain, std::optional<std::string> id,
           std::optional<std::string> tx = std::nullopt, std::optional<std::string> issue = std::nullopt,
           std::optional<std::string> status = std::nullopt) {
    Order o;
    o.order_chain_id = std::move(chain);
    o.order_id = std::move(id);
    o.transaction_time = std::move(tx);
    o.issue_time = std::move(issue);
    o.status = std::move(status);
    return o;
}

// The entries are listed in the table's own iteration order, so callers compare them without
// regard to order.
std::vector<std::string> keys(const OrderTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t.entries()) out.push_back(k);
    return out;
}

std::vector<std::string> sorted_ids(const OrderTable& t) {
    std::vector<std::string> out;
    for (const auto& o : sorted_orders(t)) out.push_back(order_key(o).value_or("<none>"));
    return out;
}

// An empty chain id skips the order outright rather than falling back to the order id, so only
// "C1" and "2" are kept.
TEST(OrderTable, KeysAreChainIdElseOrderIdAndEmptyKeysAreSkipped) {
    OrderTable t;
    t.merge({
        make("C1", "1"),
        make(std::nullopt, "2"),
        make("", "3"),                  // chain id present but empty: skipped, the order id does not stand in
        make(std::nullopt, ""),         // empty order id
        make(std::nullopt, std::nullopt),
    });
    EXPECT_THAT(keys(t), UnorderedElementsAre("C1", "2"));
}

// Within one list, a later copy of a key replaces the earlier one. A merge only adds or replaces
// entries, so an empty list changes nothing; only clear() removes them.
TEST(OrderTable, LaterCopiesWinAndMergeNeverRemoves) {
    OrderTable t;
    t.merge({make("A", "1", std::nullopt, std::nullopt, "WORKING"), make("B", "2"),
             make("A", "1", std::nullopt, std::nullopt, "FILLED")});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.entries().at("A").status, "FILLED");

    // A list holding one changed order replaces only that entry.
    t.merge({make("B", "2", std::nullopt, std::nullopt, "CANCELLED")});
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.entries().at("A").status, "FILLED");
    EXPECT_EQ(t.entries().at("B").status, "CANCELLED");

    t.merge({});
    EXPECT_EQ(t.size(), 2u);

    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_THAT(sorted_orders(t), IsEmpty());
}

// A transaction time is used when present and non-empty, otherwise the issue time. new (13:00),
// issue-only (12:00), mid (11:00) and old (10:00) therefore come first. empty-tx, none-a and
// none-b have no usable time, so they tie and are ordered by key ascending.
TEST(OrderTable, SortedNewestFirstByTransactionElseIssueTime) {
    OrderTable t;
    t.merge({
        make("old", "1", "2024-03-01T10:00:00Z"),
        make("issue-only", "2", std::nullopt, "2024-03-01T12:00:00Z"),
        make("new", "3", "2024-03-01T13:00:00Z", "2024-03-01T09:00:00Z"),
        // Present but empty transaction time: counts as empty, the issue time does not stand in.
        make("empty-tx", "4", "", "2024-03-01T23:00:00Z"),
        make("none-b", "5"),
        make("none-a", "6"),
        make("mid", "7", "2024-03-01T11:00:00Z"),
    });
    EXPECT_THAT(sorted_ids(t), ElementsAre("new", "issue-only", "mid", "old", "empty-tx", "none-a", "none-b"));
}

// With fifty equal times the order is by key alone. is_sorted on the strings checks byte order,
// where "k10" comes before "k2". Merging a copy with the same time keeps k7 in its place.
TEST(OrderTable, EqualTimesAreOrderedByKeyEveryTime) {
    OrderTable t;
    for (int i = 0; i < 50; ++i) {
        t.merge({make("k" + std::to_string(i), std::nullopt, "2024-03-01T10:00:00Z")});
    }
    const auto first = sorted_ids(t);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    t.merge({make("k7", std::nullopt, "2024-03-01T10:00:00Z")});  // a fresh copy does not move it
    EXPECT_EQ(sorted_ids(t), first);
}

// Both comparators are strict: an order never precedes itself in either direction. Under
// oldest-first, a time that is a prefix of another comes first.
TEST(OrderTable, SortKeysCompareAsBytes) {
    Order a = make("a", "1", "2024-03-01T10:00:00Z");
    Order b = make("b", "2", "2024-03-01T10:00:00");  // a prefix sorts first
    Order c = make("c", "3", "\xC3\xA9");             // a high byte sorts after ASCII
    EXPECT_TRUE(order_time_newest_first(a, b));
    EXPECT_TRUE(order_time_oldest_first(b, a));
    EXPECT_TRUE(order_time_newest_first(c, a));
    EXPECT_FALSE(order_time_newest_first(a, a));
    EXPECT_FALSE(order_time_oldest_first(a, a));
}


// Every entry has a key, so dereferencing order_key here is expected to succeed.
std::vector<std::string> view_ids(const OrderTable& t) {
    std::vector<std::string> out;
    for (const Order* o : t.newest_first()) out.push_back(*order_key(*o));
    return out;
}

// The kept view and P&L of `kept` against those of a table that sorts and
// computes afresh.
void expect_as_fresh(const OrderTable& kept) {
    // Because the copy starts without views, the first read of `fresh` sorts and computes from
    // scratch.
    OrderTable fresh;
    fresh = kept;  // a copy starts without the views
    EXPECT_EQ(view_ids(kept), view_ids(fresh));
    EXPECT_EQ(view_ids(kept), sorted_ids(kept));
    // A key missing from the realized_pnl map means that order realized nothing, so
    // realized_pnl_of must give nullopt for it.
    const auto by_key = realized_pnl(sorted_orders(kept));
    for (const auto& [key, entry] : kept.entries()) {
        const auto it = by_key.find(key);
        const std::optional<double> want = it == by_key.end() ? std::nullopt : std::optional<double>(it->second);
        EXPECT_EQ(kept.realized_pnl_of(entry), want) << key;
    }
}

TEST(OrderTable, TheKeptViewFollowsEveryChangeAsAFreshSortWould) {
    using testing::order;
    // The hour is "1" followed by i % 10, giving 10 to 19, so three start orders share each time.
    // The many orders use hours 00 to 09, which are older than every start order.
    const auto at = [](const std::string& id, const std::string& time) { return order(id).instrument("X").time(time); };
    // Thirty orders at ten distinct times, so many share a time.
    std::vector<Order> start;
    for (int i = 0; i < 30; ++i) start.push_back(at("o" + std::to_string(i), "2024-03-01T1" + std::to_string(i % 10) + ":00:00Z"));
    std::vector<Order> many;
    for (int i = 0; i < 100; ++i) many.push_back(at("m" + std::to_string(i), "2024-03-01T0" + std::to_string(i % 10) + ":00:00Z"));
    // The opening fill buys 10 at 100.0 and the later closing fill sells 4 at 103.5, so the close
    // realizes P&L against the open.
    std::vector<Order> fills = {
        order("open").instrument("X").status("FILLED").effect("OPENING").fill(100.0, 10).time("2024-03-01T09:00:00Z"),
        order("close").instrument("X").status("FILLED").effect("CLOSING").side("SELL").fill(103.5, 4).time("2024-03-01T15:00:00Z"),
    };

    struct Case {
        const char* name;
        std::vector<std::vector<Order>> lists;
    };
    const Case cases[] = {
        {"a new order, newest", {{at("n", "2024-03-01T23:00:00Z")}}},
        {"a new order among equal times", {{at("o15", "2024-03-01T15:00:00Z"), at("o05b", "2024-03-01T15:00:00Z")}}},
        {"a later time moves an order to the top", {{at("o0", "2024-03-01T23:59:00Z")}}},
        {"an earlier time moves it to the bottom", {{at("o9", "2024-03-01T00:00:00Z")}}},
        {"a changed status keeps its place", {{order("o3").instrument("X").status("FILLED").time("2024-03-01T13:00:00Z")}}},
        {"the time goes, the issue time stands in", {{order("o4").instrument("X").issue_time("2024-03-01T12:30:00Z")}}},
        {"one key twice in a list", {{at("o6", "2024-03-01T01:00:00Z"), at("o6", "2024-03-01T22:00:00Z")}}},
        {"one list after another", {{at("o1", "2024-03-01T20:00:00Z")}, {at("o2", "2024-03-01T21:00:00Z")}, {at("o1", "2024-03-01T05:00:00Z")}}},
        {"a long list", {many}},
        {"fills that realize P&L, then a change of the closing fill", {fills, {order("close").instrument("X").status("FILLED").effect("CLOSING").side("SELL").fill(99.0, 4).time("2024-03-01T15:00:00Z")}}},
        {"a working closing order, which then fills before the other close",
         {fills,
          {order("late").instrument("X").status("WORKING").effect("CLOSING").side("SELL").time("2024-03-01T12:00:00Z")},
          {order("late").instrument("X").status("FILLED").effect("CLOSING").side("SELL").fill(101.0, 8).time("2024-03-01T12:00:00Z")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderTable t;
        t.merge(start);
        // Checking before any change makes the later checks test an update to an existing view
        // rather than a first build.
        expect_as_fresh(t);  // the view exists before the changes
        for (const auto& list : c.lists) {
            t.merge(list);
            expect_as_fresh(t);
        }
    }
}

// merge returns true only when an entry changed. A copy equal to the stored order changes nothing,
// so the generation and the very Order pointers in the view stay the same.
TEST(OrderTable, TheViewsAreKeptUntilTheEntriesChange) {
    using testing::order;
    OrderTable t;
    EXPECT_TRUE(t.merge({order("a").time("2024-03-01T10:00:00Z"), order("b").time("2024-03-01T11:00:00Z")}));
    const auto first = t.generation();
    const Order* const top = t.newest_first().front();

    // The same orders again: nothing changes, the views stay.
    EXPECT_FALSE(t.merge({order("a").time("2024-03-01T10:00:00Z")}));
    EXPECT_FALSE(t.merge({}));
    EXPECT_EQ(t.generation(), first);
    EXPECT_EQ(t.newest_first().front(), top);

    // A changed copy is a change, and the view shows it.
    EXPECT_TRUE(t.merge({order("a").time("2024-03-01T12:00:00Z")}));
    EXPECT_NE(t.generation(), first);
    EXPECT_EQ(view_ids(t), (std::vector<std::string>{"a", "b"}));

    // A clear empties the views; the next merge fills the table back.
    const auto before_clear = t.generation();
    EXPECT_FALSE(t.needs_refill());
    t.clear();
    EXPECT_NE(t.generation(), before_clear);
    EXPECT_TRUE(t.needs_refill());
    EXPECT_THAT(t.newest_first(), IsEmpty());
    t.merge({order("c")});
    EXPECT_FALSE(t.needs_refill());
    EXPECT_EQ(view_ids(t), (std::vector<std::string>{"c"}));
}

// Row 0 is "new" and row 1 is "old" in the newest-first view; row 2 lies past the end, so nothing
// is returned.
TEST(OrderTable, OrderAtRowCopiesTheRowOfTheView) {
    using testing::order;
    OrderTable t;
    t.merge({order("old").time("2024-03-01T10:00:00Z"), order("new").time("2024-03-01T11:00:00Z")});
    ASSERT_TRUE(order_at_row(t, 1).has_value());
    EXPECT_EQ(order_at_row(t, 1)->order_id, "old");
    EXPECT_EQ(order_at_row(t, 2), std::nullopt);
}

}  // namespace
}  // namespace halvoran::app
