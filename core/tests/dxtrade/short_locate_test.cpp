// Short-locate messages, with the debug switch on.
#include "dxtrade/short_locate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dxtrade/dispatch.hpp"
#include "dxtrade/events.hpp"
#include "halvoran/json_parse.hpp"
#include "ws_debug_on.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;
using nlohmann::json;
using E = BrokerEvent;

// Wraps one event in a vector, so it can be compared with the output of message_to_events.
std::vector<BrokerEvent> just(BrokerEvent event) {
    std::vector<BrokerEvent> out;
    out.push_back(std::move(event));
    return out;
}

// One day, one hour, one minute, one second and one millisecond.
constexpr const char* kDayAndABit = "90061001";
// 90061001 ms is 86400000 + 3600000 + 60000 + 1000 + 1. The last millisecond is lost because times
// are printed to whole seconds.
constexpr const char* kDayAndABitText = "1970-01-02T01:01:01Z";

// The tests read the debug lines written during a dispatch through take_lines.
class ShortLocates : public WsDebugLinesTest {};

// The envelope gets the type, an empty json in its middle field and the parsed body. If parsing
// fails, the test fails and an empty json body is dispatched instead.
WsMessage dispatch(const std::string& type, const std::string& body) {
    auto parsed = parse_peer_json(body);
    EXPECT_TRUE(parsed.ok()) << body;
    return dispatch_ws_message(WsEnvelope{type, json(), parsed ? parsed.value() : json()});
}

// Builds an expected record with the plain fields only. The offer fields keep their defaults
// unless with_offer sets them.
ShortLocateRequest request(std::string id, std::string symbol, std::string destination, std::int64_t requested,
                           ShortLocateStatus status, std::string created_at) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = std::move(symbol);
    r.destination = std::move(destination);
    r.requested_quantity = requested;
    r.status = status;
    r.created_at = std::move(created_at);
    return r;
}

ShortLocateRequest with_offer(ShortLocateRequest r, std::string expires_at, std::int64_t quantity, double rate,
                              double total_cost) {
    r.expires_at = std::move(expires_at);
    r.available_quantity = quantity;
    r.rate = rate;
    r.total_cost = total_cost;
    return r;
}

using S = ShortLocateStatus;

