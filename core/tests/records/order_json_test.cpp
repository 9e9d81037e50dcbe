/*
 * Tests order_json_text, which writes an Order as compact JSON with camelCase keys in a fixed
 * order. An unset field becomes null, legs become a nested array of objects, text is escaped, and
 * non-finite numbers become null. full_order sets every field and feeds both the exact-text test
 * and the read-back test. The read-back test parses the output with parse_peer_json.
 */
#include "halvoran/order_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "halvoran/json_parse.hpp"

namespace halvoran {
namespace {

// The top-level numbers are picked to hit JSON layout edges from the number table: 0.00001 stays
// plain, 1.5e-7 uses an exponent and 1e16 becomes 1e+16.
Order full_order() {
    Order o;
    o.account = "ACC-1";
    o.order_id = "12345";
    o.order_code = "OC-9";
    o.version = 3;
    o.client_order_id = "cli-1";
    o.action_code = "NEW";
    o.leg_count = 1;
    o.type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.final_status = false;
    o.side = "BUY";
    o.tif = "DAY";
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.position_effect = "OPENING";
    leg.price = 150.0;
    leg.leg_ratio = 1.0;
    leg.quantity = 10.0;
    leg.filled_quantity = 0.0;
    leg.remaining_quantity = 10.0;
    leg.average_price = 0.25;
    o.legs = std::vector<OrderLeg>{leg};
    o.issue_time = "2024-01-02T15:04:05Z";
    o.transaction_time = "2024-01-02T15:04:06Z";
    o.order_chain_id = "777";
    o.quantity = -10.0;
    o.limit_price = 150.5;
    o.average_price = 0.00001;
    o.filled_quantity = 1e16;
    o.remaining_quantity = 1.5e-7;
    o.reject_reason = "none";
    o.time_in_force = "DAY";
    // Input only: must never show up in the text.
    o.instruments = nlohmann::json{{"AAPL", {{"x", 1}}}};
    // Like instruments, these three times are set but get no key in the expected text.
    o.created_time = 1;
    o.modified_time = 2;
    o.last_fill_time = 3;
    return o;
}

// An exact comparison pins key order and number layout. Whole doubles keep ".0" (150.0, -10.0),
// while the integer fields version and legCount do not.
TEST(OrderJsonText, FullOrderInDeclaredOrder) {
    EXPECT_EQ(order_json_text(full_order()),
              R"({"account":"ACC-1","orderId":"12345","orderCode":"OC-9","version":3,)"
              R"("clientOrderId":"cli-1","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
              R"("instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
              R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.0,"legRatio":1.0,)"
              R"("quantity":10.0,"filledQuantity":0.0,"remainingQuantity":10.0,"averagePrice":0.25}],)"
              R"("issueTime":"2024-01-02T15:04:05Z","transactionTime":"2024-01-02T15:04:06Z",)"
              R"("orderChainId":"777","quantity":-10.0,"limitPrice":150.5,"averagePrice":0.00001,)"
              R"("filledQuantity":1e+16,"remainingQuantity":1.5e-7,"rejectReason":"none","timeInForce":"DAY"})");
}

// A default Order still writes every one of the 24 keys, each with null, rather than leaving keys
// out.
TEST(OrderJsonText, EmptyOrderWritesEveryKeyAsNull) {
    EXPECT_EQ(order_json_text(Order{}),
              R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
              R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
              R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
              R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
              R"("timeInForce":null})");
}

// An empty vector differs from an unset one: it gives [] instead of null. A default leg writes all
// eight of its keys as null.
TEST(OrderJsonText, EmptyLegListIsAnEmptyArray) {
    Order o;
    o.legs = std::vector<OrderLeg>{};
    EXPECT_NE(order_json_text(o).find(R"("legs":[],)"), std::string::npos);
    o.legs->push_back(OrderLeg{});
    EXPECT_NE(order_json_text(o).find(
                  R"("legs":[{"instrument":null,"positionEffect":null,"price":null,"legRatio":null,)"
                  R"("quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],)"),
              std::string::npos);
}

TEST(OrderJsonText, TextsAndNumbers) {
    struct Case {
        std::string account;
        std::string expected;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"é€😀/", "\"é€😀/\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        Order o;
        o.account = c.account;
        const std::string text = order_json_text(o);
        // Cutting at the next key isolates the account value.
        EXPECT_EQ(text.substr(0, text.find(",\"orderId\"")), "{\"account\":" + c.expected);
    }

    // The int64 minimum is written in full, NaN and both infinities become null, and negative zero
    // keeps its sign as -0.0.
    Order o;
    o.version = std::numeric_limits<std::int64_t>::min();
    o.leg_count = -1;
    o.final_status = true;
    o.quantity = std::numeric_limits<double>::quiet_NaN();
    o.limit_price = std::numeric_limits<double>::infinity();
    o.average_price = -std::numeric_limits<double>::infinity();
    o.filled_quantity = -0.0;
    o.remaining_quantity = 0.0;
    const std::string text = order_json_text(o);
    EXPECT_NE(text.find(R"("version":-9223372036854775808,)"), std::string::npos);
    EXPECT_NE(text.find(R"("legCount":-1,)"), std::string::npos);
    EXPECT_NE(text.find(R"("finalStatus":true,)"), std::string::npos);
    EXPECT_NE(text.find(R"("quantity":null,"limitPrice":null,"averagePrice":null,)"
                        R"("filledQuantity":-0.0,"remainingQuantity":0.0,)"),
              std::string::npos);
}

TEST(OrderJsonText, IsValidJsonThatReadsBack) {
    Order o = full_order();
    // The account mixes a control byte, a quote and a backslash, all of which must be escaped for
    // the text to parse.
    o.account = std::string("ctl\x01\"\\", 6);
    auto parsed = parse_peer_json(order_json_text(o));
    ASSERT_TRUE(parsed.ok()) << json_error_text(parsed.error());
    const auto& v = parsed.value();
    // 24 is the number of keys in the full text; instruments and the time fields add none.
    EXPECT_EQ(v.size(), 24u);
    EXPECT_EQ(v["account"], *o.account);
    // The large and tiny doubles must come back exactly after parsing.
    EXPECT_EQ(v["filledQuantity"].get<double>(), 1e16);
    EXPECT_EQ(v["remainingQuantity"].get<double>(), 1.5e-7);
    EXPECT_FALSE(v.contains("instruments"));
    EXPECT_FALSE(v.contains("createdTime"));
}

}  // namespace
}  // namespace halvoran
