#include <limits>

#include "ibkr_fixture.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {
namespace {

using namespace testing;
using fake_tws::Failure;
using fake_tws::PaperAccount;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

PaperAccount login(std::vector<std::string> accounts) {
    PaperAccount a = fake_tws::demo_account();
    a.managed_accounts = std::move(accounts);
    return a;
}

class IbkrConnect : public IbkrTest {};

TEST_F(IbkrConnect, ClientIdsGrowAcrossAttemptsAndWrap) {
    // The counter is the process's: learn where it stands, then aim the base
    // so that the second attempt wraps.
    const std::uint32_t n = take_connect_attempt() + 1;
    Config c = config();
    c.broker.client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(kMax) - n);
    tws_.script_connections({Failure::CloseBeforeVersion});
    EXPECT_FALSE(ibkr_connect_with(c, fast()));  // a failed attempt uses its id too
    ConnectResult second = ibkr_connect_with(c, fast());
    ASSERT_TRUE(second) << second.error().message();
    second.value().broker->shutdown();
    EXPECT_EQ(tws_.wait_session(1)->client_id(), kMin);
    EXPECT_EQ(lines().count("[ibkr] connecting to 127.0.0.1:" + std::to_string(tws_.port()) +
                            " with client_id=" + std::to_string(kMax)),
              1u);
    EXPECT_EQ(lines().count("[ibkr] connecting to 127.0.0.1:" + std::to_string(tws_.port()) +
                            " with client_id=" + std::to_string(kMin)),
              1u);
    EXPECT_EQ(lines().count("[ibkr] connected successfully (server_version=176)"), 1u);
}

TEST_F(IbkrConnect, FailedConnectsCarryTheHintOfTheirError) {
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
        if (c.hint.empty()) {
            EXPECT_EQ(text.find(" \u2014 "), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.hint), std::string::npos) << text;
        }
    }
}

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
    tws_.set_account(login({}));
    ConnectResult none = ibkr_connect_with(config(), fast());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "config error: No managed accounts returned by TWS");
}

TEST_F(IbkrConnect, ManagedAccountsAreAskedAgainAfterUpToThreeResets) {
    for (const int resets : {3, 4}) {
        SCOPED_TRACE(resets);
        auto left = std::make_shared<std::atomic<int>>(resets);
        tws_.on(17, [left](fake_tws::Session& s, const fake_tws::Received&) {
            if (left->fetch_sub(1) > 0) {
                s.reset();
            } else {
                s.send_managed_accounts("DU123456,");
            }
        });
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
    EXPECT_EQ(pnl[0].fields, (std::vector<std::string>{"92", pnl[0].at(1), "DU123456", ""}));
    c.broker->shutdown();
}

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
    o.bounds.background = 300ms;
    Connection c = connect(o);
    EXPECT_TRUE(c.state.positions.empty());
    EXPECT_TRUE(c.state.orders.empty());
    EXPECT_FALSE(c.state.metrics);
    EXPECT_TRUE(lines().has_prefix("[ibkr] failed to fetch positions: ")) << ::testing::PrintToString(lines().all());
    c.broker->shutdown();
}

TEST_F(IbkrConnect, PnlNeedsServerVersion127) {
    tws_.set_server_version(126);
    ConnectResult r = ibkr_connect_with(config(), fast());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("config error: Failed to start P&L stream: ")) << r.error().message();
}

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
