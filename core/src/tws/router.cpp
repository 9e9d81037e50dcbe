/*
 * Routes each decoded TWS payload to the inboxes waiting for it, and keeps those inboxes'
 * lifetimes. The connection's reader thread calls Router::dispatch. It decodes the payload and
 * first handles the next-valid-id message without the lock. Otherwise, under the router's mutex,
 * it picks targets by message id: request inboxes keyed by request id, a first-in-first-out line
 * of managed-accounts waiters, single positions and open-orders slots, per-order waiters and
 * order-update subscriptions. Readers register with add and unregister with remove, and end_all
 * ends every inbox once and makes later add calls fail. Each Inbox is a queue guarded by a mutex,
 * and it keeps its failure apart so next hands it out only after the queued messages.
 */
#include "router.hpp"

#include "decode.hpp"
#include "halvoran/tws/client.hpp"
#include "wire.hpp"

#include <algorithm>
#include <cerrno>

namespace halvoran::tws::detail {

namespace {

// Used by add when the router ended in order, that is, when ended_ holds an empty inner optional.
CoreError closed_failure() { return wire::failure("the TWS connection has closed", ENOTCONN); }

// Passing 0 leaves the error_code empty, since TWS codes are not errno values.
CoreError tws_error(const ErrorMessage& e) {
    return wire::failure("TWS error " + std::to_string(e.code) + ": " + e.text, 0);
}

CoreError bound_failure(std::chrono::milliseconds bound) {
    return wire::failure("no answer from TWS within " + std::to_string(bound.count()) + " ms", ETIMEDOUT);
}

// Hands `m` to every target; the last one gets the original.
void fan_out(const std::vector<Inbox*>& targets, Message&& m) {
    // With no target the message is dropped.
    if (targets.empty()) return;
    // push takes its argument by value, so with three targets the first two get copies and only
    // the last gets the moved original.
    for (std::size_t k = 0; k + 1 < targets.size(); ++k) targets[k]->push(m);
    targets.back()->push(std::move(m));
}

// A reply or, when it failed to decode, the end of that reader's stream.
void deliver(Inbox* to, decode::Decoded& d) {
    // A null inbox means no reader is registered for the key, and the reply is dropped.
    if (!to) return;
    if (d.message) {
        to->push(std::move(*d.message));
    } else {
        // After this, later pushes to the inbox are ignored, so the reader sees the queued replies
        // and then the decode failure.
        to->end(wire::failure(d.problem, EBADMSG));
    }
}

}  // namespace

void Inbox::push(Message m) {
    {
        std::lock_guard lock(mutex_);
        // Once ended, messages are dropped silently.
        if (ended_) return;
        queue_.push_back(std::move(m));
    }
    // Notifies after the lock is released, so woken waiters do not block again on the mutex.
    ready_.notify_all();
}

void Inbox::end(std::optional<CoreError> why) {
    {
        std::lock_guard lock(mutex_);
        // The first end wins, so remove's later in-order end cannot overwrite an earlier failure.
        if (ended_) return;
        ended_ = true;
        failure_ = std::move(why);
    }
    ready_.notify_all();
}

bool Inbox::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

Result<std::optional<Message>> Inbox::next(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns false only when the bound passes with an empty queue and
    // no end.
    if (!ready_.wait_for(lock, bound, [&] { return !queue_.empty() || ended_; })) return bound_failure(bound);
    // The queue is checked before the failure, so every queued message comes out before the
    // failure does.
    if (!queue_.empty()) {
        std::optional<Message> m(std::move(queue_.front()));
        queue_.pop_front();
        return m;
    }
    if (failure_) {
        CoreError e = std::move(*failure_);
        // The failure is cleared once handed out, so every later call returns an empty optional as
        // the in-order end.
        failure_.reset();
        return e;
    }
    return std::optional<Message>();
}

std::optional<Message> Inbox::take(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // A zero or negative bound skips the wait; an empty result means either nothing yet or the
    // end, which drained_and_ended tells apart.
    if (bound.count() > 0) ready_.wait_for(lock, bound, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    std::optional<Message> m(std::move(queue_.front()));
    queue_.pop_front();
    return m;
}

bool Inbox::drained_and_ended() const {
    std::lock_guard lock(mutex_);
    return ended_ && queue_.empty();
}

void Router::dispatch(std::string_view payload) {
    using namespace decode::in;
    decode::Decoded d = decode::decode(payload, server_version_);
    // Payloads of unknown message ids are dropped.
    if (!d.known) return;

    if (d.next_valid_id) {
        const int seed = d.next_valid_id->order_id;
        // Raises the shared id only upward: with cur 90 and seed 100 it becomes 100, with cur 105
        // it stays 105, and a failed weak exchange reloads cur and retries.
        int cur = next_order_id_->load();
        // Never hand out an id below one already given.
        while (cur < seed && !next_order_id_->compare_exchange_weak(cur, seed)) {
        }
        // Set even when the seed did not raise the id.
        next_valid_id_seen_.store(true);
        return;
    }

    // Taken before any branch moves d.message out.
    const bool failed = !d.message;
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // Returns null when the payload carries no key or no inbox is registered under it.
    const auto request = [&]() -> Inbox* {
        if (!d.key) return nullptr;
        auto it = requests_.find(*d.key);
        return it == requests_.end() ? nullptr : it->second.get();
    };

    switch (d.msg_id) {
        case kManagedAccts:
            if (failed) {
                if (!managed_waiters_.empty()) managed_waiters_.front()->end(wire::failure(d.problem, EBADMSG));
            } else {
                // Kept even when no one waits, so the accounts sent during the connect stay
                // readable.
                latest_managed_ = std::get<ManagedAccounts>(*d.message);
                if (!managed_waiters_.empty()) managed_waiters_.front()->push(std::move(*d.message));
            }
            // The oldest waiter takes this reply whether it succeeded or failed, so each waiter
            // consumes exactly one answer.
            if (!managed_waiters_.empty()) managed_waiters_.pop_front();
            return;
        case kErrMsg: {
            if (failed) {
                if (Inbox* r = request()) r->end(wire::failure(d.problem, EBADMSG));
                return;
            }
            auto& e = std::get<ErrorMessage>(*d.message);
            // An id of -1 concerns the connection; only non-notices are kept, and they go to no
            // inbox.
            if (e.id == -1) {
                if (!e.is_notice()) last_connection_error_ = e;
                return;
            }
            // Ids at or above kFirstRequestId are request ids. Lower ids are taken as order ids
            // and follow the order path, where the error reaches the open-orders reader, that
            // order's waiters and the subscriptions.
            if (e.id >= kFirstRequestId) {
                // Notices never end a request.
                if (Inbox* r = request(); r && !e.is_notice()) r->end(tws_error(e));
                return;
            }
            route_order_message(d.key, std::move(d.message), false, {});
            return;
        }
        case kAccountSummary:
        case kAccountSummaryEnd:
        case kPnl:
        case kSymbolSamples:
        case kContractData:
        case kContractDataEnd:
            deliver(request(), d);
            return;
        case kPositionData:
        case kPositionEnd:
            deliver(positions_.get(), d);
            return;
        case kOpenOrderEnd:
            // The end marker goes only to the open-orders slot, not to order waiters or
            // subscriptions.
            deliver(open_orders_.get(), d);
            return;
        case kOpenOrder:
        case kOrderStatus:
        case kExecutionData:
        case kCommissionReport:
            route_order_message(d.key, std::move(d.message), failed, d.problem);
            return;
        default: return;
    }
}

void Router::route_order_message(const std::optional<int>& order_id, std::optional<Message>&& message,
                                 bool decode_failed, const std::string& problem) {
    // Reusing the member vector is sound only because dispatch holds mutex_ for the whole call.
    std::vector<Inbox*>& targets = scratch_targets_;
    targets.clear();
    if (open_orders_) targets.push_back(open_orders_.get());
    if (order_id) {
        auto [lo, hi] = order_waiters_.equal_range(*order_id);
        for (auto it = lo; it != hi; ++it) targets.push_back(it->second.get());
    }
    if (decode_failed) {
        // The subscriptions pass an undecodable message over; a waiting
        // fetch or cancel cannot, it would report a list with a hole.
        for (Inbox* t : targets) t->end(wire::failure(problem, EBADMSG));
        return;
    }
    for (const auto& sub : order_updates_) targets.push_back(sub.get());
    // When any subscription exists it is last and gets the moved message; the others get copies.
    fan_out(targets, std::move(*message));
}

void Router::end_all(std::optional<CoreError> why) {
    std::vector<std::shared_ptr<Inbox>> all;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        // ended_ becomes engaged even when why is empty, and that is what makes a second call
        // return at once.
        ended_ = why;
        for (auto& [id, r] : requests_) all.push_back(r);
        all.insert(all.end(), managed_waiters_.begin(), managed_waiters_.end());
        if (positions_) all.push_back(positions_);
        if (open_orders_) all.push_back(open_orders_);
        for (auto& [id, r] : order_waiters_) all.push_back(r);
        // Copies of the shared pointers keep every inbox alive after the lock is released.
        all.insert(all.end(), order_updates_.begin(), order_updates_.end());
    }
    // Wakes add calls waiting for the positions or open-orders slot, so they see ended_ and fail.
    slot_free_.notify_all();
    // Inboxes end after the router lock is released.
    for (auto& inbox : all) inbox->end(why);
}

void Router::end_order_updates() {
    std::vector<std::shared_ptr<Inbox>> subscriptions;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the list under the lock but leaves ended_ unset, so new subscriptions
        // can still register.
        subscriptions.swap(order_updates_);
    }
    // An in-order end, so each subscriber still drains what was queued.
    for (auto& inbox : subscriptions) inbox->end(std::nullopt);
}

