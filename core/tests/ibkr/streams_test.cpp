/*
 * Drives the IBKR broker's background streams against a fake TWS and checks what reaches the event
 * receiver and when each worker thread ends. The streams covered are position polling, order
 * updates, P&L metrics, account switches and the "answering" state. The fixture's start()
 * connects, runs the stream starter once, and waits for the fake's first session and its first
 * message 92. TearDown shuts the broker down and waits for the three thread-exit log lines before
 * joining the stream thread. events_until, next_orders and next_metrics read events with a
 * deadline, so a missing event fails the test instead of hanging it; session_ and pnl_req_ are
 * only valid after start().
 */
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "ibkr_broker.hpp"
#include "ibkr_fixture.hpp"

namespace halvoran::ibkr {
namespace {

using namespace testing;
using fake_tws::FakeOrder;
using fake_tws::PaperAccount;
using fake_tws::Received;
using fake_tws::Session;

class IbkrStreams : public IbkrTest {
protected:
    void start(const IbkrOptions& options = fast()) {
        // Set before anything can fail, so TearDown still shuts down and joins even if a later
        // assertion leaves start() early.
        started_ = true;
        connection_ = connect(options);
        broker_ = connection_.broker;
        // The starter is moved out and called once; its handles own the event receiver and the
        // thread TearDown joins.
        Result<StreamHandles> started = std::move(connection_.starter)();
        ASSERT_TRUE(started) << started.error().message();
        handles_ = std::move(started).value();
        session_ = tws_.wait_session(1);
        ASSERT_TRUE(tws_.wait_for(92));
        // Field 1 of the newest message 92 is the request id that tests later send P&L updates to
        // and expect the cancel message 93 to carry.
        pnl_req_ = std::stoi(tws_.received(92).back().at(1));
    }
    void TearDown() override {
        if (started_) {
            // broker_ can be null if the connection gave none; shutdown comes first because the
            // exit lines below only appear after it.
            if (broker_) broker_->shutdown();
            // Every thread has ended before the fake goes.
            EXPECT_TRUE(lines().wait_for("[ibkr] position polling thread exited"));
            EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited"));
            EXPECT_TRUE(lines().wait_for("[ibkr] P&L stream thread exited"));
            // Joined only after all three exit lines, so the join cannot wait on a thread that is
            // still streaming.
            handles_.thread.join();
        }
        IbkrTest::TearDown();
    }

    // Events until one satisfies `match`, which is returned with those before it.
    template <class Match>
    std::vector<BrokerEvent> events_until(Match&& match, std::chrono::milliseconds bound = 3s) {
        std::vector<BrokerEvent> seen;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Waits in 10ms slices so the deadline is checked often: a 3s bound means at most about
        // 300 waits, and a closed stream stops the loop at once.
        while (std::chrono::steady_clock::now() < deadline) {
            TryRecv<BrokerEvent> r = handles_.events.recv_for(10ms);
            if (r.status == RecvStatus::Closed) break;
            if (!r.value) continue;
            seen.push_back(std::move(*r.value));
            if (match(seen.back())) return seen;
        }
        // The failure is recorded but the events seen are still returned, so callers must check
        // the last one before using it.
        ADD_FAILURE() << "no matching event among " << seen.size();
        return seen;
    }
    BrokerEvent::Orders next_orders() {
        auto seen = events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Orders>(); });
        // Yields an empty Orders value when no Orders event came in time, so a following .at(0)
        // fails the test instead of reading stale data.
        return seen.empty() || !seen.back().is<BrokerEvent::Orders>() ? BrokerEvent::Orders{}
                                                                        : *seen.back().get_if<BrokerEvent::Orders>();
    }
    BrokerEvent::Metrics next_metrics() {
        auto seen = events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Metrics>(); });
        return seen.empty() || !seen.back().is<BrokerEvent::Metrics>() ? BrokerEvent::Metrics{}
                                                                         : *seen.back().get_if<BrokerEvent::Metrics>();
    }

    // Only true after start(); tests that build their own connections leave it false and clean up
    // after themselves.
    bool started_ = false;
    Connection connection_;
    std::shared_ptr<Broker> broker_;
    StreamHandles handles_;
    std::shared_ptr<Session> session_;
    int pnl_req_ = 0;
};

