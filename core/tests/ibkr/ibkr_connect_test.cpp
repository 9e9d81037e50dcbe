/*
 * Runs ibkr_connect_with against the fixture's fake TWS on loopback, scripting each connection's
 * failure or reply and checking the result, the error text, the captured "[ibkr] lines" and the
 * requests the fake received. FullListener supplies a port whose backlog is already full, so that
 * a TCP connect can be held mid-handshake. The abandon test runs the connect on a worker thread,
 * waits until it is parked at one stage, then requests a stop through a std::stop_source and times
 * how long the worker takes to return. Client-id tests read the process-wide attempt counter
 * first, because every connect attempt in the process advances it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>

#include "ibkr_fixture.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {
namespace {

using namespace testing;
using fake_tws::Failure;
using fake_tws::PaperAccount;

// Limits of the client id, used to aim the base so that a later attempt wraps.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Copies the demo account with only the managed account list replaced, so the fake reports exactly
// these ids.
PaperAccount login(std::vector<std::string> accounts) {
    PaperAccount a = fake_tws::demo_account();
    a.managed_accounts = std::move(accounts);
    return a;
}

class IbkrConnect : public IbkrTest {};

// A loopback listener whose accept queue is full and never taken from, so a
// connect to it stays in its TCP handshake (the kernel drops the SYNs).
class FullListener {
public:
    // If socket, bind or listen fails it returns early with full_ false and port_ 0, and the test
    // then skips the row. The zeroed address asks for port 0, so the kernel picks a free port,
    // which getsockname reads back. The backlog of 0 keeps the queue as short as the kernel
    // allows.
    FullListener() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 0) != 0) {
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Fill the queue until a connect no longer completes.
        for (int k = 0; k < 16 && !full_; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd p{fd, POLLOUT, 0};
            // A poll result of 0 means the timeout passed with no POLLOUT, so the handshake never
            // finished.
            if (::poll(&p, 1, 300) == 0) {
                full_ = true;
                ::close(fd);
            } else {
                // These sockets stay open until destruction: closing one would free its slot, and
                // later connects would complete again.
                queued_.push_back(fd);
            }
        }
    }
    // Closes the queued clients before the listener.
    ~FullListener() {
        for (const int fd : queued_) ::close(fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    // Owns the client descriptors that fill the accept queue.
    std::vector<int> queued_;
};

// d during a connect: whatever the connect waits for, it gives up at once
// and closes its TWS connection.
TEST_F(IbkrConnect, AnAbandonedConnectStopsAtOnce) {
    using fake_tws::FakeTws;
    // Returns an arrange step that swallows every request of this id, so the connect waits on that
    // stage until its bound runs out or it is stopped.
    const auto silent = [](int msg_id) {
        return [msg_id](FakeTws& tws) { tws.on(msg_id, [](fake_tws::Session&, const fake_tws::Received&) {}); };
    };
    // Returns a reached check that is true once the fake has received this message id.
    const auto asked = [](int msg_id) {
        return [msg_id](const FakeTws& tws) { return tws.wait_for(msg_id); };
    };
    // Returns a reached check that polls until at least n handshakes have been seen, covering
    // stages that come before any request.
    const auto handshakes = [](std::size_t n) {
        return [n](const FakeTws& tws) { return eventually([&] { return tws.handshakes().size() >= n; }); };
    };
    // arrange prepares the fake, reached returns true once the connect is waiting at that stage,
    // and tcp_stalled points the connect at a FullListener in place of the fake.
    struct Row {
        const char* name;
        std::function<void(FakeTws&)> arrange;
        std::function<bool(const FakeTws&)> reached;
        bool tcp_stalled = false;
    };
    const Row rows[] = {
        {"the TCP connect", [](FakeTws&) {}, [](const FakeTws&) { return eventually([] { return lines().has_prefix("[ibkr] connecting"); }); },
         true},
        {"the version reply", [](FakeTws& tws) { tws.script_connections({Failure::NeverAnswer}); }, handshakes(1)},
        {"NEXT_VALID_ID", [](FakeTws& tws) { tws.script_connections({Failure::NoNextValidId}); }, asked(71)},
        {"the managed accounts", silent(17), asked(17)},
        {"the redial after a reset",
         [](FakeTws& tws) {
             // The first connection gets through, but resetting it on the managed-accounts request
             // forces a redial. The second connection never answers, so reaching two handshakes
             // means the connect is waiting after its redial.
             tws.script_connections({Failure::None, Failure::NeverAnswer});
             tws.on(17, [](fake_tws::Session& s, const fake_tws::Received&) { s.reset(); });
         },
         handshakes(2)},
        {"the positions", silent(61), asked(61)},
        {"the open orders", silent(16), asked(16)},
        {"the account summary", silent(62), asked(62)},
    };
    IbkrOptions o = fast();
    // Far past the second allowed: only the stop can end these waits in time.
    o.bounds.connect_stage = 10s;
    o.bounds.background = 10s;
    // Each row gets a fresh FakeTws and cleared lines, so one row's connections and log lines
    // cannot satisfy the next row's checks.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lines().clear();
        FakeTws tws;
        ASSERT_TRUE(tws.start());
        row.arrange(tws);
        // Built only for the stalled row. Its destructor at the end of the iteration closes the
        // queued sockets.
        std::optional<FullListener> stalled;
        Config c = config();
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(tws.port());
        if (row.tcp_stalled) {
            stalled.emplace();
            EXPECT_TRUE(stalled->full()) << "the kernel accepted every connect; nothing to stall";
            if (!stalled->full()) continue;
            c.broker.gateway_address = "127.0.0.1:" + std::to_string(stalled->port());
        }
        std::stop_source stop;
        std::optional<ConnectResult> result;
        // The worker writes result and the main thread reads it only after join, so the optional
        // needs no lock.
        std::thread worker([&] { result.emplace(ibkr_connect_with(c, o, stop.get_token())); });
        const bool reached = row.reached(tws);
        // Timing starts at the stop request, so only the time taken to honour the stop is
        // measured.
        const auto stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
        // Joined before any ASSERT: an ASSERT would return early, and destroying a joinable
        // std::thread terminates the program.
        worker.join();
        const auto took = std::chrono::steady_clock::now() - stopped_at;
        ASSERT_TRUE(reached);
        // One second is far below the 10 s bounds, so only the stop can explain a finish this
        // fast.
        EXPECT_LT(took, 1s);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(*result) << "the connect went on to its end";
        // error() is read only on failure. The EXPECT_FALSE above records an unexpected success
        // without dereferencing it.
        if (!*result) {
            EXPECT_EQ(result->error().message(), "config error: the connect was abandoned");
        }
        // Every connection the connect made is closed.
        EXPECT_TRUE(tws.wait_closed(tws.connections(), 3s));
    }
}

// Connect attempts number client ids as base plus attempt number. The first attempt fails and the
// second succeeds, and the second's id wraps from kMax to kMin.
TEST_F(IbkrConnect, ClientIdsGrowAcrossAttemptsAndWrap) {
    // The counter is the process's: learn where it stands, then aim the base
    // so that the second attempt wraps.
    const std::uint32_t n = take_connect_attempt() + 1;
    Config c = config();
    // Worked example: if the counter had reached 41, n is 42 and the base is kMax−42. Attempt 42
    // then uses kMax and attempt 43 wraps to kMin.
    c.broker.client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(kMax) - n);
    // Only the first connection is scripted to close before the version reply, so the second
    // attempt proceeds normally.
    tws_.script_connections({Failure::CloseBeforeVersion});
    EXPECT_FALSE(ibkr_connect_with(c, fast()));  // a failed attempt uses its id too
    ConnectResult second = ibkr_connect_with(c, fast());
    ASSERT_TRUE(second) << second.error().message();
    second.value().broker->shutdown();
    EXPECT_EQ(tws_.wait_session(1)->client_id(), kMin);
    // Each id is logged exactly once, which shows that every attempt takes a fresh number.
    EXPECT_EQ(lines().count("[ibkr] connecting to 127.0.0.1:" + std::to_string(tws_.port()) +
                            " with client_id=" + std::to_string(kMax)),
              1u);
    EXPECT_EQ(lines().count("[ibkr] connecting to 127.0.0.1:" + std::to_string(tws_.port()) +
                            " with client_id=" + std::to_string(kMin)),
              1u);
    EXPECT_EQ(lines().count("[ibkr] connected successfully (server_version=176)"), 1u);
}

// Connect failures become Config errors with a fixed prefix naming the address and client id. The
// hint that follows depends on the cause, and an empty address gets no hint at all.
TEST_F(IbkrConnect, FailedConnectsCarryTheHintOfTheirError) {
    // Only the opening of each hint is matched, as a substring, so the longer wording after it is
    // not tied down here.
    const std::string rejected = " \u2014 TWS/Gateway may have rejected the connection";
    const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::optional<Failure> failure;
        std::string hint;
    };
    // A port nobody listens on: bound and closed again.
    std::uint16_t closed_port = 0;
    {
        fake_tws::FakeTws gone;
        ASSERT_TRUE(gone.start());
        closed_port = gone.port();
    }
    const std::string here = "127.0.0.1:" + std::to_string(tws_.port());
    const Case cases[] = {
        {"nothing listens", "127.0.0.1:" + std::to_string(closed_port), std::nullopt, not_running},
        {"reset during the handshake", here, Failure::ResetBeforeVersion, rejected},
        {"client id in use", here, Failure::Error326ThenClose, rejected},
        {"an empty address", std::string(), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only cases that reach the fake script a failure. The other cases never complete a
        // connection to it.
        if (c.failure) tws_.script_connections({*c.failure});
        Config cfg = config();
        cfg.broker.gateway_address = c.address;
        cfg.broker.client_id = 7;
        ConnectResult r = ibkr_connect_with(cfg, fast());
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<CoreError::Config>());
        const std::string text = r.error().message();
        EXPECT_TRUE(text.starts_with("config error: Failed to connect to TWS/Gateway at " + *c.address +
                                     " (client_id="))
            << text;
        // Every hint starts with " — ", so the absence of that separator shows that no hint was
        // attached.
        if (c.hint.empty()) {
            EXPECT_EQ(text.find(" \u2014 "), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.hint), std::string::npos) << text;
        }
    }
}

// A configured id that is listed is chosen. An unlisted one falls back to the first listed id.
// Empty entries in the list are dropped. DU ids are paper accounts.
TEST_F(IbkrConnect, ManagedAccountsAndTheAccountChoice) {
    struct Case {
        std::vector<std::string> listed;
        std::optional<std::string> configured;
        std::vector<std::string> accounts;
        const char* current;
    };
    const Case cases[] = {
        {{"DU111", "DU222"}, "DU222", {"DU111", "DU222"}, "DU222"},
        {{"DU111", "DU222"}, "DU999", {"DU111", "DU222"}, "DU111"},
        {{"DU111", ""}, std::nullopt, {"DU111"}, "DU111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        tws_.set_account(login(c.listed));
        ConnectResult r = ibkr_connect_with(config(c.configured), fast());
        ASSERT_TRUE(r) << r.error().message();
        const TradingState& s = r.value().state;
        std::vector<std::string> ids;
        for (const Account& a : s.accounts) ids.push_back(a.id);
        EXPECT_EQ(ids, c.accounts);
        ASSERT_TRUE(s.current_account);
        EXPECT_EQ(s.current_account->id, c.current);
        EXPECT_EQ(s.current_account->paper_money, true);
        r.value().broker->shutdown();
    }
    // An empty list yields a Config error in place of a connection.
    tws_.set_account(login({}));
    ConnectResult none = ibkr_connect_with(config(), fast());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "config error: No managed accounts returned by TWS");
}

// fetch_sub returns the value before the decrement, so the first `resets` requests are reset and
// the next is answered. With 3 resets the fourth request succeeds. With 4 resets the connect gives
// up after its fourth request. Both runs send four requests.
TEST_F(IbkrConnect, ManagedAccountsAreAskedAgainAfterUpToThreeResets) {
    for (const int resets : {3, 4}) {
        SCOPED_TRACE(resets);
        // Held by a shared_ptr so that the handler the fake keeps owns the counter after this
        // iteration ends.
        auto left = std::make_shared<std::atomic<int>>(resets);
        tws_.on(17, [left](fake_tws::Session& s, const fake_tws::Received&) {
            if (left->fetch_sub(1) > 0) {
                s.reset();
            } else {
                s.send_managed_accounts("DU123456,");
            }
        });
        // tws_ lives across both iterations, so the count is taken as a difference.
        const std::size_t before = tws_.received(17).size();
        ConnectResult r = ibkr_connect_with(config(), fast());
        if (resets == 3) {
            ASSERT_TRUE(r) << r.error().message();
            r.value().broker->shutdown();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with("config error: Failed to get managed accounts: "))
                << r.error().message();
        }
        EXPECT_EQ(tws_.received(17).size() - before, 4u);
    }
}

TEST_F(IbkrConnect, LiveAccountIsRefusedBeforeAnyDataRequest) {
    // U1234 does not start with DU, so it is not paper and the guard refuses it unless allow_live
    // is set.
    tws_.set_account(login({"U1234"}));
    ConnectResult refused = ibkr_connect_with(config(), fast());
    ASSERT_FALSE(refused);
    const auto* guard = refused.error().get_if<CoreError::LiveAccountGuard>();
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->account_id, "U1234");
    EXPECT_EQ(guard->paper_money, false);

    ConnectResult allowed = ibkr_connect_with(config(std::nullopt, true), fast());
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(allowed.value().state.current_account->id, "U1234");
    // Every data request seen came from the allowed connect.
    ASSERT_TRUE(tws_.wait_for(92));
    for (const int request : {61, 16, 62, 92}) EXPECT_EQ(tws_.received(request).size(), 1u) << request;
    allowed.value().broker->shutdown();
}

TEST_F(IbkrConnect, SnapshotHoldsTheAccountsPositionsOrdersAndMetrics) {
    Connection c = connect();
    const TradingState& s = c.state;
    EXPECT_EQ(s.status, "Connected");
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].uid, "DU123456-265598");
    EXPECT_EQ(s.positions[1].quantity, -20.0);
    ASSERT_EQ(s.orders.size(), 1u) << ::testing::PrintToString(lines().all());
    EXPECT_EQ(s.orders[0].order_id, "0");
    EXPECT_EQ(s.orders[0].limit_price, 250.0);
    EXPECT_EQ(s.orders[0].status, "WORKING");
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.metrics->net_liquidation, 1012345.67);
    EXPECT_EQ(s.metrics->stock_buying_power, 4049382.68);
    EXPECT_FALSE(s.metrics->open_pl);
    // The P&L subscription of the chosen account.
    ASSERT_TRUE(tws_.wait_for(92));
    const auto pnl = tws_.received(92);
    ASSERT_EQ(pnl.size(), 1u);
    // Field 1 is copied from the message itself, so the request id is not fixed by this check.
    EXPECT_EQ(pnl[0].fields, (std::vector<std::string>{"92", pnl[0].at(1), "DU123456", ""}));
    c.broker->shutdown();
}

// The single summary row for DU123456 carries no number, and the other row belongs to a different
// account, so no metrics result. The orders list is empty.
TEST_F(IbkrConnect, EmptyOrFailedFetchesApplyNothing) {
    PaperAccount a = fake_tws::demo_account();
    a.orders.clear();
    a.summary = {{"DU123456", "AccountType", "INDIVIDUAL", ""}, {"OTHER", "NetLiquidation", "5", "USD"}};
    tws_.set_account(a);
    // Positions that never reach their end marker are no list at all.
    tws_.on(61, [](fake_tws::Session& s, const fake_tws::Received&) {
        s.send_position({"DU123456", 1, "AAA", "STK", "USD", 5.0, 1.0});
    });
    IbkrOptions o = fast();
    // Shortened so the failed positions fetch ends quickly. The connect still succeeds without
    // that data.
    o.bounds.background = 300ms;
    Connection c = connect(o);
    EXPECT_TRUE(c.state.positions.empty());
    EXPECT_TRUE(c.state.orders.empty());
    EXPECT_FALSE(c.state.metrics);
    EXPECT_TRUE(lines().has_prefix("[ibkr] failed to fetch positions: ")) << ::testing::PrintToString(lines().all());
    c.broker->shutdown();
}

TEST_F(IbkrConnect, PnlNeedsServerVersion127) {
    // One below the 127 the P&L stream needs, so starting the stream fails and the whole connect
    // fails with it.
    tws_.set_server_version(126);
    ConnectResult r = ibkr_connect_with(config(), fast());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("config error: Failed to start P&L stream: ")) << r.error().message();
}

// Destroying a Connection whose starter was never used must release what the connect subscribed.
// The cancel request the fake waits for is the visible sign.
TEST_F(IbkrConnect, AnUnusedStarterReleasesTheSubscriptions) {
    {
        Connection c = connect();
        ASSERT_TRUE(c.starter);
    }
    // The P&L subscription is cancelled and the connection closes.
    EXPECT_TRUE(tws_.wait_for(93));
}

}  // namespace
}  // namespace halvoran::ibkr
