#pragma once

#include <thread>
#include <utility>

namespace halvoran {

// Handle of a started thread. Dropping it detaches the thread: a joinable
// std::thread that is destroyed ends the whole program.
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(std::thread thread) noexcept : t_(std::move(thread)) {}
    ThreadHandle(ThreadHandle&&) noexcept = default;
    ThreadHandle& operator=(ThreadHandle&& o) noexcept {
        if (this != &o) {
            detach();
            t_ = std::move(o.t_);
        }
        return *this;
    }
    ~ThreadHandle() { detach(); }

    bool joinable() const noexcept { return t_.joinable(); }
    std::thread::id get_id() const noexcept { return t_.get_id(); }

    // For the few owners that wait for their thread. A thread cannot wait
    // for itself; its handle is detached instead.
    void join() noexcept {
        if (!t_.joinable()) return;
        if (t_.get_id() == std::this_thread::get_id()) {
            t_.detach();
            return;
        }
        try {
            t_.join();
        } catch (...) {
            detach();
        }
    }
    void detach() noexcept {
        if (t_.joinable()) t_.detach();
    }

private:
    std::thread t_;
};

}  // namespace halvoran
