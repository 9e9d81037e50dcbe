/*
 * Tests the TWS client's request methods against an in-process FakeTws. Each test starts the fake,
 * connects a client with connect_to and makes a request. It then checks two things: the fields the
 * fake received under a message id, and the typed replies read back from the returned reader.
 * Handlers installed with tws.on replace the fake's canned answers so a test can control reply
 * order, add notices or stay silent. Loops over testing::at_version check that wire layouts and
 * optional fields follow the server version, that releasing a reader sends a cancel, and that
 * version-gated requests fail without writing anything.
 */
#include "tws_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace halvoran::tws {
namespace {

using namespace std::chrono_literals;
using fake_tws::FakeTws;
using fake_tws::Received;
using fake_tws::Session;
using testing::connect_to;
using testing::next_as;

// The fields of the latest message with the id, once one has arrived.
std::vector<std::string> last_fields(const FakeTws& tws, int msg_id) {
    // EXPECT rather than ASSERT lets the helper still return a value; on a timeout it returns an
    // empty vector, so the caller's comparison fails instead of indexing into nothing.
    EXPECT_TRUE(tws.wait_for(msg_id)) << "nothing received with id " << msg_id;
    const auto got = tws.received(msg_id);
    // back() picks the most recent message when several arrived under the same id.
    return got.empty() ? std::vector<std::string>{} : got.back().fields;
}

TEST(TwsRequests, AccountSummaryRowsEndAndOneCancel) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    int id = 0;
    {
        // The reader lives only inside this block, so its release happens at the closing brace,
        // after the explicit cancel below.
        auto reader = client->request_account_summary("All", "NetLiquidation,AccountType");
        ASSERT_TRUE(reader.ok());
        id = reader.value().id();
        EXPECT_GE(id, kFirstRequestId);
        // The request goes out as its id, a "1", the request id, the group and the tag list, in
        // that order.
        EXPECT_EQ(last_fields(tws, 62),
                  (std::vector<std::string>{"62", "1", std::to_string(id), "All", "NetLiquidation,AccountType"}));
        // The fake answers with the AccountType row first, so the first message can be checked
        // field by field before the loop counts the rest.
        const auto first = next_as<AccountSummaryRow>(reader.value());
        EXPECT_EQ(first.req_id, id);
        EXPECT_EQ(first.account, "DU123456");
        EXPECT_EQ(first.tag, "AccountType");
        EXPECT_EQ(first.value, "INDIVIDUAL");
        int rows = 1;
        // Reads until the end marker; any other message type aborts the test, so a stray reply
        // cannot be counted as a row.
        while (true) {
            Message m = testing::next_message(reader.value());
            if (std::holds_alternative<AccountSummaryEnd>(m)) break;
            ASSERT_TRUE(std::holds_alternative<AccountSummaryRow>(m));
            ++rows;
        }
        // Counting from 1 for the row already read, the total must equal the demo account's
        // summary size, so every row precedes the end marker.
        EXPECT_EQ(rows, static_cast<int>(fake_tws::demo_account().summary.size()));
        reader.value().cancel();
    }
    // Released after its cancel: nothing more went out for it.
    testing::wait_written(tws, *client);
    const auto cancels = tws.received(63);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].fields, (std::vector<std::string>{"63", "1", std::to_string(id)}));
}

