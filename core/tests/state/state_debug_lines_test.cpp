// The "[state]" lines with the debug switch on. The switch is read once per
// process, so this file sets it before any test runs.
#include "halvoran/trading_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "state_fixtures.hpp"

namespace halvoran {
namespace {

// setenv's last argument of 1 replaces any value already in the environment. The initializer runs
// while this file's globals are set up, which is before main.
const bool kSwitchOn = [] {
    ::setenv("HALVORAN_DEBUG", "1", 1);
    return true;
}();

using namespace testing_fixtures;
using E = BrokerEvent;

// A function-local static lets the non-capturing sink lambda append to one list shared across
// tests.
std::vector<std::string>& captured() {
    static std::vector<std::string> lines;
    return lines;
}

class StateLines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSwitchOn);
        captured().clear();
        // The previous sink is saved so TearDown can put it back for later tests.
        previous_ = set_state_line_sink([](std::string_view line) { captured().emplace_back(line); });
    }
    void TearDown() override { set_state_line_sink(previous_); }

    StateLineSink previous_ = nullptr;
};

TEST_F(StateLines, OneSequenceWritesExactlyTheseLines) {
    Instrument with_fields = instrument("i1", "AAPL");
    // The keys are given as b then a, and the expected line prints a first, so the fields print in
    // key order.
    with_fields.additional_fields = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    AccountMetrics m;
    m.equity = 100;
    // This prints as 5e-5, while equity 100 prints as 100.0: each number takes its shortest form.
    m.stock_buying_power = 5e-5;
    m.day_closed_pl = -1.5;
    m.available_funds = 1;  // not printed
    const ShortLocateRequest quoted_locate = locate("r1", "AAPL", ShortLocateStatus::Quoted);

    TradingState s = TradingState::empty();
    // Z is not in the accounts list, so switching to it only logs "not found". B's positions and
    // orders arrive before any current account exists, so they are buffered and logged later when
    // the Accounts event makes B current.
    std::vector<BrokerEvent> events = {
        E::Instruments{{with_fields, instrument("i2", std::nullopt)}},
        E::Positions{"B", {position("p1", "i1")}},
        E::Orders{"B", {order("o1"), order("o2")}},
        E::Accounts{account("B"), {account("A"), account("B")}},
        E::Metrics{m, "B"},
        E::Metrics{metrics(3), "A"},
        E::AccountSwitched{"Z"},
        E::AccountSwitched{"A"},
        E::Accounts{account("A"), {account("A"), account("B")}},
        E::PriceUpdate{Quote{1e16, std::nullopt, 12345.0, 7, "AAPL"}},
        E::ShortLocateDestinations{{"D1", "D\"2"}},
        E::ShortLocateUpdate{quoted_locate},
        E::OrderRejection{"C1", "AAPL", "bad\x1b[2Jprice"},
        E::DefaultRoutes{{{"B", {{"STOCK", "R1"}, {"OPTION", "R2"}}}, {"A", {}}}},
        E::UserSettings{{{"k1", "v"}, {"k2", "v"}, {"k3", "v"}}},
        E::Tick{},
    };
    for (auto& e : events) s.apply(std::move(e));

    // Buffered lists write nothing when they arrive. Metrics for the current account add a values
    // line, but metrics for A while B is current write only the header line. Tick writes nothing.
    // The rejection reason's escape byte is printed escaped.
    const std::vector<std::string> expected = {
        R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"a": "1", "b": "2"}))",
        R"([state] INSTRUMENT sym=None additionalFields=None)",
        R"([state] ACCOUNTS: old_current=None new_current=Some("B") available=2)",
        "[state] Account changed \u2014 metrics_cached=false",
        R"([state] Applying 1 buffered positions for account B)",
        R"([state] Applying 2 buffered orders for account B)",
        R"([state] ACCOUNT_METRICS accountId="B" current=Some("B") matches=true)",
        R"([state] Metrics values: equity=Some(100.0) bp=Some(5e-5) openPl=None dayRpl=Some(-1.5))",
        R"([state] ACCOUNT_METRICS accountId="A" current=Some("B") matches=false)",
        R"([state] ACCOUNT_SWITCHED: old=Some("B") new=Z)",
        R"([state] ACCOUNT_SWITCHED: account Z not found in accounts list)",
        R"([state] ACCOUNT_SWITCHED: old=Some("B") new=A)",
        R"([state] Switched to account A, same=false, metrics_cached=true)",
        R"([state] ACCOUNTS: old_current=Some("A") new_current=Some("A") available=2)",
        R"([state] PRICE_UPDATE symbol=AAPL bid=Some(1e16) ask=None last=Some(12345.0))",
        R"([state] SHORT_LOCATE_DESTINATIONS: ["D1", "D\"2"])",
        R"([state] SHORT_LOCATE_UPDATE: id=r1 symbol=AAPL status=Quoted)",
        R"([state] ORDER_REJECTION: code=C1 symbol=AAPL reason=bad\x1b[2Jprice)",
        R"([state] DEFAULT_ROUTES: {"A": {}, "B": {"OPTION": "R2", "STOCK": "R1"}})",
        R"([state] USER_SETTINGS: 3 keys)",
    };
    EXPECT_EQ(captured(), expected);
}

