// The fake's own layouts, read with a bare socket and the published field
// counts, so a fault in the fake cannot hide behind the same fault in the client.

#include "fake_tws/fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoran::fake_tws {
namespace {

// Speaks the wire with plain POSIX sockets instead of the client under test. Each message is a
// 4-byte big-endian length followed by that many bytes of NUL-terminated fields.
class RawClient {
public:
    // A failed connect is kept in connected_ rather than thrown, so tests can assert on it. The
    // 2-second receive timeout makes a missing reply end read() with no fields instead of hanging
    // the test.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // An ASSERT inside a void function only returns from write itself, but a short send still
    // marks the test failed.
    void write(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    // The next message's fields; empty at the end or on a time-out.
    std::vector<std::string> read() {
        std::string len(4, '\0');
        if (!read_exact(len.data(), 4)) return {};
        const auto* u = reinterpret_cast<const unsigned char*>(len.data());
        // The length prefix is big-endian: the bytes 00 00 00 0b give n = 11.
        const std::size_t n = (std::size_t(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
        std::string p(n, '\0');
        if (!read_exact(p.data(), n)) return {};
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each field ends with a NUL, so the loop stops after the last one without adding an empty
        // field. The payload "9\0" "1\0" gives {"9", "1"}, and "71\0 2\0 5\0 \0" gives four
        // fields, the last of them "".
        while (start < p.size()) {
            const std::size_t nul = p.find('\0', start);
            fields.push_back(p.substr(start, nul - start));
            start = nul + 1;
        }
        return fields;
    }

    // Messages whose first field (the message id) differs are dropped. An empty result on a
    // time-out or a close is returned too, so a caller's .at() throws instead of the loop waiting
    // for ever.
    std::vector<std::string> read_until(const std::string& id) {
        while (true) {
            auto f = read();
            if (f.empty() || f[0] == id) return f;
        }
    }

private:
    // recv may return fewer bytes than asked, so the loop runs until n bytes arrive. A return of
    // zero (peer closed) or below zero (error or the receive time-out) gives false.
    bool read_exact(char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += std::size_t(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// A fake at `sv` without its start-up notices.
Options quiet_at(int sv) {
    Options options;
    options.server_version = sv;
    options.startup_notices = false;
    return options;
}

// The handshake and START_API by hand, up to NEXT_VALID_ID, at version `sv`.
void start_api(RawClient& c, int sv) {
    ASSERT_TRUE(c.connected());
    // The explicit length of 17 is needed because the bytes hold NULs: "API" and its NUL, a 4-byte
    // big-endian length of 9, then the 9-byte version range.
    c.write(std::string("API\0\0\0\0\x09v100..176", 17));
    const auto version = c.read();
    // The handshake reply holds two fields, and the first is the server version the fake settled
    // on.
    ASSERT_EQ(version.size(), 2u);
    EXPECT_EQ(version[0], std::to_string(sv));
    // Message 71, with client id 5 and an empty last field, is the START_API that the next line
    // waits to see answered.
    c.write(Session::frame({"71", "2", "5", ""}));
    // The third field of message 9 is the first valid order id, which the fake sets to 1.
    EXPECT_EQ(c.read_until("9").at(2), "1");
}

TEST(FakeTws, OpenOrderAndOrderStatusHaveThePublishedFieldCounts) {
    struct Row {
        int sv;
        std::size_t open_order;
        std::size_t order_status;
    };
    // A stock order with deltaNeutralOrderType "None" and nothing else set.
    const Row rows[] = {{100, 105, 12}, {102, 114, 12}, {103, 115, 12}, {106, 118, 12}, {111, 119, 12},
                        {131, 119, 12}, {141, 120, 12}, {142, 126, 12}, {145, 126, 12}, {148, 127, 12},
                        {151, 128, 12}, {158, 129, 12}, {160, 130, 12}, {162, 131, 12}, {170, 136, 12},
                        {176, 136, 12}};
    // Each version gets a new fake, so no order or state carries from one row to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sv);
        FakeTws tws(quiet_at(row.sv));
        ASSERT_TRUE(tws.start());
        RawClient c(tws.port());
        start_api(c, row.sv);
        // Message 16 makes the fake answer with its order as an open order (5), then an order
        // status (3), then message 53.
        c.write(Session::frame({"16", "1"}));
        const auto open_order = c.read_until("5");
        EXPECT_EQ(open_order.size(), row.open_order);
        // The message version below 145, else the order id.
        EXPECT_EQ(open_order.at(1), row.sv < 145 ? "34" : "0");
        const auto status = c.read_until("3");
        EXPECT_EQ(status.size(), row.order_status);
        EXPECT_EQ(c.read().at(0), "53");
    }
}

// The first connection's prefix is not "API", so the fake closes it without a reply and read()
// comes back empty.
TEST(FakeTws, RecordsWhatItReceivesAndClosesOnAForeignHandshake) {
    FakeTws tws;
    ASSERT_TRUE(tws.start());
    {
        RawClient c(tws.port());
        c.write(std::string("XYZ\0\0\0\0\x09v100..176", 17));
        EXPECT_TRUE(c.read().empty());
    }
    RawClient c(tws.port());
    c.write(std::string("API\0\0\0\0\x09v100..150", 17));
    // The client offers 100..150, below what the default fake speaks, so the fake settles on 150.
    EXPECT_EQ(c.read().at(0), "150");  // the highest both sides speak
    c.write(Session::frame({"71", "2", "9", ""}));
    c.read_until("9");
    c.write(Session::frame({"17", "1"}));
    // Message 17 asks for the managed accounts; the answer, message 15, holds the list with a
    // trailing comma in its third field.
    EXPECT_EQ(c.read_until("15").at(2), "DU123456,");
    ASSERT_TRUE(tws.wait_for(17));
    const auto got = tws.received();
    // Only what follows the handshake is recorded: START_API and message 17. The refused
    // connection adds nothing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"71", "2", "9", ""}));
    EXPECT_EQ(got[1].msg_id(), 17);
}

// Each row sends a placeOrder (message 3) with a given field count. Only the count that matches
// the version gets an open order back. One field more or fewer gets error message 4 with code 320,
// and the account's orders stay as they were.
TEST(FakeTws, RefusesAPlaceOrderWhoseFieldCountDoesNotMatchItsVersion) {
    struct Row {
        int sv;
        std::size_t fields;
        bool answered;
    };
    const Row rows[] = {{176, 115, true}, {176, 114, false}, {176, 116, false}, {176, 5, false},
                        {150, 109, true}, {150, 110, false}, {144, 108, true},  {100, 90, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sv) + " with " + std::to_string(row.fields) + " fields");
        FakeTws tws(quiet_at(row.sv));
        ASSERT_TRUE(tws.start());
        RawClient c(tws.port());
        start_api(c, row.sv);
        // A plain limit order: the message version sits at #2 below 145.
        const std::size_t base = row.sv < 145 ? 2 : 1;
        // Unset fields stay empty. Rows too short for the order fields, such as the one with 5,
        // test only the count.
        std::vector<std::string> order(row.fields, "");
        order[0] = "3";
        if (base == 2) order[1] = "45";
        order[base] = "7";
        // The symbol, side, quantity, order type, limit price, time in force and account sit at
        // fixed offsets from the order id.
        if (row.fields > base + 22) {
            order[base + 2] = "AAPL";
            order[base + 15] = "BUY";
            order[base + 16] = "10";
            order[base + 17] = "LMT";
            order[base + 18] = "150";
            order[base + 20] = "DAY";
            order[base + 22] = "DU123456";
        }
        c.write(Session::frame(order));
        std::vector<std::string> answer;
        // Statuses and other messages are skipped until an open order (5), an error (4) or the end
        // of input.
        do {
            answer = c.read();
        } while (!answer.empty() && answer[0] != "5" && answer[0] != "4");
        ASSERT_FALSE(answer.empty());
        if (row.answered) {
            EXPECT_EQ(answer[0], "5");
            // The order id 7 sits where the open-order layout puts it: behind the message version
            // below 145, first otherwise.
            EXPECT_EQ(answer.at(row.sv < 145 ? 2 : 1), "7");
        } else {
            ASSERT_EQ(answer[0], "4");
            // In the error message, field 2 carries the refused order's id and field 3 the error
            // code.
            EXPECT_EQ(answer.at(2), "7");
            EXPECT_EQ(answer.at(3), "320");
            EXPECT_EQ(tws.account().orders.size(), fake_tws::demo_account().orders.size());
        }
    }
}

// Every number has a decimal point, as 100 gives "100.0". Very small values switch to exponent
// form with a two-digit exponent, as in "1.5E-07", while the largest double keeps its three-digit
// exponent.
TEST(FakeTws, WritesNumbersTheWayTwsDoes) {
    EXPECT_EQ(java_double(0.0), "0.0");
    EXPECT_EQ(java_double(196.52), "196.52");
    EXPECT_EQ(java_double(100), "100.0");
    EXPECT_EQ(java_double(1e-4), "0.0001");
    EXPECT_EQ(java_double(1.5e-7), "1.5E-07");
    EXPECT_EQ(java_double(std::numeric_limits<double>::max()), "1.7976931348623157E308");
}

}  // namespace
}  // namespace halvoran::fake_tws