TEST(TwsRequests, RepliesReachTheirOwnRequestById) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // Answers the second summary before the first, interleaved.
    std::vector<int> ids;
    // Records each request id from field 2 and replies only after both requests have arrived,
    // sending b's row and end before a's, so routing is tested by id rather than by arrival order.
    tws.on(62, [&ids](Session& s, const Received& r) {
        ids.push_back(std::atoi(r.at(2).c_str()));
        if (ids.size() < 2) return;
        s.send_summary_row(ids[1], {"DU123456", "NetLiquidation", "2", "USD"});
        s.send_summary_row(ids[0], {"DU123456", "NetLiquidation", "1", "USD"});
        s.send_summary_end(ids[1]);
        s.send_summary_end(ids[0]);
    });
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto a = client->request_account_summary("All", "NetLiquidation");
    auto b = client->request_account_summary("All", "NetLiquidation");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value().id(), b.value().id());
    // a gets value "1" even though the row for b was written first.
    EXPECT_EQ(next_as<AccountSummaryRow>(a.value()).value, "1");
    EXPECT_EQ(next_as<AccountSummaryRow>(b.value()).value, "2");
    EXPECT_EQ(next_as<AccountSummaryEnd>(a.value()).req_id, a.value().id());
    EXPECT_EQ(next_as<AccountSummaryEnd>(b.value()).req_id, b.value().id());
}

TEST(TwsRequests, PositionsOneReaderAtATimeAndCancelledOnRelease) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    {
        auto reader = client->request_positions(1000ms);
        ASSERT_TRUE(reader.ok());
        // The request is only the id and "1", with no request id, which is why only one positions
        // reader may exist at a time.
        EXPECT_EQ(last_fields(tws, 61), (std::vector<std::string>{"61", "1"}));
        const auto p = next_as<PositionRow>(reader.value());
        EXPECT_EQ(p.account, "DU123456");
        EXPECT_EQ(p.contract.con_id, 265598);
        EXPECT_EQ(p.contract.symbol, "AAPL");
        EXPECT_EQ(p.position, 100.0);
        EXPECT_EQ(p.avg_cost, 187.25);
        // The second position is the short one, -20.
        EXPECT_EQ(next_as<PositionRow>(reader.value()).position, -20.0);
        next_as<PositionEnd>(reader.value());

        // Positions carry no request id: a second reader waits for this one.
        auto second = client->request_positions(100ms);
        ASSERT_FALSE(second.ok());
        EXPECT_NE(client_error_text(second.error()).find("still being read"), std::string::npos);
        EXPECT_EQ(tws.received(61).size(), 1u);
    }
    // Releasing the positions reader at the brace above sends message 64, again without a request
    // id.
    ASSERT_TRUE(tws.wait_for(64));
    EXPECT_EQ(last_fields(tws, 64), (std::vector<std::string>{"64", "1"}));
    // Once the first reader is released, a new positions request is accepted.
    auto again = client->request_positions(100ms);
    EXPECT_TRUE(again.ok());
}

