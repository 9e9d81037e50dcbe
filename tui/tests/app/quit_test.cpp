// Quitting with an order log running: everything sent before Stop reaches
// the database before run returns.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "halvoran/app/event_loop.hpp"
#include "halvoran/order_log.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"
#include "support/test_console.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;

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

TEST(Quit, WaitsForTheOrderLoggerToWriteWhatItWasSent) {
    const fs::path dir = fs::temp_directory_path() / ("halvoran-quit-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path db = dir / "nested" / "orders.db";

    App app;
    app.broker = std::make_shared<testing::FakeBroker>();
    auto [etx, erx] = make_channel<BrokerEvent>();
    app.event_rx.emplace(std::move(erx));
    auto started = start_order_logger(db);
    ASSERT_TRUE(started.ok()) << started.error().message();
    app.order_log_tx.emplace(std::move(started.value().sender));
    app.order_logger = std::move(started.value().thread);

    // Many lists of one order each, delivered in the last pass before q: each
    // is its own transaction, so the logger is still busy when q arrives. Few
    // enough to finish well inside the quit bound on a loaded machine.
    constexpr int kOrders = 200;
    for (int i = 0; i < kOrders; ++i) {
        ASSERT_FALSE(etx.send(BrokerEvent::Orders{"A", {testing::order("o" + std::to_string(i))}}).has_value());
    }
    testing::TestConsole console;
    console.input.push(tui::char_press(U'q'));
    ASSERT_TRUE(run(app, console).ok());
    EXPECT_EQ(count_rows(db), kOrders);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace halvoran::app
