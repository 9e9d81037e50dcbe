/*
 * Pins down how TradingState::apply folds each BrokerEvent into the state, by comparing whole
 * states against hand-built ones. Orders and positions that arrive before any current account are
 * buffered per account. An Accounts event then shows the current account's lists with symbols
 * filled from the instruments and drops the rest. Metrics are cached by account id and shown again
 * on a switch. Quotes merge per symbol, instruments merge by symbol, and rejections mark the
 * matching orders. Routes, settings and locate destinations are replaced whole. The last tests
 * cover the read-only queries.
 */
#include "halvoran/trading_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_fixtures.hpp"

namespace halvoran {
namespace {

using namespace testing_fixtures;
using E = BrokerEvent;

// s is taken by value, so a caller's base state stays unchanged. Each event is moved into apply in
// order.
TradingState applied(TradingState s, std::vector<BrokerEvent> events) {
    for (auto& e : events) s.apply(std::move(e));
    return s;
}

// A state with account A current, two known accounts and some lists shown.
TradingState with_a_current() {
    // Instruments come first so that pA gets AAPL as its symbol. Accounts comes before the lists
    // so they show at once instead of being buffered.
    TradingState s = TradingState::empty();
    s.apply(E::Instruments{{instrument("i1", "AAPL")}});
    s.apply(E::Accounts{account("A"), {account("A"), account("B")}});
    s.apply(E::Metrics{metrics(100), "A"});
    s.apply(E::Positions{"A", {position("pA", "i1")}});
    s.apply(E::Orders{"A", {order("oA")}});
    return s;
}

TEST(TradingStateEmpty, HasNothingAndReadsDisconnected) {
    const TradingState s = TradingState::empty();
    // empty() equals a default-built state.
    EXPECT_EQ(s, TradingState{});
    EXPECT_EQ(s.status, "Disconnected");
    EXPECT_FALSE(s.metrics);
    EXPECT_FALSE(s.current_account);
    EXPECT_TRUE(s.accounts.empty() && s.positions.empty() && s.orders.empty() &&
                s.instruments.empty() && s.quotes.empty() && s.short_locate_destinations.empty() &&
                s.short_locates.empty() && s.metrics_cache.empty() && s.default_routes.empty() &&
                s.user_settings.empty() && s.buffered_positions.empty() && s.buffered_orders.empty());
}

TEST(TradingStateBuffering, ListsForANamedAccountWaitUntilItBecomesCurrent) {
    TradingState s = applied(TradingState::empty(), {
        E::Instruments{{instrument("i1", "AAPL"), instrument("i2", std::nullopt)}},
        E::Positions{"B", {position("p1", "i1"), position("p2", "i2"), position("p3", "i9"),
                           position("p4", "i1", "KEEP")}},
        E::Orders{"B", {order("first")}},
        E::Orders{"B", {order("second1"), order("second2")}},  // replaces the first list
        E::Orders{"C", {order("forC")}},
    });

    TradingState waiting = TradingState::empty();
    waiting.instruments = {instrument("i1", "AAPL"), instrument("i2", std::nullopt)};
    // Buffered lists get no symbol fill yet.
    waiting.buffered_positions["B"] = {position("p1", "i1"), position("p2", "i2"), position("p3", "i9"),
                                       position("p4", "i1", "KEEP")};
    // The second Orders event for B replaced the first one in its buffer.
    waiting.buffered_orders["B"] = {order("second1"), order("second2")};
    waiting.buffered_orders["C"] = {order("forC")};
    ASSERT_EQ(s, waiting);

    // Making B current moves B's buffers into the shown lists and fills in symbols.
    s.apply(E::Accounts{account("B"), {account("A"), account("B")}});

    TradingState expected = TradingState::empty();
    expected.instruments = waiting.instruments;
    expected.current_account = account("B");
    expected.accounts = {account("A"), account("B")};
    // Filled from the instruments: a found instrument without a symbol leaves
    // none, an unknown id leaves none, an existing symbol stays.
    expected.positions = {position("p1", "i1", "AAPL"), position("p2", "i2"), position("p3", "i9"),
                          position("p4", "i1", "KEEP")};
    expected.orders = {order("second1"), order("second2")};
    EXPECT_EQ(s, expected);  // C's list is gone with the buffers
}

TEST(TradingStateBuffering, AccountsForAnotherAccountDropsTheBufferedLists) {
    const TradingState s = applied(TradingState::empty(), {
        E::Positions{"B", {position("p1", "i1")}},
        E::Orders{"B", {order("o1")}},
        E::Accounts{account("A"), {account("A"), account("B")}},
        // A later switch to B does not bring them back.
        E::AccountSwitched{"B"},
    });

    // No metrics are shown, because none were cached for B.
    TradingState expected = TradingState::empty();
    expected.current_account = account("B");
    expected.accounts = {account("A"), account("B")};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateBuffering, AccountsWithoutACurrentAccountStillEmptiesTheBuffers) {
    const TradingState s = applied(TradingState::empty(), {
        E::Orders{"B", {order("o1")}},
        E::Accounts{std::nullopt, {account("B")}},
    });
    TradingState expected = TradingState::empty();
    expected.accounts = {account("B")};
    EXPECT_EQ(s, expected);
}

// An empty account id matches even with no current account. The lists are shown at once and get
// their symbols filled.
TEST(TradingStateBuffering, ListsNamingNoAccountReplaceTheShownListsAtOnce) {
    const TradingState s = applied(TradingState::empty(), {
        E::Instruments{{instrument("i1", "AAPL")}},
        E::Orders{"", {order("o1")}},
        E::Positions{"", {position("p1", "i1")}},
    });
    TradingState expected = TradingState::empty();
    expected.instruments = {instrument("i1", "AAPL")};
    expected.orders = {order("o1")};
    expected.positions = {position("p1", "i1", "AAPL")};
    EXPECT_EQ(s, expected);
}

// Repeating A as current replaces the account records but keeps A's positions, orders and metrics.
TEST(TradingStateAccounts, RepeatingTheCurrentAccountKeepsListsAndMetricsButTakesTheNewRecords) {
    Account a_now_live = account("A", false);
    a_now_live.account_code = "CODE";
    const TradingState s = applied(with_a_current(), {
        E::Accounts{a_now_live, {a_now_live}},
    });

    TradingState expected = with_a_current();
    expected.current_account = a_now_live;
    expected.accounts = {a_now_live};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateAccounts, LosingTheCurrentAccountClearsWhatBelongedToIt) {
    const TradingState s = applied(with_a_current(), {
        E::Accounts{std::nullopt, {account("A"), account("B")}},
    });

    TradingState expected = with_a_current();
    expected.current_account.reset();
    expected.metrics.reset();
    expected.positions.clear();
    expected.orders.clear();
    EXPECT_EQ(s, expected);  // the cache keeps A's metrics
    // The cache outlives the cleared metrics, so switching back to A can show 100 again.
    EXPECT_EQ(s.metrics_cache.at("A"), metrics(100));
}

TEST(TradingStateMetrics, CacheFollowsAccountSwitches) {
    TradingState s = with_a_current();
    s.apply(E::Metrics{metrics(200), "B"});

    TradingState expected = with_a_current();
    expected.metrics_cache["B"] = metrics(200);
    ASSERT_EQ(s, expected) << "metrics for another account only go to the cache";

    s.apply(E::AccountSwitched{"B"});
    expected.current_account = account("B");
    expected.metrics = metrics(200);
    expected.positions.clear();
    expected.orders.clear();
    ASSERT_EQ(s, expected) << "switching shows the cached metrics at once";

    // Accounts makes A current again and restores its cached metrics of 100. The positions and
    // orders stay empty because the earlier switch cleared them.
    s.apply(E::Accounts{account("A"), {account("A"), account("B")}});
    expected.current_account = account("A");
    expected.metrics = metrics(100);
    EXPECT_EQ(s, expected) << "and back again";
}

TEST(TradingStateMetrics, MetricsNamingNoAccountAreShownButNotCached) {
    TradingState s = applied(TradingState::empty(), {
        E::Accounts{account("A"), {account("A")}},
        E::Metrics{metrics(5), ""},
    });
    TradingState expected = TradingState::empty();
    expected.current_account = account("A");
    expected.accounts = {account("A")};
    expected.metrics = metrics(5);
    ASSERT_EQ(s, expected);

    // Switching to the same account reloads from the cache, which has nothing.
    s.apply(E::AccountSwitched{"A"});
    // A switch reloads metrics from the cache. Metrics with an empty id were never cached, so none
    // are shown.
    expected.metrics.reset();
    EXPECT_EQ(s, expected);
}

TEST(TradingStateMetrics, MetricsWithNoCurrentAccountAreShownAndCached) {
    // With no current account, every id matches, so the metrics are shown. The id is non-empty, so
    // they are cached too.
    const TradingState s = applied(TradingState::empty(), {E::Metrics{metrics(7), "B"}});
    TradingState expected = TradingState::empty();
    expected.metrics = metrics(7);
    expected.metrics_cache["B"] = metrics(7);
    EXPECT_EQ(s, expected);
}

TEST(TradingStateSwitch, SwitchToTheSameAccountKeepsListsAndUnknownIdsChangeNothing) {
    const TradingState before = with_a_current();
    // None of C, "" or a is in the accounts list, since ids compare case-sensitively, so each
    // switch leaves the state as it was.
    for (const char* id : {"C", "", "a"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(applied(before, {E::AccountSwitched{id}}), before);
    }

    TradingState s = applied(before, {E::AccountSwitched{"A"}});
    EXPECT_EQ(s, before);  // same account, its metrics come back from the cache

    // An account whose id is empty can still be switched to when it is in the list.
    TradingState with_empty_id = applied(TradingState::empty(), {
        E::Accounts{account("A"), {account("A"), account("")}},
        E::AccountSwitched{""},
    });
    ASSERT_TRUE(with_empty_id.current_account);
    EXPECT_EQ(with_empty_id.current_account->id, "");
}

TEST(TradingStateLists, ListsForOtherAccountsAreDroppedAndIdsAreCaseSensitive) {
    // Only A matches, so B, "a" and "A " are dropped. Metrics for "a" still reach the cache
    // without being shown.
    const TradingState s = applied(with_a_current(), {
        E::Orders{"B", {order("oB")}},
        E::Positions{"a", {position("pa", "i1")}},
        E::Orders{"A ", {order("oA-space")}},
        E::Metrics{metrics(1), "a"},
    });
    TradingState expected = with_a_current();
    expected.metrics_cache["a"] = metrics(1);
    EXPECT_EQ(s, expected);
}

TEST(TradingStateLists, ListsForTheCurrentAccountReplaceWhole) {
    const TradingState s = applied(with_a_current(), {
        E::Orders{"A", {order("only")}},  // one changed order replaces the list
        E::Positions{"A", {}},            // an empty list empties
    });
    TradingState expected = with_a_current();
    expected.orders = {order("only")};
    expected.positions.clear();
    EXPECT_EQ(s, expected);
}

// A missing field keeps the previous value. Symbols are case-sensitive keys, so aapl gets its own
// entry.
TEST(TradingStateQuotes, UpdatesMergePerSymbolAndAbsentValuesKeepTheOldOnes) {
    const TradingState s = applied(TradingState::empty(), {
        E::PriceUpdate{Quote{1.0, 1.5, 1.2, 10, "AAPL"}},
        E::PriceUpdate{Quote{std::nullopt, std::nullopt, 1.3, std::nullopt, "AAPL"}},
        E::PriceUpdate{Quote{std::nullopt, 9.5, std::nullopt, 20, "aapl"}},
    });
    TradingState expected = TradingState::empty();
    expected.quotes["AAPL"] = Quote{1.0, 1.5, 1.3, 10, "AAPL"};
    expected.quotes["aapl"] = Quote{std::nullopt, 9.5, std::nullopt, 20, "aapl"};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateInstruments, MergeBySymbolKeepsFirstArrivalOrder) {
    // A later instrument with the same symbol takes the earlier one's slot: 4 replaces 1 at the
    // front. Instruments without a symbol share one key, so nosym2 replaces nosym1. New symbols go
    // to the end, and inside one event 7 replaces 6.
    const TradingState s = applied(TradingState::empty(), {
        E::Instruments{{instrument("1", "AAPL", "first"), instrument("2", std::nullopt, "nosym1"),
                        instrument("3", "MSFT")}},
        E::Instruments{{instrument("4", "AAPL", "second"), instrument("5", std::nullopt, "nosym2"),
                        instrument("6", "aapl"), instrument("7", "aapl", "dup in one event")}},
    });
    TradingState expected = TradingState::empty();
    expected.instruments = {instrument("4", "AAPL", "second"), instrument("5", std::nullopt, "nosym2"),
                            instrument("3", "MSFT"), instrument("7", "aapl", "dup in one event")};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateRejections, EveryMatchingOrderIsMarked) {
    TradingState base = TradingState::empty();
    base.orders = {
        order("100", "C1", "AAPL", "WORKING"),  // 0
        order("C1", std::nullopt, "MSFT"),      // 1: id equals the code
        order("200", "X", "AAPL", "REJECTED"),  // 2
        order("300", "Y", "AAPL", "rejected"),  // 3: status compared exactly
        order("400", "Z", "MSFT", "REJECTED"),  // 4
        order(std::nullopt, std::nullopt, std::nullopt, "REJECTED"),  // 5: nothing to compare
    };
    // A matched order's old reason is overwritten. When the order is not matched, it keeps "old".
    base.orders[4].reject_reason = "old";

    struct Case {
        const char* name;
        BrokerEvent::OrderRejection event;
        std::vector<std::size_t> marked;
    };
    // The code matches either order_code or order_id. The symbol matches only orders whose status
    // is exactly REJECTED. When both are given, the marked orders are the union, so order 1 is
    // marked by its id even without a status.
    const std::vector<Case> cases = {
        {"by code or id", {"C1", "", "why"}, {0, 1}},
        {"by symbol, rejected only", {"", "AAPL", "why"}, {2}},
        {"code and symbol together", {"C1", "MSFT", "why"}, {0, 1, 4}},
        {"nothing given", {"", "", "why"}, {}},
        {"no match", {"nope", "GOOG", "why"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TradingState expected = base;
        for (std::size_t i : c.marked) expected.orders[i].reject_reason = "why";
        EXPECT_EQ(applied(base, {c.event}), expected);
    }
}

TEST(TradingStateShortLocates, UpdatesReplaceByIdAndDestinationsReplaceWhole) {
    ShortLocateRequest r1 = locate("r1", "AAPL");
    r1.requested_quantity = 100;
    const ShortLocateRequest r2 = locate("r2", "MSFT");
    ShortLocateRequest r1_quoted = r1;
    r1_quoted.status = ShortLocateStatus::Quoted;
    r1_quoted.rate = 0.05;

    // r1_quoted replaces r1 in its first slot, ahead of r2. Destinations keep only the last list
    // sent.
    const TradingState s = applied(TradingState::empty(), {
        E::ShortLocateUpdate{r1},
        E::ShortLocateUpdate{r2},
        E::ShortLocateUpdate{r1_quoted},
        E::ShortLocateDestinations{{"D1", "D2"}},
        E::ShortLocateDestinations{{"D3"}},
    });
    TradingState expected = TradingState::empty();
    expected.short_locates = {r1_quoted, r2};
    expected.short_locate_destinations = {"D3"};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateMaps, RoutesAndSettingsReplaceWholeAndTickChangesNothing) {
    TradingState start = with_a_current();
    start.status = "Connected";  // only the connects set it
    const TradingState s = applied(start, {
        E::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}},
        E::DefaultRoutes{{{"B", {{"OPTION", "R2"}}}}},
        E::UserSettings{{{"k1", "v1"}}},
        E::UserSettings{{{"k2", "v2"}}},
        E::Tick{},
    });
    // The status stays Connected, and Tick leaves the state unchanged.
    TradingState expected = start;
    expected.default_routes = {{"B", {{"OPTION", "R2"}}}};
    expected.user_settings = {{"k2", "v2"}};
    EXPECT_EQ(s, expected);
}

TEST(TradingStateQueries, AccountMatches) {
    const TradingState none = TradingState::empty();
    const TradingState a = with_a_current();
    struct Case {
        const TradingState* state;
        const char* id;
        bool matches;
    };
    // With no current account, any id matches. An empty id matches whatever the state. Comparison
    // is case-sensitive, so "a" does not match A.
    const Case cases[] = {
        {&none, "", true}, {&none, "X", true}, {&a, "", true},
        {&a, "A", true},   {&a, "a", false},   {&a, "B", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.state->account_matches(c.id), c.matches);
    }
    EXPECT_EQ(none.current_account_id(), std::nullopt);
    EXPECT_EQ(a.current_account_id(), std::optional<std::string>("A"));
}

TEST(TradingStateQueries, HasDefaultStockRouteNeedsTheExactKey) {
    struct Case {
        const char* name;
        std::optional<std::string> current;
        const char* key;
        bool expected;
    };
    // Only the exact user_settings key DEFAULT_ORDER_ROUTE_ followed by the current id and "
    // STOCK" counts. For ACC1 that is "DEFAULT_ORDER_ROUTE_ACC1 STOCK".
    const Case cases[] = {
        {"exact key, any value", "ACC1", "DEFAULT_ORDER_ROUTE_ACC1 STOCK", true},
        {"no current account", std::nullopt, "DEFAULT_ORDER_ROUTE_ACC1 STOCK", false},
        {"other account", "ACC2", "DEFAULT_ORDER_ROUTE_ACC1 STOCK", false},
        {"lower-case id", "acc1", "DEFAULT_ORDER_ROUTE_ACC1 STOCK", false},
        {"underscore instead of blank", "ACC1", "DEFAULT_ORDER_ROUTE_ACC1_STOCK", false},
        {"other instrument type", "ACC1", "DEFAULT_ORDER_ROUTE_ACC1 OPTION", false},
        {"trailing blank", "ACC1", "DEFAULT_ORDER_ROUTE_ACC1 STOCK ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TradingState s = TradingState::empty();
        if (c.current) s.current_account = account(*c.current);
        // The value is empty, which shows that only the key's presence is checked.
        s.user_settings[c.key] = "";
        EXPECT_EQ(s.has_default_stock_route(), c.expected);
    }
}

TEST(TradingStateQueries, ShortLocateStatusNames) {
    const std::pair<ShortLocateStatus, const char*> cases[] = {
        {ShortLocateStatus::Pending, "Pending"},   {ShortLocateStatus::Quoted, "Quoted"},
        {ShortLocateStatus::Accepted, "Accepted"}, {ShortLocateStatus::Declined, "Declined"},
        {ShortLocateStatus::Expired, "Expired"},   {ShortLocateStatus::Failed, "Failed"},
    };
    // short_locate_status_name gives the same names that to_string gives for each status.
    for (const auto& [status, name] : cases) EXPECT_STREQ(short_locate_status_name(status), name);
}

}  // namespace
}  // namespace halvoran
