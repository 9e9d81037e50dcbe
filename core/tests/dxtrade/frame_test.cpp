// Splitting Atmosphere frames, with the debug switch on so that every "[ws]"
// line shows.
#include "dxtrade/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dxtrade/message_reader.hpp"
#include "halvoran/text.hpp"
#include "message_text.hpp"
#include "reference/tree_reader.hpp"
#include "ws_debug_on.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;

// The tests run under WsDebugLinesTest, whose captured_lines() and take_lines() read back the
// "[ws]" lines that parsing writes. Every case compares those lines, in order, along with the
// parsed messages.
class Frames : public WsDebugLinesTest {};

// These are two id-shaped strings of 36 characters, hex digits in dashed groups. kId is the one
// expected as a tracking id, and kOtherId shows that a second id-like part is not taken as one.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Holds one input frame and everything expected from it. tracking_id is std::nullopt when no id
// should be found, messages holds each parsed message as message_text renders it, and lines holds
// the debug lines in the order they are written.
struct FrameCase {
    const char* name;
    std::string frame;
    std::optional<std::string> tracking_id;
    std::vector<std::string> messages;
    std::vector<std::string> lines;
};

// Clears the captured lines first, so that only this parse's lines are compared. SCOPED_TRACE puts
// the case name on any failure, because all cases of a test run through one loop.
void check(const FrameCase& c) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    const WsFrame frame = parse_ws_frame(c.frame);
    EXPECT_EQ(frame.tracking_id, c.tracking_id);
    std::vector<std::string> messages;
    // Messages are compared through message_text, so each expectation is a plain string such as
    // "Unhandled FOO null".
    for (const auto& m : frame.messages) messages.push_back(message_text(m));
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(captured_lines(), c.lines);
}

