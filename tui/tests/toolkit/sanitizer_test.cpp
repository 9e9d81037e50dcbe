/*
 * Checks that text from outside cannot put control characters on screen: what sanitize_text
 * replaces, that no control reaches a buffer cell or the bytes the encoder writes, and that
 * combining marks stay bounded per cell. Further tests cover how a Buffer handles overwritten wide
 * characters and writes outside its area, and how Style::patch merges two styles. Two helpers
 * serve the byte checks: is_control flags C0, DEL and C1 code points, and decode turns UTF-8
 * output back into code points for scanning.
 */
#include "halvoran/text.hpp"
#include "halvoran/tui/buffer.hpp"
#include "halvoran/tui/console.hpp"
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"
#include "halvoran/tui/widgets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoran::tui {
namespace {

// An order answer from a hostile peer: OSC 52 (writes the clipboard), BEL,
// NUL, a C1 CSI, line breaks, a tab, DEL and invalid UTF-8.
const std::string kHostile = std::string("ok\x1b]52;c;ZXZpbA==\x07|\0|\xc2\x9b" "31m|\r\n|\t|\x7f|\xff|", 31);

// True for the C0 range, DEL, and the C1 range U+0080 to U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone sets the sequence length, with no validation of what follows.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // A lead byte keeps its low 7 - len bits: for a 2-byte lead, 0x7F >> 2 is the mask 0x1F.
        char32_t cp = len == 1 ? b : (b & (0x7F >> len));
        // Each continuation byte adds its low six bits; the bound on i + k stops at the end of the
        // string.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

TEST(Sanitiser, ReplacesControlsAndBlanksLineBreaks) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Tab, LF and CR become a space, as do U+2028 and the C1 NEL \xc2\x85; other C0 and C1
    // controls, DEL, invalid bytes, bidirectional controls and invisible format characters each
    // become U+FFFD, encoded EF BF BD.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\tb\nc\rd", "a b c d"},
        {"\x1b[31m", "\xEF\xBF\xBD[31m"},
        {std::string("\0", 1), "\xEF\xBF\xBD"},
        {"\x07\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xc2\x9b\xc2\x85", "\xEF\xBF\xBD "},
        {"\xe2\x80\xa8", " "},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"中文é", "中文é"},
        // Bidirectional controls: embeddings and overrides, isolates, marks.
        {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf"},
        {"\u2066x\u2067y\u2068z\u2069", "\uFFFDx\uFFFDy\uFFFDz\uFFFD"},
        {"\u200E1\u200F2\u061C3", "\uFFFD1\uFFFD2\uFFFD3"},
        {"https://broker.example/\u202Egnp.exe", "https://broker.example/\uFFFDgnp.exe"},
        // Invisible format characters: zero-width space, non-joiner and
        // joiner, word joiner, invisible operators, a byte-order mark.
        {"a\u200Bb\u200Cc\u200Dd", "a\uFFFDb\uFFFDc\uFFFDd"},
        {"\u2060x\u2061y\u2062z\u2063w\u2064", "\uFFFDx\uFFFDy\uFFFDz\uFFFDw\uFFFD"},
        {"\uFEFFOrder 7001 placed", "\uFFFDOrder 7001 placed"},
        // Neighbours that are not controls stay.
        {"\u200A\u2010\u2065\u206A\u061B\uFEFC\uFF01", "\u200A\u2010\u2065\u206A\u061B\uFEFC\uFF01"},
    };
    for (const Case& c : cases) {
        // quote_text keeps the trace readable when the input holds controls.
        SCOPED_TRACE(quote_text(c.in));
        EXPECT_EQ(sanitize_text(c.in), c.out);
    }
}

