// Splitting Atmosphere frames, with the debug switch on so that every "[ws]"
// line shows.
#include "dxtrade/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message_text.hpp"
#include "ws_debug_on.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;

class Frames : public WsDebugLinesTest {};

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct FrameCase {
    const char* name;
    std::string frame;
    std::optional<std::string> tracking_id;
    std::vector<std::string> messages;
    std::vector<std::string> lines;
};

void check(const FrameCase& c) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    const WsFrame frame = parse_ws_frame(c.frame);
    EXPECT_EQ(frame.tracking_id, c.tracking_id);
    std::vector<std::string> messages;
    for (const auto& m : frame.messages) messages.push_back(message_text(m));
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(captured_lines(), c.lines);
}

TEST_F(Frames, SizePrefixesTrackingIdsAndEnvelopes) {
    const std::string id = kId;
    const std::string other = kOtherId;
    const FrameCase cases[] = {
        {"empty frame", "", std::nullopt, {}, {}},
        {"only bars and digits", "|12|345||", std::nullopt, {}, {}},
        {"prefix and one envelope", R"(16|{"type":"FOO"})", std::nullopt,
         {"Unhandled FOO null"},
         {"[ws] Got message type=FOO accountId=null"}},
        {"tracking id between prefixes", "36|" + id + R"(|30|{"type":"FOO","accountId":"A1"})", id,
         {"Unhandled FOO null"},
         {R"([ws] Got message type=FOO accountId="A1")"}},
        {"second id-like part is read as JSON", id + "|" + other, id, {},
         {"[ws] Non-JSON frame part (36 chars): " + other}},
        {"36 digits are a size prefix", std::string(36, '7'), std::nullopt, {}, {}},
        {"hex without dashes is an id", std::string(36, 'a'), std::string(36, 'a'), {}, {}},
        {"a letter outside hex is not an id", std::string(35, 'a') + "g", std::nullopt, {},
         {"[ws] Non-JSON frame part (36 chars): " + std::string(35, 'a') + "g"}},
        {"several envelopes", R"({"type":"A","body":[1]}|9|{"type":"B","accountId":12345})", std::nullopt,
         {"Unhandled A [1]", "Unhandled B null"},
         {"[ws] Got message type=A accountId=null", "[ws] Got message type=B accountId=12345"}},
        {"blank before the envelope", R"( {"type":"A"})", std::nullopt, {"Unhandled A null"},
         {"[ws] Got message type=A accountId=null"}},
        {"one byte order mark is skipped", "\xEF\xBB\xBF{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"A\"}]}", std::nullopt,
         {"Quotes"}, {"[ws] Got message type=QUOTE accountId=null"}},
        {"a second one is not", "\xEF\xBB\xBF\xEF\xBB\xBF{\"type\":\"A\"}", std::nullopt, {},
         {"[ws] Non-JSON frame part (14 chars): \\u{feff}\\u{feff}{\"type\":\"A\"}"}},
        {"the body before the type", R"({"body":[{"symbol":"A","bid":1}],"accountId":7,"type":"QUOTE"})",
         std::nullopt, {"Quotes"}, {"[ws] Got message type=QUOTE accountId=7"}},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(Frames, BrokenPartsAreDroppedAfterTheirLine) {
    const FrameCase cases[] = {
        {"no type", R"({"body":1})", std::nullopt, {},
         {"[ws] Failed to parse envelope: missing field `type` at line 1 column 10 | raw: {\"body\":1}"}},
        {"type a number", R"({"type":5}|{"type":"B"})", std::nullopt, {"Unhandled B null"},
         {"[ws] Failed to parse envelope: invalid type: integer `5`, expected a string at line 1 column 9 | raw: "
          "{\"type\":5}",
          "[ws] Got message type=B accountId=null"}},
        {"blank before a broken envelope", R"( {"type":5})", std::nullopt, {},
         {R"([ws] Non-JSON frame part (11 chars):  {"type":5})"}},
        {"plain text", "hello", std::nullopt, {}, {"[ws] Non-JSON frame part (5 chars): hello"}},
        {"control characters are made visible", "a\x1b[2Jb", std::nullopt, {},
         {"[ws] Non-JSON frame part (6 chars): a\\x1b[2Jb"}},
        {"non-JSON part cut to 200 characters", std::string(150, 'x') + std::string(100, 'y'), std::nullopt, {},
         {"[ws] Non-JSON frame part (250 chars): " + std::string(150, 'x') + std::string(50, 'y')}},
        {"characters, not bytes", std::string(201, 'x').replace(0, 1, "\xc3\xa9"), std::nullopt, {},
         {"[ws] Non-JSON frame part (201 chars): " + std::string("\xc3\xa9") + std::string(199, 'x')}},
        {"envelope failure cut to 300 characters",
         R"({"type":5,"body":")" + std::string(400, 'z') + R"("})", std::nullopt, {},
         {"[ws] Failed to parse envelope: invalid type: integer `5`, expected a string at line 1 column 9 | raw: "
          R"({"type":5,"body":")" + std::string(282, 'z')}},
    };
    for (const auto& c : cases) check(c);
}

// A "|" inside a string value splits the frame there; the message is joined
// back rather than lost.
TEST_F(Frames, ABarInsideAStringDoesNotLoseTheMessage) {
    const std::string rejection =
        R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
        R"({"orderStatus":"REJECTED","orderKey":"K1","symbol":"AAPL","rejectReason":"Price|out of band"}}]})";
    const FrameCase cases[] = {
        {"rejection with a bar", "212|" + rejection, std::nullopt, {"OrderRejection"},
         {"[ws] Got message type=MESSAGE accountId=null",
          "[ws] ORDER REJECTED: symbol=AAPL reason=Price|out of band"}},
        {"bars and digits inside the string", R"({"type":"X","body":"a|12||b"}|{"type":"Y"})", std::nullopt,
         {R"(Unhandled X "a|12||b")", "Unhandled Y null"},
         {"[ws] Got message type=X accountId=null", "[ws] Got message type=Y accountId=null"}},
        {"array form", R"(["X",null,"a|b"])", std::nullopt, {R"(Unhandled X "a|b")"},
         {"[ws] Got message type=X accountId=null"}},
        {"an escaped quote before the bar", R"({"type":"X","body":"say \"a|b\" now"}|{"type":"Y"})", std::nullopt,
         {R"(Unhandled X "say \"a|b\" now")", "Unhandled Y null"},
         {"[ws] Got message type=X accountId=null", "[ws] Got message type=Y accountId=null"}},
        {"never closes", R"({"type":"X","body":"a|b)", std::nullopt, {},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          "[ws] Non-JSON frame part (1 chars): b"}},
        {"joined text still broken", R"({"type":"X","body":"a|b"x}|{"type":"Y"})", std::nullopt,
         {"Unhandled Y null"},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          R"([ws] Non-JSON frame part (4 chars): b"x})", "[ws] Got message type=Y accountId=null"}},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace halvoran::dxtrade