TEST_F(Frames, SizePrefixesTrackingIdsAndEnvelopes) {
    const std::string id = kId;
    const std::string other = kOtherId;
    // Parts made only of digits are size prefixes, dropped without a line, and their value need
    // not match the next part: "16|" stands before the 14-character {"type":"FOO"}. A part of 36
    // hex digits, with or without dashes, becomes the tracking id, but 36 decimal digits count as
    // a prefix and one non-hex letter makes it plain text. accountId is logged as JSON, or null
    // when absent. One byte order mark is skipped; two give a 14-character Non-JSON part, the 12
    // characters of {"type":"A"} plus one per mark.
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
    // A failing envelope is logged with the parser's message and its raw text, then dropped, and
    // later parts still parse. A leading blank turns that failure into a Non-JSON line, and the
    // blank counts among its 11 characters. Non-JSON text shows control characters escaped, with
    // ESC as \x1b, while the count stays that of the original text. It is cut to 200 characters,
    // not bytes: 150 x and 100 y show as 150 x and 50 y, and the two-byte é counts once. Raw
    // envelope text is cut at 300 characters, which here is the 18-character opening plus 282 z.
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
    // A TRADE_LOG message with orderStatus REJECTED renders as OrderRejection and writes an ORDER
    // REJECTED line. Its reason holds a bar, so the frame splits inside that string.
    const std::string rejection =
        R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
        R"({"orderStatus":"REJECTED","orderKey":"K1","symbol":"AAPL","rejectReason":"Price|out of band"}}]})";
    // If the joined text still fails, the parts are handled one at a time. The first is logged as
    // a failed envelope whose raw text stops at the bar, at column 21, just inside the open
    // string. Each remaining piece is logged as a Non-JSON part, and later parts then parse as
    // usual. An escaped quote does not end the string, so a bar after it is still inside.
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

// What the re-join makes of cut parts, hostile ones among them: each part
// of {"\"| ends inside a string however a scan enters it.
TEST_F(Frames, PartsRejoinedAtABarInsideAString) {
    // Repeats piece n times, to build frames in which the same cut part recurs.
    auto times = [](int n, const std::string& piece) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // An escaped backslash ends its escape, so the quote after it closes the string. Blanks after
    // a joined value are accepted but other text is not, and a value already closed before its bar
    // is not joined, failing with trailing characters. In the array case only the last two parts
    // join, giving a one-element array whose type is a quote and a bar; a four-element array
    // fails. A prefix and an id inside a string stay text, while the id after the closed envelope
    // still becomes the tracking id.
    const FrameCase cases[] = {
        {"open string, escaped quote, bar, three times", times(3, R"({"\"|)"), std::nullopt, {},
         std::vector<std::string>(3, R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 4 | raw: {"\")")},
        {"the same in arrays, closed at the end", times(3, R"(["\"|)") + R"("])", std::nullopt, {R"(Unhandled "| null)"},
         {R"([ws] Non-JSON frame part (4 chars): ["\")", R"([ws] Non-JSON frame part (4 chars): ["\")",
          R"([ws] Got message type="| accountId=null)"}},
        {"bars in two strings", R"({"type":"X","body":{"a":"p|q","b":"r||s"}})", std::nullopt,
         {R"(Unhandled X {"a":"p|q","b":"r||s"})"}, {"[ws] Got message type=X accountId=null"}},
        {"an escaped backslash before the bar", R"({"type":"X","body":"a\\|b"})", std::nullopt, {R"(Unhandled X "a\\|b")"},
         {"[ws] Got message type=X accountId=null"}},
        {"an escaped quote, then the bar, then the end", R"({"type":"X","body":"a\"|"})", std::nullopt,
         {R"(Unhandled X "a\"|")"}, {"[ws] Got message type=X accountId=null"}},
        {"nested containers", R"({"type":"X","body":{"n":{"m":["|",{"k":"|"}]}}})", std::nullopt,
         {R"(Unhandled X {"n":{"m":["|",{"k":"|"}]}})"}, {"[ws] Got message type=X accountId=null"}},
        {"two cut messages", R"({"type":"X","body":"a|b"}|{"type":"Y","body":"c|d"})", std::nullopt,
         {R"(Unhandled X "a|b")", R"(Unhandled Y "c|d")"},
         {"[ws] Got message type=X accountId=null", "[ws] Got message type=Y accountId=null"}},
        {"a backslash outside the string", R"({"type":"X","body":"a|b"\}|{"type":"Y"})", std::nullopt, {"Unhandled Y null"},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          R"([ws] Non-JSON frame part (4 chars): b"\})", "[ws] Got message type=Y accountId=null"}},
        {"blanks after the joined value", R"({"type":"X","body":"a|b"}  |{"type":"Y"})", std::nullopt,
         {R"(Unhandled X "a|b")", "Unhandled Y null"},
         {"[ws] Got message type=X accountId=null", "[ws] Got message type=Y accountId=null"}},
        {"text after the joined value", R"({"type":"X","body":"a|b"}x|{"type":"Y"})", std::nullopt, {"Unhandled Y null"},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          R"([ws] Non-JSON frame part (4 chars): b"}x)", "[ws] Got message type=Y accountId=null"}},
        {"ends inside an escape", R"({"type":"X","body":"a|\)", std::nullopt, {},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          R"([ws] Non-JSON frame part (1 chars): \)"}},
        {"array form with a nested bar", R"(["X",null,{"k":"|"}])", std::nullopt, {R"(Unhandled X {"k":"|"})"},
         {"[ws] Got message type=X accountId=null"}},
        {"an envelope quoted inside the string", R"({"type":"X","body":"|{\"type\":\"Y\"}|"})", std::nullopt,
         {R"(Unhandled X "|{\"type\":\"Y\"}|")"}, {"[ws] Got message type=X accountId=null"}},
        {"joined array of four", R"(["X",null,"|",1])", std::nullopt, {},
         {R"([ws] Non-JSON frame part (11 chars): ["X",null,")", R"([ws] Non-JSON frame part (4 chars): ",1])"}},
        {"closed before the bar", R"({"type":"X"}}|{"type":"Y"})", std::nullopt, {"Unhandled Y null"},
         {R"([ws] Failed to parse envelope: trailing characters at line 1 column 13 | raw: {"type":"X"}})",
          "[ws] Got message type=Y accountId=null"}},
        {"a size prefix and an id inside the string",
         std::string(R"({"type":"X","body":"|12|)") + kId + R"(|"}|)" + kId, kId,
         {std::string(R"(Unhandled X "|12|)") + kId + R"(|")"}, {"[ws] Got message type=X accountId=null"}},
        {"a quote opened outside, in the second part", R"({"type":"X","body":"a|"b"})", std::nullopt, {},
         {R"([ws] Failed to parse envelope: EOF while parsing a string at line 1 column 21 | raw: {"type":"X","body":"a)",
          R"([ws] Non-JSON frame part (4 chars): "b"})"}},
        {"a cut QUOTE read by its record", R"({"type":"QUOTE","body":[{"symbol":"A|B","bid":1}]})", std::nullopt,
         {"Quotes"}, {"[ws] Got message type=QUOTE accountId=null"}},
    };
    for (const auto& c : cases) check(c);
}