TEST_F(StateLines, BrokerTextsCannotBreakTheLineOrDriveTheTerminal) {
    struct Case {
        const char* name;
        std::string id;
        const char* quoted;  // the id as the Metrics line quotes it
        const char* plain;   // the id as the not-found line prints it
    };
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"(a"b\c)"},
        {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")", R"(a\x0ab\x0dc\x09d)"},
        {"escape and nul", std::string("\x1b[2J\0x", 6), R"("\u{1b}[2J\0x")", R"(\x1b[2J\x00x)"},
        {"DEL and C1", "a\x7f\xc2\x9b" "b", R"("a\u{7f}\u{9b}b")", R"(a\x7f\u{9b}b)"},
        {"invalid UTF-8", "a\xff" "b", "\"a\xEF\xBF\xBD" "b\"", "a\xEF\xBF\xBD" "b"},
        {"plain UTF-8 kept", "K\xC3\xB6ln", "\"K\xC3\xB6ln\"", "K\xC3\xB6ln"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured().clear();
        TradingState s = TradingState::empty();
        // With no current account, any id matches, so the Metrics line says matches=true.
        s.apply(E::Metrics{AccountMetrics{}, c.id});
        s.apply(E::AccountSwitched{c.id});
        ASSERT_EQ(captured().size(), 4u);  // metrics, values, switched, not found
        EXPECT_EQ(captured()[0], std::string("[state] ACCOUNT_METRICS accountId=") + c.quoted +
                                     " current=None matches=true");
        EXPECT_EQ(captured()[3],
                  std::string("[state] ACCOUNT_SWITCHED: account ") + c.plain + " not found in accounts list");
    }
}

TEST_F(StateLines, OptionalNumbersPrintInTheirShortestForm) {
    struct Case {
        std::optional<double> value;
        const char* text;
    };
    // Whole numbers gain a ".0". 1e-4 prints as 0.0001 and 1e15 prints with all its digits. NaN
    // and the infinities print as NaN, inf and -inf.
    const Case cases[] = {
        {std::nullopt, "None"}, {1.0, "Some(1.0)"},     {0.1, "Some(0.1)"},
        {-0.0, "Some(-0.0)"},   {1e-4, "Some(0.0001)"}, {1e15, "Some(1000000000000000.0)"},
        {std::numeric_limits<double>::quiet_NaN(), "Some(NaN)"},
        {std::numeric_limits<double>::infinity(), "Some(inf)"},
        {-std::numeric_limits<double>::infinity(), "Some(-inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        captured().clear();
        TradingState s = TradingState::empty();
        // Only the bid is set, so the other three prices print None.
        s.apply(E::PriceUpdate{Quote{c.value, std::nullopt, std::nullopt, std::nullopt, "X"}});
        ASSERT_EQ(captured().size(), 1u);
        EXPECT_EQ(captured()[0], std::string("[state] PRICE_UPDATE symbol=X bid=") + c.text +
                                     " ask=None last=None");
    }
}

TEST_F(StateLines, DefaultSinkWritesEachLineToStandardError) {
    // nullptr restores the default sink, which writes each line to standard error followed by a
    // newline. TearDown then puts the saved sink back.
    set_state_line_sink(nullptr);
    ::testing::internal::CaptureStderr();
    TradingState s = TradingState::empty();
    s.apply(E::UserSettings{});
    s.apply(E::ShortLocateDestinations{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[state] USER_SETTINGS: 0 keys\n[state] SHORT_LOCATE_DESTINATIONS: []\n");
}

}  // namespace
}  // namespace halvoran
