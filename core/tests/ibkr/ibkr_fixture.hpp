#pragma once

// What the Interactive Brokers tests share: a fake TWS on loopback, a
// configuration pointing at it, short bounds and intervals, and the "[ibkr]"
// lines caught through the sink.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tws/fake_tws.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/config.hpp"
#include "halvoran/ibkr.hpp"
#include "options.hpp"

namespace halvoran::ibkr::testing {

using namespace std::chrono_literals;

class CaughtLines {
public:
    // Never destroyed: a detached stream thread may still write a line while
    // the test program exits.
    static CaughtLines& get() {
        static CaughtLines* lines = new CaughtLines;
        return *lines;
    }
    void add(std::string_view line) {
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    bool has_prefix(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // Waits until `line` has been written; the stream threads end on their own time.
    bool wait_for(std::string_view line, std::chrono::milliseconds bound = 5s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A fake TWS started for one test and an IBKR configuration pointing at it.
class IbkrTest : public ::testing::Test {
protected:
    explicit IbkrTest(fake_tws::Options options = {}, fake_tws::PaperAccount account = fake_tws::demo_account())
        : tws_(options, std::move(account)) {}

    void SetUp() override {
        ASSERT_TRUE(tws_.start());
        CaughtLines::get().clear();
        previous_sink_ = set_ibkr_line_sink([](std::string_view line) { CaughtLines::get().add(line); });
    }
    void TearDown() override { set_ibkr_line_sink(previous_sink_); }

    Config config(std::optional<std::string> account = std::nullopt, bool allow_live = false) const {
        Config c;
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(tws_.port());
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }

    static IbkrOptions fast() {
        IbkrOptions o;
        o.bounds.connect_stage = 3s;
        o.bounds.foreground = 1500ms;
        o.bounds.background = 1500ms;
        o.poll_tick = 10ms;
        o.poll_ticks = 3;
        o.order_idle = 10ms;
        o.pnl_wake = 20ms;
        return o;
    }

    Connection connect(const IbkrOptions& options = fast()) {
        ConnectResult r = ibkr_connect_with(config(), options);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        if (!r) throw std::runtime_error("connect failed");
        return std::move(r).value();
    }

    static CaughtLines& lines() { return CaughtLines::get(); }

    fake_tws::FakeTws tws_;
    IbkrLineSink previous_sink_ = nullptr;
};

// Waits until `done` holds, for conditions that other threads bring about.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds bound = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace halvoran::ibkr::testing
