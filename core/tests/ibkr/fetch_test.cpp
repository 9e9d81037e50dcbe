/*
 * Calls the account-summary, position and open-order fetch functions directly on a TWS client
 * connected to the fake server. Each test checks both what the function returns and what it wrote.
 * Each fetch sends one request and, where TWS has a cancel for it, exactly one cancel. A list that
 * TWS closes or never finishes within the given bound is a failure and logs a single line.
 */
#include "fetch.hpp"

#include "../tws/tws_fixture.hpp"
#include "ibkr_fixture.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {
namespace {

using namespace testing;
using fake_tws::FakeOrder;
using fake_tws::FakePosition;
using fake_tws::PaperAccount;
using fake_tws::Received;
using fake_tws::Session;

class IbkrFetch : public IbkrTest {
protected:
    std::shared_ptr<tws::Client> client() {
        auto c = tws::Client::connect("127.0.0.1", tws_.port(), 1, fast().bounds);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        // Throwing ends the test body here instead of using an absent client.
        if (!c) throw std::runtime_error("no client");
        return std::move(c).value();
    }
};

TEST_F(IbkrFetch, AccountSummaryAsksForTheThirtyTagsAndCancelsOnce) {
    PaperAccount a = fake_tws::demo_account();
    // TotalCashValue arrives in USD, BASE and EUR, and the expected 100 is the BASE row. "1e3"
    // parses to 1000. The DU999 row belongs to another account and sets nothing.
    a.summary = {
        {"DU123456", "TotalCashValue", "90", "USD"},
        {"DU123456", "TotalCashValue", "100", "BASE"},
        {"DU123456", "TotalCashValue", "80", "EUR"},
        {"DU123456", "NetLiquidation", "1e3", "USD"},
        {"DU123456", "RealizedPnL", "-4.5", "USD"},
        {"DU999", "BuyingPower", "7", "USD"},
    };
    tws_.set_account(a);
    auto c = client();
    const std::optional<AccountMetrics> m = fetch_account_metrics(*c, "DU123456", 2s);
    ASSERT_TRUE(m);
    AccountMetrics expected;
    expected.cash_without_loan = 100;
    expected.net_liquidation = 1000;
    expected.day_closed_pl = -4.5;
    EXPECT_EQ(*m, expected);
    // Lets the client's pending writes reach the fake before its received messages are counted.
    tws::testing::wait_written(tws_, *c);
    const auto requests = tws_.received(62);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fields,
              (std::vector<std::string>{"62", "1", requests[0].at(2), "All", account_summary_tag_text()}));
    const auto cancels = tws_.received(63);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].fields, (std::vector<std::string>{"63", "1", requests[0].at(2)}));
}

TEST_F(IbkrFetch, AccountSummaryEndedByAnErrorIsAbsentAndStillCancelledOnce) {
    // The reply sends one row and then error 322 for the same request id.
    tws_.on(62, [](Session& s, const Received& r) {
        s.send_summary_row(std::stoi(r.at(2)), {"DU123456", "TotalCashValue", "5", "USD"});
        s.send_error(std::stoi(r.at(2)), 322, "Maximum number of account summary requests exceeded");
    });
    auto c = client();
    const std::optional<AccountMetrics> m = fetch_account_metrics(*c, "DU123456", 2s);
    // The rows read before the error count.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cash_without_loan, 5.0);
    tws::testing::wait_written(tws_, *c);
    EXPECT_EQ(tws_.received(63).size(), 1u);
    // An error that ends the summary is not logged, and the cancel still goes out once.
    EXPECT_TRUE(lines().all().empty());
}

TEST_F(IbkrFetch, PositionsOfOneAccountWithASizeAndOneCancel) {
    PaperAccount a = fake_tws::demo_account();
    // Only rows whose account matches "DU222" exactly survive, so "du222" is dropped. The
    // zero-size CLOSED row is dropped too, leaving XYZ and BBB. uid joins account and contract id,
    // and cost is 100 × 20.5 = 2050 for the -100 short.
    a.positions = {
        FakePosition{"DU111", 1, "AAA", "STK", "USD", 5, 1},
        FakePosition{"DU222", 756, "XYZ", "STK", "USD", -100, 20.5},
        FakePosition{"DU222", 3, "CLOSED", "STK", "USD", 0, 9},
        FakePosition{"du222", 4, "CASE", "STK", "USD", 1, 1},
        FakePosition{"DU222", 5, "BBB", "STK", "USD", 2, 3},
    };
    tws_.set_account(a);
    auto c = client();
    Result<std::vector<Position>> positions = fetch_positions(*c, "DU222", 2s);
    ASSERT_TRUE(positions) << positions.error().message();
    ASSERT_EQ(positions.value().size(), 2u);
    EXPECT_EQ(positions.value()[0].uid, "DU222-756");
    EXPECT_EQ(positions.value()[0].cost, 2050.0);
    EXPECT_EQ(positions.value()[1].symbol, "BBB");
    tws::testing::wait_written(tws_, *c);
    EXPECT_EQ(tws_.received(61).size(), 1u);
    EXPECT_EQ(tws_.received(64).size(), 1u);
    EXPECT_EQ(tws_.received(64)[0].fields, (std::vector<std::string>{"64", "1"}));
}