// Frames of cut-up JSON, so that scans enter parts inside and outside
// strings, against the re-join as first written (reference/), with the same
// part reader: the same messages and lines.
TEST_F(Frames, GeneratedRejoinsAsFirstWritten) {
    // These are the fragments random frames are built from: brackets, quotes, escapes, bars, an
    // id, and pieces of the envelope shapes. With them, a bar can fall inside or outside a string.
    // The bar is listed three times so that splits come often.
    static const char* const pieces[] = {
        "{", "}", "[", "]", "\"", "\\", "\\\"", "\\\\", "|", "|", "|", ":", ",", " ", "12", "x", "\\u0041",
        R"("type")", R"("X")", R"("body")", R"("accountId")", "null", "1",
        R"({"type":"X","body":")", R"("})", R"(["X",null,")", R"("])", R"({"type":"QUOTE","body":[{"symbol":")",
        R"(","bid":1}]})", R"({"type":"X","body":{"a":[")", R"("]}})", kId};
    // The seed is fixed, so every run builds the same frames and any mismatch can be reproduced.
    std::mt19937 rng(28);
    // Gives a uniform index in [0, n-1]. Every call here passes a nonzero size.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The reference walk is handed read_ws_message as its part reader.
    const auto read_part = [](std::string_view part) { return read_ws_message(part); };
    // Flattens a frame into one string: the tracking id or "-", then each message's text on its
    // own line. Two results can then be compared with a single ==.
    auto all = [](const WsFrame& f) {
        std::string out = f.tracking_id ? *f.tracking_id : "-";
        for (const auto& m : f.messages) out += "\n" + message_text(m);
        return out;
    };
    // Whole envelopes whose strings hold bars, escapes and brackets.
    static const char* const opens[] = {R"({"type":"X","body":")", R"(["X",null,")", R"({"type":"X","body":{"a":[")",
                                        R"({"type":"QUOTE","body":[{"symbol":")"};
    // closes[i] completes opens[i], so envelope() draws one index and uses it for both.
    static const char* const closes[] = {R"("})", R"("])", R"("]}})", R"(","bid":1}]})"};
    // Zero to five of these go inside the string. The lone backslash can escape the closing quote
    // and leave the string open.
    static const char* const inside[] = {"|", "|", "\\\"", "\\\\", "x", "{", "}", "[", "]", "12", "\\u0041", "\\"};
    auto envelope = [&] {
        const std::size_t form = below(std::size(opens));
        std::string out = opens[form];
        for (std::size_t k = 0, n = below(6); k < n; ++k) out += inside[below(std::size(inside))];
        return out + closes[form];
    };
    // Follows each segment: nothing, so that segments run together, a bar, a size prefix between
    // bars, or blanks before a bar.
    static const char* const separators[] = {"", "|", "|", "|12|", "  |"};
    std::size_t failures = 0;
    // The loop stops after 2000 frames or at 20 mismatches, which keeps the failure output short.
    for (int i = 0; i < 2000 && failures < 20; ++i) {
        std::string frame;
        // Each frame has one to eight segments, each either a whole envelope or one to six random
        // fragments.
        for (std::size_t k = 0, n = 1 + below(8); k < n; ++k) {
            if (below(2) == 0) {
                frame += envelope();
            } else {
                for (std::size_t j = 0, m = 1 + below(6); j < m; ++j) frame += pieces[below(std::size(pieces))];
            }
            frame += separators[below(std::size(separators))];
        }
        // Drops any lines left from earlier, so the next take_lines() holds only the reference
        // walk's lines.
        take_lines();
        const WsFrame before = reference::walk_frame(frame, read_part);
        const std::vector<std::string> before_lines = take_lines();
        const WsFrame now = parse_ws_frame(frame);
        // Because of &&, lines are taken only when the messages match. Otherwise they remain until
        // the take_lines() at the top of the next round discards them.
        const bool same = all(now) == all(before) && take_lines() == before_lines;
        // escape_controls shows any control bytes in the frame printably in the failure message.
        EXPECT_TRUE(same) << "frame: " << escape_controls(frame);
        failures += same ? 0 : 1;
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace halvoran::dxtrade