// Every order has the same account, symbol, quantity 10 and limit 5; only the id, status and fill
// figures vary.
FakeOrder order(int id, const char* status, double filled = 0, double avg = 0) {
    FakeOrder o;
    o.order_id = id;
    o.account = "DU123456";
    o.symbol = "XYZ";
    o.quantity = 10;
    o.lmt_price = 5;
    o.status = status;
    o.filled = filled;
    o.avg_fill_price = avg;
    return o;
}

TEST_F(IbkrStreams, PollingSendsTheCurrentPositionsAndNothingAfterAFailedFetch) {
    IbkrOptions o = fast();
    // A short background bound lets the unanswered polls below fail quickly.
    o.bounds.background = 200ms;
    start(o);
    auto seen = events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Positions>(); });
    const auto* p = seen.back().get_if<BrokerEvent::Positions>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->account_id, "DU123456");
    EXPECT_EQ(p->positions.size(), 2u);

    // One poll gets a cut list, one none at all, on a connection that lives on.
    tws_.on(61, [n = 0](Session& s, const Received&) mutable {
        // The first poll after this gets a single position and no end of list; every later poll
        // gets nothing, so both fail.
        if (n++ == 0) s.send_position({"DU123456", 1, "AAA", "STK", "USD", 5, 1});
    });
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> all = lines().all();
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
                   return l.starts_with("[ibkr] failed to fetch positions: ");
               }) >= 2;
    }));
    // A list asked for after this is the first with three positions; every
    // list before it is a whole one: a failed fetch sent nothing.
    PaperAccount changed = fake_tws::demo_account();
    changed.positions.push_back({"DU123456", 3, "NEW", "STK", "USD", 1, 1});
    tws_.set_account(changed);
    // A null handler restores the fake's normal replies, which now include the third position.
    tws_.on(61, nullptr);
    seen = events_until([](const BrokerEvent& e) {
        const auto* p = e.get_if<BrokerEvent::Positions>();
        return p && p->positions.size() == 3;
    });
    for (const BrokerEvent& e : seen) {
        if (const auto* earlier = e.get_if<BrokerEvent::Positions>()) {
            // Any Positions event before the three-position one must still hold the full two
            // positions; a size of 1 would mean the cut list went out.
            EXPECT_GE(earlier->positions.size(), 2u);
        }
    }
}

TEST_F(IbkrStreams, AccountSwitchIsAnnouncedAndFollowedByPollingAndPnl) {
    PaperAccount a = fake_tws::demo_account();
    a.managed_accounts = {"DU123456", "DU222"};
    a.positions.push_back({"DU222", 9, "NEW", "STK", "USD", 3, 2});
    tws_.set_account(a);
    start();
    // DU222 must be among the managed accounts set above for the switch to succeed.
    ASSERT_TRUE(broker_->switch_account("DU222"));
    auto seen = events_until([](const BrokerEvent& e) {
        const auto* p = e.get_if<BrokerEvent::Positions>();
        return p && p->account_id == "DU222";
    });
    const auto switched = std::find_if(seen.begin(), seen.end(), [](const BrokerEvent& e) {
        return e == BrokerEvent(BrokerEvent::AccountSwitched{"DU222"});
    });
    ASSERT_NE(switched, seen.end());
    // The switch announcement comes strictly before the last event, the first DU222 position list.
    EXPECT_LT(switched - seen.begin(), static_cast<std::ptrdiff_t>(seen.size()) - 1);
    // DU222 holds exactly the one position added to the paper account.
    ASSERT_EQ(seen.back().get_if<BrokerEvent::Positions>()->positions.size(), 1u);

    // P&L follows: a new subscription for DU222, the old one cancelled.
    ASSERT_TRUE(tws_.wait_for(92, 2));
    // The second 92 is the new subscription; field 2 names the account and field 1 is the id the
    // next P&L update must use.
    const Received again = tws_.received(92).back();
    EXPECT_EQ(again.at(2), "DU222");
    ASSERT_TRUE(tws_.wait_for(93));
    // The cancel carries exactly the first subscription's request id.
    EXPECT_EQ(tws_.received(93).front().fields, (std::vector<std::string>{"93", std::to_string(pnl_req_)}));
    session_->send_pnl(std::stoi(again.at(1)), {1, 2, 3});
    // The match needs day_net_pl of 1.0, the first of the three values sent under the new id.
    events_until([](const BrokerEvent& e) {
        const auto* m = e.get_if<BrokerEvent::Metrics>();
        return m && m->account_id == "DU222" && m->metrics.day_net_pl == 1.0;
    });

    // Order updates name the new account, whatever the order says.
    session_->send_open_order(order(40, "Submitted"));
    // The helper's order names DU123456, yet the event reports the account now selected.
    EXPECT_EQ(next_orders().account_id, "DU222");
}

