// The order log's JSON text of orders read from ORDERS messages, byte for
// byte: ids given as numbers or objects, amounts as texts, nested and
// repeated instruments values, escapes, the array form. Whatever way the
// stream reads an order, the text logged for it must stay this.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/frame.hpp"
#include "halvoran/order_json.hpp"
#include "message_text.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;

// Builds one ORDERS part, parses it as a frame and returns the log text of each order read. If the
// frame does not hold exactly one message, or that message is not an Orders message, it records a
// failure and returns an empty vector. The caller's comparison then fails as well.
std::vector<std::string> logged_texts(const std::string& account_id, const std::string& body) {
    // account_id and body are spliced in as raw JSON text, not quoted. So "77" is a number, "null"
    // is null and "\"ENV\"" is a string.
    const std::string part = R"({"type":"ORDERS","accountId":)" + account_id + R"(,"body":)" + body + "}";
    const WsFrame frame = parse_ws_frame(part);
    std::vector<std::string> out;
    // A frame that yields no message, or several, cannot be matched against a single case.
    if (frame.messages.size() != 1) {
        ADD_FAILURE() << "messages: " << frame.messages.size();
        return out;
    }
    const auto* orders = frame.messages[0].get_if<WsMessage::Orders>();
    if (orders == nullptr) {
        // message_text names the message kind that was read instead. For Unhandled it adds the
        // type and body, which shows why the Orders reading fell back.
        ADD_FAILURE() << message_text(frame.messages[0]);
        return out;
    }
    // Orders keep the order they had in the body array, so the texts line up with it.
    for (const Order& o : orders->orders) out.push_back(order_json_text(o));
    return out;
}

// Each case pairs one order as it arrives with its expected log text. The expected texts show
// derived fields. With no side, quantity -3 logs SELL and quantity 0 logs BUY. With no account,
// the envelope's 77 or ENV is used, while the array form's own "ACC" wins. instrument comes from
// the instruments object: AAPL, although MSFT is written first, and Z when instruments is
// repeated. Ids that are numbers, objects or true become texts, with object keys sorted. Amounts
// sent as texts, such as limitPrice "12.5", log as null.
TEST(OrdersRawJson, TextsOfOrdersReadFromTheStream) {
    struct Case {
        const char* name;
        const char* account_id;
        const char* order;
        const char* json;
    };
    // The first case has lastFillTime and modifiedTime. The transactionTime text comes from
    // lastFillTime 1700000001000, not modifiedTime 5, and issueTime comes from createdTime.
    const Case cases[] = {
        {"numbers for ids and texts for amounts, nested instruments", "77",
         R"({"orderId":12345,"orderChainId":12345.0,"version":2,"quantity":-3,"limitPrice":"12.5",)"
         R"("instruments":{"MSFT":{"id":2,"p":1e16},"AAPL":{"id":1,"nested":[1,{"b":2,"a":[true,null]}]}},)"
         R"("createdTime":1700000000000,"lastFillTime":1700000001000,"modifiedTime":5,"timeInForce":"GTC",)"
         R"("legs":[{"instrument":"AAPL","price":187.21,"quantity":"3","legRatio":1}]})",
         R"({"account":"77","orderId":"12345","orderCode":null,"version":2,"clientOrderId":null,)"
         R"("actionCode":null,"legCount":null,"type":null,"instrument":"AAPL","status":null,"finalStatus":null,)"
         R"("side":"SELL","tif":"GTC","legs":[{"instrument":"AAPL","positionEffect":null,"price":187.21,)"
         R"("legRatio":1.0,"quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],)"
         R"("issueTime":"2023-11-14T22:13:20Z","transactionTime":"2023-11-14T22:13:21Z","orderChainId":"12345.0",)"
         R"("quantity":-3.0,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
         R"("rejectReason":null,"timeInForce":"GTC"})"},
        {"an object id, an instruments array, escapes and wide numbers", "null",
         R"({"orderId":{"b":1,"a":[1.5,"x"]},"instruments":["AAPL","MSFT"],)"
         R"("instrument":"caf\u00e9 \"q\"\n\u0001","quantity":0,"averagePrice":1e-7,)"
         R"("filledQuantity":100000000000000000000,"remainingQuantity":-0.0,"rejectReason":"a\/b\u2028"})",
         "{\"account\":null,\"orderId\":\"{\\\"a\\\":[1.5,\\\"x\\\"],\\\"b\\\":1}\",\"orderCode\":null,"
         "\"version\":null,\"clientOrderId\":null,\"actionCode\":null,\"legCount\":null,\"type\":null,"
         "\"instrument\":\"caf\xC3\xA9 \\\"q\\\"\\n\\u0001\",\"status\":null,\"finalStatus\":null,\"side\":\"BUY\","
         "\"tif\":null,\"legs\":null,\"issueTime\":null,\"transactionTime\":null,\"orderChainId\":null,"
         "\"quantity\":0.0,\"limitPrice\":null,\"averagePrice\":1e-7,\"filledQuantity\":1e+20,"
         "\"remainingQuantity\":-0.0,\"rejectReason\":\"a/b\xE2\x80\xA8\",\"timeInForce\":null}"},
        {"the array form", R"("ENV")", R"(["ACC",true,"OC",3,null,"NEW",1,"LIMIT"])",
         R"({"account":"ACC","orderId":"true","orderCode":"OC","version":3,"clientOrderId":null,)"
         R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":null,"status":null,"finalStatus":null,)"
         R"("side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
         R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
         R"("rejectReason":null,"timeInForce":null})"},
        {"a repeated instruments key keeps the last value", R"("ENV")",
         R"({"instruments":{"a":1,"b":2},"orderId":"1","instruments":{"Z":{}},"orderId":"2"})",
         R"({"account":"ENV","orderId":"2","orderCode":null,"version":null,"clientOrderId":null,)"
         R"("actionCode":null,"legCount":null,"type":null,"instrument":"Z","status":null,"finalStatus":null,)"
         R"("side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
         R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
         R"("rejectReason":null,"timeInForce":null})"},
        {"null instruments and a NUL in a text", "12",
         R"({"instruments":null,"orderId":"a\u0000b","legs":[],"finalStatus":true})",
         R"({"account":"12","orderId":"a\u0000b","orderCode":null,"version":null,"clientOrderId":null,)"
         R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":true,)"
         R"("side":null,"tif":null,"legs":[],"issueTime":null,"transactionTime":null,"orderChainId":null,)"
         R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
         R"("rejectReason":null,"timeInForce":null})"},
    };
    // SCOPED_TRACE puts the case name on any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each order is wrapped in a one-element array, because ORDERS bodies are lists. Comparing
        // whole vectors checks both the count and the text.
        EXPECT_EQ(logged_texts(c.account_id, std::string("[") + c.order + "]"), std::vector<std::string>{c.json});
    }
}

}  // namespace
}  // namespace halvoran::dxtrade
