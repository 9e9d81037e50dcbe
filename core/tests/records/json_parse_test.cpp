/*
 * Tests parse_peer_json and dump_json. Parsing must accept nesting up to 128 levels and reject
 * deeper input with "recursion limit exceeded". It must reject malformed text, out-of-range
 * numbers and embedded NUL bytes with a CoreError::Json. It must read numbers into the expected
 * nlohmann kinds. Dumping must produce compact, key-sorted text in either float layout without
 * throwing, however deep the value.
 */
#include "halvoran/json_parse.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// For example, nested_arrays(3) is "[[[]]]", which has nesting depth 3.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array of `count` copies of `element`.
std::string siblings(std::size_t count, const std::string& element) {
    // For example, siblings(3, "{}") gives "[{},{},{}]", which has depth 2 however many elements
    // it has.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + element;
    return text + "]";
}

// For example, nested_objects(2) gives {"a":{"a":1}}, which has depth 2.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(ParsePeerJson, NestingLimit) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The limit is 128 levels: wrapping 127 objects in one array reaches exactly 128 and passes,
    // while wrapping 128 objects reaches 129 and fails.
    const Case cases[] = {
        {nested_arrays(128), true},
        {nested_objects(128), true},
        {nested_arrays(129), false},
        {nested_objects(129), false},
        {nested_arrays(100'000), false},
        {nested_objects(100'000), false},
        {std::string(100'000, '['), false},  // unclosed as well
        {"[" + nested_objects(127) + "]", true},
        {"[" + nested_objects(128) + "]", false},
        // Depth is nesting, not count: siblings close what they opened.
        {siblings(100'000, "{}"), true},
        {siblings(200, nested_arrays(127)), true},
        {siblings(200, nested_objects(127)), true},
        {siblings(2, nested_arrays(128)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + "... size " + std::to_string(c.text.size()));
        auto r = parse_peer_json(c.text);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            // Accepted text must parse to the same value as plain nlohmann parsing, so the limit
            // is the only difference.
            EXPECT_EQ(r.value(), nlohmann::json::parse(c.text));
        } else {
            ASSERT_TRUE(r.error().is<CoreError::Json>());
            EXPECT_EQ(json_error_text(r.error()), "recursion limit exceeded");
        }
    }
}

TEST(ParsePeerJson, MalformedInputFails) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        // An empty failure only requires some non-empty message, which the loop checks for every
        // case.
        std::string failure;  // "" when any text will do
    };
    // The cases with embedded NUL bytes use the s suffix, because a plain literal would turn into
    // a std::string that ends at the first NUL.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"{", ""},
        {"[1,]", ""},
        {"{\"a\":1,}", ""},
        {"{\"a\" 1}", ""},
        {"[1] x", ""},
        {"tru", ""},
        {"01", ""},
        {"\"\xff\"", ""},           // invalid UTF-8
        {"\"\\ud800\"", ""},        // lone surrogate
        {"\"a\nb\"", ""},           // raw control character
        {"1e400", "number out of range"},  // out of the double range
        {"[-1e400]", "number out of range"},
        {"/* c */ 1", ""},          // no comments
        // A NUL byte ends nothing: the text around it is not JSON.
        {"{\"a\":1}\0{\"a\":2}"s, "NUL byte in JSON text"},
        {"[1,2]\0]]]]"s, "NUL byte in JSON text"},
        {"[1,2]\0"s, "NUL byte in JSON text"},
        {"\0"s, "NUL byte in JSON text"},
        {"\"a\0b\""s, "NUL byte in JSON text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_peer_json(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<CoreError::Json>());
        const std::string text = json_error_text(r.error());
        EXPECT_FALSE(text.empty());
        if (!c.failure.empty()) {
            EXPECT_EQ(text, c.failure);
        }
    }
}

TEST(ParsePeerJson, ReadsValues) {
    // The 1e-400 here underflows and must not fail, unlike 1e400 above, which overflows.
    auto r = parse_peer_json(" {\"b\":[1,-2,3.0,1e-400],\"a\":\"x\",\"a\":\"y\",\"u\":18446744073709551615} ");
    ASSERT_TRUE(r.ok()) << json_error_text(r.error());
    const auto& v = r.value();
    EXPECT_EQ(v["a"], "y");  // a repeated key keeps its last value
    // A non-negative integer reads as unsigned, while a negative one reads as signed.
    EXPECT_TRUE(v["b"][0].is_number_unsigned());
    EXPECT_TRUE(v["b"][1].is_number_integer());
    EXPECT_TRUE(v["b"][2].is_number_float());
    EXPECT_EQ(v["b"][3].get<double>(), 0.0);  // underflow reads as zero
    EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615u);
}

// Keys come out sorted and without spaces. The two layouts differ only in the exponent sign: the
// default writes 1e+21, while JsonFloats::Read writes 1e21. Both keep 2.0 as 2.0.
TEST(DumpJson, CompactWithEitherFloatLayout) {
    auto r = parse_peer_json(R"({"z":[1e21,0.00001,5e-7,-3,2.0],"a":{"k":"v\n"},"n":null,"t":true,"e":[],"o":{}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(dump_json(r.value()),
              R"({"a":{"k":"v\n"},"e":[],"n":null,"o":{},"t":true,"z":[1e+21,0.00001,5e-7,-3,2.0]})");
    EXPECT_EQ(dump_json(r.value(), JsonFloats::Read),
              R"({"a":{"k":"v\n"},"e":[],"n":null,"o":{},"t":true,"z":[1e21,0.00001,5e-7,-3,2.0]})");
}

TEST(DumpJson, NeverThrows) {
    nlohmann::json v = nlohmann::json::object();
    v["bad\xff"] = std::string("x\xc3(");
    v["nan"] = std::numeric_limits<double>::quiet_NaN();
    v["inf"] = -std::numeric_limits<double>::infinity();
    // Each invalid byte sequence in a key or string becomes the same three-byte sequence, and '('
    // after the bad byte is kept. NaN and negative infinity are written as null.
    EXPECT_EQ(dump_json(v), "{\"bad\xEF\xBF\xBD\":\"x\xEF\xBF\xBD(\",\"inf\":null,\"nan\":null}");

    // A value built in memory can be deeper than any parsed one.
    nlohmann::json deep = nlohmann::json::array();
    nlohmann::json* inner = &deep;
    // 20,000 pushes inside the outer array give 20,001 levels. This is far past the parse limit,
    // so dumping must not apply that limit.
    for (int i = 0; i < 20'000; ++i) {
        inner->push_back(nlohmann::json::array());
        inner = &(*inner)[0];
    }
    EXPECT_EQ(dump_json(deep), nested_arrays(20'001));
}

}  // namespace
}  // namespace halvoran
