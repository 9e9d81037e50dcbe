/*
 * Exercises the channel made by make_channel, which has many Sender ends and one Receiver. Sends
 * queue in call order, and the receiver drains them through try_recv, the blocking recv or the
 * timed recv_for. The channel reads Closed only after every sender is gone and the queue is empty.
 * A successful send or send_all returns an empty optional. When the receiver is gone or the sender
 * is default-built, the values come back to the caller. The later tests run blocking receives on
 * other threads and check that senders on separate threads lose no value.
 */
#include "halvoran/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

// A value whose copies count as one: tells "released" from "still queued".
using Token = std::shared_ptr<int>;

TEST(Channel, KeepsEachSendersOrderAndClosesOnlyWhenAllSendersGoneAndDrained) {
    auto [a, rx] = make_channel<int>();
    Sender<int> b = a;

    // An empty optional means the value was queued, so ASSERT_FALSE asserts success.
    ASSERT_FALSE(a.send(1));
    ASSERT_FALSE(b.send(100));
    ASSERT_FALSE(a.send(2));
    ASSERT_FALSE(b.send(101));

    // Resetting a Sender drops only that end. The channel stays open while b lives.
    a.reset();
    // One sender is left: an empty queue is Empty, not Closed.
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
        auto r = rx.try_recv();
        ASSERT_EQ(r.status, RecvStatus::Value);
        got.push_back(*r.value);
    }
    // Sends from a and b interleave in call order, which shows that both ends feed one queue.
    EXPECT_EQ(got, (std::vector<int>{1, 100, 2, 101}));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

    ASSERT_FALSE(b.send(102));
    b.reset();
    // Every sender gone, but a value is still queued: it comes out first.
    auto last = rx.try_recv();
    ASSERT_EQ(last.status, RecvStatus::Value);
    EXPECT_EQ(*last.value, 102);
    // Closed repeats: once the channel is closed and empty, every later try_recv answers Closed
    // again.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendAllQueuesInOrderBetweenSingleSendsOrHandsAllBack) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_FALSE(tx.send(1));
    ASSERT_FALSE(tx.send_all({2, 3, 4}));
    // An empty batch queues nothing and still reports success.
    ASSERT_FALSE(tx.send_all({}));
    ASSERT_FALSE(tx.send(5));
    std::vector<int> got;
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) got.push_back(*r.value);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

    rx.reset();
    // With the receiver gone, send_all returns the whole batch unsent and in its original order.
    EXPECT_EQ(tx.send_all({6, 7}), std::optional<std::vector<int>>(std::vector<int>{6, 7}));
    // A default-built Sender belongs to no channel, so it hands its batch back as well.
    EXPECT_EQ(Sender<int>().send_all({8}), std::optional<std::vector<int>>(std::vector<int>{8}));
}

TEST(Channel, SenderCopiesMovesAndAssignmentsCountAsSenders) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> copy;
    copy = tx;                        // copy-assigned: a second sender
    // The moved-from tx no longer counts as a sender. After moved and copy are reset,
    // other_channel_tx is the only sender left, so the receiver reads Empty and not Closed.
    Sender<int> moved(std::move(tx));  // moved: still one sender, not two
    Sender<int> other_channel_tx = make_channel<int>().first;
    other_channel_tx = moved;          // leaves its own channel, joins this one

    moved.reset();
    copy.reset();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    other_channel_tx = Sender<int>();  // the last one goes
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendAfterReceiverIsGoneHandsTheValueBack) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    ASSERT_FALSE(tx.send(std::make_unique<int>(1)));
    rx.reset();

    // The value is a move-only unique_ptr, so getting 7 back shows that send returns the very
    // object it was given.
    auto back = tx.send(std::make_unique<int>(7));
    ASSERT_TRUE(back.has_value());
    ASSERT_NE(*back, nullptr);
    EXPECT_EQ(**back, 7);
}

