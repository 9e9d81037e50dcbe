// Rows that cannot be written are never lost unseen: the logger reports a gap
// once when it opens, with the database's text, and once when a row is
// written again, with the rows lost; on a disk that SQLite is told is full,
// and on a file system that refuses to let the file grow.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "halvoran/testing/slow_disk.hpp"
#include "order_log_fixture.hpp"

using namespace halvoran;
using namespace orderlog_test;
using namespace std::chrono_literals;

namespace {

std::vector<Order> orders_named(const std::string& prefix, int count) {
    std::vector<Order> list;
    for (int i = 0; i < count; ++i) list.push_back(order_with(prefix + std::to_string(i), std::nullopt));
    return list;
}

}  // namespace

TEST(Gap, AFullDiskIsReportedOnceWhenItBeginsAndWithTheRowsLostWhenWritingResumes) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    // Set up beforehand, so that the logger's own set-up writes nothing.
    Db(path).exec(std::string("CREATE TABLE orders (") + kOrdersColumns + "); PRAGMA journal_mode=WAL;");
    halvoran::testing::SlowDisk disk(0us);
    disk.set_full(true);

    auto [tx, rx] = make_channel<OrderLogMessage>();
    auto [reports_tx, reports] = make_channel<OrderLogReport>();
    // Three messages in one batch, and none of their six rows goes in.
    log_orders(tx, "A", orders_named("lost-a", 1));
    log_orders(tx, "A", orders_named("lost-b", 2));
    log_orders(tx, "A", orders_named("lost-c", 3));
    std::thread logger([&, rx = std::move(rx), reports_tx = std::move(reports_tx)]() mutable {
        EXPECT_TRUE(order_logger_thread(path, std::move(rx), std::move(reports_tx)).ok());
    });
    EXPECT_EQ(next_report_line(reports), "rows lost: database or disk is full");

    disk.set_full(false);
    log_orders(tx, "A", orders_named("kept", 1));
    // The next report is the gap's end: nothing more was said while it lasted.
    EXPECT_EQ(next_report_line(reports), "writing again after 6");

    disk.set_full(true);
    log_orders(tx, "A", orders_named("lost-d", 2));
    EXPECT_EQ(next_report_line(reports), "rows lost: database or disk is full");
    log_orders(tx, "A", orders_named("lost-e", 1));
    ASSERT_FALSE(tx.send(OrderLogMessage::Stop{}).has_value());
    logger.join();
    EXPECT_EQ(report_lines(reports), std::vector<std::string>{"ended in a gap of 3"});

    disk.set_full(false);
    Db db(path);
    EXPECT_EQ(order_ids(db), texts({"kept0"}));
    EXPECT_EQ(db.scalar_text("PRAGMA integrity_check"), "ok");
}

namespace {

// The child's part of the test below; what went wrong goes to `out`, and the
// exit code says whether anything did.
[[noreturn]] void fill_the_file_system(const fs::path& path, int out) {
    auto fail = [&](const std::string& why) {
        (void)!::write(out, why.data(), why.size());
        ::_exit(1);
    };
    // Past the limit a write is refused (EFBIG) instead of killing the
    // process; SQLite calls that an I/O error, where a full disk (ENOSPC) is
    // "database or disk is full".
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) fail("getrlimit");
    const rlim_t unlimited = limit.rlim_max;
    limit.rlim_cur = 256 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");

    auto [reports_tx, reports] = make_channel<OrderLogReport>();
    auto started = start_order_logger(path, std::move(reports_tx));
    if (!started) fail("start: " + started.error().message());
    auto [sender, thread] = std::move(started).value();

    // Messages of 20 orders with some text to them, until the log is full.
    std::size_t sent = 0;
    std::string first;
    for (int m = 0; m < 5000 && first.empty(); ++m) {
        std::vector<Order> list = orders_named("m" + std::to_string(m) + "-", 20);
        for (auto& order : list) order.status = std::string(200, 'x');
        log_orders(sender, "A", list);
        sent += list.size();
        if (auto r = reports.try_recv(); r.status == RecvStatus::Value) first = report_line(*r.value);
    }
    if (first.empty()) first = next_report_line(reports);
    if (first != "rows lost: disk I/O error") fail("first report: " + first);

    // Room again: the next order goes in and ends the gap.
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit back");
    log_orders(sender, "A", {order_with("after", std::nullopt)});
    ++sent;
    const std::string second = next_report_line(reports);
    const std::string prefix = "writing again after ";
    if (second.rfind(prefix, 0) != 0) fail("second report: " + second);
    const std::size_t lost = std::stoul(second.substr(prefix.size()));

    if (sender.send(OrderLogMessage::Stop{}).has_value()) fail("stop");
    if (!thread.wait_for(60s)) fail("the logger did not end");
    const auto rest = report_lines(reports);
    if (!rest.empty()) fail("a report after the gap: " + rest.front());

    Db db(path);
    const auto counted = db.query("SELECT count(*), sum(order_id = 'after') FROM orders");
    const auto written = static_cast<std::size_t>(std::get<std::int64_t>(counted.at(0).at(0).v));
    if (written + lost != sent) {
        fail(std::to_string(written) + " rows written and " + std::to_string(lost) + " lost of " +
             std::to_string(sent));
    }
    if (lost == 0 || written == 0) fail("no gap between written rows");
    if (counted.at(0).at(1) != Value(std::int64_t{1})) fail("the order after the gap is missing");
    if (db.scalar_text("PRAGMA integrity_check") != "ok") fail("integrity check");
    ::_exit(0);
}

}  // namespace

// A child process, because the file size limit is the whole process's.
TEST(Gap, AFileSystemThatIsFullIsReportedAndTheRowsLostAreCounted) {
    ScratchDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        fill_the_file_system(dir / "orders.db", pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string why;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << why;
}