TEST_F(IbkrStreams, OrderUpdatesPairOpenOrdersWithTheirLatestStatus) {
    start();
    // A status with no open order yet produces no event, nor does the warning after it, so the
    // first Orders event comes from the open order.
    session_->send_order_status(order(50, "PreSubmitted"));  // no open order yet: nothing
    session_->send_error(50, 2109, "Order Event Warning");
    session_->send_open_order(order(50, "Submitted"));
    BrokerEvent::Orders first = next_orders();
    EXPECT_EQ(first.account_id, "DU123456");
    ASSERT_EQ(first.orders.size(), 1u);
    EXPECT_EQ(first.orders[0].order_id, "50");
    // PENDING rather than WORKING: the status kept from the earlier PreSubmitted update wins over
    // the open order's own Submitted.
    EXPECT_EQ(first.orders[0].status, "PENDING");

    session_->send_order_status(order(50, "Submitted", 4, 5.5));
    session_->send_execution(order(50, "Submitted"), "e1", 6, 5.0);
    session_->send_commission("e1", 1.0);
    session_->send_order_status(order(50, "Filled", 10, 5.25));
    // Each status update gives one event, while the execution and commission give none: the event
    // after this is already the Filled one.
    BrokerEvent::Orders second = next_orders();
    EXPECT_EQ(second.orders.at(0).filled_quantity, 4.0);
    EXPECT_EQ(second.orders.at(0).status, "WORKING");
    BrokerEvent::Orders third = next_orders();
    ASSERT_EQ(third.orders.size(), 1u);
    EXPECT_EQ(third.orders[0].status, "FILLED");
    // The average comes from the last status, 5.25, not the execution's 5.0.
    EXPECT_EQ(third.orders[0].average_price, 5.25);
    EXPECT_EQ(third.orders[0].remaining_quantity, 0.0);

    // A second open order for the id replaces the first and keeps the status.
    FakeOrder changed = order(50, "Submitted");
    changed.lmt_price = 6;
    // Same id with a new limit price: the stored order is replaced while the FILLED status is
    // kept.
    session_->send_open_order(changed);
    BrokerEvent::Orders fourth = next_orders();
    EXPECT_EQ(fourth.orders.at(0).limit_price, 6.0);
    EXPECT_EQ(fourth.orders.at(0).status, "FILLED");
    // Nothing more for 50: the next event is that of a later order.
    session_->send_open_order(order(51, "Submitted"));
    EXPECT_EQ(next_orders().orders.at(0).order_id, "51");
}

