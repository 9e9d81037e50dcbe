// The Switch Account dialog: opening, cursor, the live-account rule and the
// switch itself.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/event_loop.hpp"
#include "support/fake_broker.hpp"
#include "support/fixtures.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::account;
using testing::FakeBroker;
using testing::order;
using tui::Key;
using tui::KeyCode;

// An App already in Switch Account mode with a given account list and a fake broker, whose
// recorded calls show what the dialog asked of the broker.
struct Dialog {
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    App app;

    explicit Dialog(std::vector<Account> accounts) {
        app.broker = broker;
        app.state.accounts = std::move(accounts);
        app.mode = Mode::SwitchAccount;
    }
    // Sends the key straight to the dialog's handler with no modifiers, bypassing the main-screen
    // keys.
    void press(KeyCode code) { handle_switch_account_key(app, code, {}); }
    void press(Key key) { press(KeyCode::named(key)); }
    void press(char32_t c) { press(KeyCode::character(c)); }
};

// Three paper accounts, A1, A2 and A3, so Enter on any row passes the live-account rule.
std::vector<Account> three() { return {account("A1"), account("A2"), account("A3")}; }

TEST(SwitchAccountOpen, NeedsABrokerAndAccountsAndStartsOnTheCurrentAccount) {
    App offline;
    offline.state.accounts = three();
    // Without a broker the dialog does not open: the status explains why, and the mode stays Main.
    open_switch_account(offline);
    EXPECT_EQ(offline.status, "Not connected");
    EXPECT_EQ(offline.mode, Mode::Main);

    Dialog none({});
    none.app.mode = Mode::Main;
    open_switch_account(none.app);
    EXPECT_EQ(none.app.status, "No accounts available");
    EXPECT_EQ(none.app.mode, Mode::Main);

    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::size_t cursor_before;
        std::size_t cursor;
    };
    // Opening moves the cursor to the current account's row when that account is listed (A3 is row
    // 2), to row 0 when it is not, and leaves the cursor alone when there is no current account.
    const Case cases[] = {
        {"on the current account", "A3", 0, 2},
        {"current account not listed", "ZZ", 1, 0},
        {"no current account keeps the cursor", std::nullopt, 1, 1},
    };
    for (const auto& c : cases) {
        Dialog d(three());
        d.app.mode = Mode::Main;
        if (c.current) d.app.state.current_account = account(*c.current);
        d.app.account_cursor = c.cursor_before;
        open_switch_account(d.app);
        EXPECT_EQ(d.app.mode, Mode::SwitchAccount) << c.name;
        EXPECT_EQ(d.app.account_cursor, c.cursor) << c.name;
        // Opening only moves the cursor and must make no broker call.
        EXPECT_THAT(d.broker->calls(), IsEmpty()) << c.name;
    }
}

TEST(SwitchAccountKeys, CursorWrapsAround) {
    struct Case {
        const char* name;
        std::size_t accounts;
        std::size_t cursor;
        KeyCode key;
        std::size_t expected;
    };
    const KeyCode up = KeyCode::named(Key::Up), down = KeyCode::named(Key::Down);
    const KeyCode k = KeyCode::character(U'k'), j = KeyCode::character(U'j');
    // Up and down wrap at both ends: with 3 accounts, up from row 0 gives row 2 and down from row
    // 2 gives row 0. With no accounts the cursor is left as it was, even at the out-of-range value
    // 4.
    const Case cases[] = {
        {"up from the first row", 3, 0, up, 2},
        {"down from the last row", 3, 2, down, 0},
        {"up", 3, 2, up, 1},
        {"down", 3, 0, down, 1},
        {"k is up", 3, 0, k, 2},
        {"j is down", 3, 1, j, 2},
        {"one account: up", 1, 0, up, 0},
        {"one account: down", 1, 0, down, 0},
        {"no accounts: nothing", 0, 4, down, 4},
        {"no accounts: up", 0, 0, up, 0},
        {"upper-case K does nothing", 3, 1, KeyCode::character(U'K'), 1},
        {"upper-case J does nothing", 3, 1, KeyCode::character(U'J'), 1},
        {"other keys do nothing", 3, 1, KeyCode::named(Key::Tab), 1},
    };
    for (const auto& c : cases) {
        std::vector<Account> accounts;
        for (std::size_t i = 0; i < c.accounts; ++i) accounts.push_back(account("A" + std::to_string(i)));
        Dialog d(std::move(accounts));
        d.app.account_cursor = c.cursor;
        d.press(c.key);
        EXPECT_EQ(d.app.account_cursor, c.expected) << c.name;
        EXPECT_EQ(d.app.mode, Mode::SwitchAccount) << c.name;
    }
}

TEST(SwitchAccountKeys, EscAndLowerCaseQCloseWithoutQuitting) {
    // Esc and lower-case q return to Main without a broker call; upper-case Q is not a close key
    // here.
    for (KeyCode key : {KeyCode::named(Key::Esc), KeyCode::character(U'q')}) {
        Dialog d(three());
        d.press(key);
        EXPECT_EQ(d.app.mode, Mode::Main);
        EXPECT_THAT(d.broker->calls(), IsEmpty());
    }
    Dialog d(three());
    d.press(U'Q');
    EXPECT_EQ(d.app.mode, Mode::SwitchAccount);
}

