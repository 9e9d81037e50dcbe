// The c command, its worker thread, the intake of the worker's result, the
// order logger started for a connection, the closed event stream and d, with
// connects injected by the tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tws/fake_tws.hpp"
#include "halvoran/app/connection.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/draw.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/app/main_keys.hpp"
#include "halvoran/tui/headless.hpp"
#include "support/fake_broker.hpp"
#include "halvoran/testing/temp_dir.hpp"
#include "support/fixtures.hpp"
#include "support/threads.hpp"

namespace halvoran::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeBroker;
using testing::TempDir;
using testing::threads_named;
using tui::KeyCode;
using tui::KeyModifiers;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the injected connect of one test does, shared with its worker threads.
struct Script {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool hold = false;  // the connect blocks until released or told to stop
    int calls = 0;
    std::optional<Config> seen;
    int returned = 0;
    int stopped = 0;      // connects that ended because they were told to stop
    int running = 0;
    int most_running = 0;  // connects that ran at the same time, at most
    std::function<ConnectResult()> answer;

    ConnectFunction connect(std::shared_ptr<Script> self) {
        return [self](Config config, std::stop_token stop) {
            std::unique_lock lock(self->mutex);
            ++self->calls;
            self->most_running = std::max(self->most_running, ++self->running);
            self->seen = std::move(config);
            auto answer = self->answer;
            if (!self->changed.wait(lock, stop, [&] { return !self->hold; })) ++self->stopped;
            lock.unlock();
            ConnectResult result = answer();
            lock.lock();
            --self->running;
            ++self->returned;
            self->changed.notify_all();
            return result;
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    bool wait_returned(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return returned >= n; });
    }
};

// What a connection handed out by an answer did afterwards.
struct Made {
    std::mutex mutex;
    std::weak_ptr<FakeBroker> broker;
    std::optional<Sender<BrokerEvent>> events;
    bool started = false;

    bool broker_alive() {
        std::lock_guard lock(mutex);
        return !broker.expired();
    }
};

// A connection of a fresh fake broker; its starter succeeds and leaves the
// event sender with the test, or fails with `stream_error`.
std::function<ConnectResult()> connection(std::shared_ptr<Made> made, TradingState snapshot,
                                          std::optional<CoreError> stream_error = std::nullopt) {
    return [made, snapshot, stream_error]() -> ConnectResult {
        auto broker = std::make_shared<FakeBroker>("fake");
        {
            std::lock_guard lock(made->mutex);
            made->broker = broker;
        }
        StreamStarter starter([made, stream_error]() -> Result<StreamHandles> {
            std::lock_guard lock(made->mutex);
            made->started = true;
            if (stream_error) return *stream_error;
            auto [tx, rx] = make_channel<BrokerEvent>();
            made->events = std::move(tx);
            return StreamHandles{std::move(rx), ThreadHandle{}};
        });
        return Connection{snapshot, std::move(broker), std::move(starter)};
    };
}

TradingState snapshot() {
    TradingState s;
    s.accounts = {testing::account("D1")};
    s.current_account = testing::account("D1");
    s.positions = {testing::position("AAPL", 10)};
    return s;
}

// Keeps taking results until the worker's one result arrived (or its thread
// died); false when that takes unreasonably long.
bool settle(App& app) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.connect_rx && std::chrono::steady_clock::now() < deadline) {
        take_connect_result(app);
        if (app.connect_rx) std::this_thread::sleep_for(1ms);
    }
    return !app.connect_rx;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> screen_lines(App& app) {
    tui::HeadlessBackend backend(100, 20);
    auto terminal = tui::Terminal::create(backend);
    EXPECT_TRUE(terminal.ok());
    auto drawn = terminal.value().draw([&](tui::Frame& f) { draw(f, f.area(), app); });
    EXPECT_TRUE(drawn.ok());
    return backend.lines();
}

