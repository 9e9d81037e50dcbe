// Messages waiting together share one transaction: a burst costs a few disk
// syncs, a failing message leaves the others of its batch written, and a
// killed process leaves whole messages in a sound file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "halvoran/testing/slow_disk.hpp"
#include "halvoran/testing/transactions.hpp"
#include "order_log_fixture.hpp"

using namespace halvoran;
using namespace orderlog_test;
using namespace std::chrono_literals;

namespace {

// The query's single number (NULL reads as 0), or -1 while the file or the table is not there yet.
long long number_from(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return n;
}

}  // namespace

TEST(Batch, ABurstOfOneOrderMessagesIsWrittenWithFewSyncs) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    // About 300 commits a second, as on a plain disk.
    halvoran::testing::SlowDisk disk(3ms);
    auto started = start_order_logger(path);
    ASSERT_TRUE(started.ok());
    auto [sender, thread] = std::move(started).value();

    constexpr int kMessages = 20000;
    for (int m = 0; m < kMessages; ++m) log_orders(sender, "A", {order_with(std::to_string(m), std::nullopt)});
    ASSERT_FALSE(sender.send(OrderLogMessage::Stop{}).has_value());
    ASSERT_TRUE(thread.wait_for(120s));

    Db db(path);
    EXPECT_EQ(db.query("SELECT count(*), min(CAST(order_id AS INTEGER)), max(CAST(order_id AS INTEGER)),"
                       " sum(CAST(order_id AS INTEGER) = id - 1) FROM orders"),
              (std::vector<std::vector<Value>>{{std::int64_t{kMessages}, std::int64_t{0},
                                                std::int64_t{kMessages - 1}, std::int64_t{kMessages}}}))
        << "every row, in arrival order";
    // One commit per message would be 20,000 syncs.
    EXPECT_LT(disk.syncs(), 500);
}

