// The order logger's life: hand-over, arrival order, Stop, set-up and row failures, quit.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "order_log_fixture.hpp"

using namespace halvoran;
using namespace orderlog_test;
using namespace std::chrono_literals;

namespace {

// Returns the Io error's text, "(ok)" on success, or the message marked as not Io, so a test can
// match a prefix and still see what came back.
std::string io_message(const Result<void>& r) {
    if (r.ok()) return "(ok)";
    const auto* io = r.error().get_if<CoreError::Io>();
    return io ? io->message : "(not Io) " + r.error().message();
}

}  // namespace

TEST(LogOrders, EmptyListSendsNothingOtherListsAreCopiedWhole) {
    auto [tx, rx] = make_channel<OrderLogMessage>();
    // An empty list puts nothing on the queue, so the receiver reads Empty rather than a message
    // with no orders.
    log_orders(tx, "ACC", {});
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

    const std::vector<Order> orders = {order_with("1", 1, "WORKING"), order_with("2", std::nullopt)};
    log_orders(tx, "ACC", orders);
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Value);
    const auto* message = got.value->get_if<OrderLogMessage::Orders>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->account_id, "ACC");
    // Every order arrives unchanged, in list order.
    EXPECT_EQ(message->orders, orders);

    // Once the logger is gone, sending is silently a no-op.
    rx.reset();
    log_orders(tx, "ACC", orders);
}

TEST(MessageLoop, WritesEverythingBeforeStopInOrderAndReadsNothingAfter) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    auto [tx, rx] = make_channel<OrderLogMessage>();
    log_orders(tx, "A", {order_with("1", std::nullopt), order_with("2", std::nullopt)});
    log_orders(tx, "B", {order_with("3", std::nullopt)});
    // The Stop is queued after the first two messages and before C's.
    ASSERT_FALSE(tx.send(OrderLogMessage::Stop{}).has_value());
    log_orders(tx, "C", {order_with("after stop", std::nullopt)});

    // Returns at Stop although a sender is still alive.
    EXPECT_TRUE(order_logger_thread(path, std::move(rx)).ok());

    Db db(path);
    EXPECT_EQ(order_ids(db), texts({"1", "2", "3"}));
    // A send that returns a value means nothing is receiving any more: the logger dropped its
    // receiver when it returned.
    EXPECT_TRUE(tx.send(orders_message("D", {Order{}})).has_value()) << "the receiver must be gone after Stop";
}

TEST(MessageLoop, EndsOnceEverySenderIsGoneAndTheQueueIsDrained) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    auto started = start_order_logger(path);
    ASSERT_TRUE(started.ok());
    auto [sender, thread] = std::move(started).value();
    for (int i = 0; i < 20; ++i) log_orders(sender, "A", {order_with(std::to_string(i), std::nullopt)});
    // Dropping the last sender is the only end signal here; no Stop is sent.
    sender.reset();
    ASSERT_TRUE(thread.wait_for(10s));

    Db db(path);
    std::vector<Value> want;
    for (int i = 0; i < 20; ++i) want.push_back(text(std::to_string(i)));
    EXPECT_EQ(order_ids(db), want);
}

