// Quitting with an order log running: everything sent before Stop reaches
// the database before run returns, unless the logger is held back for longer
// than the quit wait.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/order_log.hpp"
#include "halvoran/testing/slow_disk.hpp"
#include "halvoran/testing/temp_dir.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"
#include "support/test_console.hpp"
#include "support/threads.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rows in the orders table, or -1 while there is no such table.
long long count_rows(const fs::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return -1;
    }
    sqlite3_stmt* stmt = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM orders", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A connected app with an order logger on `db`, and the broker's event sender.
class QuitWithLogger : public ::testing::Test {
protected:
    void SetUp() override {
        app.broker = std::make_shared<testing::FakeBroker>();
        app.event_rx.emplace(std::move(channel.second));
        auto [reports_tx, reports] = make_channel<OrderLogReport>();
        auto started = start_order_logger(db, std::move(reports_tx));
        ASSERT_TRUE(started.ok()) << started.error().message();
        app.order_log_tx.emplace(std::move(started.value().sender));
        app.order_logger = std::move(started.value().thread);
        app.order_log_reports.push_back(std::move(reports));
        console.input.push(tui::char_press(U'q'));
    }
    void TearDown() override {
        // A logger given up on was detached; it must be gone before its folder.
        EXPECT_TRUE(eventually([] { return testing::threads_named("order-logger") == 0; }));
    }
    void send_orders(int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_FALSE(channel.first.send(BrokerEvent::Orders{"A", {testing::order("o" + std::to_string(i))}})
                             .has_value());
        }
    }

    testing::TempDir dir;
    const fs::path db = dir / "nested" / "orders.db";
    std::pair<Sender<BrokerEvent>, Receiver<BrokerEvent>> channel = make_channel<BrokerEvent>();
    App app;
    testing::TestConsole console;
};

TEST_F(QuitWithLogger, WaitsUntilEverythingSentIsWritten) {
    // Lists of one order each, delivered in the last pass before q, so the
    // logger is still busy when q arrives. The bound only has to be longer
    // than any machine takes.
    constexpr int kOrders = 200;
    send_orders(kOrders);
    app.order_logger_quit_wait = 10min;
    ASSERT_TRUE(run(app, console).ok());
    EXPECT_EQ(count_rows(db), kOrders);
}

// The same on a disk of about 300 commits a second, with a burst of one-order
// lists that a strategy's morning or a mass cancel sends, and the program's
// own quit bound.
class QuitWithLoggerOnASlowDisk : public QuitWithLogger {
protected:
    // Registered before SetUp opens the logger's database.
    testing::SlowDisk disk{3ms};
};

TEST_F(QuitWithLoggerOnASlowDisk, ABurstIsWrittenWithinTheQuitBound) {
    constexpr int kOrders = 20000;
    send_orders(kOrders);
    ASSERT_EQ(app.order_logger_quit_wait, kOrderLoggerQuitWait);
    ASSERT_TRUE(run(app, console).ok());
    EXPECT_EQ(count_rows(db), kOrders);
}

// Rows that the last writes lose still reach the debug log, although the
// screen is gone by then.
TEST_F(QuitWithLoggerOnASlowDisk, RowsLostToAFullDiskAtQuitAreCountedInTheDebugLog) {
    open_debug_log((dir / "debug.log").string());
    ASSERT_TRUE(eventually([&] { return count_rows(db) == 0; }));  // set up, table made
    disk.set_full(true);
    send_orders(3);
    ASSERT_TRUE(run(app, console).ok());
    std::ifstream in(dir / "debug.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The gap may open before q or after it; its count comes once the logger has ended.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnecting"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "order log write failed: database or disk is full"), 1);
    EXPECT_EQ(lines.back(), "order log stopped: 3 rows not written");
}

TEST_F(QuitWithLogger, GivesUpOnALoggerHeldBackByAnotherConnection) {
    ASSERT_TRUE(eventually([&] { return count_rows(db) == 0; }));  // set up, table made
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    send_orders(1);
    app.order_logger_quit_wait = 50ms;
    ASSERT_TRUE(run(app, console).ok());
    // run returned although the logger could not write yet.
    EXPECT_EQ(count_rows(db), 0);

    // Once the lock is gone the detached logger still writes what it held.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(eventually([] { return testing::threads_named("order-logger") == 0; }));
    EXPECT_EQ(count_rows(db), 1);
}

}  // namespace
}  // namespace halvoran::app
