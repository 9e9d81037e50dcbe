#pragma once

// Unbounded FIFO channel: many senders, one receiver.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halvoran {

namespace detail {

// First in, first out, in slots that are reused: a stream of values passed
// between two threads allocates nothing once the ring has grown, where a
// deque allocates in one thread what the other frees. A ring grown past
// kKeptSlots by a backlog is released once the backlog is drained; the
// backlog of a quote burst between two passes of the event loop stays below
// it, or the ring would be freed and grown again on every pass.
template <class T>
class RingQueue {
public:
    static constexpr std::size_t kKeptSlots = 8192;

    bool empty() const { return size_ == 0; }
    T& front() { return *slots_[head_]; }
    void push_back(T&& value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        if (--size_ == 0) {
            head_ = 0;
            if (slots_.size() > kKeptSlots) slots_ = std::vector<std::optional<T>>();
        }
    }
    void swap(RingQueue& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    RingQueue<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value. Once the receiver is gone the value is handed back.
    [[nodiscard]] std::optional<T> send(T value) {
        if (!s_) return std::optional<T>(std::move(value));
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return std::optional<T>(std::move(value));
            s_->queue.push_back(std::move(value));
        }
        s_->ready.notify_one();
        return std::nullopt;
    }

    // Queues the values in order under one lock, all or none. Once the
    // receiver is gone they are handed back.
    [[nodiscard]] std::optional<std::vector<T>> send_all(std::vector<T> values) {
        if (!s_) return std::optional<std::vector<T>>(std::move(values));
        if (values.empty()) return std::nullopt;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return std::optional<std::vector<T>>(std::move(values));
            for (T& v : values) s_->queue.push_back(std::move(v));
        }
        s_->ready.notify_one();
        return std::nullopt;
    }

    bool valid() const { return s_ != nullptr; }

    void reset() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class RecvStatus { Value, Empty, Closed };

template <class T>
struct TryRecv {
    RecvStatus status;
    std::optional<T> value;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Never waits. Closed only once every sender is gone and the queue is drained.
    TryRecv<T> try_recv() {
        if (!s_) return {RecvStatus::Closed, std::nullopt};
        std::lock_guard lock(s_->mutex);
        return take_locked();
    }

    // Waits for a value; empty once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take_locked().value;
    }

    // Waits at most `timeout`; status Empty when it ran out.
    template <class Rep, class Period>
    TryRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!s_) return {RecvStatus::Closed, std::nullopt};
        std::unique_lock lock(s_->mutex);
        s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take_locked();
    }

    bool valid() const { return s_ != nullptr; }

    // Drops the receiving end: later sends fail and queued values are released.
    void reset() {
        if (!s_) return;
        detail::RingQueue<T> dropped;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

private:
    TryRecv<T> take_locked() {
        if (!s_->queue.empty()) {
            TryRecv<T> r{RecvStatus::Value, std::optional<T>(std::move(s_->queue.front()))};
            s_->queue.pop_front();
            return r;
        }
        return {s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    Sender<T> tx(s);
    Receiver<T> rx(std::move(s));
    return {std::move(tx), std::move(rx)};
}

}  // namespace halvoran