// Each test gets its own HOME (for the order log) and debug log.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        open_debug_log((dir_ / "debug.log").string());
        app.connect = script->connect(script);
    }
    void TearDown() override {
        // Every worker has finished and every order logger has been told to stop.
        script->release();
        disconnect(app).wait_for(5s);
        // Loggers replaced by a later c were detached; one still setting up
        // would make its folder again after the scratch folder is gone.
        EXPECT_TRUE(eventually([] { return threads_named("order-logger") == 0; }));
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    void press_c() { handle_main_key(app, KeyCode::character(U'c'), {}); }
    void press_d() { handle_main_key(app, KeyCode::character(U'd'), {}); }

    std::vector<std::string> debug_lines() const {
        std::ifstream in(dir_ / "debug.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path database() const { return dir_ / "home" / ".local" / "share" / "halvoran" / "orders.db"; }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<Made> made = std::make_shared<Made>();
    App app;

private:
    TempDir tmp_;
    fs::path dir_;
    std::optional<std::string> old_home_;
};

TEST_F(Connect, ABlockingConnectShowsConnectingRefusesASecondCAndDropsItsLateResult) {
    script->hold = true;
    script->answer = connection(made, snapshot());
    app.config.theme = "dark";
    app.config.account.id = "D1";
    app.state.status = "before";

    press_c();
    EXPECT_EQ(app.status, "Connecting to dxTrade\u2026");
    EXPECT_TRUE(app.connecting);
    EXPECT_TRUE(app.connect_rx.has_value());
    auto lines = screen_lines(app);
    EXPECT_THAT(lines.front(), HasSubstr(" CONNECTING\u2026 "));
    EXPECT_THAT(lines.back(), HasSubstr("Connecting to dxTrade\u2026"));
    EXPECT_THAT(lines.back(), HasSubstr("connecting\u2026  q:quit"));

    take_connect_result(app);  // the worker is still busy: nothing changes
    EXPECT_TRUE(app.connecting);

    press_c();
    EXPECT_EQ(app.status, "Already connected \u2014 press d to disconnect");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mutex);
        return script->calls == 1;
    }));
    {
        std::lock_guard lock(script->mutex);
        ASSERT_TRUE(script->seen.has_value());
        EXPECT_EQ(*script->seen, app.config);  // the whole configuration, copied
    }

    press_d();
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_FALSE(app.connecting);
    EXPECT_FALSE(app.connect_rx.has_value());

    // The abandoned connect was told to stop and ended; a new c starts a new worker.
    ASSERT_TRUE(script->wait_returned(1));
    script->answer = [] { return ConnectResult(CoreError::config("second")); };
    press_c();
    EXPECT_TRUE(app.connecting);

    script->release();
    ASSERT_TRUE(script->wait_returned(2));
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->stopped, 1);
    }
    ASSERT_TRUE(settle(app));
    // The abandoned worker's connection was released without being started.
    EXPECT_TRUE(eventually([&] { return !made->broker_alive(); }));
    {
        std::lock_guard lock(made->mutex);
        EXPECT_FALSE(made->started);
    }
    EXPECT_EQ(app.broker, nullptr);
    EXPECT_EQ(app.status, "Connection failed: config error: second");
    EXPECT_EQ(app.state, TradingState::empty());
}

// A connect that does not stop at once (one that cannot be told, as a
// connect of the configuration alone) keeps the next c waiting: two never
// run side by side.
TEST_F(Connect, ANewConnectWaitsForTheAbandonedOneToEnd) {
    script->hold = true;
    script->answer = connection(made, snapshot());
    const ConnectFunction told = script->connect(script);
    app.connect = [told](Config config) { return told(std::move(config), {}); };
    press_c();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mutex);
        return script->calls == 1;
    }));
    press_d();

    app.connect = told;
    press_c();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(app.connect_gate->mutex);
        return app.connect_gate->waiting == 1;
    }));
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->calls, 1);
        script->answer = [] { return ConnectResult(CoreError::config("second")); };
    }
    script->release();
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Connection failed: config error: second");
    // The first connect's answer went nowhere and was released.
    EXPECT_TRUE(eventually([&] { return !made->broker_alive(); }));
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->calls, 2);
    EXPECT_EQ(script->most_running, 1);
}

TEST_F(Connect, TheLabelFollowsTheConfiguredBroker) {
    script->hold = true;
    script->answer = [] { return ConnectResult(CoreError::config("x")); };
    app.config.broker.broker_type = BrokerType::Ibkr;
    press_c();
    EXPECT_EQ(app.status, "Connecting to IBKR\u2026");
}

TEST_F(Connect, AWorkerThatThrowsIsReportedAsDied) {
    script->answer = []() -> ConnectResult { throw std::runtime_error("boom"); };
    app.state.positions = {testing::position("KEEP", 1)};
    press_c();
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Connection thread died");
    EXPECT_FALSE(app.connecting);
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.broker, nullptr);
}

