// With the debug switch off, apply() writes nothing at all. The switch is read
// once per process, so this file clears it before any test runs.
#include "halvoran/trading_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "state_fixtures.hpp"

namespace halvoran {
namespace {

const bool kSwitchOff = [] {
    ::unsetenv("HALVORAN_DEBUG");
    return true;
}();

using namespace testing_fixtures;
using E = BrokerEvent;

int g_lines = 0;

TEST(StateLinesOff, NoEventWritesALine) {
    ASSERT_TRUE(kSwitchOff);
    const StateLineSink previous = set_state_line_sink([](std::string_view) { ++g_lines; });
    ::testing::internal::CaptureStderr();

    TradingState s = TradingState::empty();
    std::vector<BrokerEvent> events = {
        E::Instruments{{instrument("i1", "AAPL")}},
        E::Positions{"B", {position("p1", "i1")}},
        E::Orders{"B", {order("o1")}},
        E::Accounts{account("B"), {account("A"), account("B")}},
        E::Metrics{metrics(1), "B"},
        E::AccountSwitched{"Z"},
        E::AccountSwitched{"A"},
        E::PriceUpdate{Quote{1.0, 2.0, 3.0, 4, "AAPL"}},
        E::ShortLocateDestinations{{"D1"}},
        E::ShortLocateUpdate{locate("r1", "AAPL")},
        E::OrderRejection{"C1", "AAPL", "why"},
        E::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}},
        E::UserSettings{{{"k", "v"}}},
        E::Tick{},
    };
    for (auto& e : events) s.apply(std::move(e));
    set_state_line_sink(nullptr);
    s.apply(E::UserSettings{});  // the default sink stays silent too

    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_lines, 0);
    set_state_line_sink(previous);
    // The events were still applied.
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "A");
}

}  // namespace
}  // namespace halvoran
