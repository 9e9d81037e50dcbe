// The standalone fake TWS, end to end: start it, talk to it, stop it by its
// process id.

#include "halvoran/tws/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace halvoran::tws {
namespace {

using namespace std::chrono_literals;

class FakeTwsProgram {
public:
    explicit FakeTwsProgram(const char* server_version) {
        int out[2];
        // If the pipe fails, pid_ stays -1 and port_ stays 0, so each test's port check fails at
        // once.
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // The child sends its standard output into the pipe and runs the program; if exec fails,
        // it exits with 127.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(FAKE_TWS_PROGRAM, FAKE_TWS_PROGRAM, "--server-version", server_version, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // Only the first line, at most 255 characters, is read; the read end is closed afterwards.
        FILE* in = ::fdopen(out[0], "r");
        char line[256] = {};
        if (in && std::fgets(line, sizeof line, in)) banner_ = line;
        if (in) std::fclose(in);
        const auto colon = banner_.find("127.0.0.1:");
        if (colon != std::string::npos) port_ = std::stoi(banner_.substr(colon + 10));
    }
    ~FakeTwsProgram() {
        if (pid_ > 0 && !stop(SIGTERM)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Sends `sig` and waits up to five seconds for the program to end.
    bool stop(int sig) {
        if (pid_ <= 0) return true;
        ::kill(pid_, sig);
        // 500 polls of 10 ms give the five-second limit.
        for (int k = 0; k < 500; ++k) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // Clearing pid_ after the reap keeps the destructor and any later stop() from
                // signalling again.
                pid_ = -1;
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    // Only sends the signal; the process is neither waited for nor reaped.
    void signal(int sig) const { ::kill(pid_, sig); }
    int port() const { return port_; }
    const std::string& banner() const { return banner_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string banner_;
};

TEST(FakeTwsProgram, ServesThePaperAccount) {
    // The version passed on the command line is the one the client reports after connecting.
    FakeTwsProgram program("163");
    ASSERT_GT(program.port(), 0) << program.banner();
    auto connected = Client::connect("127.0.0.1", static_cast<std::uint16_t>(program.port()), 2001);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    auto client = connected.value();
    EXPECT_EQ(client->server_version(), 163);

    auto accounts = client->request_managed_accounts();
    ASSERT_TRUE(accounts.ok());
    auto reply = accounts.value().next(2000ms);
    ASSERT_TRUE(reply.ok() && reply.value());
    // The account list keeps its trailing comma as sent.
    EXPECT_EQ(std::get<ManagedAccounts>(*reply.value()).accounts, "DU123456,");

    // Subscribing before placing the order ensures the echoed open order is captured.
    auto updates = client->subscribe_order_updates();
    ASSERT_TRUE(updates.ok());
    ContractQuery stock;
    stock.symbol = "AAPL";
    stock.sec_type = "STK";
    stock.exchange = "SMART";
    stock.currency = "USD";
    OrderRequest order;
    order.action = "BUY";
    order.total_quantity = 10;
    order.order_type = "LMT";
    order.lmt_price = 150.0;
    order.tif = "DAY";
    order.account = "DU123456";
    const int id = client->take_order_id();
    ASSERT_TRUE(client->place_order(id, stock, order).ok());
    auto first = updates.value().next(2000ms);
    ASSERT_TRUE(first.has_value());
    const auto& open = std::get<OpenOrder>(*first);
    EXPECT_EQ(open.order_id, id);
    EXPECT_EQ(open.lmt_price, 150.0);
    EXPECT_EQ(open.account, "DU123456");
}

TEST(FakeTwsProgram, EndsOnSigtermAlsoAfterAStopAndContinue) {
    // Ten runs, each with a stop and continue before SIGTERM; stop() must succeed within five
    // seconds each time.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        FakeTwsProgram program("176");
        ASSERT_GT(program.port(), 0) << program.banner();
        program.signal(SIGSTOP);
        program.signal(SIGCONT);
        EXPECT_TRUE(program.stop(SIGTERM));
    }
}

TEST(FakeTwsProgram, UserSignalsEndEveryConnectionAndLaterOnesAreServed) {
    struct Row {
        int sig;
        bool reset;
    };
    // SIGUSR1 ends connections in order, so the reader sees an empty reply; SIGUSR2 resets them,
    // so the read fails with a reset.
    for (const Row row : {Row{SIGUSR1, false}, Row{SIGUSR2, true}}) {
        SCOPED_TRACE(row.sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
        FakeTwsProgram program("176");
        ASSERT_GT(program.port(), 0) << program.banner();
        const auto port = static_cast<std::uint16_t>(program.port());
        auto connected = Client::connect("127.0.0.1", port, 2001);
        ASSERT_TRUE(connected.ok()) << connected.error().message();
        auto client = connected.value();
        auto accounts = client->request_managed_accounts();
        ASSERT_TRUE(accounts.ok());
        // Accounts, summary and one P&L reply are all read first, so the connection is live and
        // serving when the signal lands.
        ASSERT_TRUE(accounts.value().next(2000ms).ok());  // served before the signal
        auto summary = client->request_account_summary("All", "NetLiquidation");
        ASSERT_TRUE(summary.ok());
        while (true) {
            auto m = summary.value().next(2000ms);
            ASSERT_TRUE(m.ok() && m.value());
            if (std::holds_alternative<AccountSummaryEnd>(*m.value())) break;
        }
        auto pnl = client->request_pnl("DU123456", "");
        ASSERT_TRUE(pnl.ok());
        ASSERT_TRUE(pnl.value().next(2000ms).ok());
        program.signal(row.sig);
        // The P&L subscription ends with the connection: in order, or reset.
        auto end = pnl.value().next(5000ms);
        if (row.reset) {
            ASSERT_FALSE(end.ok());
            EXPECT_TRUE(is_connection_reset(end.error())) << end.error().message();
        } else {
            ASSERT_TRUE(end.ok()) << end.error().message();
            EXPECT_FALSE(end.value().has_value());
        }
        EXPECT_TRUE(client->connection_ended());
        // A new connection with another client id is accepted after the signal, so the program
        // keeps serving.
        auto again = Client::connect("127.0.0.1", port, 2002);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_FALSE(again.value()->connection_ended());
    }
}

}  // namespace
}  // namespace halvoran::tws