TEST_F(IbkrStreams, PnlUpdatesOverlayAFreshSummaryByServerVersion) {
    constexpr double kUnset = std::numeric_limits<double>::max();
    struct Case {
        int server_version;
        std::optional<double> open_pl;
        std::optional<double> day_closed_pl;
    };
    // Each row gives a server version and the open and closed P&L expected; net P&L, net
    // liquidation and the absent fields are the same in every case.
    const Case cases[] = {{128, std::nullopt, 0.0}, {130, 310.25, 0.0}, {135, 310.25, -42.0}, {176, 310.25, -42.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_version);
        tws_.set_server_version(c.server_version);
        // Each case makes its own connection, so started_ stays false and the loop shuts down and
        // joins by itself.
        Connection conn = connect();
        Result<StreamHandles> started = std::move(conn.starter)();
        ASSERT_TRUE(started);
        StreamHandles h = std::move(started).value();
        std::optional<BrokerEvent::Metrics> m;
        ASSERT_TRUE(eventually([&] {
            TryRecv<BrokerEvent> r = h.events.recv_for(10ms);
            if (r.value && r.value->is<BrokerEvent::Metrics>()) m = *r.value->get_if<BrokerEvent::Metrics>();
            return m.has_value();
        }));
        EXPECT_EQ(m->account_id, "DU123456");
        EXPECT_EQ(m->metrics.day_net_pl, 125.5);
        EXPECT_EQ(m->metrics.open_pl, c.open_pl);
        EXPECT_EQ(m->metrics.day_closed_pl, c.day_closed_pl);
        EXPECT_EQ(m->metrics.net_liquidation, 1012345.67);
        EXPECT_FALSE(m->metrics.settled_funds);
        EXPECT_FALSE(m->metrics.day_open_pl);
        conn.broker->shutdown();
        lines().wait_for("[ibkr] P&L stream thread exited");
        h.thread.join();
        // Cleared so the next case's wait for the exit line cannot succeed on this case's line.
        lines().clear();
    }
    // TWS's "not yet known" values stay absent.
    tws_.set_server_version(176);
    // start() rather than a bare connect, so the fixture records pnl_req_ and TearDown ends this
    // connection.
    start();
    (void)next_metrics();
    // The first and last values are the largest double, sent under the subscription's id; the
    // unknown variable is what the expectations below show being dropped.
    session_->send({"94", std::to_string(pnl_req_), fake_tws::java_double(kUnset), "", fake_tws::java_double(kUnset)});
    const BrokerEvent::Metrics unknown = next_metrics();
    EXPECT_FALSE(unknown.metrics.day_net_pl);
    EXPECT_FALSE(unknown.metrics.open_pl);
    EXPECT_FALSE(unknown.metrics.day_closed_pl);
}

TEST_F(IbkrStreams, ShutdownEndsEveryThread) {
    start();
    broker_->shutdown();
    // Each thread logs its own exit; the bound keeps a thread that never ends from stalling the
    // test.
    EXPECT_TRUE(lines().wait_for("[ibkr] position polling thread exited", 2s));
    EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited", 2s));
    EXPECT_TRUE(lines().wait_for("[ibkr] P&L stream thread exited", 2s));
    // The P&L subscription was released with its cancel, once the threads
    // let the connection go the receiver reports the end.
    EXPECT_TRUE(eventually([&] { return handles_.events.try_recv().status == RecvStatus::Closed; }));
}

TEST_F(IbkrStreams, DroppedReceiverEndsEachThreadAtItsNextSend) {
    start();
    // Updates that send nothing leave the order-stream thread running: it
    // still turns the next open order into an event.
    session_->send_order_status(order(60, "Submitted"));
    session_->send_error(60, 2109, "Order Event Warning");
    session_->send_execution(order(60, "Submitted"), "e60", 1, 5.0);
    session_->send_commission("e60", 1.0);
    session_->send_open_order(order(61, "Submitted"));
    EXPECT_EQ(next_orders().orders.at(0).order_id, "61");
    // The non-sending updates above left the order thread alive.
    EXPECT_EQ(lines().count("[ibkr] order stream thread exited"), 0u);

    // Dropping the receiver ends the polling thread on its own, since it sends on every poll,
    // while the other two threads only notice at their next send, which the two sends below cause.
    handles_.events.reset();
    EXPECT_TRUE(lines().wait_for("[ibkr] position polling thread exited", 2s));
    session_->send_open_order(order(60, "Submitted"));
    EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited", 2s));
    session_->send_pnl(pnl_req_, {1, 2, 3});
    EXPECT_TRUE(lines().wait_for("[ibkr] P&L stream thread exited", 2s));
}

// Drains the receiver until every sender has gone.
bool stream_closes(Receiver<BrokerEvent>& events, std::chrono::milliseconds bound = 5s) {
    return eventually(
        [&] {
            // Each slice takes at most one event, so events still queued are drained until Closed
            // is reported.
            TryRecv<BrokerEvent> r = events.recv_for(10ms);
            return r.status == RecvStatus::Closed;
        },
        bound);
}