TEST(TwsRequests, OpenOrdersDecodeAtEveryLayout) {
    // Nine server versions times two message orders gives 18 runs, each with a fresh fake and
    // client.
    for (int sv : {100, 101, 102, 128, 142, 145, 162, 170, 176}) {
        for (bool status_first : {false, true}) {
            SCOPED_TRACE(std::to_string(sv) + (status_first ? " status first" : " open order first"));
            auto options = testing::at_version(sv);
            options.status_before_open_order = status_first;
            auto account = fake_tws::demo_account();
            fake_tws::FakeOrder market;
            market.order_id = 7;
            market.account = "DU222";
            market.con_id = 756;
            market.symbol = "XYZ";
            market.action = "SSHORT";
            market.quantity = 0.5;
            market.order_type = "MKT";
            market.lmt_price = 0.0;
            market.tif = "IOC";
            market.status = "PreSubmitted";
            // The perm id is above 2147483647, so it only round-trips if it is decoded as a 64-bit
            // value.
            market.perm_id = 2147483650LL;
            account.orders.push_back(market);
            FakeTws tws(options, account);
            ASSERT_TRUE(tws.start());
            auto client = connect_to(tws);
            ASSERT_TRUE(client);
            auto reader = client->request_open_orders(1000ms);
            ASSERT_TRUE(reader.ok());
            std::vector<OpenOrder> orders;
            std::vector<OrderStatus> statuses;
            while (true) {
                Message m = testing::next_message(reader.value());
                if (std::holds_alternative<OpenOrderEnd>(m)) break;
                if (auto* o = std::get_if<OpenOrder>(&m)) orders.push_back(*o);
                if (auto* s = std::get_if<OrderStatus>(&m)) statuses.push_back(*s);
                if (std::holds_alternative<ErrorMessage>(m)) {
                    ADD_FAILURE() << "unexpected error";
                    break;
                }
            }
            // Two of each: the demo account's own order and the added one, which arrives second
            // and is checked as index 1.
            ASSERT_EQ(orders.size(), 2u);
            ASSERT_EQ(statuses.size(), 2u);
            const OpenOrder& o = orders[1];
            EXPECT_EQ(o.order_id, 7);
            EXPECT_EQ(o.contract.con_id, 756);
            EXPECT_EQ(o.contract.symbol, "XYZ");
            EXPECT_EQ(o.action, "SSHORT");
            EXPECT_EQ(o.total_quantity, 0.5);
            EXPECT_EQ(o.order_type, "MKT");
            EXPECT_EQ(o.lmt_price, 0.0);  // as TWS wrote it
            EXPECT_EQ(o.tif, "IOC");
            EXPECT_EQ(o.account, "DU222");
            EXPECT_EQ(o.perm_id, 2147483650LL);
            EXPECT_EQ(o.status, "PreSubmitted");
            EXPECT_FALSE(o.display_size.has_value());  // 2147483647 means unset
            EXPECT_FALSE(o.commission.has_value());    // the max double means unset
            // The demo account's order is a GTC limit at 250, which tells it apart from the added
            // market order.
            EXPECT_EQ(orders[0].lmt_price, 250.0);
            EXPECT_EQ(orders[0].tif, "GTC");
            const OrderStatus& s = statuses[1];
            EXPECT_EQ(s.order_id, 7);
            EXPECT_EQ(s.status, "PreSubmitted");
            EXPECT_EQ(s.filled, 0.0);
            EXPECT_EQ(s.remaining, 0.5);
            EXPECT_EQ(s.avg_fill_price, 0.0);
            // The market cap price exists only from 131, so 128 lacks it and 142 and later have
            // it.
            EXPECT_EQ(s.mkt_cap_price.has_value(), sv >= 131);
        }
    }
}