std::optional<std::optional<CoreError>> Router::end_reason() const {
    std::lock_guard lock(mutex_);
    // The outer optional is empty while the connection lives, and the inner one is empty when it
    // ended in order.
    return ended_;
}

Result<std::shared_ptr<Inbox>> Router::add(Route route, int key, int cancel_msg, std::chrono::milliseconds bound) {
    auto inbox = std::make_shared<Inbox>(route, key, cancel_msg);
    std::unique_lock lock(mutex_);
    // Returns the stored failure if there is one, else closed_failure.
    const auto ended_failure = [&]() -> CoreError { return (*ended_) ? **ended_ : closed_failure(); };
    if (ended_) return ended_failure();
    switch (route) {
        case Route::Request:
            // A second add with the same key replaces the entry, and the older inbox then gets no
            // more messages.
            requests_[key] = inbox;
            break;
        case Route::ManagedAccounts:
            managed_waiters_.push_back(inbox);
            break;
        case Route::Positions:
        case Route::OpenOrders: {
            auto& slot = route == Route::Positions ? positions_ : open_orders_;
            // With the default bound of 0 this fails at once with EBUSY if the slot is taken; the
            // predicate also wakes when the router ends.
            if (!slot_free_.wait_for(lock, bound, [&] { return !slot || ended_; })) {
                return wire::failure(std::string("an earlier ") +
                                         (route == Route::Positions ? "positions" : "open-orders") +
                                         " request is still being read",
                                     EBUSY);
            }
            // The router may have ended while this call waited.
            if (ended_) return ended_failure();
            slot = inbox;
            break;
        }
        case Route::OrderWait:
            // The multimap lets several waiters watch the same order id.
            order_waiters_.emplace(key, inbox);
            break;
        case Route::OrderUpdates:
            order_updates_.push_back(inbox);
            break;
    }
    return inbox;
}