TEST_F(IbkrStreams, AConnectionThatEndsTakesEveryThreadAndTheStreamWithIt) {
    struct Case {
        const char* name;
        std::function<void(fake_tws::FakeTws&)> end;
    };
    const Case cases[] = {
        {"TWS closes the connection", [](fake_tws::FakeTws& t) { t.drop_sessions(false); }},
        {"TWS resets the connection", [](fake_tws::FakeTws& t) { t.drop_sessions(true); }},
        {"a length prefix past the limit",
         [](fake_tws::FakeTws& t) { t.session()->send_raw(std::string("\x7f\xff\xff\xff", 4) + "x"); }},
    };
    // Long waits: the threads must notice the end itself, not a time-out.
    IbkrOptions o = fast();
    // Long enough that no poll, idle or wake timer can end a thread before the connection's end
    // does.
    o.poll_tick = 200ms;
    o.order_idle = 10s;
    o.pnl_wake = 10s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = connect(o);
        Result<StreamHandles> started = std::move(conn.starter)();
        ASSERT_TRUE(started);
        StreamHandles h = std::move(started).value();
        // Each case opens one more connection, so the count of 92 messages is the case index plus
        // one: the first case waits for 1, the third for 3.
        ASSERT_TRUE(tws_.wait_for(92, 1 + static_cast<std::size_t>(&c - cases)));
        c.end(tws_);
        EXPECT_TRUE(lines().wait_for("[ibkr] position polling thread exited"));
        EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited"));
        EXPECT_TRUE(lines().wait_for("[ibkr] P&L stream thread exited"));
        // Every sender is gone: the terminal shows the stream as closed.
        EXPECT_TRUE(stream_closes(h.events));
        // Shutdown is still needed after the connection ended before the stream thread can be
        // joined.
        conn.broker->shutdown();
        h.thread.join();
        lines().clear();
    }
}

TEST_F(IbkrStreams, ShutdownEndsTheOrderStreamWhileAFetchStillHoldsTheConnection) {
    IbkrOptions o = fast();
    o.order_idle = 10s;
    start(o);
    // The order-stream thread has handled an update and waits for the next.
    session_->send_open_order(order(70, "Submitted"));
    EXPECT_EQ(next_orders().orders.at(0).order_id, "70");
    // A request in progress on another thread keeps the connection open.
    auto held = std::static_pointer_cast<IbkrBroker>(broker_)->ibkr_client();
    ASSERT_TRUE(held);
    broker_->shutdown();
    EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited", 2s));
    // The order thread ended although the connection is still open while the client is held.
    EXPECT_FALSE(held.value()->connection_ended());
    held.value().reset();
}