TEST(SetUp, FailureEndsTheLoggerWithItsTextAndLaterSendsFail) {
    struct Case {
        const char* name;
        // Each case makes setup fail at a different step, and prefix names that step in the error
        // text.
        std::function<fs::path(const ScratchDir&)> prepare;
        std::string prefix;
    };
    const Case cases[] = {
        {"path under a file",
         [](const ScratchDir& d) {
             // A plain file stands where a folder is needed, so the folder for the database cannot
             // be created.
             std::ofstream(d / "plain") << "x";
             return d / "plain" / "sub" / "orders.db";
         },
         "Failed to create DB directory: "},
        {"NUL in the path", [](const ScratchDir& d) { return d / std::string("a\0b", 3) / "orders.db"; },
         "Failed to open orders DB: "},
        {"path not UTF-8", [](const ScratchDir& d) { return d / "caf\xE9.db"; }, "Failed to open orders DB: "},
        {"path is a folder",
         [](const ScratchDir& d) {
             // A folder takes the database's own name, so the open fails.
             fs::create_directory(d / "folder.db");
             return d / "folder.db";
         },
         "Failed to open orders DB: "},
        {"file is not a database",
         [](const ScratchDir& d) {
             // The file is 8192 bytes that are not a database; as the prefix shows, the failure
             // surfaces at the WAL step, not at the open.
             std::ofstream(d / "orders.db") << std::string(8192, 'n');
             return d / "orders.db";
         },
         "Failed to set WAL mode: "},
        {"an index holds the table's name",
         [](const ScratchDir& d) {
             // An index already uses the name orders, so creating the table fails even though no
             // table of that name exists.
             Db(d / "orders.db").exec("CREATE TABLE t (x); CREATE INDEX orders ON t (x);");
             return d / "orders.db";
         },
         "Failed to create orders table: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = c.prepare(dir);
        auto [tx, rx] = make_channel<OrderLogMessage>();
        auto [reports_tx, reports] = make_channel<OrderLogReport>();
        // Queued before the run, so the failed logger is left with an order it never writes.
        log_orders(tx, "A", {order_with("1", 1)});

        testing::internal::CaptureStderr();
        const auto result = order_logger_thread(path, std::move(rx), std::move(reports_tx));
        // The failure must not be printed; it is reported only through the result and the report
        // channel.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(io_message(result).rfind(c.prefix, 0), 0u) << io_message(result);
        // A failed logger has dropped its receiver, so any later send hands the message back.
        EXPECT_TRUE(tx.send(orders_message("A", {Order{}})).has_value());
        // The connection's orders all go unlogged from here, and the terminal is told.
        EXPECT_EQ(report_lines(reports), std::vector<std::string>{"logger failed: " + io_message(result)});
    }
}

TEST(SetUp, NulInPathCreatesNoFolder) {
    ScratchDir dir;
    auto [tx, rx] = make_channel<OrderLogMessage>();
    // The path is rejected before any folder is made, so "a" does not exist afterwards.
    EXPECT_FALSE(order_logger_thread(dir / std::string("a\0b", 3) / "orders.db", std::move(rx)).ok());
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(SetUp, FailedThreadEndsQuietlyAndLogOrdersStaysSilent) {
    ScratchDir dir;
    std::ofstream(dir / "plain") << "x";
    testing::internal::CaptureStderr();
    auto started = start_order_logger(dir / "plain" / "orders.db");
    ASSERT_TRUE(started.ok());
    auto [sender, thread] = std::move(started).value();
    ASSERT_TRUE(thread.wait_for(10s));
    log_orders(sender, "A", {order_with("1", 1)});
    // Neither the failed thread nor the send to its dropped receiver writes to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FailedRow, KeepsEarlierRowsOfItsMessageAndTheNextMessageIsWritten) {
    struct Case {
        const char* name;
        std::string schema;
    };
    const Case cases[] = {
        {"check constraint", std::string("CREATE TABLE orders (") + kOrdersColumns + ", CHECK (instrument <> 'BAD'))"},
        {"trigger aborts the statement", table_refusing_bad("ABORT")},
        {"trigger fails the statement", table_refusing_bad("FAIL")},
        // Rolls back a whole transaction, not only the statement.
        {"trigger rolls back", table_refusing_bad("ROLLBACK")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir / "orders.db";
        // The table is created before the logger runs, so the logger finds it already there and
        // leaves it alone.
        Db(path).exec(c.schema);

        Order bad = order_with("2", std::nullopt);
        bad.instrument = "BAD";
        // In every case, row 1 stays, the refused row 2 and row 3 after it in the same message are
        // not written, and the next message's row 4 is.
        ASSERT_TRUE(run_logger(path, {orders_message("A", {order_with("1", std::nullopt), bad, order_with("3", std::nullopt)}),
                                      orders_message("A", {order_with("4", std::nullopt)})})
                        .ok());
        Db db(path);
        EXPECT_EQ(order_ids(db), texts({"1", "4"}));
    }
}

TEST(Quit, WaitForReturnsOnceEverythingQueuedBeforeStopIsWritten) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    auto started = start_order_logger(path);
    ASSERT_TRUE(started.ok());
    auto [sender, thread] = std::move(started).value();
    std::vector<Value> want;
    // 100 messages of 5 orders each, 500 ids in all, expected in queue order.
    for (int m = 0; m < 100; ++m) {
        std::vector<Order> list;
        for (int i = 0; i < 5; ++i) {
            const std::string id = std::to_string(m) + "." + std::to_string(i);
            list.push_back(order_with(id, 1));
            want.push_back(text(id));
        }
        log_orders(sender, "A", list);
    }
    ASSERT_FALSE(sender.send(OrderLogMessage::Stop{}).has_value());
    sender.reset();

    EXPECT_TRUE(thread.wait_for(10s));
    // wait_for joined the thread, so it is no longer joinable.
    EXPECT_FALSE(thread.joinable());
    Db db(path);
    EXPECT_EQ(order_ids(db), want);
}

TEST(Quit, WaitForGivesUpAfterItsBoundAndDetaches) {
    ScratchDir dir;
    auto started = start_order_logger(dir / "orders.db");
    ASSERT_TRUE(started.ok());
    auto [sender, thread] = std::move(started).value();
    // No Stop yet: the logger keeps waiting for messages.
    EXPECT_FALSE(thread.wait_for(50ms));
    // Even on a timeout, wait_for leaves the thread no longer joinable.
    EXPECT_FALSE(thread.joinable());
    // The Stop lets the logger, now detached, end by itself.
    ASSERT_FALSE(sender.send(OrderLogMessage::Stop{}).has_value());
}

TEST(TwoLoggers, TakeTurnsOnOneFileWithoutLosingRows) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    auto first = start_order_logger(path);
    auto second = start_order_logger(path);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    auto [tx1, thread1] = std::move(first).value();
    auto [tx2, thread2] = std::move(second).value();
    constexpr int kMessages = 50;
    constexpr int kOrders = 10;
    for (int m = 0; m < kMessages; ++m) {
        std::vector<Order> a, b;
        for (int i = 0; i < kOrders; ++i) {
            // All rows share the id and have no version, so none replaces another, and each logger
            // must write 50 × 10 = 500 rows.
            a.push_back(order_with("first", std::nullopt));
            b.push_back(order_with("second", std::nullopt));
        }
        log_orders(tx1, "A", a);
        log_orders(tx2, "B", b);
    }
    tx1.reset();
    tx2.reset();
    ASSERT_TRUE(thread1.wait_for(30s));
    ASSERT_TRUE(thread2.wait_for(30s));

    Db db(path);
    const auto rows = db.query("SELECT account_id, count(*) FROM orders GROUP BY account_id ORDER BY account_id");
    EXPECT_EQ(rows, (std::vector<std::vector<Value>>{{text("A"), std::int64_t{kMessages * kOrders}},
                                                     {text("B"), std::int64_t{kMessages * kOrders}}}));
}

TEST(Path, RelativeFileColonNameIsAPlainFileNotAUri) {
    ScratchDir dir;
    const fs::path before = fs::current_path();
    // Changing the working folder makes the relative name resolve inside the scratch folder.
    fs::current_path(dir.path());
    // As a URI this would be a throw-away in-memory database.
    const fs::path path = "file:orders.db?mode=memory";
    const auto result = run_logger(path, {orders_message("A", {order_with("1", 1)})});
    // Restored before any assertion, so a failed ASSERT cannot leave the process in the scratch
    // folder.
    fs::current_path(before);

    ASSERT_TRUE(result.ok()) << io_message(result);
    // A file with the literal name exists, which shows the name was not read as a URI.
    ASSERT_TRUE(fs::exists(dir / "file:orders.db?mode=memory"));
    Db db(dir / "file:orders.db?mode=memory");
    EXPECT_EQ(order_ids(db), texts({"1"}));
}

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // Keeps the permission and special bits; a failed stat gives 0, which matches neither expected
    // mode.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// Other users of the machine must not read the orders: what the logger makes
// is the owner's alone, whatever the umask; what exists keeps its mode.
TEST(Modes, NewFoldersAndFilesAreTheOwnersExistingOnesKeepTheirs) {
    struct Case {
        const char* name;
        bool existing;
        mode_t folder;
        mode_t file;
    };
    const Case cases[] = {
        {"new", false, 0700, 0600},
        {"existing", true, 0755, 0644},
    };
    // Under umask 022 a default create would give 0755 folders and 0644 files, so getting 0700 and
    // 0600 for new paths shows that the logger sets the modes itself.
    const mode_t old_umask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path folder = dir / "share" / "halvoran";
        const fs::path path = folder / "orders.db";
        if (c.existing) {
            fs::create_directories(folder);
            // Existing paths are set to 0755 and 0644 beforehand, and they must keep those modes.
            fs::permissions(dir / "share", fs::perms(0755));
            fs::permissions(folder, fs::perms(0755));
            // A zero-length file, which SQLite opens as an empty database.
            std::ofstream(path).close();
            fs::permissions(path, fs::perms(0644));
        }
        auto started = start_order_logger(path);
        ASSERT_TRUE(started.ok());
        auto [sender, thread] = std::move(started).value();
        log_orders(sender, "A", {order_with("1", 1)});
        // The -wal and -shm files exist while the logger holds the database.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every millisecond for up to 10 seconds; after the deadline the mode checks run
        // anyway and fail on a missing file.
        while (!(fs::exists(path.string() + "-wal") && fs::exists(path.string() + "-shm")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(mode_of(dir / "share"), c.folder);
        EXPECT_EQ(mode_of(folder), c.folder);
        // The empty suffix checks the database file itself.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            EXPECT_EQ(mode_of(path.string() + suffix), c.file);
        }
        ASSERT_FALSE(sender.send(OrderLogMessage::Stop{}).has_value());
        EXPECT_TRUE(thread.wait_for(10s));
        Db db(path);
        EXPECT_EQ(order_ids(db), texts({"1"}));
    }
    ::umask(old_umask);
}