TEST(Channel, DroppingTheReceiverReleasesQueuedValues) {
    auto token = std::make_shared<int>(0);
    auto [tx, rx] = make_channel<Token>();
    ASSERT_FALSE(tx.send(token));
    // A count of 2 means the local token plus the copy held in the queue.
    EXPECT_EQ(token.use_count(), 2);
    {
        // Moving rx into gone and ending gone's scope destroys the receiver. The moved-from rx
        // holds nothing, so the queued copy is released.
        auto gone = std::move(rx);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// The queue reuses its slots as a ring: whatever the interleaving of sends
// and receives, growing while wrapped round included, values come out in
// order, and a value received is no longer held anywhere.
TEST(Channel, OrderHoldsAcrossWrapsAndGrowthAndReceivedValuesAreReleased) {
    // Sending more per round than receiving builds a backlog, so the ring must grow while its head
    // is away from slot zero. With 5 in and 3 out, 2 values remain per round, which gives 400
    // waiting after 200 rounds. With 5000 in and 1000 out, 12000 wait after 3 rounds. With 7 in
    // and up to 20 out, each burst stops at Empty.
    const struct {
        const char* name;
        int sends_per_round;
        int receives_per_round;
        int rounds;
    } rows[] = {
        {"one in, one out", 1, 1, 100},
        {"grows while wrapped", 5, 3, 200},
        {"backlog past the kept slots", 5000, 1000, 3},
        {"drains in bursts", 7, 20, 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = make_channel<Token>();
        std::vector<std::weak_ptr<int>> sent;
        int next_expected = 0;
        // The structured binding rx is captured through an init-capture.
        auto receive = [&, &rx = rx] {
            auto r = rx.try_recv();
            if (r.status != RecvStatus::Value) return false;
            EXPECT_EQ(**r.value, next_expected);
            // Resetting the received value drops its last owner. The weak_ptr then expiring shows
            // the queue slot kept no copy.
            r.value.reset();
            EXPECT_TRUE(sent[static_cast<std::size_t>(next_expected)].expired());
            ++next_expected;
            return true;
        };
        for (int round = 0; round < row.rounds; ++round) {
            for (int i = 0; i < row.sends_per_round; ++i) {
                auto token = std::make_shared<int>(static_cast<int>(sent.size()));
                sent.push_back(token);
                ASSERT_FALSE(tx.send(std::move(token)));
            }
            // The loop ends at the first non-Value result, so a burst can stop early once the
            // queue is empty.
            for (int i = 0; i < row.receives_per_round && receive(); ++i) {
            }
        }
        while (receive()) {
        }
        // Every token created came out exactly once and in order.
        EXPECT_EQ(next_expected, static_cast<int>(sent.size()));
    }
}

TEST(Channel, DefaultBuiltEndsAreClosedAndRefuseValues) {
    Receiver<int> rx;
    // A default-built Receiver reads Closed, and recv returns an empty optional rather than
    // blocking.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_FALSE(rx.recv().has_value());
    Sender<int> tx;
    EXPECT_EQ(tx.send(5), std::optional<int>(5));
}

TEST(Channel, BlockingReceiveIsWokenByASend) {
    auto [tx, rx] = make_channel<int>();
    // recv blocks on a separate thread, and its result arrives through the future.
    auto waiting = std::async(std::launch::async, [&rx = rx] { return rx.recv(); });
    // Give the receiver a chance to block first; correctness does not depend on it.
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(tx.send(42));
    // The 10 s bound turns a missed wake-up into a failure instead of a hang.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::optional<int>(42));
}

TEST(Channel, BlockingReceiveIsWokenWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> second = tx;
    auto waiting = std::async(std::launch::async, [&rx = rx] { return rx.recv(); });
    std::this_thread::sleep_for(20ms);
    tx.reset();
    std::this_thread::sleep_for(20ms);
    // A zero wait only checks the future. With second still alive, recv must still be blocked.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "one sender is still alive";
    second.reset();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // Once the last sender is gone and the queue is empty, recv returns an empty optional.
    EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(Channel, TimedReceiveTellsTimeOutFromClosed) {
    auto [tx, rx] = make_channel<int>();
    // On timeout with the channel still open, recv_for reports Empty, which sets it apart from
    // Closed.
    auto r = rx.recv_for(10ms);
    EXPECT_EQ(r.status, RecvStatus::Empty);

    ASSERT_FALSE(tx.send(3));
    r = rx.recv_for(10s);
    ASSERT_EQ(r.status, RecvStatus::Value);
    EXPECT_EQ(*r.value, 3);

    tx.reset();
    // With the only sender reset and nothing queued, recv_for reports Closed.
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Closed);
}

TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the Sender. The channel closes only when all four threads end
        // and their copies are destroyed.
        threads.emplace_back([t, mine = tx]() mutable {
            for (int i = 0; i < kPerThread; ++i) (void)mine.send({t, i});
        });
    }
    // Dropping tx leaves only the thread copies, so the recv loop below ends once every thread has
    // finished.
    tx.reset();

    std::vector<int> next(kThreads, 0);
    int total = 0;
    // Order is checked per sender only. Values from different threads may interleave freely.
    while (auto v = rx.recv()) {
        // First in, first out for each sender.
        EXPECT_EQ(v->second, next[v->first]);
        next[v->first] = v->second + 1;
        ++total;
    }
    for (auto& th : threads) th.join();
    // Four threads each send 2000 values, so 8000 must arrive.
    EXPECT_EQ(total, kThreads * kPerThread);
}

}  // namespace
}  // namespace halvoran
