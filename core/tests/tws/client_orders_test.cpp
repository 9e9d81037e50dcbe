/*
 * Tests how the TWS client writes orders and cancels, and how it reads order traffic back, against
 * FakeTws at chosen server versions. The helpers stock, limit_buy, number and take build requests
 * and drain an OrderUpdates subscription. Each test places or cancels through Client, then checks
 * the fields FakeTws recorded with received(msg_id) and the messages the client delivered. The
 * tests cover the PLACE_ORDER field layout per version and refusals made before any byte is
 * written. They also cover malformed and oversized incoming frames, byte-by-byte reassembly, and
 * whole frames from several writer threads, including a peer that stops reading.
 */
#include "tws_fixture.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace halvoran::tws {
namespace {

using namespace std::chrono_literals;
using fake_tws::FakeTws;
using fake_tws::Received;
using fake_tws::Session;
using testing::connect_to;
using testing::next_as;

// A US stock routed SMART. The layout test reads these values back at fixed field positions.
ContractQuery stock(std::string symbol) {
    ContractQuery c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// A DAY limit buy for DU123456. Quantity and price are placed in the request unchanged.
OrderRequest limit_buy(double quantity, double price) {
    OrderRequest o;
    o.action = "BUY";
    o.total_quantity = quantity;
    o.order_type = "LMT";
    o.lmt_price = price;
    o.tif = "DAY";
    o.account = "DU123456";
    return o;
}

// Parses a wire field as a double. An empty field gives -1, so a missing price never compares
// equal to a real one.
double number(const std::string& s) { return s.empty() ? -1.0 : std::strtod(s.c_str(), nullptr); }

// Drains a subscription until `n` messages arrived or a second passed.
std::vector<Message> take(OrderUpdates& updates, std::size_t n) {
    std::vector<Message> got;
    while (got.size() < n) {
        auto m = updates.next(1000ms);
        // An empty result after 1000 ms ends the drain early. Callers check the count they got
        // back.
        if (!m) break;
        got.push_back(std::move(*m));
    }
    return got;
}

TEST(TwsOrders, PlaceOrderHasTheFieldCountAndPositionsOfEachLayout) {
    struct Row {
        int sv;
        std::size_t fields;
    };
    // Expected PLACE_ORDER field counts per server version. Neighbouring rows with equal counts,
    // such as 141 and 145 at 108 or 169 and 176 at 115, check that nothing is added between them.
    const Row rows[] = {{100, 90}, {101, 90}, {102, 98},  {103, 99},  {105, 100}, {106, 102}, {111, 103},
                        {138, 105}, {139, 107}, {141, 108}, {145, 108}, {148, 109}, {151, 110}, {158, 111},
                        {160, 112}, {162, 113}, {166, 114}, {169, 115}, {176, 115}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sv);
        FakeTws tws(testing::at_version(row.sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        const int id = client->take_order_id();
        ASSERT_TRUE(client->place_order(id, stock("AAPL"), limit_buy(100, 150.25)).ok());
        ASSERT_TRUE(tws.wait_for(3));
        const auto f = tws.received(3).at(0).fields;
        EXPECT_EQ(f.size(), row.fields);
        // Below 145 a message version sits at #2 and every later field moves up.
        const std::size_t shift = row.sv < 145 ? 1 : 0;
        if (shift) {
            EXPECT_EQ(f.at(1), "45");
        }
        // Positions count from 0, where the message id 3 sits, so field 1 + shift holds the order
        // id just taken.
        EXPECT_EQ(f.at(1 + shift), std::to_string(id));
        EXPECT_EQ(f.at(3 + shift), "AAPL");
        EXPECT_EQ(f.at(4 + shift), "STK");
        EXPECT_EQ(f.at(9 + shift), "SMART");
        EXPECT_EQ(f.at(11 + shift), "USD");
        EXPECT_EQ(f.at(16 + shift), "BUY");
        EXPECT_EQ(f.at(17 + shift), "100");
        EXPECT_EQ(f.at(18 + shift), "LMT");
        EXPECT_EQ(number(f.at(19 + shift)), 150.25);
        EXPECT_EQ(f.at(20 + shift), "");  // no aux price
        EXPECT_EQ(f.at(21 + shift), "DAY");
        EXPECT_EQ(f.at(23 + shift), "DU123456");
        EXPECT_EQ(f.at(27 + shift), "1");   // transmit
        // Below 103 one earlier field is absent. So the exempt code sits at 46 + 1 - 1 = 46 for
        // 100 to 102, at 47 for 103 to 144, and at 46 from 145 on.
        EXPECT_EQ(f.at(46 + shift - (row.sv < 103 ? 1 : 0)), "-1");  // exempt code
        if (row.sv >= 102) {
            // The adjusted amounts go out as the max literal TWS reads as unset.
            const std::size_t adjusted = 92 + shift - (row.sv < 103 ? 1 : 0);
            for (std::size_t k = adjusted; k < adjusted + 5; ++k) EXPECT_EQ(f.at(k), "1.7976931348623157E308");
        }
    }
}

TEST(TwsOrders, QuantitiesAndPricesAreWrittenPlainly) {
    struct Row {
        int sv;
        double quantity;
        const char* wire;
    };
    for (const Row row : {Row{101, 0.5, "0.5"}, Row{176, 1234567, "1234567"}, Row{176, 0.0001, "0.0001"},
                          Row{100, 25, "25"}}) {
        // Each quantity must appear on the wire exactly as the row's text, with no exponent and no
        // trailing zeros.
        SCOPED_TRACE(row.wire);
        FakeTws tws(testing::at_version(row.sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        // Making the order MKT and resetting lmt_price drops the 0.00001 price, so field 19 +
        // shift must be empty.
        auto order = limit_buy(row.quantity, 0.00001);
        order.order_type = "MKT";
        order.lmt_price.reset();
        ASSERT_TRUE(client->place_order(client->take_order_id(), stock("AAPL"), order).ok());
        ASSERT_TRUE(tws.wait_for(3));
        const auto f = tws.received(3).at(0).fields;
        const std::size_t shift = row.sv < 145 ? 1 : 0;
        EXPECT_EQ(f.at(17 + shift), row.wire);
        EXPECT_EQ(f.at(19 + shift), "");  // a market order sends no limit price
    }
    // At server version 100, place_order refuses a quantity of 0.5, and the error text names the
    // fraction.
    FakeTws old(testing::at_version(100));
    ASSERT_TRUE(old.start());
    auto client = connect_to(old);
    ASSERT_TRUE(client);
    auto fractional = client->place_order(client->take_order_id(), stock("AAPL"), limit_buy(0.5, 1));
    ASSERT_FALSE(fractional.ok());
    EXPECT_NE(client_error_text(fractional.error()).find("fractional"), std::string::npos);
}

TEST(TwsOrders, UnsafeTextIsRefusedBeforeAnythingIsWritten) {
    struct Row {
        const char* name;
        std::string symbol;
        std::string account;
    };
    // Each row puts one byte outside printable ASCII in either the symbol or the account.
    const Row rows[] = {
        {"NUL in the symbol", std::string("AA\0PL", 5), "DU123456"},
        {"line feed in the account", "AAPL", "DU1\n"},
        {"byte above ASCII in the account", "AAPL", "DU\xc3\xa9"},
        {"DEL in the symbol", "AAPL\x7f", "DU123456"},
    };
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto order = limit_buy(1, 10);
        order.account = row.account;
        auto placed = client->place_order(client->take_order_id(), stock(row.symbol), order);
        ASSERT_FALSE(placed.ok());
        EXPECT_NE(client_error_text(placed.error()).find("outside printable ASCII"), std::string::npos)
            << client_error_text(placed.error());
    }
    // A NUL in a symbol search is refused in the same way.
    auto search = client->request_matching_symbols(std::string("A\0B", 3));
    ASSERT_FALSE(search.ok());
    // A later, clean message still reaches TWS whole: nothing half-written.
    ASSERT_TRUE(client->request_managed_accounts().ok());
    ASSERT_TRUE(tws.wait_for(17));
    // Neither a PLACE_ORDER (3) nor anything under id 81 reached the fake. So every refusal above
    // happened before writing.
    EXPECT_TRUE(tws.received(3).empty());
    EXPECT_TRUE(tws.received(81).empty());
}

TEST(TwsOrders, UnsupportedOrderShapesAreRefused) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    // Three refused shapes: an algo strategy, a BAG contract, and an order id equal to
    // kFirstRequestId.
    auto algo = limit_buy(1, 10);
    algo.algo_strategy = "Adaptive";
    EXPECT_FALSE(client->place_order(client->take_order_id(), stock("AAPL"), algo).ok());
    auto bag = stock("AAPL");
    bag.sec_type = "BAG";
    EXPECT_FALSE(client->place_order(client->take_order_id(), bag, limit_buy(1, 10)).ok());
    EXPECT_FALSE(client->place_order(kFirstRequestId, stock("AAPL"), limit_buy(1, 10)).ok());
    testing::wait_written(tws, *client);
    EXPECT_TRUE(tws.received(3).empty());
}

TEST(TwsOrders, CancelOrderCarriesTheManualCancelTimeFrom169) {
    struct Row {
        int sv;
        std::vector<std::string> fields;
    };
    // From 169 on, CANCEL_ORDER gains a fourth field, the empty manual cancel time. Version 168
    // sends three fields.
    const Row rows[] = {
        {168, {"4", "1", "42"}},
        {169, {"4", "1", "42", ""}},
        {176, {"4", "1", "42", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sv);
        FakeTws tws(testing::at_version(row.sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->cancel_order(42).ok());
        ASSERT_TRUE(tws.wait_for(4));
        EXPECT_EQ(tws.received(4).at(0).fields, row.fields);
    }
}

TEST(TwsOrders, OrderMessagesReachTheSubscription) {
    // 130 and 135 lie below 136, where an execution carries no last liquidity. 176 lies above it.
    for (int sv : {130, 135, 176}) {
        SCOPED_TRACE(sv);
        FakeTws tws(testing::at_version(sv));
        ASSERT_TRUE(tws.start());
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        auto updates = client->subscribe_order_updates();
        ASSERT_TRUE(updates.ok());
        const int id = client->take_order_id();
        auto market = limit_buy(3, 0);
        market.order_type = "MKT";
        market.lmt_price.reset();
        ASSERT_TRUE(client->place_order(id, stock("AAPL"), market).ok());
        // PreSubmitted, the execution, Filled, the commission.
        const auto got = take(updates.value(), 6);
        ASSERT_EQ(got.size(), 6u);
        // The fake fills the market order at 100 with a commission of 1, and the checks below
        // expect exactly those numbers.
        EXPECT_EQ(std::get<OpenOrder>(got[0]).order_id, id);
        EXPECT_EQ(std::get<OpenOrder>(got[0]).status, "PreSubmitted");
        EXPECT_EQ(std::get<OrderStatus>(got[1]).status, "PreSubmitted");
        const auto& exec = std::get<Execution>(got[2]);
        EXPECT_EQ(exec.order_id, id);
        EXPECT_EQ(exec.side, "BOT");
        EXPECT_EQ(exec.shares, 3.0);
        EXPECT_EQ(exec.price, 100.0);
        EXPECT_EQ(exec.last_liquidity.has_value(), sv >= 136);
        EXPECT_EQ(std::get<OpenOrder>(got[3]).status, "Filled");
        const auto& filled = std::get<OrderStatus>(got[4]);
        EXPECT_EQ(filled.filled, 3.0);
        EXPECT_EQ(filled.remaining, 0.0);
        EXPECT_EQ(filled.avg_fill_price, 100.0);
        const auto& commission = std::get<CommissionReport>(got[5]);
        EXPECT_EQ(commission.exec_id, exec.exec_id);
        EXPECT_EQ(commission.commission, 1.0);
        EXPECT_FALSE(commission.realized_pnl.has_value());
        // After the six messages nothing more is queued for the subscription.
        EXPECT_FALSE(updates.value().poll().has_value());
    }
}

TEST(TwsOrders, OrderMessagesAlsoReachAWaitingFetchAndCancel) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // Leaving the open-orders request unanswered keeps the fetch pending. Order traffic from the
    // placement then reaches the fetch as well as the subscription.
    tws.on(16, [](Session&, const Received&) {});  // the fetch stays open
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());
    auto fetch = client->request_open_orders(1000ms);
    ASSERT_TRUE(fetch.ok());
    const int id = client->take_order_id();
    ASSERT_TRUE(client->place_order(id, stock("AAPL"), limit_buy(5, 10)).ok());
    EXPECT_EQ(next_as<OpenOrder>(fetch.value()).order_id, id);
    EXPECT_EQ(next_as<OrderStatus>(fetch.value()).status, "PreSubmitted");
    // PreSubmitted and Submitted, each an open order and a status.
    ASSERT_EQ(take(updates.value(), 4).size(), 4u);

    auto cancel = client->cancel_order(id);
    ASSERT_TRUE(cancel.ok());
    // The cancel returns a reader tied to the order id. It collects the order's statuses and its
    // error 202.
    EXPECT_EQ(cancel.value().id(), id);
    ASSERT_TRUE(tws.wait_for(4));
    // At the fake's default version the cancel carries the empty manual cancel time.
    EXPECT_EQ(tws.received(4).at(0).fields, (std::vector<std::string>{"4", "1", std::to_string(id), ""}));
    EXPECT_EQ(next_as<OrderStatus>(cancel.value()).status, "PendingCancel");
    EXPECT_EQ(next_as<OrderStatus>(cancel.value()).status, "Cancelled");
    const auto e = next_as<ErrorMessage>(cancel.value());
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.code, 202);

    // The subscription hears the cancel too.
    const auto got = take(updates.value(), 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<OrderStatus>(got[1]).status, "Cancelled");
    EXPECT_EQ(std::get<ErrorMessage>(got[2]).code, 202);

    // A cancel of an unknown order hears only the refusal: the waiter's bound ends it.
    auto unknown = client->cancel_order(9999);
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(next_as<ErrorMessage>(unknown.value()).code, 10147);
    EXPECT_FALSE(unknown.value().next(100ms).ok());
}

// An OPEN_ORDER at 176 with one of its counts bent. The fields are counted
// from the delta-neutral order type, the first "None" of the message.
std::vector<std::string> open_order_with_count(std::size_t after_none, const std::string& count,
                                               bool with_algo = false) {
    // Order 7, one share of AAPL, is encoded at 176 to give a valid field list to bend.
    fake_tws::FakeOrder o;
    o.order_id = 7;
    o.symbol = "AAPL";
    o.quantity = 1;
    std::vector<std::string> f = Session::open_order_fields(o, 176);
    // The index of the first "None". after_none counts from it, for example 17 for the combo leg
    // count.
    const std::size_t none = static_cast<std::size_t>(std::find(f.begin(), f.end(), "None") - f.begin());
    const std::size_t at = none + after_none;
    // In the algo case the field at `at` becomes the strategy name, and the count is inserted
    // after it instead of replacing a field.
    if (with_algo) {
        f.at(at) = "Adaptive";
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(at) + 1, count);
    } else {
        // Otherwise the bent field must be a zero count in the unbent message, which confirms that
        // after_none points at a count.
        EXPECT_EQ(f.at(at), "0");
        f.at(at) = count;
    }
    return f;
}

TEST(TwsOrders, HostileFramesAreSurvived) {
    struct Row {
        const char* name;
        std::vector<std::string> fields;
    };
    // Each row is one malformed frame: an unknown id, non-numeric fields, too few fields, an empty
    // id, or an OPEN_ORDER with an outsized count.
    const Row rows[] = {
        {"unknown id", {"999", "1", "junk"}},
        {"non-numeric order id", {"3", "x7", "Submitted", "0", "1", "0", "0", "0", "0", "0", "", "0"}},
        {"non-numeric quantity", {"3", "7", "Submitted", "lots", "1", "0", "0", "0", "0", "0", "", "0"}},
        {"too few fields", {"5", "7", "265598", "AAPL"}},
        {"empty message id", {""}},
        // Counts whose field totals overflow an int: refused, never multiplied.
        {"combo leg count 2^29", open_order_with_count(17, "536870912")},
        {"routing parameter count 2^30", open_order_with_count(19, "1073741824")},
        {"algo parameter count 2^30", open_order_with_count(29, "1073741824", true)},
        {"combo leg count 2^31-1", open_order_with_count(17, "2147483647")},
    };
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());
    auto session = tws.session();
    fake_tws::FakeOrder good;
    good.order_id = 8;
    good.symbol = "AAPL";
    good.quantity = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A good ORDER_STATUS for order 8 follows each bad frame. The first delivered message must
        // be that status, so the bad frame produced nothing and did not end the connection.
        session->send(row.fields);
        session->send_order_status(good);
        // The bad message is passed over; the next good one arrives.
        auto m = updates.value().next(1000ms);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(std::get<OrderStatus>(*m).order_id, 8);
    }

    // A fetch cannot pass an undecodable order over: it would list a hole.
    tws.on(16, [](Session& s, const Received&) { s.send({"5", "7", "265598", "AAPL"}); });
    auto fetch = client->request_open_orders(1000ms);
    ASSERT_TRUE(fetch.ok());
    testing::expect_failure(fetch.value(), "message 5 failed to decode: too few fields");
}

