// With the debug switch off, the stream writes only its order-rejection line.
// The switch is read once per process, so this file clears it before any test
// runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "ws_lines_capture.hpp"

namespace halvoran::dxtrade {
namespace {

// The lambda runs while this file's globals are initialized, before any test body reads the
// switch; the test asserts on its value, so the initializer is kept.
const bool kSwitchOff = [] {
    ::unsetenv("HALVORAN_DEBUG");
    return true;
}();

using namespace testing_support;

// Adds nothing to the fixture: the sink and the pinned clock come from WsLinesTest.
class WsLinesOff : public WsLinesTest {};

TEST_F(WsLinesOff, OnlyTheRejectionLineIsWritten) {
    ASSERT_TRUE(kSwitchOff);
    ::testing::internal::CaptureStderr();
    // After the leading fields come fourteen JSON messages split on '|'. Several have bodies of an
    // unusual shape: empty, null, a number, or an array where an object might be expected. The '|'
    // in "No|funds" lies inside a JSON string and must not split a message, which both the count
    // of 14 and the reason in the expected line check.
    const std::string frame =
        "12|0f8fad5b-d9cb-469f-a165-70867728950e|hello|{\"type\":5}|[]|"
        R"({"type":"ORDERS","body":{}}|{"type":"ORDERS","accountId":"A","body":[]}|)"
        R"({"type":"POSITIONS","body":[]}|{"type":"ACCOUNTS","body":{"availableAccounts":null}}|)"
        R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}}|{"type":"ACCOUNT_METRICS","body":{"allMetrics":1}}|)"
        R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1}]}|{"type":"SHORT_LOCATE_UPDATE","body":{}}|)"
        R"({"type":"SHORT_LOCATE_DESTINATIONS","body":null}|{"type":"USER_SETTINGS","body":{"settings":{}}}|)"
        R"({"type":"DAZE_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{}}}|{"type":"SUMMARY","body":[1]}|)"
        R"({"type":"NEW","body":{"k":1}}|)"
        R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
        R"({"orderStatus":"REJECTED","symbol":"AAPL","rejectReason":"No|funds"}}]})";
    WsFrame parsed = parse_ws_frame(frame);
    EXPECT_EQ(parsed.messages.size(), 14u);
    // Each message is moved into message_to_events, and the events it returns are dropped: only
    // the lines it writes to the sink are checked.
    for (auto& m : parsed.messages) message_to_events(std::move(m));
    // Only the MESSAGE of orderStatus REJECTED may produce a line, and it keeps the reason whole,
    // pipe included.
    EXPECT_EQ(take_lines(), std::vector<std::string>{"[ws] ORDER REJECTED: symbol=AAPL reason=No|funds"});
    // Nothing may reach stderr either: with the switch off, the rejection line goes to the sink
    // alone.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halvoran::dxtrade