void Router::remove(const std::shared_ptr<Inbox>& inbox) {
    {
        std::lock_guard lock(mutex_);
        switch (inbox->route) {
            case Route::Request: {
                auto it = requests_.find(inbox->key);
                // Each branch erases only this exact inbox, so removing an inbox that was replaced
                // leaves the newer registration under the same key in place.
                if (it != requests_.end() && it->second == inbox) requests_.erase(it);
                break;
            }
            case Route::ManagedAccounts:
                std::erase(managed_waiters_, inbox);
                break;
            case Route::Positions:
                if (positions_ == inbox) positions_.reset();
                break;
            case Route::OpenOrders:
                if (open_orders_ == inbox) open_orders_.reset();
                break;
            case Route::OrderWait: {
                auto [lo, hi] = order_waiters_.equal_range(inbox->key);
                for (auto it = lo; it != hi; ++it) {
                    if (it->second == inbox) {
                        order_waiters_.erase(it);
                        break;
                    }
                }
                break;
            }
            case Route::OrderUpdates:
                std::erase(order_updates_, inbox);
                break;
        }
    }
    // Lets an add waiting for a positions or open-orders slot try again.
    slot_free_.notify_all();
    // Wakes any thread blocked in next or take on this inbox; it has no effect if the inbox
    // already ended.
    inbox->end(std::nullopt);
}

std::optional<ManagedAccounts> Router::latest_managed_accounts() const {
    std::lock_guard lock(mutex_);
    return latest_managed_;
}

std::optional<ErrorMessage> Router::last_connection_error() const {
    std::lock_guard lock(mutex_);
    return last_connection_error_;
}

}  // namespace halvoran::tws::detail
