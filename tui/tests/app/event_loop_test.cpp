/*
 * Tests for the event loop: broker events are drained, every order list is logged and then
 * applied, the screen is drawn at most once per pass, and only key presses are dispatched. The
 * tests also cover selection and cursor clamping, the active-symbol subscription, clamping of the
 * input wait, console set-up and teardown in run, and the quit path. Connected wires an App to a
 * FakeBroker through an event channel and an order-log channel, and the test keeps the opposite
 * end of each. Tests queue events or scripted input first, then call run_pass or pass, then read
 * state, broker calls, log lines and the console's draw and flush counters.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "halvoran/app/connection.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/draw.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/app/main_keys.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"
#include "support/test_console.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::account;
using testing::equity;
using testing::FakeBroker;
using testing::order;
using testing::position;
using testing::TestConsole;
using tui::Key;
using tui::KeyCode;

// An App connected to a fake broker through a live event channel and order log.
struct Connected {
    App app;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    Sender<BrokerEvent> events;
    OrderLogReceiver log;

    // The App owns the event receiver and the order-log sender, and the fixture keeps the event
    // sender and the log receiver. Account A is current, so lists for other accounts are still
    // logged but are not applied.
    Connected() {
        auto [tx, rx] = make_channel<BrokerEvent>();
        events = std::move(tx);
        app.broker = broker;
        app.broker_name = "fake";
        app.event_rx.emplace(std::move(rx));
        auto [ltx, lrx] = make_channel<OrderLogMessage>();
        app.order_log_tx.emplace(std::move(ltx));
        log = std::move(lrx);
        app.state.accounts = {account("A")};
        app.state.current_account = account("A");
    }
    // An empty optional from send means the event was queued. A value means the channel refused
    // it, which fails the test at once.
    void send(BrokerEvent e) { ASSERT_FALSE(events.send(std::move(e)).has_value()); }
    // Reads messages until try_recv reports anything other than a value. Each Orders message
    // becomes "account: id id", and a missing order id prints as "?". Any other message becomes
    // "stop", so {"A", {a1, a2}} yields "A: a1 a2".
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (;;) {
            auto r = log.try_recv();
            if (r.status != RecvStatus::Value) break;
            if (const auto* o = r.value->get_if<OrderLogMessage::Orders>()) {
                std::string line = o->account_id + ":";
                for (const auto& ord : o->orders) line += " " + ord.order_id.value_or("?");
                out.push_back(line);
            } else {
                out.push_back("stop");
            }
        }
        return out;
    }
};

// Builds a fresh terminal over the console for each call. If the input script is empty, a time-out
// is pushed so the pass's input wait returns rather than failing, since running out of script is
// an error. The bool is true when the pass asked to quit.
Result<bool> pass(App& app, TestConsole& console) {
    auto terminal = tui::Terminal::create(console.backend());
    if (!terminal) return std::move(terminal).take_error();
    if (console.input.remaining() == 0) console.input.push_timeout();
    return run_pass(app, terminal.value(), console.events());
}

// B's list is logged but not applied. The list with an empty account id is applied but has no
// orders to log. Each applied list replaces state.orders, so only a3 remains.
TEST(EventLoop, EveryOrdersListIsLoggedInArrivalOrderThenApplied) {
    Connected c;
    c.send(BrokerEvent::Orders{"B", {order("b1").instrument("MSFT")}});  // another account: not applied
    c.send(BrokerEvent::Orders{"A", {order("a1").instrument("AAPL"), order("a2")}});
    c.send(BrokerEvent::Orders{"", {}});  // applied (empties the list), nothing to log
    c.send(BrokerEvent::Orders{"A", {order("a3").instrument("IBM")}});
    drain_events(c.app);
    EXPECT_THAT(c.logged(), ElementsAre("B: b1", "A: a1 a2", "A: a3"));
    ASSERT_EQ(c.app.state.orders.size(), 1u);
    EXPECT_EQ(c.app.state.orders[0].order_id, "a3");
}

// With the log sender gone, draining must skip logging and still apply each event.
TEST(EventLoop, WithoutAnOrderLogEventsAreStillApplied) {
    Connected c;
    c.app.order_log_tx.reset();
    c.send(BrokerEvent::Orders{"A", {order("a1")}});
    drain_events(c.app);
    EXPECT_EQ(c.app.state.orders.size(), 1u);
}

// Three events of different kinds are queued, and one pass must apply them all before it draws. So
// exactly one flush holds the position count, the order count and the equity.
TEST(EventLoop, AllQueuedEventsAreAppliedBeforeOneDraw) {
    Connected c;
    TestConsole console(100, 30);
    c.send(BrokerEvent::Positions{"A", {position("AAPL", 10), position("MSFT", -5)}});
    c.send(BrokerEvent::Metrics{equity(1234.5), "A"});
    c.send(BrokerEvent::Orders{"A", {order("o1").instrument("AAPL")}});
    auto terminal = tui::Terminal::create(console.backend());
    ASSERT_TRUE(terminal.ok());
    console.input.push_timeout();
    // Taken after the terminal is created, so the difference counts only the flushes made by
    // run_pass.
    const auto flushes_before = console.counting.flushes;
    auto quit = run_pass(c.app, terminal.value(), console.events());
    ASSERT_TRUE(quit.ok()) << quit.error().message();
    EXPECT_FALSE(quit.value());
    EXPECT_EQ(console.counting.flushes - flushes_before, 1u);
    const auto lines = console.screen.lines();
    const auto text = ::testing::PrintToString(lines);
    EXPECT_THAT(text, ::testing::HasSubstr("Positions (2)"));
    EXPECT_THAT(text, ::testing::HasSubstr("Orders (1)"));
    EXPECT_THAT(text, ::testing::HasSubstr("1234.50"));
    EXPECT_EQ(c.app.order_table.size(), 1u);
}

// One event is queued and then the sender is dropped, so the receiver drains it and then sees the
// channel closed. Three passes must keep the receiver and broker installed and the header still
// saying CONNECTED.
TEST(EventLoop, AClosedEventChannelKeepsTheConnectionInstalled) {
    Connected c;
    c.send(BrokerEvent::Positions{"A", {position("AAPL", 1)}});
    c.events.reset();
    TestConsole console;
    for (int i = 0; i < 3; ++i) {
        auto r = pass(c.app, console);
        ASSERT_TRUE(r.ok());
    }
    // Events queued before the end are still applied; the user ends it with d.
    EXPECT_TRUE(c.app.event_rx.has_value());
    EXPECT_NE(c.app.broker, nullptr);
    EXPECT_EQ(c.app.state.positions.size(), 1u);
    EXPECT_THAT(console.screen.lines()[0], ::testing::HasSubstr(" CONNECTED "));
}

// Releases, repeats, focus, mouse, paste and resize events must all return false and leave the
// selection unset, even for q and j. A j press then moves the selection to row 1, and a q press
// returns true, which means quit.
TEST(EventLoop, OnlyKeyPressesAreDispatched) {
    App app;
    app.state.positions = {position("A", 1), position("B", 1), position("C", 1)};
    const tui::Event dropped[] = {
        tui::KeyEvent{KeyCode::character(U'q'), {}, tui::KeyKind::Release},
        tui::KeyEvent{KeyCode::character(U'q'), {}, tui::KeyKind::Repeat},
        tui::KeyEvent{KeyCode::character(U'j'), {}, tui::KeyKind::Repeat},
        tui::KeyEvent{KeyCode::named(Key::Down), {}, tui::KeyKind::Release},
        tui::FocusEvent{false},
        tui::MouseEvent{},
        tui::PasteEvent{"q"},
        tui::ResizeEvent{40, 10},
    };
    for (const auto& e : dropped) {
        EXPECT_FALSE(dispatch_event(app, e)) << tui::describe(e);
        EXPECT_EQ(app.positions_table.selected(), std::nullopt) << tui::describe(e);
    }
    EXPECT_FALSE(dispatch_event(app, tui::char_press(U'j')));
    EXPECT_EQ(app.positions_table.selected(), 1u);
    EXPECT_TRUE(dispatch_event(app, tui::char_press(U'q')));
}

// In each of these modes q belongs to the dialog, so dispatch must not report quit.
TEST(EventLoop, QInADialogIsThatDialogsKey) {
    for (Mode mode : {Mode::OrderEntry, Mode::SwitchAccount, Mode::Configuration}) {
        App app;
        app.mode = mode;
        EXPECT_FALSE(dispatch_event(app, tui::char_press(U'q')));
    }
}

// A selection at or past the row count moves to the last row: with 2 rows, 5 and 2 both become 1.
// An empty table clears the selection, and no selection stays none. The orders table gets the same
// number of rows through merge, so both tables must clamp alike.
TEST(EventLoop, SelectionClamps) {
    struct Case {
        const char* name;
        std::size_t positions;
        std::optional<std::size_t> selected;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"inside stays", 3, 1, 1},
        {"beyond moves to the last row", 2, 5, 1},
        {"on the length moves to the last row", 2, 2, 1},
        {"empty list clears", 0, 0, std::nullopt},
        {"missing stays missing", 3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        App app;
        for (std::size_t i = 0; i < c.positions; ++i) app.state.positions.push_back(position("S", 1));
        app.positions_table.select(c.selected);
        // A nonzero offset lets the clearing case check that clearing also puts the scroll offset
        // back to 0.
        app.positions_table.set_offset(4);
        for (std::size_t i = 0; i < c.positions; ++i) app.order_table.merge({order(std::to_string(i))});
        app.orders_table.select(c.selected);
        clamp_selections(app);
        EXPECT_EQ(app.positions_table.selected(), c.expected) << c.name;
        EXPECT_EQ(app.orders_table.selected(), c.expected) << c.name;
        if (c.selected && !c.expected) {
            EXPECT_EQ(app.positions_table.offset(), 0u) << c.name;
        }
    }
}

// The cursor is clamped only when accounts exist: 3 stays 3 with none, becomes 1 with two
// accounts, and 0 stays 0.
TEST(EventLoop, AccountCursorClamp) {
    App app;
    app.account_cursor = 3;
    clamp_selections(app);
    EXPECT_EQ(app.account_cursor, 3u);  // no accounts: left alone
    app.state.accounts = {account("A"), account("B")};
    clamp_selections(app);
    EXPECT_EQ(app.account_cursor, 1u);
    app.account_cursor = 0;
    clamp_selections(app);
    EXPECT_EQ(app.account_cursor, 0u);
}

// Sends the debug log to a temporary file for each test, removed before opening and after the
// test, so log_text sees only this test's lines.
class ActiveSymbol : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing
        // one log file.
        log_ = fs::temp_directory_path() / ("halvoran-active-" + std::to_string(::getpid()) + ".log");
        fs::remove(log_);
        open_debug_log(log_.string());
    }
    void TearDown() override { fs::remove(log_); }
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path log_;
};

// The symbol follows the selected row of the focused table. Repeating an update or selecting
// another row with the same symbol subscribes again not at all, and a row with no symbol keeps the
// previous one. So eight updates give only three subscriptions and three log lines.
TEST_F(ActiveSymbol, FollowsTheSelectionAndSubscribesOncePerChange) {
    Connected c;
    c.app.state.positions = {position("AAPL", 1), position("AAPL", 2), position(std::nullopt, 3),
                             position("MSFT", 4)};
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, std::nullopt);  // no selection

    c.app.positions_table.select(0);
    update_active_symbol(c.app);
    update_active_symbol(c.app);
    c.app.positions_table.select(1);  // same symbol
    update_active_symbol(c.app);
    c.app.positions_table.select(2);  // no symbol: keeps the previous one
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "AAPL");
    c.app.positions_table.select(3);
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "MSFT");

    // The orders table lists the newest first, so row 0 is TSLA at 11:00 and IBM at 10:00 comes
    // second.
    c.app.order_table.merge({order("1").instrument("IBM").time("2024-01-01T10:00:00Z"),
                             order("2").instrument("TSLA").time("2024-01-01T11:00:00Z")});
    c.app.focus = Focus::Orders;
    c.app.orders_table.select(0);  // newest first: TSLA
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "TSLA");
    c.app.orders_table.select(7);  // out of range: no candidate
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "TSLA");

    // AAPL is subscribed once despite the repeated update and the second AAPL row. The symbol-less
    // row and the out-of-range row add nothing.
    EXPECT_THAT(c.broker->calls(),
                ElementsAre("subscribe_quotes AAPL", "subscribe_quotes MSFT", "subscribe_quotes TSLA"));
    EXPECT_EQ(log_text(), "active symbol \u2192 AAPL\nactive symbol \u2192 MSFT\nactive symbol \u2192 TSLA\n");
}

// The active symbol changes even when subscribing fails, and a later update with the same symbol
// does not retry. With no broker, the symbol still changes and no call is made.
TEST_F(ActiveSymbol, AFailedSubscriptionStillChangesItAndWithoutABrokerNothingIsSubscribed) {
    Connected c;
    c.broker->subscribe_result = CoreError::http("down");
    c.app.state.positions = {position("AAPL", 1), position("MSFT", 1)};
    c.app.positions_table.select(0);
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "AAPL");
    // The failed AAPL subscription is not retried, so the count stays 1.
    update_active_symbol(c.app);
    EXPECT_EQ(c.broker->count("subscribe_quotes"), 1u);

    c.app.broker.reset();
    c.app.positions_table.select(1);
    update_active_symbol(c.app);
    EXPECT_EQ(c.app.active_symbol, "MSFT");
    EXPECT_EQ(c.broker->count("subscribe_quotes"), 1u);
}

// A refresh in milliseconds as uint64 is clamped to int's maximum: kIntMax + 1 and the uint64
// maximum both give kIntMax, while 0 and 100 pass through. The pass afterwards checks that the
// clamped value is the wait actually used.
TEST(EventLoop, InputWaitIsClamped) {
    using std::chrono::milliseconds;
    constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    EXPECT_EQ(input_wait(0), milliseconds(0));
    EXPECT_EQ(input_wait(100), milliseconds(100));
    EXPECT_EQ(input_wait(kIntMax), milliseconds(kIntMax));
    EXPECT_EQ(input_wait(kIntMax + 1), milliseconds(kIntMax));
    EXPECT_EQ(input_wait(std::numeric_limits<std::uint64_t>::max()), milliseconds(kIntMax));

    App app;
    app.refresh_ms = std::numeric_limits<std::uint64_t>::max();
    TestConsole console;
    ASSERT_TRUE(pass(app, console).ok());
    EXPECT_EQ(console.input.last_timeout(), milliseconds(kIntMax));
}

// Raw mode and the alternate screen are entered, in that order, and then left after q. The first
// wait uses refresh_ms, the cursor is visible again, and quitting without a broker sets the status
// to Disconnected, which the header shows.
TEST(Run, SetsUpTheConsoleDrawsAtOnceAndRestoresItOnQuit) {
    App app;
    app.refresh_ms = 250;
    TestConsole console(80, 20);
    console.input.push_timeout().push(tui::char_press(U'q'));
    auto r = run(app, console);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(console.calls,
                ElementsAre("enable_raw_mode", "enter_alternate_screen", "disable_raw_mode", "leave_alternate_screen"));
    EXPECT_EQ(console.input.last_timeout(), std::chrono::milliseconds(250));
    EXPECT_TRUE(console.screen.cursor_visible());
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_THAT(console.screen.lines()[0], ::testing::HasSubstr("DISCONNECTED"));
}

// Failing any one console step ends run with "IO error: <step> failed". That step must be the last
// console call recorded, so no later step is attempted after it.
TEST(Run, EveryConsoleFailureEndsTheLoopWithThatError) {
    for (const char* step : {"enable_raw_mode", "enter_alternate_screen", "disable_raw_mode", "leave_alternate_screen"}) {
        App app;
        TestConsole console;
        console.fail_step = step;
        console.input.push(tui::char_press(U'q'));
        auto r = run(app, console);
        ASSERT_FALSE(r.ok()) << step;
        EXPECT_EQ(r.error().message(), std::string("IO error: ") + step + " failed");
        EXPECT_EQ(console.calls.back(), step);
    }
    // Input that fails (the script runs out) ends it too, without disconnecting.
    App app;
    app.status = "kept";
    TestConsole console;
    // No scripted input at all, so reading input fails. The unchanged status shows this error path
    // skips the disconnect that quitting does.
    auto r = run(app, console);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(app.status, "kept");
    // A screen that fails.
    App app2;
    TestConsole console2;
    console2.input.push_timeout();
    // The next screen write fails, and that error must end run as well.
    console2.screen.fail_next(CoreError::from_io_message("gone"));
    EXPECT_FALSE(run(app2, console2).ok());
}

// Quitting while a connection attempt is pending shuts the broker down, sends stop to the order
// log, and clears the broker, the connecting flag and the connect receiver.
TEST(Run, QuitDisconnectsAndStopsTheOrderLog) {
    Connected c;
    c.app.connecting = true;
    auto [ctx, crx] = make_channel<ConnectResult>();
    c.app.connect_rx.emplace(std::move(crx));
    TestConsole console;
    console.input.push(tui::char_press(U'q'));
    ASSERT_TRUE(run(c.app, console).ok());
    EXPECT_THAT(c.broker->calls(), ElementsAre("shutdown"));
    EXPECT_THAT(c.logged(), ElementsAre("stop"));
    EXPECT_FALSE(c.app.broker);
    EXPECT_FALSE(c.app.connecting);
    EXPECT_FALSE(c.app.connect_rx);
    EXPECT_FALSE(ctx.send(ConnectResult(CoreError::config("late"))) == std::nullopt);  // nobody listens
}


// The screen after passes of order lists against the same screen drawn from a
// table that merged every accepted list at once and sorted it afresh.
TEST(EventLoop, OrderListsReachTheScreenAsAFullMergeWould) {
    // Builds an order whose instrument equals its id, with the given time, so rows differ by id
    // and sort by time.
    const auto at = [](const std::string& id, const char* time) { return order(id).instrument(id).time(time); };
    struct Case {
        const char* name;
        std::vector<std::vector<BrokerEvent::Orders>> passes;
        std::vector<std::vector<Order>> accepted;  // the lists a full merge takes, in order
    };
    // In the "absent" case the second list repeats o2 unchanged, so merging only the first list
    // must give the same table. Lists for account B are never accepted.
    const Case cases[] = {
        {"a new order",
         {{{"A", {at("o1", "2024-03-01T10:00:00Z")}}}, {{"A", {at("o2", "2024-03-01T11:00:00Z")}}}},
         {{at("o1", "2024-03-01T10:00:00Z")}, {at("o2", "2024-03-01T11:00:00Z")}}},
        {"a changed version",
         {{{"A", {at("o1", "2024-03-01T10:00:00Z"), at("o2", "2024-03-01T11:00:00Z")}}},
          {{"A", {order("o1").instrument("o1").status("FILLED").time("2024-03-01T12:00:00Z")}}}},
         {{at("o1", "2024-03-01T10:00:00Z"), at("o2", "2024-03-01T11:00:00Z")},
          {order("o1").instrument("o1").status("FILLED").time("2024-03-01T12:00:00Z")}}},
        {"an order absent from a later list stays",
         {{{"A", {at("o1", "2024-03-01T10:00:00Z"), at("o2", "2024-03-01T11:00:00Z")}}},
          {{"A", {at("o2", "2024-03-01T11:00:00Z")}}}},
         {{at("o1", "2024-03-01T10:00:00Z"), at("o2", "2024-03-01T11:00:00Z")}}},
        {"a second list in the same pass",
         {{{"A", {at("o1", "2024-03-01T10:00:00Z")}}, {"A", {at("o2", "2024-03-01T11:00:00Z")}},
           {"A", {at("o3", "2024-03-01T09:00:00Z")}}}},
         {{at("o1", "2024-03-01T10:00:00Z")}, {at("o2", "2024-03-01T11:00:00Z")}, {at("o3", "2024-03-01T09:00:00Z")}}},
        {"another account's list in the same pass is not shown",
         {{{"B", {at("b1", "2024-03-01T10:00:00Z")}}, {"A", {at("o1", "2024-03-01T10:00:00Z")}}}},
         {{at("o1", "2024-03-01T10:00:00Z")}}},
    };
    // Each case drives a live App through real passes. It then builds a reference App whose table
    // merges only the accepted lists and draws it on a headless screen of the same size. The
    // screens and the table sizes must match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected live;
        TestConsole console(120, 30);
        auto terminal = tui::Terminal::create(console.backend());
        ASSERT_TRUE(terminal.ok());
        for (const auto& pass_events : c.passes) {
            for (const auto& e : pass_events) live.send(e);
            console.input.push_timeout();
            ASSERT_TRUE(run_pass(live.app, terminal.value(), console.events()).ok());
        }

        Connected reference;
        for (const auto& list : c.accepted) reference.app.order_table.merge(list);
        // The live state is copied so the order table is the only input that differs between the
        // two drawings.
        reference.app.state = live.app.state;
        tui::HeadlessBackend screen(120, 30);
        auto drawn = tui::Terminal::create(screen);
        ASSERT_TRUE(drawn.ok());
        ASSERT_TRUE(drawn.value().draw([&](tui::Frame& f) { draw(f, f.area(), reference.app); }).ok());
        EXPECT_EQ(console.screen.lines(), screen.lines());
        EXPECT_EQ(live.app.order_table.size(), reference.app.order_table.size());
    }
}

// After a clear, the next pass merges state.orders back once: old1 returns and old0 stays gone.
// Later passes merge only arriving lists, so "direct" written straight into the state is not
// added.
TEST(EventLoop, AfterAClearThePassMergesTheStatesListBackOnce) {
    Connected c;
    TestConsole console;
    c.app.state.orders = {order("old1")};
    c.app.order_table.merge({order("old1"), order("old0")});
    c.app.order_table.clear();  // as a successful account switch does
    ASSERT_TRUE(pass(c.app, console).ok());
    ASSERT_EQ(c.app.order_table.size(), 1u);
    EXPECT_TRUE(c.app.order_table.entries().contains("old1"));
    // Later passes merge only what arrives.
    c.app.state.orders = {order("direct")};
    ASSERT_TRUE(pass(c.app, console).ok());
    EXPECT_EQ(c.app.order_table.size(), 1u);
}

// A pass draws only when something changed: a broker event, a resize, keys handled in an earlier
// pass, or the stream closing. The closed stream is reported in one frame only. A pass that draws
// no frame must not flush either.
TEST(EventLoop, APassWithNothingNewDrawsAndWritesNothing) {
    Connected c;
    TestConsole console(100, 30);
    auto terminal = tui::Terminal::create(console.backend());
    ASSERT_TRUE(terminal.ok());
    const auto idle_pass = [&] {
        console.input.push_timeout();
        ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    };
    idle_pass();  // the first pass draws at once
    ASSERT_EQ(console.counting.draws, 1u);

    struct Step {
        const char* name;
        std::function<void()> before;
        std::size_t frames;  // frames drawn by the pass
    };
    const Step steps[] = {
        {"nothing happened", [] {}, 0},
        {"a broker event", [&] { c.send(BrokerEvent::Metrics{equity(10), "A"}); }, 1},
        {"nothing again", [] {}, 0},
        {"the terminal was resized", [&] { console.screen.resize(90, 25); }, 1},
        {"a key was read in the pass before", [&] { console.input.push(tui::char_press(U'j')); }, 0},
        {"so this pass draws it", [] {}, 1},
        {"the stream closed, which the status says", [&] { c.events.reset(); }, 1},
        {"the closed stream once reported", [] {}, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        const auto draws = console.counting.draws;
        const auto flushes = console.counting.flushes;
        idle_pass();
        EXPECT_EQ(console.counting.draws - draws, step.frames);
        if (step.frames == 0) {
            EXPECT_EQ(console.counting.flushes, flushes);
        }
    }
}

// A Tick builds a frame, so draws rises by one. The frame matches the screen, so nothing is
// written: no flush and an empty last draw.
TEST(EventLoop, AnEventThatChangesNothingShownWritesNothing) {
    Connected c;
    TestConsole console(100, 30);
    auto terminal = tui::Terminal::create(console.backend());
    ASSERT_TRUE(terminal.ok());
    console.input.push_timeout();
    ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    c.send(BrokerEvent::Tick{});
    const auto draws = console.counting.draws;
    const auto flushes = console.counting.flushes;
    console.input.push_timeout();
    ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    EXPECT_EQ(console.counting.draws, draws + 1);
    EXPECT_EQ(console.counting.flushes, flushes);
    EXPECT_TRUE(console.screen.last_draw().empty());
}

TEST(EventLoop, InputAlreadyWaitingIsHandledBeforeTheNextDraw) {
    Connected c;
    c.app.state.positions = {position("AAPL", 1), position("MSFT", 1), position("IBM", 1)};
    c.app.positions_table.select(0);
    Quote q;
    q.symbol = "MSFT";
    q.ask = 20;
    c.app.state.quotes["MSFT"] = q;
    // Alt+1 runs limit_buy with quantity 2. The price comes from the quote's ask of 20 for the
    // active symbol at the moment the key is handled.
    c.app.config.hotkeys = {HotkeyBinding{"Alt+1", "limit_buy", 2, std::nullopt}};
    TestConsole console(100, 30);
    auto terminal = tui::Terminal::create(console.backend());
    ASSERT_TRUE(terminal.ok());
    console.input.push_timeout();
    ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    EXPECT_EQ(c.app.active_symbol, "AAPL");
    const auto draws = console.counting.draws;

    // j and the hotkey arrive together: both are handled in one pass, and the
    // hotkey acts on the symbol that j selected.
    console.input.push(tui::char_press(U'j')).push(tui::char_press(U'1', tui::KeyModifiers::Alt)).push_timeout();
    ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    // The pass handled the keys and stopped at the time-out without drawing, so the draw count is
    // unchanged.
    EXPECT_EQ(console.counting.draws, draws);
    EXPECT_EQ(c.app.positions_table.selected(), 1u);
    EXPECT_THAT(c.broker->calls(), ElementsAre("subscribe_quotes AAPL", "subscribe_quotes MSFT",
                                               ::testing::StartsWith("place_order MSFT BUY LIMIT 2 limit=20")));
    // The time-out stays for the next pass, which draws what the keys did.
    EXPECT_EQ(console.input.remaining(), 1u);
    ASSERT_TRUE(run_pass(c.app, terminal.value(), console.events()).ok());
    EXPECT_EQ(console.counting.draws, draws + 1);

    // q among waiting keys ends the loop; the keys after it are left.
    console.input.push(tui::char_press(U'k')).push(tui::char_press(U'q')).push(tui::char_press(U'j'));
    auto quit = run_pass(c.app, terminal.value(), console.events());
    ASSERT_TRUE(quit.ok());
    EXPECT_TRUE(quit.value());
    EXPECT_EQ(console.input.remaining(), 1u);
}

}  // namespace
}  // namespace halvoran::app