TEST(TwsRequests, PnlFieldsFollowTheServerVersionAndCancelOnRelease) {
    struct Row {
        int sv;
        bool unrealized;
        bool realized;
    };
    // Each row lists which optional P&L fields exist at that version: only the daily value at 128,
    // unrealized from 130, realized from 135.
    for (const Row row : {Row{128, false, false}, Row{130, true, false}, Row{135, true, true}, Row{176, true, true}}) {
        SCOPED_TRACE(row.sv);
        FakeTws tws(testing::at_version(row.sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        int id = 0;
        {
            auto reader = client->request_pnl("DU123456", "");
            ASSERT_TRUE(reader.ok());
            id = reader.value().id();
            // Unlike the summary request there is no "1" here: the id, the request id, the account
            // and an empty model code.
            EXPECT_EQ(last_fields(tws, 92), (std::vector<std::string>{"92", std::to_string(id), "DU123456", ""}));
            const auto p = next_as<Pnl>(reader.value());
            EXPECT_EQ(p.req_id, id);
            EXPECT_EQ(p.daily_pnl, 125.5);
            EXPECT_EQ(p.unrealized_pnl.has_value(), row.unrealized);
            EXPECT_EQ(p.realized_pnl.has_value(), row.realized);
            // TWS sends the largest double for a value it does not know yet.
            tws.session()->send_pnl(id, {std::numeric_limits<double>::max(), 1.0, 2.0});
            EXPECT_FALSE(next_as<Pnl>(reader.value()).daily_pnl.has_value());
        }
        // Releasing the P&L reader sends message 93 with its request id.
        ASSERT_TRUE(tws.wait_for(93));
        EXPECT_EQ(last_fields(tws, 93), (std::vector<std::string>{"93", std::to_string(id)}));
    }
}

// At version 107, matching symbols, P&L and an order with cash_qty are all refused before anything
// is written.
TEST(TwsRequests, VersionGatesRefuseWithoutSending) {
    FakeTws tws(testing::at_version(107));
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto search = client->request_matching_symbols("AA");
    ASSERT_FALSE(search.ok());
    EXPECT_NE(client_error_text(search.error()).find("server version 107 does not support matching symbols"),
              std::string::npos)
        << client_error_text(search.error());
    auto pnl = client->request_pnl("DU123456", "");
    ASSERT_FALSE(pnl.ok());
    EXPECT_NE(client_error_text(pnl.error()).find("needs 127"), std::string::npos);
    // A field the server does not know yet is refused rather than dropped.
    OrderRequest order;
    order.action = "BUY";
    order.total_quantity = 1;
    order.order_type = "MKT";
    order.cash_qty = 1000.0;
    ContractQuery stock;
    stock.symbol = "AAPL";
    // take_order_id still hands out an id here, but the placement fails on the cash_qty field.
    EXPECT_FALSE(client->place_order(client->take_order_id(), stock, order).ok());
    // After the client's writes are flushed, none of the three message ids reached the fake.
    testing::wait_written(tws, *client);
    EXPECT_TRUE(tws.received(81).empty());
    EXPECT_TRUE(tws.received(92).empty());
    EXPECT_TRUE(tws.received(3).empty());
}

TEST(TwsRequests, SymbolSamplesCarryADescriptionFrom176) {
    for (int sv : {108, 175, 176}) {
        SCOPED_TRACE(sv);
        auto account = fake_tws::demo_account();
        // Gives the first demo contract a description so there is something for version 176 to
        // send.
        account.contracts[0].description = "Apple Inc";
        FakeTws tws(testing::at_version(sv), account);
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        auto reader = client->request_matching_symbols("AA");
        ASSERT_TRUE(reader.ok());
        // The request is the id, the request id and the search pattern.
        EXPECT_EQ(last_fields(tws, 81), (std::vector<std::string>{"81", std::to_string(reader.value().id()), "AA"}));
        const auto samples = next_as<SymbolSamples>(reader.value());
        ASSERT_EQ(samples.samples.size(), 1u);
        const auto& row = samples.samples[0];
        EXPECT_EQ(row.con_id, 265598);
        EXPECT_EQ(row.symbol, "AAPL");
        EXPECT_EQ(row.sec_type, "STK");
        EXPECT_EQ(row.derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
        // 108 and 175 lack the description field, and 176 has it.
        if (sv >= 176) {
            EXPECT_EQ(row.description, "Apple Inc");
        } else {
            EXPECT_FALSE(row.description.has_value());
        }
    }
}

TEST(TwsRequests, ContractDetailsAtEveryLayoutAndTheErrorOfAnUnknownSymbol) {
    for (int sv : {100, 110, 150, 163, 164, 176}) {
        SCOPED_TRACE(sv);
        FakeTws tws(testing::at_version(sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        ContractQuery q;
        q.symbol = "MSFT";
        q.sec_type = "STK";
        q.exchange = "SMART";
        q.currency = "USD";
        auto reader = client->request_contract_details(q);
        ASSERT_TRUE(reader.ok());
        const auto& sent = last_fields(tws, 9);
        // Version 176 adds one field to the request, giving 19 instead of 18.
        EXPECT_EQ(sent.size(), sv >= 176 ? 19u : 18u);
        EXPECT_EQ(sent.at(1), "8");
        EXPECT_EQ(sent.at(4), "MSFT");
        EXPECT_EQ(sent.at(10), "SMART");
        EXPECT_EQ(sent.at(12), "USD");
        const auto d = next_as<ContractDetails>(reader.value());
        EXPECT_EQ(d.contract.con_id, 272093);
        EXPECT_EQ(d.contract.symbol, "MSFT");
        EXPECT_EQ(d.contract.currency, "USD");
        EXPECT_EQ(d.long_name, "MICROSOFT CORP");
        EXPECT_EQ(d.min_tick, 0.01);
        EXPECT_EQ(d.trading_hours, (std::vector<std::string>{"20250324:0400-20250324:2000", "20250325:CLOSED"}));
        EXPECT_EQ(d.sec_id_list.size(), 1u);
        // The tested versions bracket the gates: 150 against 163 for stock type from 152, and 163
        // against 164 for min size.
        EXPECT_EQ(d.stock_type, sv >= 152 ? "COMMON" : "");
        EXPECT_EQ(d.min_size.has_value(), sv >= 164);
        next_as<ContractDetailsEnd>(reader.value());

        // The reader is still created for an unknown symbol; the fake's error 200 arrives later
        // and fails the read.
        q.symbol = "NOPE";
        auto unknown = client->request_contract_details(q);
        ASSERT_TRUE(unknown.ok());
        testing::expect_failure(unknown.value(), "TWS error 200: No security definition");
    }
}

TEST(TwsRequests, NoticesNeverEndARequest) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // Sends a notice addressed to the request id and two addressed to -1, then the real answer;
    // the reader must pass over all three and yield the empty samples.
    tws.on(81, [](Session& s, const Received& r) {
        const int id = std::atoi(r.at(1).c_str());
        s.send_error(id, 2104, "Market data farm connection is OK:usfarm");
        s.send_error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
        s.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
        s.send_symbol_samples(id, {});
    });
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto reader = client->request_matching_symbols("ZZ");
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(next_as<SymbolSamples>(reader.value()).samples.empty());
}

TEST(TwsRequests, ErrorTextsAreUnescapedFrom153) {
    for (int sv : {152, 153}) {
        SCOPED_TRACE(sv);
        FakeTws tws(testing::at_version(sv));
        ASSERT_TRUE(tws.start());
        tws.on(81, [](Session& s, const Received& r) {
            // The text contains backslash escape sequences, which the client decodes only from
            // version 153.
            s.send_error(std::atoi(r.at(1).c_str()), 321, "Caf\\u00e9 \\ud83d\\ude00");
        });
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        auto reader = client->request_matching_symbols("ZZ");
        ASSERT_TRUE(reader.ok());
        // An error addressed to the request surfaces as a failed next(), not as a Message.
        auto r = reader.value().next(2000ms);
        ASSERT_FALSE(r.ok());
        const std::string want = sv >= 153 ? "Caf\xc3\xa9 \xf0\x9f\x98\x80" : "Caf\\u00e9 \\ud83d\\ude00";
        EXPECT_EQ(client_error_text(r.error()), "TWS error 321: " + want);
    }
}

TEST(TwsRequests, EveryWaitHasABound) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // An empty handler replaces the fake's answer, so the request gets no reply at all.
    tws.on(62, [](Session&, const Received&) {});
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto reader = client->request_account_summary("All", "NetLiquidation");
    ASSERT_TRUE(reader.ok());
    auto r = reader.value().next(100ms);
    ASSERT_FALSE(r.ok());
    // The error text names the bound that was passed to next().
    EXPECT_EQ(client_error_text(r.error()), "no answer from TWS within 100 ms");
    // A timeout is reported separately from a connection reset.
    EXPECT_FALSE(is_connection_reset(r.error()));
    // A hit bound fails the wait, not the request: a late answer still arrives.
    tws.session()->send_summary_end(reader.value().id());
    EXPECT_EQ(next_as<AccountSummaryEnd>(reader.value()).req_id, reader.value().id());
}

}  // namespace
}  // namespace halvoran::tws