TEST_F(Connect, AFailedConnectChangesOnlyTheStatus) {
    script->answer = [] { return ConnectResult(CoreError::live_account_guard("L1", false)); };
    app.state = snapshot();
    const TradingState before = app.state;
    press_c();
    ASSERT_TRUE(settle(app));
    const std::string text = CoreError::live_account_guard("L1", false).message();
    EXPECT_EQ(app.status, "Connection failed: " + text);
    EXPECT_FALSE(app.connecting);
    EXPECT_EQ(app.state, before);
    EXPECT_FALSE(app.order_log_tx.has_value());
    EXPECT_THAT(debug_lines(), Contains("connection failed: " + text));
    // c works again.
    press_c();
    EXPECT_TRUE(app.connecting);
}

TEST_F(Connect, ASuccessInstallsTheConnectionAndStartsTheOrderLog) {
    script->answer = connection(made, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Connected to fake");
    EXPECT_EQ(app.broker_name, "fake");
    EXPECT_FALSE(app.connecting);
    ASSERT_NE(app.broker, nullptr);
    EXPECT_TRUE(app.event_rx.has_value());
    ASSERT_TRUE(app.order_log_tx.has_value());
    EXPECT_EQ(app.state, snapshot());
    EXPECT_THAT(debug_lines(), Contains("connected to fake"));
    EXPECT_THAT(screen_lines(app).front(), HasSubstr(" CONNECTED "));

    // Events of the stream reach the state.
    {
        std::lock_guard lock(made->mutex);
        ASSERT_TRUE(made->events.has_value());
        EXPECT_FALSE(made->events->send(BrokerEvent::Positions{"D1", {}}).has_value());
    }
    drain_events(app);
    EXPECT_TRUE(app.state.positions.empty());

    // d: shutdown, the order logger stops after writing and its database exists.
    auto broker = std::static_pointer_cast<FakeBroker>(app.broker);
    press_d();
    EXPECT_THAT(broker->calls(), ElementsAre("shutdown"));
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_EQ(app.broker, nullptr);
    EXPECT_FALSE(app.event_rx || app.order_log_tx);
    EXPECT_EQ(app.state, TradingState::empty());
    {
        std::lock_guard lock(made->mutex);
        EXPECT_TRUE(made->events->send(BrokerEvent::Tick{}).has_value());  // the receiver is gone
    }
    EXPECT_THAT(debug_lines(), Contains("disconnecting"));
}

TEST_F(Connect, TheQuitWaitFindsTheOrderLoggerFinished) {
    script->answer = connection(made, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    ASSERT_TRUE(app.order_log_tx.has_value());
    log_orders(*app.order_log_tx, "D1", {testing::order("o1").instrument("AAPL")});
    OrderLoggerThread logger = disconnect(app);
    EXPECT_TRUE(logger.joinable());
    EXPECT_TRUE(logger.wait_for(10s));
    EXPECT_TRUE(fs::exists(database()));
}

TEST_F(Connect, AFailingStarterKeepsTheSnapshotDropsTheBrokerAndStillLogs) {
    const CoreError error = CoreError::websocket("socket gone");
    script->answer = connection(made, snapshot(), error);
    press_c();
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Stream failed: WebSocket error: socket gone");
    EXPECT_EQ(app.broker_name, "fake");
    EXPECT_EQ(app.state, snapshot());
    EXPECT_EQ(app.broker, nullptr);
    EXPECT_FALSE(app.event_rx.has_value());
    EXPECT_FALSE(app.connecting);
    EXPECT_TRUE(app.order_log_tx.has_value());
    EXPECT_FALSE(made->broker_alive());
    EXPECT_THAT(debug_lines(), Contains("stream failed: WebSocket error: socket gone"));
    EXPECT_THAT(screen_lines(app).front(), HasSubstr(" DISCONNECTED "));

    // d answers "Not connected" and leaves the order logger running.
    press_d();
    EXPECT_EQ(app.status, "Not connected");
    EXPECT_TRUE(app.order_log_tx.has_value());

    // c is accepted again; the next connection replaces the order log.
    auto second = std::make_shared<Made>();
    script->answer = connection(second, snapshot());
    press_c();
    EXPECT_TRUE(app.connecting);
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Connected to fake");
    EXPECT_TRUE(app.order_log_tx.has_value());
    disconnect(app).wait_for(10s);
    EXPECT_TRUE(fs::exists(database()));
}

TEST_F(Connect, AnOrderLogThatCannotBeSetUpIsReportedOnTheStatusLineAndInTheDebugLog) {
    // HOME/.local is a file, so the database's folder cannot be made.
    fs::create_directories(database().parent_path().parent_path().parent_path().parent_path());
    std::ofstream(database().parent_path().parent_path().parent_path()) << "x";
    script->answer = connection(made, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    const std::string failed = "Failed to create DB directory: Not a directory";
    ASSERT_TRUE(eventually([&] {
        take_order_log_reports(app);
        return app.status == "Order logger failed: " + failed;
    })) << app.status;
    EXPECT_THAT(debug_lines(), Contains("order logger failed: " + failed));
    // The connection stays: only its orders go unlogged.
    EXPECT_NE(app.broker, nullptr);
    EXPECT_TRUE(eventually([&] {
        take_order_log_reports(app);
        return app.order_log_reports.empty();
    })) << "the receiver of an ended logger is dropped";
}

TEST_F(Connect, OrderLogGapsGoOnTheStatusLineWhenTheyOpenAndIntoTheDebugLogWithTheRowsLost) {
    using Kind = OrderLogReport::Kind;
    struct Case {
        const char* name;
        OrderLogReport report;
        const char* status;  // none: not touched
        const char* line;
    };
    const Case cases[] = {
        {"a gap opens", {Kind::RowsLost, "database or disk is full", 0},
         "Order log: database or disk is full \u2014 some orders were not logged",
         "order log write failed: database or disk is full"},
        {"a row is written again", {Kind::WritingAgain, {}, 12}, nullptr, "order log writing again: 12 rows not written"},
        {"one row was lost", {Kind::WritingAgain, {}, 1}, nullptr, "order log writing again: 1 row not written"},
        {"the logger ends inside a gap", {Kind::EndedInGap, {}, 3}, nullptr, "order log stopped: 3 rows not written"},
        {"the logger fails", {Kind::LoggerFailed, "Failed to open orders DB: unable to open database file", 0},
         "Order logger failed: Failed to open orders DB: unable to open database file",
         "order logger failed: Failed to open orders DB: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<OrderLogReport>();
        app.order_log_reports.push_back(std::move(rx));
        app.status = "Refreshed";
        const std::size_t lines_before = debug_lines().size();
        ASSERT_FALSE(tx.send(c.report).has_value());
        take_order_log_reports(app);
        EXPECT_EQ(app.status, c.status != nullptr ? c.status : "Refreshed");
        const auto lines = debug_lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back(), c.line);
        tx.reset();
        take_order_log_reports(app);
        EXPECT_TRUE(app.order_log_reports.empty());
    }
}

TEST_F(Connect, AClosedEventStreamIsReportedOncePerConnection) {
    script->answer = connection(made, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    {
        std::lock_guard lock(made->mutex);
        EXPECT_FALSE(made->events->send(BrokerEvent::Positions{"D1", {}}).has_value());
        made->events.reset();  // the stream thread ended
    }
    drain_events(app);
    EXPECT_TRUE(app.state.positions.empty());  // what was queued is still applied
    EXPECT_EQ(app.status, "Stream closed \u2014 press d, then c to reconnect");
    // The connection stays installed until d.
    EXPECT_NE(app.broker, nullptr);
    EXPECT_TRUE(app.event_rx.has_value());
    EXPECT_THAT(screen_lines(app).front(), HasSubstr(" CONNECTED "));

    app.status = "Refreshed";
    drain_events(app);
    drain_events(app);
    EXPECT_EQ(app.status, "Refreshed");
    auto lines = debug_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stream closed"), 1);

    // A new connection whose stream closes is reported again.
    press_d();
    auto second = std::make_shared<Made>();
    script->answer = connection(second, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    {
        std::lock_guard lock(second->mutex);
        second->events.reset();
    }
    drain_events(app);
    EXPECT_EQ(app.status, "Stream closed \u2014 press d, then c to reconnect");
}

// A TWS that stops answering on its open connection: said with the local
// time of the positions shown, its return said only over that status, and
// neither over a closed stream.
TEST_F(Connect, ATwsThatStopsAnsweringIsSaidAndItsReturnReplacesOnlyThatStatus) {
    // UTC for the time in the text, the caller's zone again however the test ends.
    struct UtcZone {
        std::optional<std::string> saved;
        UtcZone() {
            if (const char* tz = std::getenv("TZ")) saved = tz;
            ::setenv("TZ", "UTC", 1);
            ::tzset();
        }
        ~UtcZone() {
            if (saved) {
                ::setenv("TZ", saved->c_str(), 1);
            } else {
                ::unsetenv("TZ");
            }
            ::tzset();
        }
    } utc;
    script->answer = connection(made, snapshot());
    press_c();
    ASSERT_TRUE(settle(app));
    const auto send = [&](BrokerEvent e) {
        std::lock_guard lock(made->mutex);
        EXPECT_FALSE(made->events->send(std::move(e)).has_value());
    };
    // 2023-11-14T22:13:20.123Z
    const BrokerEvent::Answering silent{false, 1700000000123};
    const BrokerEvent::Answering answering{true, std::nullopt};
    struct Case {
        const char* name;
        std::vector<BrokerEvent> events;
        const char* trader_status;  // set after the first event, as a key would
        const char* status;
    };
    const Case cases[] = {
        {"silent", {silent}, nullptr, "TWS is not answering \u2014 positions from 22:13:20"},
        {"silent before any positions list", {BrokerEvent::Answering{false, std::nullopt}}, nullptr,
         "TWS is not answering"},
        {"answering again", {silent, answering}, nullptr, "TWS is answering again"},
        {"answering again after a status of the trader's", {silent, answering}, "Refreshed", "Refreshed"},
        {"answering without a silence", {answering}, nullptr, "Connected to fake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status = "Connected to fake";
        for (std::size_t k = 0; k < c.events.size(); ++k) {
            send(c.events[k]);
            drain_events(app);
            if (k == 0 && c.trader_status) app.status = c.trader_status;
        }
        EXPECT_EQ(app.status, c.status);
    }
    auto lines = debug_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tws not answering"), 4);

    // Queued before the stream closed, the silence does not hide the close.
    send(silent);
    {
        std::lock_guard lock(made->mutex);
        made->events.reset();
    }
    drain_events(app);
    EXPECT_EQ(app.status, "Stream closed \u2014 press d, then c to reconnect");
    EXPECT_THAT(screen_lines(app).front(), HasSubstr(" CONNECTED "));
}

TEST_F(Connect, WithoutAnInjectedConnectTheConfiguredBrokersConnectRuns) {
    struct Case {
        BrokerType type;
        const char* status_start;
    };
    // The real dxTrade connect refuses the empty base URL before any request.
    app.config.broker.base_url = "";
    const Case cases[] = {
        {BrokerType::DxTrade, "Connection failed: config error: base_url is not an http or https URL"},
        // Port 1 on loopback: nothing listens there.
        {BrokerType::Ibkr, "Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:1 "},
    };
    for (const auto& c : cases) {
        app.connect = nullptr;
        app.config.broker.broker_type = c.type;
        app.config.broker.gateway_address = "127.0.0.1:1";
        press_c();
        ASSERT_TRUE(settle(app));
        EXPECT_TRUE(app.status.starts_with(c.status_start)) << app.status;
    }
}

// d while TWS leaves the connect unanswered: the abandoned connect closes
// its socket at once, so the next c does not wait behind it for the
// handshake's bound and connects as soon as TWS answers.
TEST_F(Connect, DDuringAStalledIbkrConnectLetsTheNextCConnectAtOnce) {
    fake_tws::FakeTws tws;
    ASSERT_TRUE(tws.start());
    tws.script_connections({fake_tws::Failure::NeverAnswer});
    app.connect = nullptr;
    app.config.broker.broker_type = BrokerType::Ibkr;
    app.config.broker.gateway_address = "127.0.0.1:" + std::to_string(tws.port());

    press_c();
    ASSERT_TRUE(eventually([&] { return tws.handshakes().size() == 1; }));
    press_d();
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_TRUE(tws.wait_closed(1));

    press_c();
    EXPECT_EQ(app.status, "Connecting to IBKR\u2026");
    // Well inside the 30 s the silent handshake would otherwise have held it.
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(app.status, "Connected to ibkr");
    EXPECT_NE(app.broker, nullptr);
    EXPECT_EQ(tws.connections(), 2);
    disconnect(app).wait_for(5s);
}

TEST(OrderLogPath, FollowsHomeAtEachCall) {
    struct Case {
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/home/trader", "/home/trader/.local/share/halvoran/orders.db"},
        {std::nullopt, "./.local/share/halvoran/orders.db"},
        {std::string("/home/\xff"), "./.local/share/halvoran/orders.db"},  // not UTF-8
    };
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        if (c.home) {
            ::setenv("HOME", c.home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(order_log_path(), c.expected) << c.home.value_or("(unset)");
    }
    if (old) {
        ::setenv("HOME", old->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace halvoran::app
