#pragma once

// The order log: order lists handed over by the main thread and written by the
// "order-logger" thread into the SQLite database "orders.db".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/channel.hpp"
#include "halvoran/error.hpp"
#include "halvoran/records.hpp"
#include "halvoran/thread_handle.hpp"

namespace halvoran {

class OrderLogMessage {
public:
    struct Orders {
        std::string account_id;
        std::vector<Order> orders;
    };
    struct Stop {};
    using Variant = std::variant<Orders, Stop>;

    OrderLogMessage(Orders v) : v_(std::move(v)) {}
    OrderLogMessage(Stop v) : v_(v) {}

    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }
    template <class T> T* get_if() { return std::get_if<T>(&v_); }
    const Variant& variant() const { return v_; }

private:
    Variant v_;
};

using OrderLogSender = Sender<OrderLogMessage>;
using OrderLogReceiver = Receiver<OrderLogMessage>;

// What the logger tells the terminal, so that orders never go unlogged
// unseen. A gap runs from the first row lost until a row is written again.
struct OrderLogReport {
    enum class Kind : std::uint8_t {
        // The logger ended early (set-up, most often): nothing more of this
        // connection is logged. `text` says why, as order_logger_thread returns it.
        LoggerFailed,
        // A gap opened: `text` is the database's error text for the first lost row.
        RowsLost,
        // A row was written again; `rows` were lost in the gap.
        WritingAgain,
        // The logger ended inside a gap of `rows` lost rows.
        EndedInGap,
    };
    Kind kind;
    std::string text;
    std::size_t rows = 0;
};

using OrderLogReportSender = Sender<OrderLogReport>;
using OrderLogReportReceiver = Receiver<OrderLogReport>;

// Main thread: copies the list and queues it; never blocks, never reports.
// An empty list sends nothing.
void log_orders(OrderLogSender& sender, std::string_view account_id, const std::vector<Order>& orders);

// Releases what a failed send handed back (nothing after a successful send).
void drop_order_log_message(std::optional<OrderLogMessage> send_result) noexcept;

// The logger writes every message already waiting in one transaction, until
// this many rows; the message that reaches it is the last of its transaction.
inline constexpr std::size_t kOrderLogBatchRows = 4096;

// The body of the "order-logger" thread; returns when Stop arrives or every
// sender is gone, after writing everything queued before. A set-up failure
// returns CoreError::Io whose `message` is one of "Failed to create DB
// directory: {}", "Failed to open orders DB: {}", "Failed to set WAL mode: {}",
// "Failed to create orders table: {}"; the receiver is dropped either way.
// Gaps and that failure are also sent on `reports` (no sender: not sent).
Result<void> order_logger_thread(std::filesystem::path path, OrderLogReceiver receiver,
                                 OrderLogReportSender reports = {}) noexcept;

namespace detail {
struct OrderLoggerDone;
}

class OrderLoggerThread;

struct StartedOrderLogger;

// Creates a fresh channel and starts the "order-logger" thread on `path`,
// which sends its gaps and failure on `reports`.
// When the thread cannot be started: CoreError::Io whose `message` is
// "Failed to spawn order-logger thread: {}" with the system's text.
Result<StartedOrderLogger> start_order_logger(std::filesystem::path path, OrderLogReportSender reports = {}) noexcept;

// Handle of a started "order-logger" thread. Destroying it detaches the thread.
class OrderLoggerThread {
public:
    OrderLoggerThread() = default;
    OrderLoggerThread(OrderLoggerThread&&) noexcept = default;
    OrderLoggerThread& operator=(OrderLoggerThread&& other) noexcept;
    OrderLoggerThread(const OrderLoggerThread&) = delete;
    OrderLoggerThread& operator=(const OrderLoggerThread&) = delete;
    ~OrderLoggerThread();

    // True while the handle still refers to a thread (neither joined nor detached).
    bool joinable() const noexcept { return thread_.joinable(); }

    // For quit, after Stop was sent: waits at most `bound` for the thread to
    // finish writing. Joins it and returns true when it finished in time;
    // otherwise detaches it and returns false.
    bool wait_for(std::chrono::milliseconds bound) noexcept;

    // For disconnect: lets the thread finish on its own.
    void detach() noexcept;

private:
    friend Result<StartedOrderLogger> start_order_logger(std::filesystem::path path,
                                                         OrderLogReportSender reports) noexcept;

    ThreadHandle thread_;
    std::shared_ptr<detail::OrderLoggerDone> done_;
};

struct StartedOrderLogger {
    OrderLogSender sender;
    OrderLoggerThread thread;
};

}  // namespace halvoran