TEST(SwitchAccountKeys, LiveAccountsNeedAllowLive) {
    struct Case {
        const char* name;
        std::optional<bool> paper;
        bool allow_live;
        bool allowed;
    };
    // An account is allowed when its paper flag is true or allow_live is set. An absent flag
    // counts as live, so without allow_live such an account is blocked.
    const Case cases[] = {
        {"paper", true, false, true},
        {"live", false, false, false},
        {"paper flag absent", std::nullopt, false, false},
        {"live with allow_live", false, true, true},
        {"absent flag with allow_live", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        // P1 sits at row 0 and the account under test at row 1, where the cursor is placed.
        Dialog d({account("P1"), account("X9", c.paper)});
        d.app.config.account.allow_live = c.allow_live;
        d.app.account_cursor = 1;
        d.press(Key::Enter);
        if (c.allowed) {
            EXPECT_EQ(d.app.status, "Switching to X9") << c.name;
            EXPECT_EQ(d.app.mode, Mode::Main) << c.name;
            EXPECT_EQ(d.broker->count("switch_account X9"), 1u) << c.name;
        } else {
            // A blocked switch stays in the dialog with the cursor unmoved and makes no broker
            // call.
            EXPECT_EQ(d.app.status, "Blocked: X9 is a live account (enable allow_live to trade live)") << c.name;
            EXPECT_EQ(d.app.mode, Mode::SwitchAccount) << c.name;
            EXPECT_EQ(d.app.account_cursor, 1u) << c.name;
            EXPECT_THAT(d.broker->calls(), IsEmpty()) << c.name;
        }
    }
}

TEST(SwitchAccountKeys, EnterWithoutBrokerOrRowDoesNothing) {
    Dialog offline(three());
    // Without a broker, Enter leaves the dialog open and sets no status.
    offline.app.broker.reset();
    offline.press(Key::Enter);
    EXPECT_EQ(offline.app.mode, Mode::SwitchAccount);
    EXPECT_EQ(offline.app.status, "");

    Dialog beyond(three());
    // Row 3 is one past the last of three accounts, so Enter finds no row and makes no call.
    beyond.app.account_cursor = 3;
    beyond.press(Key::Enter);
    EXPECT_EQ(beyond.app.mode, Mode::SwitchAccount);
    EXPECT_THAT(beyond.broker->calls(), IsEmpty());
}

TEST(SwitchAccountKeys, ASwitchClearsTheOrderTableWhichTheNextPassRefills) {
    Dialog d(three());
    d.app.state.current_account = account("A1");
    d.app.state.orders = {order("old1").instrument("AAPL")};
    // The table holds old1 and old0, while the state's order list holds only old1.
    d.app.order_table.merge({order("old1").instrument("AAPL"), order("old0").instrument("MSFT")});
    d.app.account_cursor = 1;
    d.press(Key::Enter);

    EXPECT_EQ(d.app.status, "Switching to A2");
    EXPECT_EQ(d.app.mode, Mode::Main);
    // The table is emptied as soon as the switch call succeeds.
    EXPECT_TRUE(d.app.order_table.empty());
    const auto calls = d.broker->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "switch_account A2");
    // The history of today, New York midnight until now.
    long long from = 0, to = 0;
    // The history request carries its window as two integers in milliseconds. The start must not
    // be after the end, and the span must stay under 25 hours, since the window begins at the last
    // New York midnight.
    ASSERT_EQ(std::sscanf(calls[1].c_str(), "request_order_history %lld %lld", &from, &to), 2) << calls[1];
    EXPECT_LE(from, to);
    EXPECT_LT(to - from, 25LL * 3600 * 1000);

    // The state still holds the old account's list until the broker reports
    // the switch: the next pass merges it back.
    merge_orders(d.app);
    // Only old1 comes back: old0 was in the table but not in the state, so after the clear the
    // merge has nothing to restore it from.
    ASSERT_EQ(d.app.order_table.size(), 1u);
    EXPECT_TRUE(d.app.order_table.entries().contains("old1"));
}

TEST(SwitchAccountKeys, AFailedSwitchKeepsTheOrderTable) {
    Dialog d(three());
    // The fake broker's switch_account returns this error instead of succeeding.
    d.broker->switch_result = CoreError::http("403 forbidden");
    d.app.order_table.merge({order("o1")});
    d.press(Key::Enter);
    EXPECT_EQ(d.app.status, "Switch error: HTTP error: 403 forbidden");
    EXPECT_EQ(d.app.mode, Mode::Main);
    // A failed switch leaves the table as it was, returns to Main with the error in the status,
    // and requests no history.
    EXPECT_EQ(d.app.order_table.size(), 1u);
    EXPECT_THAT(d.broker->calls(), ElementsAre("switch_account A1"));
}

TEST(SwitchAccountKeys, AFailedHistoryRequestOnlyReachesTheDebugLog) {
    // The directory is named after the process id, so separate test processes write to separate
    // log files.
    const auto dir = std::filesystem::temp_directory_path() / ("switch_account_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "debug.log";
    open_debug_log(log.string());

    Dialog d(three());
    // Only the history request fails; the switch itself succeeds.
    d.broker->history_result = CoreError::http("timeout");
    d.press(Key::Enter);
    EXPECT_EQ(d.app.status, "Switching to A1");
    EXPECT_EQ(d.app.mode, Mode::Main);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The status still reports the switch; the history failure shows up only as this one log line.
    EXPECT_EQ(text.str(), "request_order_history after switch failed: HTTP error: timeout\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvoran::app
