#include "halvoran/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace halvoran;

TEST(Utf8, Repair) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"a\xFF" "b", "a" + R + "b", false},
        {"\xC3", R, false},                           // truncated at end
        {"\xE2\x82" "x", R + "x", false},             // maximal subpart is one replacement
        {"\xED\xA0\x80", R + R + R, false},           // surrogate half
        {"\xC0\xAF", R + R, false},                   // overlong
        {"\xF4\x90\x80\x80", R + R + R + R, false},   // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_valid_utf8(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        // The decoder reads what the repair keeps: one U+FFFD per maximal
        // invalid subsequence.
        std::string decoded;
        std::size_t count = 0;
        for (std::size_t i = 0; i < c.in.size(); ++count) append_utf8(decoded, next_code_point(c.in, i));
        EXPECT_EQ(decoded, c.out);
        EXPECT_EQ(code_point_count(c.in), count);
    }
}

TEST(StderrLines, ReadUnlessTheInstalledCheckSaysNot) {
    EXPECT_TRUE(stderr_lines_read());
    set_stderr_read_check(+[] { return false; });
    EXPECT_FALSE(stderr_lines_read());
    set_stderr_read_check(+[] { return true; });
    EXPECT_TRUE(stderr_lines_read());
    set_stderr_read_check(nullptr);
    EXPECT_TRUE(stderr_lines_read());
}

TEST(EscapeControls, MakesControlsVisible) {
    EXPECT_EQ(escape_controls("AAPL"), "AAPL");
    EXPECT_EQ(escape_controls("a\x1b]52;c;x\x07" "b"), "a\\x1b]52;c;x\\x07b");
    EXPECT_EQ(escape_controls("\n\t\x7f"), "\\x0a\\x09\\x7f");
    EXPECT_EQ(escape_controls("\xC2\x9B" "31m"), "\\u{9b}31m");
    EXPECT_EQ(escape_controls("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, AppendEncodesEachLength) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"}, {U'\u00e9', "\xC3\xA9"}, {U'\u20ac', "\xE2\x82\xAC"}, {U'\U0001F600', "\xF0\x9F\x98\x80"},
        {U'\u07ff', "\xDF\xBF"}, {U'\uffff', "\xEF\xBF\xBF"}, {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out, "x" + bytes);
        std::size_t i = 0;
        EXPECT_EQ(next_code_point(bytes, i), cp);
        EXPECT_EQ(i, bytes.size());
        EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(bytes[0])), bytes.size());
    }
    for (const unsigned char lead : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) EXPECT_EQ(utf8_sequence_length(lead), 0u);
}
