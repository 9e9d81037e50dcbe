/*
 * Tests the UTF-8 helpers and the two diagnostic text writers. The helpers cover repair of invalid
 * bytes, validity checks, code-point decoding and encoding, sequence length from a lead byte, and
 * the hook that decides whether stderr lines are read. Repair, decoder and counter are checked
 * against the same expected output, so all three must agree on where each replacement character
 * goes.
 */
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
    // R is the UTF-8 encoding of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // A valid prefix cut short, as in the \xE2\x82 row, is one maximal subpart and gets a single
    // R. In the surrogate, overlong and above-range rows, each byte that cannot start or continue
    // an allowed sequence gets its own R, hence three, two and four.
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
        // next_code_point advances i itself and the loop never does, so each call must move i
        // forward at least one byte. count rises once per decoded point, replacements included.
        for (std::size_t i = 0; i < c.in.size(); ++count) append_utf8(decoded, next_code_point(c.in, i));
        EXPECT_EQ(decoded, c.out);
        EXPECT_EQ(code_point_count(c.in), count);
    }
}

TEST(StderrLines, ReadUnlessTheInstalledCheckSaysNot) {
    // With no check installed, the answer is true.
    EXPECT_TRUE(stderr_lines_read());
    // The unary + turns the captureless lambda into a plain function pointer, which is what the
    // setter takes.
    set_stderr_read_check(+[] { return false; });
    EXPECT_FALSE(stderr_lines_read());
    set_stderr_read_check(+[] { return true; });
    EXPECT_TRUE(stderr_lines_read());
    // Passing nullptr removes the check and restores the default answer of true.
    set_stderr_read_check(nullptr);
    EXPECT_TRUE(stderr_lines_read());
}

// Both diagnostic writers keep every control off the user's terminal, the
// format controls included, which would reorder or hide part of the line.
TEST(DiagnosticText, MakesControlsVisible) {
    struct Case {
        const char* name;
        std::string in, escaped, quoted;
    };
    const Case cases[] = {
        {"plain", "AAPL", "AAPL", "\"AAPL\""},
        {"OSC sequence", "a\x1b]52;c;x\x07" "b", "a\\x1b]52;c;x\\x07b", "\"a\\u{1b}]52;c;x\\u{7}b\""},
        {"line controls and DEL", "\n\t\x7f", "\\x0a\\x09\\x7f", "\"\\n\\t\\u{7f}\""},
        {"C1 CSI", "\xC2\x9B" "31m", "\\u{9b}31m", "\"\\u{9b}31m\""},
        {"letter outside ASCII", "\xC3\xA9", "\xC3\xA9", "\"\xC3\xA9\""},
        {"quote and backslash", "a\"b\\", "a\"b\\", "\"a\\\"b\\\\\""},
        {"embeddings and overrides", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef",
         "a\\u{202a}b\\u{202b}c\\u{202c}d\\u{202d}e\\u{202e}f", "\"a\\u{202a}b\\u{202b}c\\u{202c}d\\u{202d}e\\u{202e}f\""},
        {"isolates", "\u2066x\u2067y\u2068z\u2069", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}",
         "\"\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}\""},
        {"marks", "\u200E1\u200F2\u061C3", "\\u{200e}1\\u{200f}2\\u{61c}3", "\"\\u{200e}1\\u{200f}2\\u{61c}3\""},
        {"path turned around", "/home/t/\u202Elmot.gifnoc", "/home/t/\\u{202e}lmot.gifnoc",
         "\"/home/t/\\u{202e}lmot.gifnoc\""},
        {"zero-width spaces and joiners", "a\u200Bb\u200Cc\u200Dd", "a\\u{200b}b\\u{200c}c\\u{200d}d",
         "\"a\\u{200b}b\\u{200c}c\\u{200d}d\""},
        {"word joiner and invisible operators", "\u2060x\u2061y\u2062z\u2063w\u2064",
         "\\u{2060}x\\u{2061}y\\u{2062}z\\u{2063}w\\u{2064}", "\"\\u{2060}x\\u{2061}y\\u{2062}z\\u{2063}w\\u{2064}\""},
        {"byte-order mark in front of an answer", "\uFEFF{\"orderId\":7001}", "\\u{feff}{\"orderId\":7001}",
         "\"\\u{feff}{\\\"orderId\\\":7001}\""},
        {"neighbours that are not controls", "\u200A\u2010\u2065\u206A\u061B\uFEFC\uFF01",
         "\u200A\u2010\u2065\u206A\u061B\uFEFC\uFF01", "\"\u200A\u2010\u2065\u206A\u061B\uFEFC\uFF01\""},
        {"invalid UTF-8", "a\xFF", "a\xEF\xBF\xBD", "\"a\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.in), c.escaped);
        EXPECT_EQ(quote_text(c.in), c.quoted);
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    // The rows cover each encoded length, plus the last code point of each length: U+07FF, U+FFFF
    // and U+10FFFF.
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
        // The length read from the lead byte alone must match the full encoding's size.
        EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(bytes[0])), bytes.size());
    }
    // 0 is expected for continuation bytes (0x80 to 0xBF), for C0 and C1, which only start
    // overlong forms, and for F5 and above, which would exceed U+10FFFF.
    for (const unsigned char lead : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) EXPECT_EQ(utf8_sequence_length(lead), 0u);
}
