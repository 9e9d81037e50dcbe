/*
 * Exercises Client::connect and the life of a connection against a FakeTws server on loopback: the
 * handshake and START_API it sends, version negotiation, how each failed connect is reported, and
 * how resets, orderly closes, redial, release and close end readers and subscriptions. Each test
 * starts its own FakeTws and scripts it with on() or script_connections(). It then connects and
 * checks both what the client returned and what the server recorded through handshakes() and
 * received(msg_id). Errors are told apart by client_error_text, is_connection_reset and
 * is_bound_hit, so each test pins both the wording and the class of a failure.
 */
#include "tws_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace halvoran::tws {
namespace {

using namespace std::chrono_literals;
using fake_tws::Failure;
using fake_tws::FakeTws;
using testing::connect_to;
using testing::short_bounds;

TEST(TwsConnect, SendsHandshakeAndStartApiAndWaitsForNextValidId) {
    auto account = fake_tws::demo_account();
    // An id unlike the default lets the first take_order_id be traced to NEXT_VALID_ID alone.
    account.next_valid_id = 41;
    FakeTws tws({}, account);
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws, 2001);
    ASSERT_TRUE(client);

    const auto handshakes = tws.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    // The 17 bytes are "API" and a NUL, a four-byte length of 9, then the nine characters of the
    // announced range v100..176. The explicit length keeps the embedded NULs in the string.
    EXPECT_EQ(handshakes[0], std::string("API\0\0\0\0\x09v100..176", 17));

    const auto start = tws.received(71);
    ASSERT_EQ(start.size(), 1u);
    // START_API (71) carries, after its id, the field "2", the client id given to connect_to and
    // an empty last field.
    EXPECT_EQ(start[0].fields, (std::vector<std::string>{"71", "2", "2001", ""}));

    EXPECT_EQ(client->server_version(), 176);
    EXPECT_EQ(client->connection_time(), "20250323 22:21:01 Greenwich Mean Time");
    // NEXT_VALID_ID had arrived when connect returned: it seeds the order ids.
    EXPECT_EQ(client->take_order_id(), 41);
    // Each take hands out the next id, so the second call gives 41 + 1.
    EXPECT_EQ(client->take_order_id(), 42);
    ASSERT_TRUE(client->managed_accounts_at_connect());
    EXPECT_EQ(client->managed_accounts_at_connect()->accounts, "DU123456,");
}

TEST(TwsConnect, AFrameCutRightAfterNextValidIdIsNotLost) {
    // The connect reads NEXT_VALID_ID itself; half a frame behind it in the
    // same read must reach the reader thread intact.
    const std::string status = fake_tws::Session::frame(
        {"3", "5", "Submitted", "0", "1", "0", "0", "0", "0", "0", "", "0"});
    fake_tws::Options options;
    // With startup notices off, nothing else sits between NEXT_VALID_ID and the cut frame.
    options.startup_notices = false;
    // The first 9 bytes of the ORDER_STATUS frame follow NEXT_VALID_ID, so the connect's own read
    // ends in the middle of a frame.
    options.after_next_valid_id = status.substr(0, 9);
    FakeTws tws(options);
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());
    // The rest of the frame is sent only now. Order id 5 can only arrive if the reader kept those
    // first 9 bytes.
    tws.session()->send_raw(status.substr(9));
    auto m = updates.value().next(2000ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::get<OrderStatus>(*m).order_id, 5);
}

TEST(TwsConnect, NegotiatesTheServerVersionTheFakeClaims) {
    struct Row {
        int sv;
        bool accepted;
    };
    // The fake answers with its version whatever range the client announced.
    for (const Row row : {Row{99, false}, Row{100, true}, Row{128, true}, Row{145, true}, Row{176, true},
                          Row{177, false}}) {
        SCOPED_TRACE(row.sv);
        fake_tws::Options options = testing::at_version(row.sv);
        // With the client's range ignored, the fake answers row.sv as is. So 99 and 177, just
        // outside v100..176, test the client's own check, while the edges 100 and 176 must be
        // accepted.
        options.honour_client_range = false;
        FakeTws tws(options);
        ASSERT_TRUE(tws.start());
        auto client = Client::connect("127.0.0.1", tws.port(), 2001, short_bounds());
        // A refused version fails the whole connect, with text naming the version the server gave.
        if (!row.accepted) {
            ASSERT_FALSE(client.ok());
            EXPECT_EQ(client_error_text(client.error()),
                      "unsupported version: TWS answered with server version " + std::to_string(row.sv));
            continue;
        }
        ASSERT_TRUE(client.ok()) << client.error().message();
        EXPECT_EQ(client.value()->server_version(), row.sv);
    }
}

