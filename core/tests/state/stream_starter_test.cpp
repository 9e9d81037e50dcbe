/*
 * Tests StreamStarter, a one-shot callable that owns what its closure captured, and ThreadHandle.
 * Held counts its own destructions, which lets each test see when the captures are released. That
 * happens when an uncalled starter is destroyed or replaced, or when a call consumes it. An error
 * result, and each exception kind the tests throw, comes back as a CoreError result. ThreadHandle
 * detaches a thread that is still running when the handle is destroyed or assigned over, so the
 * program does not end.
 */
#include "halvoran/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

// Stands for what a real starter holds (an open socket, a broker handle):
// counts how often it is released.
struct Held {
    explicit Held(std::atomic<int>& released) : released_(&released) {}
    // The move constructor nulls the source's pointer, so only the last owner counts a release.
    // Move assignment is deleted.
    Held(Held&& o) noexcept : released_(std::exchange(o.released_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (released_) ++*released_;
    }
    std::atomic<int>* released_;
};

StreamStarter counting_starter(std::atomic<int>& released, std::atomic<int>& started) {
    // Held is moved into the closure. The body queues one Tick and returns the receiver, and tx is
    // destroyed on return, so the receiver sees the Tick and then Closed.
    return StreamStarter([held = Held(released), &started]() -> Result<StreamHandles> {
        ++started;
        auto [tx, rx] = make_channel<BrokerEvent>();
        (void)tx.send(BrokerEvent::Tick{});
        return StreamHandles{std::move(rx), ThreadHandle{}};
    });
}

TEST(StreamStarter, DestroyedUncalledReleasesOnceAndStartsNothing) {
    std::atomic<int> released{0}, started{0};
    {
        StreamStarter starter = counting_starter(released, started);
        // After the move, only moved owns the Held. The empty starter tests false.
        StreamStarter moved = std::move(starter);  // moving hands over, releases nothing
        EXPECT_EQ(released, 0);
        EXPECT_TRUE(moved);
        EXPECT_FALSE(starter);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(started, 0);
}

TEST(StreamStarter, ReplacingAnUncalledStarterReleasesTheOldOne) {
    std::atomic<int> released{0}, started{0};
    StreamStarter starter = counting_starter(released, started);
    starter = StreamStarter();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(started, 0);
}

TEST(StreamStarter, CallingConsumesItAndReleasesWhatItHeld) {
    std::atomic<int> released{0}, started{0};
    StreamStarter starter = counting_starter(released, started);

    // The call is made on an rvalue, so the starter gives up its closure.
    auto result = std::move(starter)();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(started, 1);
    // The captures are released during the call itself, not later when starter goes out of scope.
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(starter);
    EXPECT_EQ(result.value().events.try_recv().status, RecvStatus::Value);

    // A second call starts nothing and says so.
    auto again = std::move(starter)();
    ASSERT_FALSE(again.ok());
    // A spent starter returns an Io error instead of running the body again.
    EXPECT_EQ(again.error().message(), "IO error: stream starter already used");
    EXPECT_EQ(started, 1);
    EXPECT_EQ(released, 1);
}

TEST(StreamStarter, ErrorsAndExceptionsComeBackAsCoreErrors) {
    struct Case {
        const char* name;
        std::function<Result<StreamHandles>()> body;
        const char* message;
    };
    const Case cases[] = {
        {"error result", [] () -> Result<StreamHandles> { return CoreError::websocket("closed"); },
         "WebSocket error: closed"},
        {"thread could not start",
         [] () -> Result<StreamHandles> {
             // A failure to start a thread has no expected message text. That row is checked by
             // its error code instead.
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         nullptr},
        {"other exception", [] () -> Result<StreamHandles> { throw std::runtime_error("boom"); },
         "IO error: boom"},
        {"non-standard exception", [] () -> Result<StreamHandles> { throw 3; },
         "IO error: stream could not be started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> released{0};
        // The case's body is copied into the closure next to a fresh Held, so each row counts its
        // own release.
        StreamStarter starter([held = Held(released), body = c.body] { return body(); });
        auto result = std::move(starter)();
        ASSERT_FALSE(result.ok());
        if (c.message) {
            EXPECT_EQ(result.error().message(), c.message);
        } else {
            // The system_error is kept as an Io error that carries the same errc.
            const auto* io = result.error().get_if<CoreError::Io>();
            ASSERT_NE(io, nullptr);
            EXPECT_EQ(io->code, std::errc::resource_unavailable_try_again);
        }
        EXPECT_EQ(released, 1);
    }
}

TEST(ThreadHandle, DroppingARunningThreadDetachesIt) {
    std::promise<void> go;
    // Shared: the detached thread may still be inside set_value when the test ends.
    auto done = std::make_shared<std::promise<int>>();
    auto finished = done->get_future();
    {
        ThreadHandle handle{std::thread([started = go.get_future(), done]() mutable {
            started.wait();
            done->set_value(7);
        })};
        EXPECT_TRUE(handle.joinable());
    }  // a joinable std::thread destroyed here would end the program
    go.set_value();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 7);
}

TEST(ThreadHandle, AssigningOverARunningThreadDetachesIt) {
    std::promise<void> go;
    auto released = go.get_future().share();
    ThreadHandle handle{std::thread([released] { released.wait(); })};
    // Assigning over the handle detaches the first thread, which keeps waiting until go is set.
    // Each thread holds its own copy of the shared_future.
    handle = ThreadHandle(std::thread([released] { released.wait(); }));
    go.set_value();
    // Only the second thread is joined here, since the first was detached.
    handle.join();
    EXPECT_FALSE(handle.joinable());
}

}  // namespace
}  // namespace halvoran