// Holds the polling thread at its first numbered list until released, and
// counts the polls that got that far.
struct PollGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts every poll that reached the hook, including those after release.
    int fetched = 0;
    bool released = false;

    // Each poll counts itself, wakes waiters, then blocks until release; after release every later
    // poll passes at once.
    void pass() {
        std::unique_lock lock(mutex);
        ++fetched;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    bool wait_fetched(int n) {
        std::unique_lock lock(mutex);
        // Gives up after 5s and returns false, so a stuck poll fails the assertion rather than
        // hanging.
        return changed.wait_for(lock, 5s, [&] { return fetched >= n; });
    }
    // The flag is set under the lock so a poll cannot miss it; the notify follows outside the
    // lock.
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

TEST_F(IbkrStreams, APositionsListNeverReplacesOneAskedForAfterIt) {
    // A poll has its list but has not delivered it yet when the position
    // changes and the trader refreshes: the refresh's newer list must stay
    // the one shown.
    auto gate = std::make_shared<PollGate>();
    IbkrOptions o = fast();
    // One tick per poll, so polls follow each other closely once the gate opens.
    o.poll_ticks = 1;
    // The hook keeps its own copy of the shared pointer, so the gate lives as long as the broker
    // can call it.
    o.poll_fetched = [gate] { gate->pass(); };
    start(o);
    ASSERT_TRUE(gate->wait_fetched(1));
    PaperAccount changed = fake_tws::demo_account();
    changed.positions = {{"DU123456", 265598, "AAPL", "STK", "USD", 150.0, 187.25}};
    tws_.set_account(changed);
    Result<std::optional<std::vector<Position>>> refreshed = broker_->refresh_positions();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    // With the stream running the refresh returns no list; its list goes out as an event.
    EXPECT_FALSE(refreshed.value()) << "while the stream runs the list goes out on it";
    gate->release();
    // Two more polls have their lists: the held one has delivered or been dropped.
    ASSERT_TRUE(gate->wait_fetched(3));
    std::vector<std::size_t> shown;
    // try_recv only takes what is already queued and stops at the first empty result.
    for (TryRecv<BrokerEvent> r = handles_.events.try_recv(); r.value; r = handles_.events.try_recv()) {
        if (const auto* p = r.value->get_if<BrokerEvent::Positions>()) shown.push_back(p->positions.size());
    }
    ASSERT_FALSE(shown.empty());
    // The held list came from the two-position demo account, so any size other than 1 would be
    // that older list reaching the stream.
    for (std::size_t size : shown) EXPECT_EQ(size, 1u) << "an older list came after the refresh's";
}

TEST_F(IbkrStreams, ATwsThatStopsAnsweringIsSaidOnceAndSoIsItsReturn) {
    IbkrOptions o = fast();
    o.bounds.background = 200ms;
    // Taken before connecting and after the first list, these two times bound when that list went
    // out.
    const std::int64_t connected_at = epoch_ms_now();
    start(o);
    events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Positions>(); });
    const std::int64_t last_list_by = epoch_ms_now();

    // The fake stops answering, so polls run into the 200ms background bound.
    tws_.pause();
    auto seen = events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Answering>(); });
    const auto* said = seen.back().get_if<BrokerEvent::Answering>();
    ASSERT_NE(said, nullptr);
    EXPECT_FALSE(said->answering);
    // The time of the last list that went out, which the screen still shows.
    ASSERT_TRUE(said->positions_ms);
    EXPECT_GE(*said->positions_ms, connected_at);
    EXPECT_LE(*said->positions_ms, last_list_by);
    // Later polls go unanswered too, and say nothing more.
    lines().clear();
    // Lines were cleared just before, so these failures all happened after the announcement; any
    // second not-answering event would show up in the list checked after resume.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> all = lines().all();
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
                   return l.starts_with("[ibkr] failed to fetch positions: ");
               }) >= 2;
    }));

    tws_.resume();
    seen = events_until([](const BrokerEvent& e) { return e.is<BrokerEvent::Positions>(); });
    std::vector<BrokerEvent::Answering> told;
    for (const BrokerEvent& e : seen) {
        if (const auto* a = e.get_if<BrokerEvent::Answering>()) told.push_back(*a);
    }
    // Exactly one event since the announcement: answering again, with no positions time.
    EXPECT_EQ(told, (std::vector<BrokerEvent::Answering>{{true, std::nullopt}}));
    EXPECT_EQ(seen.back().get_if<BrokerEvent::Positions>()->positions.size(), 2u);
}

// d and c while TWS is stopped: shutdown returns and ends the stream, a
// connect can be abandoned, and once TWS resumes a connect works again.
TEST_F(IbkrStreams, WhileTwsIsStoppedShutdownAndAbandonedConnectsEndAndAConnectWorksAfter) {
    start();
    tws_.pause();
    // Shutdown is started only after a poll has failed, while TWS is stopped.
    ASSERT_TRUE(eventually([&] { return lines().has_prefix("[ibkr] failed to fetch positions: "); }));
    broker_->shutdown();
    EXPECT_TRUE(lines().wait_for("[ibkr] order stream thread exited"));
    EXPECT_TRUE(lines().wait_for("[ibkr] P&L stream thread exited"));
    EXPECT_TRUE(lines().wait_for("[ibkr] position polling thread exited"));

    std::stop_source stop;
    std::optional<ConnectResult> abandoned;
    // The connect runs on its own thread so the stop can be requested while it is still trying.
    std::thread connecting([&] { abandoned = ibkr_connect_with(config(), fast(), stop.get_token()); });
    ASSERT_TRUE(eventually([&] { return lines().has_prefix("[ibkr] connecting to "); }));
    stop.request_stop();
    connecting.join();
    ASSERT_TRUE(abandoned);
    // An abandoned connect returns an error result rather than a connection.
    EXPECT_FALSE(*abandoned);

    tws_.resume();
    ConnectResult again = ibkr_connect_with(config(), fast());
    ASSERT_TRUE(again) << again.error().message();
    // No stream was started on this connection, so shutdown alone ends it.
    again.value().broker->shutdown();
}

}  // namespace
}  // namespace halvoran::ibkr