TEST(Sanitiser, NoControlReachesACellOrTheBytesWritten) {
    HeadlessBackend backend(60, 6);
    auto t = Terminal::create(backend).value();
    // The hostile text goes in through each writing path: set_string, set_symbol with a bare ESC,
    // a Paragraph under a titled Block, and a Table cell.
    ASSERT_TRUE(t.draw([](Frame& f) {
        f.buffer().set_string(0, 0, kHostile, Style{});
        f.buffer().set_symbol(59, 0, "\x1b", Style{});
        f.render(Paragraph(Line(kHostile)).block(Block().title(Line(kHostile))), Rect{0, 1, 60, 3});
        f.render(Table({Row({TableCell(kHostile)})}, {Constraint::percentage(100)}), Rect{0, 4, 60, 2});
    }).ok());

    for (const Cell& c : t.last_frame().cells())
        for (char32_t cp : decode(c.symbol())) EXPECT_FALSE(is_control(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    // The plain prefix must survive, showing the text was cleaned and not thrown away.
    EXPECT_EQ(t.last_frame().row_text(0).substr(0, 2), "ok");

    const Buffer& frame = t.last_frame();
    // Diffing against a blank buffer of the same area gives the updates for the whole frame, which
    // are then encoded as they would be sent.
    std::vector<CellUpdate> all = Terminal::diff(Buffer(frame.area()), frame);
    const std::string bytes = encode_updates(all);
    // Take out the sequences the encoder makes itself (CSI ... final byte);
    // nothing else may be a control.
    std::string rest;
    // Skips each ESC [ sequence: parameter bytes 0x30 to 0x3F, then a final byte that must be H or
    // m; any other use of ESC fails the test.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b') {
            ASSERT_LT(i + 1, bytes.size());
            ASSERT_EQ(bytes[i + 1], '[') << "only CSI sequences are ours";
            std::size_t j = i + 2;
            while (j < bytes.size() && (bytes[j] >= 0x30 && bytes[j] <= 0x3F)) ++j;
            ASSERT_LT(j, bytes.size());
            ASSERT_TRUE(bytes[j] == 'H' || bytes[j] == 'm') << bytes[j];
            i = j;
            continue;
        }
        rest += bytes[i];
    }
    for (char32_t cp : decode(rest)) EXPECT_FALSE(is_control(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    // NUL and BEL are checked by byte as well.
    EXPECT_EQ(rest.find('\0'), std::string::npos);
    EXPECT_EQ(rest.find('\x07'), std::string::npos);
}

TEST(Sanitiser, CombiningMarksCannotGrowACellWithoutBound) {
    Buffer buf(Rect{0, 0, 3, 1});
    std::string flood = "a";
    // A letter followed by 1000 copies of U+0301; the cell's symbol must stay within 32 bytes and
    // the b after them must still land in the next cell.
    for (int i = 0; i < 1000; ++i) flood += "\xcc\x81";
    buf.set_string(0, 0, flood + "b", Style{});
    EXPECT_LE(buf.at(0, 0).symbol().size(), 32u);
    EXPECT_EQ(buf.at(1, 0).symbol(), "b");
}

TEST(BufferCells, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    struct Case {
        const char* name;
        std::uint16_t x;
        std::string text;
        std::string row;
    };
    // 中 fills cells 1 and 2, cell 2 as its continuation. Writing over either half blanks the
    // other: x at 2 leaves cell 1 blank, x at 1 leaves cell 2 blank, and ab at 0 overwrites cell 1
    // and so blanks cell 2.
    const Case cases[] = {
        {"right half", 2, "x", "  x "},
        {"left half", 1, "x", " x  "},
        {"wide over the right half", 2, "文", "  文"},
        {"narrow before", 0, "ab", "ab  "},
    };
    for (const Case& c : cases) {
        Buffer buf(Rect{0, 0, 4, 1});
        buf.set_string(1, 0, "中", Style{});
        buf.set_string(c.x, 0, c.text, Style{});
        EXPECT_EQ(buf.row_text(0), c.row) << c.name;
        // Every continuation cell left over must follow a cell of width 2.
        for (std::uint16_t x = 0; x < 4; ++x) {
            const Cell& cell = buf.at(x, 0);
            if (cell.is_continuation()) {
                ASSERT_GT(x, 0);
                EXPECT_EQ(buf.at(static_cast<std::uint16_t>(x - 1), 0).width(), 2) << c.name;
            }
        }
    }
}

TEST(BufferCells, WritesOutsideTheBufferAreIgnored) {
    // The buffer covers x 2 to 4 and y 2 to 3; every position below is absolute.
    Buffer buf(Rect{2, 2, 3, 2});
    // Row 0 lies outside, so nothing is written and the count is 0.
    EXPECT_EQ(buf.set_string(0, 0, "abc", Style{}), 0);
    // At (4, 3) only x fits; y and z would fall past the right edge.
    buf.set_string(4, 3, "xyz", Style{});
    buf.set_symbol(9, 9, "q", Style{});
    buf.set_style(Rect{0, 0, 100, 100}, Style{}.with_bold());
    // reset touches only column 3 where it overlaps, so (3, 3) loses the bold that (2, 2) keeps.
    buf.reset(Rect{3, 0, 1, 100});
    EXPECT_EQ(buf.lines(), (std::vector<std::string>{"   ", "  x"}));
    EXPECT_TRUE(buf.at(2, 2).style.bold);
    EXPECT_FALSE(buf.at(3, 3).style.bold);
}

TEST(StylePatch, ColoursOfTheUpperStyleWinAndBoldAdds) {
    const Style row = fg(Color::Gray).bg(Color::Black);
    // patch lays its argument over the row style: a colour it sets replaces the row's, an unset
    // one keeps it, and bold is added and kept when the patch has none.
    EXPECT_EQ(row.patch(fg(Color::Green)), fg(Color::Green).bg(Color::Black));
    EXPECT_EQ(row.patch(Style{}), row);
    EXPECT_EQ(row.patch(Style{}.with_bold()), row.with_bold());
    EXPECT_EQ(row.with_bold().patch(fg(Color::Red)), fg(Color::Red).bg(Color::Black).with_bold());
}

}  // namespace
}  // namespace halvoran::tui