TEST(TwsOrders, AnOversizedFrameEndsTheConnectionWithoutAllocating) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // The four bytes are a length header far beyond any frame, followed by a single byte. The
    // client must end the connection instead of waiting for or allocating that length.
    tws.on(17, [](Session& s, const Received&) { s.send_raw(std::string("\x7f\xff\xff\xff", 4) + "x"); });
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());
    auto reader = client->request_managed_accounts();
    ASSERT_TRUE(reader.ok());
    // The pending reader fails with a protocol failure. After that, new requests are refused and
    // the subscription ends.
    testing::expect_failure(reader.value(), "protocol failure");
    auto later = client->request_managed_accounts();
    EXPECT_FALSE(later.ok());
    EXPECT_FALSE(updates.value().next(200ms).has_value());
    EXPECT_TRUE(updates.value().ended());
}

TEST(TwsOrders, FramesCutAnywhereAreReassembled) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    tws.on(17, [](Session& s, const Received&) {
        // Two MANAGED_ACCOUNTS frames are sent one byte at a time with 1 ms gaps, so reads cut
        // inside the length headers as well as inside the fields.
        const std::string bytes = Session::frame({"15", "1", "DU1,DU2"}) + Session::frame({"15", "1", "DU3"});
        for (char c : bytes) {
            s.send_raw(std::string(1, c));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto a = client->request_managed_accounts();
    auto b = client->request_managed_accounts();
    ASSERT_TRUE(a.ok() && b.ok());
    // Keyless replies go to the pending requests in order, one each.
    EXPECT_EQ(next_as<ManagedAccounts>(a.value()).accounts, "DU1,DU2");
    EXPECT_EQ(next_as<ManagedAccounts>(b.value()).accounts, "DU3");
}

TEST(TwsOrders, LargeFramesFromSeveralThreadsReachASlowReaderWhole) {
    // Frames far larger than the socket buffers, to a peer that reads slowly,
    // go out in several writes each: only the send lock keeps them whole.
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // Each PLACE_ORDER costs the fake 5 ms. The socket buffers fill, and each 512 KiB frame needs
    // several writes.
    tws.on(3, [](Session&, const Received&) { std::this_thread::sleep_for(5ms); });
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    // Each thread uses its own letter. An interleaved frame would show a symbol of mixed letters
    // or of the wrong length.
    constexpr std::size_t kSymbol = 512 * 1024;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&client, t] {
            const std::string symbol(kSymbol, static_cast<char>('A' + t));
            for (int k = 0; k < kEach; ++k) {
                EXPECT_TRUE(client->place_order(client->take_order_id(), stock(symbol), limit_buy(1, 10)).ok());
            }
        });
    }
    for (auto& w : writers) w.join();
    // 4 threads times 6 orders gives 24 frames of half a megabyte each, waited for up to 10 s.
    ASSERT_TRUE(tws.wait_for(3, kThreads * kEach, 10s));
    std::set<std::string> ids;
    for (const auto& r : tws.received(3)) {
        ASSERT_EQ(r.fields.size(), 115u);
        const std::string& symbol = r.fields.at(3);
        ASSERT_EQ(symbol.size(), kSymbol);
        EXPECT_EQ(symbol.find_first_not_of(symbol.front()), std::string::npos);
        // At the default version, field 1 is the order id. 24 distinct ids mean no frame was lost
        // or duplicated.
        ids.insert(r.fields.at(1));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(TwsOrders, APeerThatStopsReadingFailsTheSendWithinItsBound) {
    // The fake stops reading at the first order until the test lets it go,
    // and then resets the connection.
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    // The first PLACE_ORDER stops the fake from reading until the test releases it. The client
    // keeps writing, the buffers fill, and a send must give up within connect_stage.
    tws.on(3, [&](Session& s, const Received&) {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
        s.reset();
    });
    Bounds bounds = testing::short_bounds();
    bounds.connect_stage = 300ms;  // also the bound of every send
    auto client = connect_to(tws, 2001, bounds);
    ASSERT_TRUE(client);
    // Up to 64 orders with 1 MiB symbols. The first failed placement returns its error text as the
    // future's value.
    auto sending = std::async(std::launch::async, [&client]() -> std::string {
        const std::string symbol(1024 * 1024, 'S');
        for (int k = 0; k < 64; ++k) {
            auto placed = client->place_order(client->take_order_id(), stock(symbol), limit_buy(1, 10));
            if (!placed.ok()) return client_error_text(placed.error());
        }
        return "every order was written";
    });
    // Ample for a 300 ms bound on a loaded machine, far short of the same
    // bound read as seconds.
    const bool ended = sending.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(ended) << "the send outlived its bound";
    EXPECT_EQ(sending.get(), "TWS stopped reading");
    // Half a frame went out: nothing more may follow it on that stream.
    EXPECT_TRUE(client->connection_ended());
    EXPECT_FALSE(client->place_order(client->take_order_id(), stock("AAPL"), limit_buy(1, 10)).ok());
}

// Four threads place 50 small orders each while the handler stays silent. All 200 must arrive as
// 115-field frames with distinct ids.
TEST(TwsOrders, WritersOnSeveralThreadsSendWholeFrames) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    tws.on(3, [](Session&, const Received&) {});
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&client] {
            for (int k = 0; k < kEach; ++k) {
                EXPECT_TRUE(client->place_order(client->take_order_id(), stock("AAPL"), limit_buy(1, 10)).ok());
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(tws.wait_for(3, kThreads * kEach));
    std::set<std::string> ids;
    for (const auto& r : tws.received(3)) {
        EXPECT_EQ(r.fields.size(), 115u);
        ids.insert(r.fields.at(1));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace halvoran::tws
