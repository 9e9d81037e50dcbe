#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/order_table.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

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

}  // namespace
}  // namespace halvoran::app