TEST(TwsConnect, ManagedAccountsRequestGetsTheReply) {
    auto account = fake_tws::demo_account();
    account.managed_accounts = {"DU111", "DU222"};
    FakeTws tws({}, account);
    ASSERT_TRUE(tws.start());
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto reader = client->request_managed_accounts();
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(testing::next_as<ManagedAccounts>(reader.value()).accounts, "DU111,DU222,");
    EXPECT_EQ(tws.received(17).at(0).fields, (std::vector<std::string>{"17", "1"}));
}

// One scripted connect failure: the substring its error text must contain and whether
// is_connection_reset must report it.
struct FailureCase {
    const char* name;
    Failure failure;
    const char* must_contain;
    bool reset;
};

TEST(TwsConnect, FailedConnectsSayWhatHappened) {
    const FailureCase cases[] = {
        {"closed before the version reply", Failure::CloseBeforeVersion, "connection reset", true},
        {"reset before the version reply", Failure::ResetBeforeVersion, "connection reset", true},
        {"client id in use", Failure::Error326ThenClose, "connection reset", true},
        {"never answers", Failure::NeverAnswer, "no answer from TWS", false},
        {"no NEXT_VALID_ID", Failure::NoNextValidId, "no answer from TWS", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws tws;
        ASSERT_TRUE(tws.start());
        // The three cases where the server closes or resets count as resets. The two silent cases
        // end at the connect-stage bound and do not.
        tws.script_connections({c.failure});
        Bounds bounds = short_bounds();
        // Both silent cases wait out this bound, so 300 ms keeps them short.
        bounds.connect_stage = 300ms;
        auto result = Client::connect("127.0.0.1", tws.port(), 7, bounds);
        ASSERT_FALSE(result.ok());
        const std::string text = client_error_text(result.error());
        EXPECT_NE(text.find(c.must_contain), std::string::npos) << text;
        EXPECT_EQ(is_connection_reset(result.error()), c.reset) << text;
        // Error 326 ends like a close, but its text must also carry the code.
        if (c.failure == Failure::Error326ThenClose) {
            EXPECT_NE(text.find("326"), std::string::npos) << text;
        }
    }
}

TEST(TwsConnect, NothingListeningIsConnectionRefused) {
    // Take a free port and close it again, so nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);

    // The socket was closed, so the port normally has no listener and connect meets a refusal. A
    // refusal is not reported as a reset.
    auto result = Client::connect("127.0.0.1", ntohs(addr.sin_port), 1, short_bounds());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(client_error_text(result.error()).find("Connection refused"), std::string::npos)
        << client_error_text(result.error());
    EXPECT_FALSE(is_connection_reset(result.error()));
}

TEST(TwsConnect, ResetAfterConnectIsTellableFromAnOrderlyEnd) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        FakeTws tws;
        ASSERT_TRUE(tws.start());
        // The reply to REQ_MANAGED_ACCOUNTS (17) is replaced by ending the session, either
        // abruptly or in order.
        tws.on(17, [reset](fake_tws::Session& s, const fake_tws::Received&) {
            if (reset) {
                s.reset();
            } else {
                s.close();
            }
        });
        auto client = connect_to(tws);
        ASSERT_TRUE(client);
        auto reader = client->request_managed_accounts();
        ASSERT_TRUE(reader.ok());
        auto r = reader.value().next(2000ms);
        // A reset surfaces as an error on the pending reader. An orderly close ends it with an
        // empty value and no error.
        if (reset) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(is_connection_reset(r.error())) << r.error().message();
            EXPECT_NE(client_error_text(r.error()).find("connection reset"), std::string::npos);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_FALSE(r.value().has_value());
        }
        // Ended for good, and new requests fail rather than wait.
        auto again = reader.value().next(100ms);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again.value().has_value());
        EXPECT_FALSE(client->request_managed_accounts().ok());
    }
}