TEST_F(IbkrFetch, ListsCutShortAreFailuresWithTheirLine) {
    struct Case {
        const char* name;
        int request;
        std::function<void(Session&)> reply;
        std::chrono::milliseconds bound;
        const char* line;
    };
    const FakePosition row{"DU123456", 1, "AAA", "STK", "USD", 5, 1};
    FakeOrder order;
    order.order_id = 9;
    order.account = "DU123456";
    order.symbol = "AAA";
    order.quantity = 1;
    order.lmt_price = 1;
    // Each list can be cut short in two ways: the socket closes after some rows, or no end message
    // arrives within the bound. The 200 ms bound keeps the silent rows short.
    const Case cases[] = {
        {"positions closed before their end", 61,
         [&](Session& s) {
             s.send_position(row);
             s.send_position(row);
             s.close();
         },
         2s, "[ibkr] failed to fetch positions: "},
        {"positions that never end", 61, [&](Session& s) { s.send_position(row); }, 200ms,
         "[ibkr] failed to fetch positions: "},
        {"open orders closed before their end", 16,
         [&](Session& s) {
             s.send_open_order(order);
             s.close();
         },
         2s, "[ibkr] failed to fetch open orders: "},
        {"open orders that never end", 16, [&](Session& s) { s.send_open_order(order); }, 200ms,
         "[ibkr] failed to fetch open orders: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        lines().clear();
        tws_.on(k.request, [&](Session& s, const Received&) { k.reply(s); });
        // A fresh client per row, since a closed session ends the previous one.
        auto c = client();
        const bool failed = k.request == 61 ? !fetch_positions(*c, "DU123456", k.bound)
                                            : !fetch_open_orders(*c, k.bound);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(lines().has_prefix(k.line)) << ::testing::PrintToString(lines().all());
        // Each failure logs exactly one line.
        EXPECT_EQ(lines().all().size(), 1u);
    }
}

TEST_F(IbkrFetch, OpenOrdersPairOnlyWithAnEarlierStatus) {
    PaperAccount a = fake_tws::demo_account();
    // Order 7 is 4 filled out of 10 at an average of 10.25, and its status maps to WORKING.
    FakeOrder filled_part;
    filled_part.order_id = 7;
    filled_part.account = "DU222";
    filled_part.symbol = "XYZ";
    filled_part.quantity = 10;
    filled_part.lmt_price = 10.5;
    filled_part.status = "Submitted";
    filled_part.filled = 4;
    filled_part.avg_fill_price = 10.25;
    a.orders.push_back(filled_part);
    // Each pass starts its own fake, with the status sent either before or after the open order.
    // Fill figures attach only when the status came first: filled 4, remaining 10 − 4 = 6, average
    // 10.25. Otherwise the three stay empty.
    for (const bool status_first : {true, false}) {
        SCOPED_TRACE(status_first ? "status first" : "status after");
        fake_tws::Options o;
        o.status_before_open_order = status_first;
        fake_tws::FakeTws tws(o, a);
        ASSERT_TRUE(tws.start());
        auto c = tws::Client::connect("127.0.0.1", tws.port(), 1, fast().bounds);
        ASSERT_TRUE(c);
        Result<std::vector<Order>> orders = fetch_open_orders(*c.value(), 2s);
        ASSERT_TRUE(orders) << orders.error().message();
        ASSERT_EQ(orders.value().size(), 2u);
        // The first order is the demo account's own.
        EXPECT_EQ(orders.value()[0].account, "DU123456");
        const Order& o7 = orders.value()[1];
        EXPECT_EQ(o7.account, "DU222");
        EXPECT_EQ(o7.status, "WORKING");
        if (status_first) {
            EXPECT_EQ(o7.filled_quantity, 4.0);
            EXPECT_EQ(o7.remaining_quantity, 6.0);
            EXPECT_EQ(o7.average_price, 10.25);
        } else {
            EXPECT_FALSE(o7.filled_quantity);
            EXPECT_FALSE(o7.remaining_quantity);
            EXPECT_FALSE(o7.average_price);
        }
    }
}

}  // namespace
}  // namespace halvoran::ibkr
