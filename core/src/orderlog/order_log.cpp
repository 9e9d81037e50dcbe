#include "halvoran/order_log.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#include "halvoran/order_json.hpp"
#include "halvoran/text.hpp"
#include "halvoran/thread_guard.hpp"
#include "order_log_sql.hpp"
#include "sqlite_db.hpp"

namespace halvoran {

namespace detail {
struct OrderLoggerDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace detail

namespace {

using orderlog::SqliteDb;
using orderlog::SqliteStatement;
using orderlog::kCreateTable;
using orderlog::kInsert;

// No SQLITE_OPEN_URI: the path comes from HOME, and nothing needs URI names.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

CoreError setup_error(std::string_view what, std::string detail, std::error_code code = {}) {
    std::string text(what);
    text += ": ";
    text += detail;
    return CoreError::Io{std::move(text), code};
}

std::string error_detail(const CoreError& error) {
    if (const auto* io = error.get_if<CoreError::Io>()) return io->message;
    return error.message();
}

// Debian's SQLite reads names beginning with "file:" as URIs even without the
// open flag, so a relative path is anchored to the current folder.
std::string sqlite_filename(const std::filesystem::path& path) {
    if (path.is_relative()) return "./" + path.native();
    return path.native();
}

std::optional<std::string> path_problem(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (bytes.find('\0') != std::string::npos) return "path holds a NUL character";
    if (!is_valid_utf8(bytes)) return "path is not valid UTF-8 text";
    return std::nullopt;
}

// Every order and account id is the user's alone, so missing folders are made
// 0700 (existing ones keep their mode).
std::error_code make_private_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder) {
        if (auto e = make_private_folders(parent)) return e;
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int err = errno;
        if (err != EEXIST) return {err, std::system_category()};
        if (!std::filesystem::is_directory(folder, ec)) return {ENOTDIR, std::system_category()};
    }
    return {};
}

// A new database file is made 0600 before SQLite opens it: SQLite gives its
// -wal and -shm files the database's mode. An existing file keeps its mode.
void create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

Result<SqliteDb> open_database(const std::filesystem::path& path) {
    // Checked before any folder is made: a NUL would cut the path short.
    if (auto problem = path_problem(path)) return setup_error("Failed to open orders DB", *problem);

    if (path.has_parent_path()) {
        if (auto ec = make_private_folders(path.parent_path())) {
            return setup_error("Failed to create DB directory", ec.message(), ec);
        }
    }
    create_private_file(path);

    auto opened = SqliteDb::open(sqlite_filename(path), kOpenFlags);
    if (!opened) return setup_error("Failed to open orders DB", error_detail(opened.error()));
    SqliteDb db = std::move(opened).value();
    if (auto r = db.set_busy_timeout(kBusyTimeoutMs); !r) {
        return setup_error("Failed to open orders DB", error_detail(r.error()));
    }
    // Switching a fresh file to WAL answers "database is locked" at once,
    // without the busy handler, while another logger sets up the same file
    // (d then c). Retry within the busy time-out instead of losing the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto r = db.exec("PRAGMA journal_mode=WAL;");
        if (r) break;
        if (!db.last_failure_was_busy() || std::chrono::steady_clock::now() >= deadline) {
            return setup_error("Failed to set WAL mode", error_detail(r.error()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (auto r = db.exec(kCreateTable); !r) {
        return setup_error("Failed to create orders table", error_detail(r.error()));
    }
    return db;
}

std::string raw_json_of(const Order& order) noexcept {
    try {
        return order_json_text(order);
    } catch (...) {
        return {};
    }
}

// On a failure `failure` takes SQLite's text, read before the reset clears it.
bool write_row(SqliteStatement& insert, std::string_view account_id, const Order& order,
               std::string& failure) noexcept {
    const std::string raw_json = raw_json_of(order);
    std::optional<std::int64_t> final_status;
    if (order.final_status) final_status = *order.final_status ? 1 : 0;

    const bool written = insert.bind_text(1, account_id) && insert.bind_text(2, order.order_id) &&
                         insert.bind_text(3, order.order_chain_id) && insert.bind_int64(4, order.version) &&
                         insert.bind_text(5, order.instrument) && insert.bind_text(6, order.side) &&
                         insert.bind_text(7, order.type) && insert.bind_text(8, order.status) &&
                         insert.bind_int64(9, final_status) && insert.bind_double(10, order.quantity) &&
                         insert.bind_double(11, order.limit_price) &&
                         insert.bind_double(12, order.average_price) &&
                         insert.bind_double(13, order.filled_quantity) && insert.bind_text(14, order.tif) &&
                         insert.bind_text(15, order.issue_time) &&
                         insert.bind_text(16, order.transaction_time) &&
                         insert.bind_text(17, std::string_view(raw_json)) && insert.step_done();
    if (!written) {
        try {
            failure = insert.error_text();
        } catch (...) {
            failure.clear();
        }
    }
    insert.reset();
    return written;
}

// One message of a batch and how many of its rows are to be written: a
// failed row cuts its message short there, as when every row commits alone.
// Once its batch is done, `rows` is how many went in.
struct PendingMessage {
    const OrderLogMessage::Orders* message;
    std::size_t rows;
    // SQLite's text for what cut the message short.
    std::string failure;
};

// Writes the message's rows, stopping at the first that fails, which cuts
// the message there. True when none failed.
bool write_rows(SqliteStatement& insert, PendingMessage& pending) {
    std::size_t written = 0;
    while (written < pending.rows &&
           write_row(insert, pending.message->account_id, pending.message->orders[written], pending.failure)) {
        ++written;
    }
    const bool whole = written == pending.rows;
    pending.rows = written;
    return whole;
}

// One transaction for the whole batch, so a burst costs a few disk syncs
// rather than one per message; a crash leaves whole messages or none.
void write_batch(SqliteDb& db, SqliteStatement& insert, std::span<PendingMessage> batch) {
    // A second rollback points at the disk rather than at one message, and
    // retrying the whole batch for each would go on for long.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!db.exec("BEGIN IMMEDIATE")) break;
        bool rolled_back = false;
        for (auto& pending : batch) {
            if (write_rows(insert, pending)) continue;
            // A constraint fails only its statement; a full disk, an I/O error or a
            // trigger's ROLLBACK takes the whole transaction with it.
            if (!db.in_transaction()) {
                rolled_back = true;
                break;
            }
        }
        // Written again without the failed row, so it cannot take the others down.
        if (rolled_back) continue;
        auto committed = db.exec("COMMIT");
        if (committed) return;
        if (db.in_transaction() && (!db.exec("ROLLBACK") || db.in_transaction())) {
            // Neither committed nor rolled back: none of these rows can be counted on.
            for (auto& pending : batch) {
                pending.rows = 0;
                pending.failure = error_detail(committed.error());
            }
            return;
        }
        break;
    }
    // No transaction could be had, the commit failed or SQLite rolled back
    // twice: each message is written on its own, and a lone one row by row.
    if (batch.size() > 1) {
        for (auto& pending : batch) write_batch(db, insert, std::span(&pending, 1));
        return;
    }
    for (auto& pending : batch) write_rows(insert, pending);
}

// Rows lost since a row was last written, so that the terminal hears of a
// gap once when it opens and once when it closes, never once per row.
class GapWatch {
public:
    explicit GapWatch(OrderLogReportSender reports) : reports_(std::move(reports)) {}

    // What became of one message, its written rows taken as coming first.
    void message_done(const PendingMessage& pending) {
        if (pending.rows > 0 && lost_ > 0) {
            report({OrderLogReport::Kind::WritingAgain, {}, lost_});
            lost_ = 0;
        }
        const std::size_t lost = pending.message->orders.size() - pending.rows;
        if (lost == 0) return;
        if (lost_ == 0) {
            report({OrderLogReport::Kind::RowsLost, pending.failure.empty() ? "unknown failure" : pending.failure, 0});
        }
        lost_ += lost;
    }

    void logger_ended() {
        if (lost_ > 0) report({OrderLogReport::Kind::EndedInGap, {}, lost_});
        lost_ = 0;
    }

    void logger_failed(std::string text) { report({OrderLogReport::Kind::LoggerFailed, std::move(text), 0}); }

private:
    void report(OrderLogReport report) noexcept {
        try {
            (void)reports_.send(std::move(report));
        } catch (...) {
            // Out of memory: the report is lost, the orders still go on being written.
        }
    }

    OrderLogReportSender reports_;
    std::size_t lost_ = 0;
};

std::size_t row_count(const OrderLogMessage& message) {
    const auto* orders = message.get_if<OrderLogMessage::Orders>();
    return orders != nullptr ? orders->orders.size() : 0;
}

constexpr std::size_t kTrimAfterRows = 1000;

void give_memory_back() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void name_this_thread() noexcept {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "order-logger");
#endif
}

}  // namespace

void log_orders(OrderLogSender& sender, std::string_view account_id, const std::vector<Order>& orders) {
    if (orders.empty()) return;
    try {
        OrderLogMessage message(OrderLogMessage::Orders{std::string(account_id), orders});
        drop_order_log_message(sender.send(std::move(message)));
    } catch (...) {
        // Out of memory while copying: the list is not logged, and the
        // trader's session must not end over it.
    }
}

void drop_order_log_message(std::optional<OrderLogMessage> send_result) noexcept { send_result.reset(); }

Result<void> order_logger_thread(std::filesystem::path path, OrderLogReceiver receiver,
                                 OrderLogReportSender reports) noexcept {
    GapWatch gaps(std::move(reports));
    auto failed = [&](CoreError error) {
        // A logger that is gone loses every later order list of its connection.
        gaps.logger_failed(error_detail(error));
        return error;
    };
    try {
        auto opened = open_database(path);
        if (!opened) return failed(std::move(opened).take_error());
        SqliteDb db = std::move(opened).value();

        std::optional<SqliteStatement> insert;
        bool stopped = false;
        while (!stopped) {
            std::optional<OrderLogMessage> next = receiver.recv();
            if (!next || !next->is<OrderLogMessage::Orders>()) break;
            std::size_t batch_rows = 0;
            try {
                // Everything already waiting joins the batch, up to the row cap;
                // the message that reaches the cap is the batch's last.
                std::vector<OrderLogMessage> messages;
                std::size_t rows = row_count(*next);
                messages.push_back(std::move(*next));
                while (rows < kOrderLogBatchRows) {
                    auto more = receiver.try_recv();
                    if (more.status != RecvStatus::Value) break;
                    if (!more.value->is<OrderLogMessage::Orders>()) {
                        stopped = true;
                        break;
                    }
                    rows += row_count(*more.value);
                    messages.push_back(std::move(*more.value));
                }
                std::vector<PendingMessage> batch;
                batch.reserve(messages.size());
                for (const auto& message : messages) {
                    const auto* orders = message.get_if<OrderLogMessage::Orders>();
                    // A statement that cannot be prepared loses one message, and
                    // the next one tries again.
                    if (!insert) {
                        auto prepared = db.prepare(kInsert);
                        if (!prepared) {
                            batch.push_back({orders, 0, error_detail(prepared.error())});
                            continue;
                        }
                        insert = std::move(prepared).value();
                    }
                    batch.push_back({orders, orders->orders.size(), {}});
                }
                if (insert) write_batch(db, *insert, batch);
                for (const auto& pending : batch) gaps.message_done(pending);
                batch_rows = rows;
            } catch (...) {
                // Only allocation can throw here; that batch is lost, the next one is written.
            }
            // The copies of a large account's order list were the last thing
            // holding that memory; the allocator keeps it unless asked.
            if (batch_rows >= kTrimAfterRows) give_memory_back();
        }
        insert.reset();
        db.close();
        receiver.reset();
        gaps.logger_ended();
        return {};
    } catch (const std::exception& e) {
        return failed(CoreError::from_io_message(e.what()));
    } catch (...) {
        return failed(CoreError::from_io_message("unknown failure"));
    }
}

OrderLoggerThread& OrderLoggerThread::operator=(OrderLoggerThread&& other) noexcept {
    if (this != &other) {
        detach();
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
    }
    return *this;
}

OrderLoggerThread::~OrderLoggerThread() { detach(); }

bool OrderLoggerThread::wait_for(std::chrono::milliseconds bound) noexcept {
    if (!thread_.joinable()) return true;
    bool finished = false;
    try {
        std::unique_lock lock(done_->mutex);
        finished = done_->cv.wait_for(lock, bound, [&] { return done_->done; });
    } catch (...) {
        finished = false;
    }
    // Once the body has signalled, the thread only unwinds, so joining is quick.
    if (finished) thread_.join();
    detach();
    return finished;
}

void OrderLoggerThread::detach() noexcept {
    thread_.detach();
    done_.reset();
}

Result<StartedOrderLogger> start_order_logger(std::filesystem::path path, OrderLogReportSender reports) noexcept {
    try {
        auto [tx, rx] = make_channel<OrderLogMessage>();
        auto done = std::make_shared<detail::OrderLoggerDone>();
        ThreadHandle handle(std::thread([path = std::move(path), rx = std::move(rx), reports = std::move(reports),
                                         done]() mutable noexcept {
            run_guarded("order-logger", [&] {
                name_this_thread();
                // A set-up failure goes to `reports`; the result adds nothing.
                (void)order_logger_thread(std::move(path), std::move(rx), std::move(reports));
                {
                    std::lock_guard lock(done->mutex);
                    done->done = true;
                }
                done->cv.notify_all();
            });
        }));
        StartedOrderLogger started{std::move(tx), {}};
        started.thread.thread_ = std::move(handle);
        started.thread.done_ = std::move(done);
        return started;
    } catch (const std::system_error& e) {
        return CoreError(CoreError::Io{"Failed to spawn order-logger thread: " + e.code().message(), e.code()});
    } catch (const std::exception& e) {
        return CoreError(CoreError::Io{std::string("Failed to spawn order-logger thread: ") + e.what(), {}});
    }
}

}  // namespace halvoran