TEST(TwsConnect, RedialUsesTheSameClientIdAndKeepsOrderIdsRising) {
    auto account = fake_tws::demo_account();
    account.next_valid_id = 10;
    FakeTws tws({}, account);
    ASSERT_TRUE(tws.start());
    int resets = 0;
    tws.on(17, [&resets](fake_tws::Session& s, const fake_tws::Received&) {
        // Only the first session, index 0, is reset. The redialled session answers normally.
        if (s.index() == 0) {
            ++resets;
            s.reset();
        } else {
            s.send_managed_accounts("DU123456");
        }
    });
    auto client = connect_to(tws, 2002);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->take_order_id(), 10);
    EXPECT_EQ(client->take_order_id(), 11);

    auto first = client->request_managed_accounts();
    ASSERT_TRUE(first.ok());
    auto r = first.value().next(2000ms);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(is_connection_reset(r.error()));

    // redial opens a second session and sends the handshake and START_API again, as the counts
    // below show.
    ASSERT_TRUE(client->redial().ok());
    auto second = client->request_managed_accounts();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(testing::next_as<ManagedAccounts>(second.value()).accounts, "DU123456");
    EXPECT_EQ(resets, 1);

    const auto starts = tws.received(71);
    ASSERT_EQ(starts.size(), 2u);
    // Field 2 of START_API is the client id, so the redial reuses 2002.
    EXPECT_EQ(starts[1].fields.at(2), "2002");
    EXPECT_EQ(tws.handshakes().size(), 2u);
    // TWS seeds 10 again; ids already handed out are never reused.
    EXPECT_EQ(client->take_order_id(), 12);
}

TEST(TwsConnect, ReleasingTheClientEndsReadersAndSubscriptionsWithoutHanging) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    tws.on(17, [](fake_tws::Session&, const fake_tws::Received&) {});  // never answered
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    auto reader = client->request_managed_accounts();
    ASSERT_TRUE(reader.ok());
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());

    // The waiter blocks on a request that is never answered. Releasing the client must end that
    // wait with an empty result, not an error.
    std::thread waiter([&] {
        auto r = reader.value().next(5000ms);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
    });
    // The pause lets the waiter enter next() before the client goes away, so the test covers a
    // wait already in progress.
    std::this_thread::sleep_for(50ms);
    client.reset();
    waiter.join();
    // The subscription outlives the client object. It reports that it ended and has nothing left
    // to poll.
    EXPECT_TRUE(updates.value().ended());
    EXPECT_FALSE(updates.value().poll().has_value());
}

// A caller giving up on a client that another thread waits on: the wait
// ends at once, and nothing of the client works again, a redial included.
TEST(TwsConnect, CloseEndsTheConnectionForGood) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    tws.on(17, [](fake_tws::Session&, const fake_tws::Received&) {});  // never answered
    Bounds bounds = short_bounds();
    // The background bound and the wait below are both 10 s. A wait ended by a bound would show as
    // is_bound_hit, not as the prompt end that close gives.
    bounds.background = 10s;
    auto client = connect_to(tws, 2001, bounds);
    ASSERT_TRUE(client);
    auto reader = client->request_managed_accounts();
    ASSERT_TRUE(reader.ok());
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());

    std::optional<Result<std::optional<Message>>> waited;
    std::thread waiter([&] { waited.emplace(reader.value().next(10s)); });
    client->close();
    waiter.join();
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(waited->ok());
    // The wait failed because of close, not because a bound ran out.
    EXPECT_FALSE(is_bound_hit(waited->error())) << waited->error().message();
    EXPECT_TRUE(updates.value().ended());
    EXPECT_TRUE(client->connection_ended());
    // The server also sees its one connection closed.
    EXPECT_TRUE(tws.wait_closed(1));

    EXPECT_FALSE(client->request_managed_accounts().ok());
    EXPECT_FALSE(client->redial().ok());
    // Still one connection: the refused redial never dialled.
    EXPECT_EQ(tws.connections(), 1);
}

}  // namespace
}  // namespace halvoran::tws