// SHORT_LOCATE_ORDER elements treat zero as absent. An offerQuantity of 0 means no offer at all,
// so price and total are ignored. An expiresIn of 0, or none, leaves the expiry empty but keeps
// the quantity. A createdTime of zero or below falls back to kNowText. Only the exact upper-case
// state words map: offer received gives Quoted, filled or accepted gives Accepted, REJECTED gives
// Failed and EXPIRED gives Expired. Anything else, lower case and DECLINED included, stays
// Pending. Provider becomes destination, and account and fill fields are not carried.
TEST_F(ShortLocates, LocateOrdersTreatZeroAsAbsent) {
    struct Case {
        std::string element;
        ShortLocateRequest expected;
    };
    const std::string offer = R"("offerQuantity":100,"offerPrice":0.05,"totalPrice":5.0)";
    const Case cases[] = {
        {R"({"orderId":42,"state":"LOCATE_OFFER_RECEIVED",)" + offer + R"(,"expiresIn":)" + kDayAndABit + "}",
         with_offer(request("42", "", "", 0, S::Quoted, kNowText), kDayAndABitText, 100, 0.05, 5.0)},
        {R"({"orderId":42,"offerQuantity":0,"offerPrice":0.05,"totalPrice":5.0,"expiresIn":9})",
         request("42", "", "", 0, S::Pending, kNowText)},
        {R"({"orderId":1,"offerQuantity":100,"expiresIn":0})",
         with_offer(request("1", "", "", 0, S::Pending, kNowText), "", 100, 0.0, 0.0)},
        {R"({"orderId":1,"offerQuantity":100})",
         with_offer(request("1", "", "", 0, S::Pending, kNowText), "", 100, 0.0, 0.0)},
        {R"({"orderId":1,"offerQuantity":1,"expiresIn":60000})",
         with_offer(request("1", "", "", 0, S::Pending, kNowText), "1970-01-01T00:01:00Z", 1, 0.0, 0.0)},
        {R"({"orderId":-7})", request("-7", "", "", 0, S::Pending, kNowText)},
        {std::string(R"({"orderId":1,"createdTime":)") + kDayAndABit + "}",
         request("1", "", "", 0, S::Pending, kDayAndABitText)},
        {R"({"orderId":1,"createdTime":0})", request("1", "", "", 0, S::Pending, kNowText)},
        {R"({"orderId":1,"createdTime":-5000})", request("1", "", "", 0, S::Pending, kNowText)},
        {R"({"orderId":1,"symbol":"AAPL","provider":"P1","requestedQuantity":300,"state":"PRICE_INQUIRED",)"
         R"("accountId":"A","accountCode":"C","filledQuantity":3,"fillPrice":1.5})",
         request("1", "AAPL", "P1", 300, S::Pending, kNowText)},
        {R"({"orderId":1,"state":"locate_filled"})", request("1", "", "", 0, S::Pending, kNowText)},
        {R"({"orderId":1,"state":"LOCATE_FILLED"})", request("1", "", "", 0, S::Accepted, kNowText)},
        {R"({"orderId":1,"state":"LOCATE_OFFER_ACCEPTED"})", request("1", "", "", 0, S::Accepted, kNowText)},
        {R"({"orderId":1,"state":"REJECTED","rejectReason":"none left"})",
         request("1", "", "", 0, S::Failed, kNowText)},
        {R"({"orderId":1,"state":"EXPIRED"})", request("1", "", "", 0, S::Expired, kNowText)},
        {R"({"orderId":1,"state":"DECLINED"})", request("1", "", "", 0, S::Pending, kNowText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // Order bodies are sequences, so each element is wrapped in a one-element array.
        EXPECT_EQ(message_to_events(dispatch("SHORT_LOCATE_ORDER", "[" + c.element + "]")),
                  just(E::ShortLocateUpdate{c.expected}));
    }
}

TEST_F(ShortLocates, LocateOrderListsGiveOneEventEachOrNone) {
    // An empty array still dispatches as an empty order list but yields no events.
    EXPECT_EQ(dispatch("SHORT_LOCATE_ORDER", "[]"), WsMessage(WsMessage::ShortLocateOrders{}));
    EXPECT_TRUE(message_to_events(dispatch("SHORT_LOCATE_ORDER", "[]")).empty());
    // Events come out one per element in array order, so id 2 stays ahead of id 1.
    const auto events = message_to_events(dispatch("SHORT_LOCATE_ORDER", R"([{"orderId":2},{"orderId":1}])"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get_if<E::ShortLocateUpdate>()->request.id, "2");
    EXPECT_EQ(events[1].get_if<E::ShortLocateUpdate>()->request.id, "1");
}

// Update bodies count a field as present even when it is zero. id wins over requestId, and an
// empty id is kept. requestedQuantity wins over quantity, and ratePerShare wins over rate. A rate
// or availableQuantity, even zero, makes an offer; totalCost or expiresAt alone does not. Without
// availableQuantity, the offer takes the requested quantity and the total is rate times quantity
// unless totalCost is given: 2.5 × 100 = 250. A nonzero expirationTime replaces the expiresAt
// text. A createdTime of 0 gives the epoch, unlike orders.
TEST_F(ShortLocates, UpdatesCountOnlyAbsence) {
    struct Case {
        std::string body;
        ShortLocateRequest expected;
    };
    const Case cases[] = {
        {R"({"requestId":"R1"})", request("R1", "", "", 0, S::Pending, kNowText)},
        {R"({"id":"I1","requestId":"R1"})", request("I1", "", "", 0, S::Pending, kNowText)},
        {R"({"id":""})", request("", "", "", 0, S::Pending, kNowText)},
        {R"({"id":"I","quantity":200})", request("I", "", "", 200, S::Pending, kNowText)},
        {R"({"id":"I","quantity":200,"requestedQuantity":50})", request("I", "", "", 50, S::Pending, kNowText)},
        {R"({"id":"I","rate":2.5,"requestedQuantity":100})",
         with_offer(request("I", "", "", 100, S::Pending, kNowText), "", 100, 2.5, 250.0)},
        {R"({"id":"I","rate":2.5,"ratePerShare":3.0})",
         with_offer(request("I", "", "", 0, S::Pending, kNowText), "", 0, 3.0, 0.0)},
        {R"({"id":"I","availableQuantity":0})",
         with_offer(request("I", "", "", 0, S::Pending, kNowText), "", 0, 0.0, 0.0)},
        {R"({"id":"I","availableQuantity":10,"rate":2,"totalCost":7})",
         with_offer(request("I", "", "", 0, S::Pending, kNowText), "", 10, 2.0, 7.0)},
        {R"({"id":"I","totalCost":7,"expiresAt":"soon"})", request("I", "", "", 0, S::Pending, kNowText)},
        {R"({"id":"I","rate":1,"expiresAt":"soon","expirationTime":0})",
         with_offer(request("I", "", "", 0, S::Pending, kNowText), "soon", 0, 1.0, 0.0)},
        {std::string(R"({"id":"I","rate":1,"expirationTime":)") + kDayAndABit + "}",
         with_offer(request("I", "", "", 0, S::Pending, kNowText), kDayAndABitText, 0, 1.0, 0.0)},
        {R"({"id":"I","createdTime":0})", request("I", "", "", 0, S::Pending, "1970-01-01T00:00:00Z")},
        {R"({"id":"I","createdTime":-1000})", request("I", "", "", 0, S::Pending, "1969-12-31T23:59:59Z")},
        {R"({"id":"I","createdTime":-1500})", request("I", "", "", 0, S::Pending, "")},
        {R"({"id":"I","symbol":"AAPL","destination":"D1","status":"QUOTED","message":"m"})",
         request("I", "AAPL", "D1", 0, S::Quoted, kNowText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(message_to_events(dispatch("SHORT_LOCATE_UPDATE", c.body)),
                  just(E::ShortLocateUpdate{c.expected}));
    }
}

// Status words map only in upper case. Lower case, empty and the order-style LOCATE_FILLED all
// fall to Pending. REJECTED gives Failed, while REJECTED_BY_USER gives Declined.
TEST_F(ShortLocates, UpdateStatusWords) {
    struct Case {
        const char* status;
        ShortLocateStatus expected;
    };
    const Case cases[] = {
        {"PENDING", S::Pending},   {"SUBMITTED", S::Pending},       {"PROCESSING", S::Pending},
        {"QUOTED", S::Quoted},     {"OFFER", S::Quoted},            {"AVAILABLE", S::Quoted},
        {"ACCEPTED", S::Accepted}, {"FILLED", S::Accepted},         {"CONFIRMED", S::Accepted},
        {"DECLINED", S::Declined}, {"REJECTED_BY_USER", S::Declined}, {"EXPIRED", S::Expired},
        {"TIMEOUT", S::Expired},   {"FAILED", S::Failed},           {"REJECTED", S::Failed},
        {"ERROR", S::Failed},      {"quoted", S::Pending},          {"", S::Pending},
        {"LOCATE_FILLED", S::Pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ShortLocateUpdateBody body;
        body.id = "I";
        body.status = c.status;
        // The result is dereferenced directly, on the expectation that a body with an id always
        // converts.
        EXPECT_EQ(update_body_to_request(body)->status, c.expected);
    }
}

// QUOTE, STATUS and REQUEST bodies must dispatch to a message equal to the UPDATE one.
TEST_F(ShortLocates, TheFourUpdateTypesAreHandledAlike) {
    const std::string body = R"({"id":"I","symbol":"AAPL","createdTime":1000,"status":"OFFER","rate":0.5})";
    const WsMessage first = dispatch("SHORT_LOCATE_UPDATE", body);
    ASSERT_TRUE(first.is<WsMessage::ShortLocateUpdate>());
    for (const char* type : {"SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(dispatch(type, body), first);
    }
}

TEST_F(ShortLocates, Destinations) {
    // A missing destinationCodes gives an empty list. Order and duplicates are kept as sent, and a
    // success writes no debug lines.
    EXPECT_EQ(message_to_events(dispatch("SHORT_LOCATE_DESTINATIONS", "{}")),
              just(E::ShortLocateDestinations{}));
    EXPECT_EQ(message_to_events(dispatch("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B","A","B"]})")),
              just(E::ShortLocateDestinations{{"B", "A", "B"}}));
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ShortLocates, UnusableBodiesComeBackWholeWithTheirLines) {
    struct Case {
        const char* type;
        const char* body;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})",
         {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: null, expected a sequence"}},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1},{"symbol":"A"}])",
         {R"([ws] SHORT_LOCATE_ORDER raw body: [{"orderId":1},{"symbol":"A"}])",
          "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"}},
        {"SHORT_LOCATE_ORDER", R"({"orderId":1})",
         {R"([ws] SHORT_LOCATE_ORDER raw body: {"orderId":1})",
          "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid type: map, expected a sequence"}},
        {"SHORT_LOCATE_QUOTE", R"({"id":"I","quantity":200.0})",
         {R"([ws] SHORT_LOCATE_QUOTE raw body: {"id":"I","quantity":200.0})",
          "[ws] Failed to parse SHORT_LOCATE_QUOTE body: invalid type: floating point `200.0`, expected i64"}},
        {"SHORT_LOCATE_STATUS", R"({"symbol":"A\u001b"})",
         {R"([ws] SHORT_LOCATE_STATUS raw body: {"symbol":"A\u001b"})",
          "[ws] Failed to convert SHORT_LOCATE_STATUS body to ShortLocateRequest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.body);
        // Drains lines left over from earlier cases, so only this dispatch's lines are compared.
        take_lines();
        const WsMessage m = dispatch(c.type, c.body);
        const auto* u = m.get_if<WsMessage::Unhandled>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, c.type);
        EXPECT_EQ(u->body, parse_peer_json(c.body).value());
        EXPECT_EQ(take_lines(), c.lines);
    }
}

// Positive milliseconds are cut down to whole seconds: 999 gives the epoch itself, and
// 1704164645678 loses its 678. A negative value prints only when it is a whole second, so -1000
// gives one second before the epoch while -1 and -1500 give empty text. The int64 extremes give
// empty text too.
TEST(LocateTimeText, WholeSecondsUtcOrEmpty) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {90061001, "1970-01-02T01:01:01Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1500, ""},
        {-1, ""},
        {1704164645678, "2024-01-02T03:04:05Z"},
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        EXPECT_EQ(locate_time_text(c.millis), c.text);
    }
}

}  // namespace
}  // namespace halvoran::dxtrade
