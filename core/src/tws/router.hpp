#pragma once

// Where each decoded message goes. The reader thread of a connection feeds
// the router; readers and subscriptions wait on their inboxes.

#include "halvoran/error.hpp"
#include "halvoran/tws/messages.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace halvoran::tws::detail {

enum class Route { Request, ManagedAccounts, Positions, OpenOrders, OrderWait, OrderUpdates };

// The queue of one reader or subscription.
struct Inbox {
    Inbox(Route r, int k, int cancel) : route(r), key(k), cancel_msg(cancel) {}

    const Route route;
    const int key;
    // The outgoing message id that cancels the request; 0 when none.
    const int cancel_msg;
    std::atomic<bool> cancel_sent{false};

    // Queues a message unless the stream has ended.
    void push(Message m);
    // Ends the stream; a failure is handed out once, after the queued messages.
    void end(std::optional<CoreError> why);
    bool ended() const;

    // For readers: message, nullopt at the end, or a failure.
    Result<std::optional<Message>> next(std::chrono::milliseconds bound);
    // For subscriptions: never waits when `bound` is zero.
    std::optional<Message> take(std::chrono::milliseconds bound);
    bool drained_and_ended() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    bool ended_ = false;
    // Handed out once, after the queued messages.
    std::optional<CoreError> failure_;
};

class Router {
public:
    Router(int server_version, std::shared_ptr<std::atomic<int>> next_order_id)
        : server_version_(server_version), next_order_id_(std::move(next_order_id)) {}

    int server_version() const { return server_version_; }

    // Decodes one payload and hands it to whoever waits for it.
    void dispatch(std::string_view payload);

    // The connection is over: every inbox ends with `why` (nullopt: in order)
    // and later registrations end at once.
    void end_all(std::optional<CoreError> why);
    // Ends every order-update subscription at once; the connection lives on.
    void end_order_updates();
    // The reason the connection ended, once it has.
    std::optional<std::optional<CoreError>> end_reason() const;

    // Registers an inbox. Positions and open orders take a slot of their own
    // and wait at most `bound` for it; a hit bound or a finished connection
    // is a failure.
    Result<std::shared_ptr<Inbox>> add(Route route, int key, int cancel_msg,
                                       std::chrono::milliseconds bound = std::chrono::milliseconds(0));
    void remove(const std::shared_ptr<Inbox>& inbox);

    // What arrived during the connect.
    bool next_valid_id_seen() const { return next_valid_id_seen_.load(); }
    std::optional<ManagedAccounts> latest_managed_accounts() const;
    std::optional<ErrorMessage> last_connection_error() const;

private:
    void route_order_message(const std::optional<int>& order_id, std::optional<Message>&& message,
                             bool decode_failed, const std::string& problem);

    const int server_version_;
    std::shared_ptr<std::atomic<int>> next_order_id_;
    std::atomic<bool> next_valid_id_seen_{false};

    mutable std::mutex mutex_;
    std::condition_variable slot_free_;
    std::optional<std::optional<CoreError>> ended_;
    std::map<int, std::shared_ptr<Inbox>> requests_;
    std::deque<std::shared_ptr<Inbox>> managed_waiters_;
    std::shared_ptr<Inbox> positions_;
    std::shared_ptr<Inbox> open_orders_;
    std::multimap<int, std::shared_ptr<Inbox>> order_waiters_;
    std::vector<std::shared_ptr<Inbox>> order_updates_;
    // Reused under the lock, so routing allocates nothing per message.
    std::vector<Inbox*> scratch_targets_;
    std::optional<ManagedAccounts> latest_managed_;
    std::optional<ErrorMessage> last_connection_error_;
};

}  // namespace halvoran::tws::detail