TEST(Batch, AFailingMessageLeavesTheOthersOfItsBatchWrittenOnce) {
    struct Case {
        const char* name;
        std::string schema;
        bool full_disk_at_commit;
        std::vector<Value> want;
        // SQLite's text for each of the two gaps; none when no row is lost.
        const char* failure;
    };
    // Rows without a version are never replaced, so a row written twice would show.
    const std::vector<Value> without_bad = texts({"a", "b", "c", "e", "f", "h"});
    const Case cases[] = {
        {"check constraint", std::string("CREATE TABLE orders (") + kOrdersColumns + ", CHECK (instrument <> 'BAD'))",
         false, without_bad, "CHECK constraint failed: instrument <> 'BAD'"},
        {"trigger aborts the statement", table_refusing_bad("ABORT"), false, without_bad, "refused"},
        {"trigger fails the statement", table_refusing_bad("FAIL"), false, without_bad, "refused"},
        // Twice: the batch is tried again once, then message by message.
        {"trigger rolls the transaction back", table_refusing_bad("ROLLBACK"), false, without_bad, "refused"},
        // No message is to blame: every one is written, each on its own.
        {"disk full at commit", std::string("CREATE TABLE orders (") + kOrdersColumns + ")", true,
         texts({"a", "b", "c", "bad", "d", "e", "f", "bad", "g", "h"}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir / "orders.db";
        // Already in WAL mode with its table, so the logger's set-up writes nothing.
        Db(path).exec(c.schema + "; PRAGMA journal_mode=WAL;");
        halvoran::testing::SlowDisk disk(0us);
        if (c.full_disk_at_commit) disk.fail_next_wal_write();

        Order bad = order_with("bad", std::nullopt);
        bad.instrument = "BAD";
        auto one = [](const char* id) { return order_with(id, std::nullopt); };
        // Queued before the logger starts, so all six are one batch.
        auto [reports_tx, reports] = make_channel<OrderLogReport>();
        ::testing::internal::CaptureStderr();
        const auto result = run_logger(
            path, {orders_message("A", {one("a")}), orders_message("A", {one("b")}),
                   orders_message("A", {one("c"), bad, one("d")}), orders_message("A", {one("e")}),
                   orders_message("A", {one("f"), bad, one("g")}), orders_message("A", {one("h")})},
            std::move(reports_tx));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(result.ok());

        Db db(path);
        EXPECT_EQ(order_ids(db), c.want);
        EXPECT_EQ(db.scalar_text("PRAGMA integrity_check"), "ok");
        // Each bad row loses itself and the row after it; the next message closes the gap.
        std::vector<std::string> want_reports;
        if (c.failure != nullptr) {
            const std::string lost = std::string("rows lost: ") + c.failure;
            want_reports = {lost, "writing again after 2", lost, "writing again after 2"};
        }
        EXPECT_EQ(report_lines(reports), want_reports);
    }
}

namespace {

// What SQLite committed for messages of the given sizes, queued before the
// logger starts so that the batches do not hang on timing. The rows
// `bad_rows` (counted from 1 across the messages) are the instrument "BAD".
struct Transactions {
    std::vector<long> committed_rows;
    long rollbacks;
};

Transactions transactions_for(const fs::path& path, const std::vector<std::size_t>& message_rows,
                              const std::vector<std::size_t>& bad_rows = {}) {
    halvoran::testing::TransactionWatch watch;
    std::vector<OrderLogMessage> messages;
    std::size_t row = 0;
    for (std::size_t rows : message_rows) {
        std::vector<Order> list;
        for (std::size_t i = 0; i < rows; ++i) {
            ++row;
            list.push_back(order_with(std::to_string(row), std::nullopt));
            if (std::find(bad_rows.begin(), bad_rows.end(), row) != bad_rows.end()) list.back().instrument = "BAD";
        }
        messages.push_back(orders_message("A", std::move(list)));
    }
    EXPECT_TRUE(run_logger(path, std::move(messages)).ok());
    return {watch.committed_rows(), watch.rollbacks()};
}

}  // namespace

TEST(Batch, ATransactionTakesMessagesUntilOneReachesTheRowCap) {
    constexpr long kCap = static_cast<long>(kOrderLogBatchRows);
    struct Case {
        const char* name;
        std::vector<std::size_t> messages;
        std::vector<long> want;
    };
    const Case cases[] = {
        {"one-order messages", std::vector<std::size_t>(2 * kOrderLogBatchRows + 1, 1), {kCap, kCap, 1}},
        {"the message that reaches the cap is the last", {kOrderLogBatchRows - 1, 1, 1}, {kCap, 1}},
        {"a message of the whole cap stands alone", {kOrderLogBatchRows, kOrderLogBatchRows}, {kCap, kCap}},
        // Messages are never split, so a batch can end past the cap.
        {"the message that crosses the cap is the last", {1000, 1000, 1000, 1000, 1000, 1000}, {5000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto got = transactions_for(dir / "orders.db", c.messages);
        EXPECT_EQ(got.committed_rows, c.want);
        EXPECT_EQ(got.rollbacks, 0);
    }
}

TEST(Batch, ARolledBackBatchIsWrittenOnceMoreWithoutTheFailedRowThenMessageByMessage) {
    struct Case {
        const char* name;
        std::vector<std::size_t> messages;
        std::vector<std::size_t> bad_rows;
        std::vector<long> want;
        long rollbacks;
    };
    const Case cases[] = {
        // The bad row's message is cut before it, and the batch commits once.
        {"one rollback", {1, 1, 3, 1}, {4}, {4}, 1},
        {"a rollback at the first row", {3, 1, 1}, {1}, {2}, 1},
        // After a second rollback each message commits on its own, still cut.
        {"two rollbacks", {1, 3, 1, 3, 1}, {3, 7}, {1, 1, 1, 1, 1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir / "orders.db";
        Db(path).exec(table_refusing_bad("ROLLBACK") + "; PRAGMA journal_mode=WAL;");
        const auto got = transactions_for(path, c.messages, c.bad_rows);
        EXPECT_EQ(got.committed_rows, c.want);
        EXPECT_EQ(got.rollbacks, c.rollbacks);
    }
}

// The child queues messages of one to five orders and lets its logger write
// until it is killed; the rows of message m carry the account id "r{round}-m{m}".
[[noreturn]] void log_until_killed(const fs::path& path, int round, int messages) {
    auto started = start_order_logger(path);
    if (!started) ::_exit(3);
    auto [sender, thread] = std::move(started).value();
    for (int m = 0; m < messages; ++m) {
        std::vector<Order> list;
        for (int i = 0; i <= m % 5; ++i) list.push_back(order_with(std::to_string(i), std::nullopt));
        log_orders(sender, "r" + std::to_string(round) + "-m" + std::to_string(m), list);
    }
    for (;;) ::pause();
}

TEST(Batch, AKilledProcessLeavesWholeMessagesAndASoundFile) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    constexpr int kMessages = 12000;
    constexpr int kRounds = 5;
    // Every round writes to the file the killed one left behind.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string mine = "account_id LIKE 'r" + std::to_string(round) + "-%'";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) log_until_killed(path, round, kMessages);

        // Killed at a different point of the burst each round; row numbers only
        // grow, so the largest tells how far the round has come.
        const long long start = std::max(number_from(path, "SELECT max(id) FROM orders"), 0LL);
        const long long kill_at = start + 1000 + 4000LL * round;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        int status = 0;
        while (number_from(path, "SELECT max(id) FROM orders") < kill_at) {
            ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended by itself";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        Db db(path);
        EXPECT_EQ(db.scalar_text("PRAGMA integrity_check"), "ok");
        // Messages go in in arrival order, each with all its rows or none.
        std::map<int, std::int64_t> rows_of;
        for (auto& row : db.query("SELECT account_id, count(*) FROM orders WHERE " + mine + " GROUP BY account_id")) {
            const std::string& account = row[0].as_text();
            rows_of[std::stoi(account.substr(account.find("-m") + 2))] = std::get<std::int64_t>(row[1].v);
        }
        ASSERT_FALSE(rows_of.empty());
        EXPECT_LT(rows_of.size(), static_cast<std::size_t>(kMessages)) << "killed after the burst was written";
        EXPECT_EQ(rows_of.rbegin()->first + 1, static_cast<int>(rows_of.size())) << "a message is missing";
        for (const auto& [m, rows] : rows_of) {
            if (rows != m % 5 + 1) {
                ADD_FAILURE() << "message " << m << " has " << rows << " of " << m % 5 + 1 << " rows";
            }
        }
    }
}
