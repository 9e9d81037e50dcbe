/*
 * Checks that the terminal input decoder turns raw bytes into key, mouse, paste and focus events,
 * both through the one-shot decode_input and through an InputDecoder fed in pieces. Small builders
 * make the expected events, and show renders a list through describe so a mismatch prints readably
 * before the exact comparison. The stateful tests call feed, then timeout to flush or drop an
 * unfinished sequence, and use pending, in_paste and drop_paste to check what is held between
 * reads. Table-driven cases pair each byte string with the events it must yield, in order.
 */
#include "halvoran/tui/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoran::tui {
namespace {

// Single-letter modifier masks keep the case tables short; they combine with |, so C | S is
// Ctrl+Shift.
constexpr std::uint8_t S = KeyModifiers::Shift;
constexpr std::uint8_t C = KeyModifiers::Ctrl;
constexpr std::uint8_t A = KeyModifiers::Alt;

// Each builder takes the modifiers as a plain bit mask, 0 meaning none, and wraps it in
// KeyModifiers.
Event ch(char32_t c, std::uint8_t m = 0) { return char_press(c, KeyModifiers{m}); }
Event nk(Key k, std::uint8_t m = 0) { return key_press(KeyCode::named(k), KeyModifiers{m}); }
// fk takes the function key's number, so fk(5) is F5.
Event fk(std::uint8_t n, std::uint8_t m = 0) { return key_press(KeyCode::function(n), KeyModifiers{m}); }

// Joins the describe text of every event, each in brackets, so a failed comparison shows the whole
// sequence; an empty list gives an empty string.
std::string show(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) out += "[" + describe(e) + "]";
    return out;
}

// One table row: a label reported on failure, the input bytes, and the events they must decode to,
// in order.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> expected;
};

// Byte strings as tmux 3.3 (TERM=tmux-256color) sends them for `send-keys`.
TEST(InputDecoder, BytesCapturedFromTmux) {
    // In the CSI rows the second parameter is one plus the modifier bits Shift 1, Alt 2 and Ctrl
    // 4: ;2 is Shift, ;3 Alt, ;5 Ctrl and ;6 is 1 + 1 + 4, Ctrl+Shift.
    const std::vector<Case> cases = {
        {"Alt+1", "\x1b" "1", {ch(U'1', A)}},
        {"bang carries no Shift", "!", {ch(U'!')}},
        {"upper-case X carries Shift", "X", {ch(U'X', S)}},
        {"Ctrl+C is a key", "\x03", {ch(U'c', C)}},
        {"Enter", "\r", {nk(Key::Enter)}},
        {"Ctrl+J stays apart from Enter", "\n", {ch(U'j', C)}},
        {"Tab", "\t", {nk(Key::Tab)}},
        {"Shift+Tab", "\x1b[Z", {nk(Key::BackTab, S)}},
        {"Shift+Up", "\x1b[1;2A", {nk(Key::Up, S)}},
        {"Ctrl+Right", "\x1b[1;5C", {nk(Key::Right, C)}},
        {"Alt+Up", "\x1b[1;3A", {nk(Key::Up, A)}},
        {"Ctrl+Shift+Left", "\x1b[1;6D", {nk(Key::Left, C | S)}},
        {"Home", "\x1b[1~", {nk(Key::Home)}},
        {"End", "\x1b[4~", {nk(Key::End)}},
        {"Delete", "\x1b[3~", {nk(Key::Delete)}},
        {"Insert", "\x1b[2~", {nk(Key::Insert)}},
        {"PageUp", "\x1b[5~", {nk(Key::PageUp)}},
        {"PageDown", "\x1b[6~", {nk(Key::PageDown)}},
        {"F1", "\x1bOP", {fk(1)}},
        {"F5", "\x1b[15~", {fk(5)}},
        {"F12", "\x1b[24~", {fk(12)}},
        {"Shift+F5", "\x1b[15;2~", {fk(5, S)}},
        {"Backspace", "\x7f", {nk(Key::Backspace)}},
        {"Ctrl+H", "\b", {nk(Key::Backspace)}},
        {"Alt+x", "\x1bx", {ch(U'x', A)}},
        {"a lone ESC", "\x1b", {nk(Key::Esc)}},
        {"ESC ESC", "\x1b\x1b", {nk(Key::Esc), nk(Key::Esc)}},
        {"a paste is one event", "\x1b[200~aq!b\x1b[201~", {PasteEvent{"aq!b"}}},
        {"focus gained", "\x1b[I", {FocusEvent{true}}},
        {"focus lost", "\x1b[O", {FocusEvent{false}}},
        {"an unknown CSI is dropped whole", "\x1b[99;7y", {}},
        {"UTF-8 character", "\xc3\xa9", {ch(U'é')}},
    };
    // The string comparison gives a readable diff; the second check compares the Event values
    // themselves with ==.
    for (const Case& c : cases) {
        EXPECT_EQ(show(decode_input(c.bytes)), show(c.expected)) << c.name;
        EXPECT_EQ(decode_input(c.bytes), c.expected) << c.name;
    }
}

TEST(InputDecoder, OtherForms) {
    // ;8 is 1 + 1 + 2 + 4, all three modifiers; ;9 is 1 + 8, a bit with no KeyModifiers flag, so
    // plain Up remains. SGR mouse positions are one-based on the wire and zero-based in
    // MouseEvent, so 10;5 becomes column 9, row 4; button 81 is 64 for a wheel, 16 for Ctrl and 1
    // for downward. In the X10 report each byte is offset by 32 and each position by one more, so
    // space is button 0 and ! is coordinate 0.
    const std::vector<Case> cases = {
        {"SS3 arrows and Home/End", "\x1bOA\x1bOH\x1bOF", {nk(Key::Up), nk(Key::Home), nk(Key::End)}},
        {"CSI Home/End letters", "\x1b[H\x1b[F", {nk(Key::Home), nk(Key::End)}},
        {"rxvt Home/End", "\x1b[7~\x1b[8~", {nk(Key::Home), nk(Key::End)}},
        {"F2-F4 CSI with modifiers", "\x1b[1;5Q\x1b[1;2R\x1b[1;3S", {fk(2, C), fk(3, S), fk(4, A)}},
        {"F6-F11", "\x1b[17~\x1b[21~\x1b[23~", {fk(6), fk(10), fk(11)}},
        {"Ctrl+Alt+Shift+Up", "\x1b[1;8A", {nk(Key::Up, S | A | C)}},
        {"Meta bit has no key of ours", "\x1b[1;9A", {nk(Key::Up)}},
        {"Ctrl+Shift+Tab", "\x1b[1;6Z", {nk(Key::BackTab, S | C)}},
        {"Ctrl+Space", std::string("\0", 1), {ch(U' ', C)}},
        {"Ctrl+backslash", "\x1c", {ch(U'\\', C)}},
        {"Alt+Enter", "\x1b\r", {nk(Key::Enter, A)}},
        {"Alt+Ctrl+a", "\x1b\x01", {ch(U'a', C | A)}},
        {"Alt+Shift+A", "\x1b" "A", {ch(U'A', S | A)}},
        {"Alt+non-ASCII", "\x1b\xc3\xa9", {ch(U'é', A)}},
        {"old-style Alt prefix on a sequence", "\x1b\x1b[A", {nk(Key::Up, A)}},
        {"ESC then a letter key is Alt+letter", "\x1b\x1bq", {nk(Key::Esc), ch(U'q', A)}},
        {"keypad Enter", "\x1bOM", {nk(Key::Enter)}},
        {"a cursor position report is dropped", "\x1b[12;40R", {}},
        {"a private answer is dropped", "\x1b[?62;c", {}},
        {"intermediate bytes are dropped", "\x1b[0 q", {}},
        {"a stray paste end is dropped", "\x1b[201~", {}},
        {"unknown SS3 is dropped", "\x1bOz", {}},
        {"a broken sequence drops only its start", "\x1b[1;\x03", {ch(U'c', C)}},
        {"ESC inside a sequence starts a new one", "\x1b[1\x1b[B", {nk(Key::Down)}},
        {"an incomplete CSI at the time-out is dropped", "\x1b[1;5", {}},
        {"ESC [ alone at the time-out is Alt+[", "\x1b[", {ch(U'[', A)}},
        {"invalid UTF-8 is dropped", "\xff" "a\xc3", {ch(U'a')}},
        {"a C1 control is not a key", "\xc2\x9b" "b", {ch(U'b')}},
        {"SGR mouse press", "\x1b[<0;10;5M", {MouseEvent{MouseKind::Down, 0, 9, 4, {}}}},
        {"SGR mouse release", "\x1b[<2;1;1m", {MouseEvent{MouseKind::Up, 2, 0, 0, {}}}},
        {"SGR wheel with Ctrl", "\x1b[<81;3;4M", {MouseEvent{MouseKind::ScrollDown, 0, 2, 3, KeyModifiers{C}}}},
        {"X10 mouse report", "\x1b[M !!", {MouseEvent{MouseKind::Down, 0, 0, 0, {}}}},
        {"paste keeps line breaks and escapes", "\x1b[200~a\r\x1b[Ab\x1b[201~", {PasteEvent{"a\r\x1b[Ab"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(decode_input(c.bytes)), show(c.expected)) << c.name;
        EXPECT_EQ(decode_input(c.bytes), c.expected) << c.name;
    }
}

// Builds a CSI with 70 zero parameter bytes and the given tail; the cases below expect this to be
// dropped while 58 zeros before 1;5A still decode, so the length cap lies between those two sizes.
std::string overlong_csi(std::string_view tail) { return "\x1b[" + std::string(70, '0') + std::string(tail); }

// The console reads whatever the terminal has written so far; a sequence
// may be cut anywhere and must come out the same.
TEST(InputDecoder, EverySplitPointGivesTheSameEvents) {
    // The over-long cases expect the whole sequence swallowed through its final byte, leaving only
    // the z after it, except where a control byte breaks it off and decodes as a key of its own.
    const std::vector<Case> cases = {
        {"keys, sequences and a paste last",
         "a\x1b[1;2A\xc3\xa9\x1bOP\x1b[15~\x1b" "1\x1b[<0;2;3M\x1b[Z\x1b[200~q!\x1b[201~",
         {ch(U'a'), nk(Key::Up, S), ch(U'é'), fk(1), fk(5), ch(U'1', A),
          MouseEvent{MouseKind::Down, 0, 1, 2, {}}, nk(Key::BackTab, S), PasteEvent{"q!"}}},
        {"an over-long sequence is dropped whole", overlong_csi("1;5A") + "z", {ch(U'z')}},
        {"an over-long sequence with intermediates", overlong_csi("1 q") + "z", {ch(U'z')}},
        {"an over-long sequence broken off", overlong_csi("1\x03") + "z", {ch(U'c', C), ch(U'z')}},
        {"an over-long sequence after the Alt prefix", "\x1b" + overlong_csi("1;5A") + "z", {ch(U'z')}},
        {"just within the cap", "\x1b[" + std::string(58, '0') + "1;5A", {nk(Key::Up, C)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(decode_input(c.bytes)), show(c.expected));
        // cut runs from 1 to size - 1, so both halves are never empty; a 3-byte input is cut at 1
        // and at 2.
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            InputDecoder d;
            std::vector<Event> got = d.feed(c.bytes.substr(0, cut));
            for (Event& e : d.feed(c.bytes.substr(cut))) got.push_back(std::move(e));
            // The final timeout emits or drops whatever is still held, so the collected events
            // must equal the one-shot decode of the whole input.
            for (Event& e : d.timeout()) got.push_back(std::move(e));
            EXPECT_EQ(show(got), show(c.expected)) << "cut at " << cut;
        }
    }
}

// Keys typed later arrive in reads of their own; what shares a read with a
// paste's end came with the paste.
TEST(InputDecoder, PastedTextNeverActsAsKeys) {
    // The bracketed-paste start and end markers.
    const std::string start = "\x1b[200~";
    const std::string end = "\x1b[201~";
    // Each read is fed on its own and its events checked on their own, since what matters is which
    // read an event lands in.
    struct ReadsCase {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::vector<Event>> expected;  // per read
    };
    // Per these cases, after a paste's end marker the rest of that read is discarded, further end
    // markers included, so a q inside the pasted text never acts as a key; only later reads decode
    // again. In the cap case 1u << 20 bytes of text, 1048576, give no event and the end marker
    // closes the paste without one.
    const std::vector<ReadsCase> cases = {
        {"an end marker in the text", {start + "a" + end + "q" + end, "q"}, {{PasteEvent{"a"}}, {ch(U'q')}}},
        {"two end markers in the text", {start + "a" + end + "q" + end + "!" + end, "x"},
         {{PasteEvent{"a"}}, {ch(U'x')}}},
        {"keys after the end in the same read", {start + "a" + end + "!q"}, {{PasteEvent{"a"}}}},
        {"the real end cut between reads", {start + "a" + end + "q\x1b[20", "1~x"}, {{PasteEvent{"a"}}, {ch(U'x')}}},
        {"a stray end marker is ignored", {end + "q"}, {{ch(U'q')}}},
        {"a paste over the size cap yields nothing",
         {start + std::string(1u << 20, 'q'), "q!" + end, "x"}, {{}, {}, {ch(U'x')}}},
    };
    for (const ReadsCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputDecoder d;
        for (std::size_t r = 0; r < c.reads.size(); ++r) {
            EXPECT_EQ(show(d.feed(c.reads[r])), show(c.expected[r])) << "read " << r;
        }
        // After every case nothing may be held and the decoder must be out of paste mode.
        EXPECT_TRUE(d.timeout().empty());
        EXPECT_FALSE(d.in_paste());
    }
}

TEST(InputDecoder, AnUnfinishedPasteIsDroppedAndKeysWorkAgain) {
    // An unfinished paste outlives timeout; only drop_paste ends it, after which an ordinary key
    // decodes again.
    const std::vector<std::string> unfinished = {
        "\x1b[200~buy q!",
        "\x1b[200~a\x1b[20",                              // part of an end marker held
        "\x1b[200~" + std::string((1u << 20) + 10, 'q'),  // past the size cap too
    };
    for (const std::string& bytes : unfinished) {
        // The trace shows only the first 16 bytes, since one input is over a megabyte long.
        SCOPED_TRACE(bytes.substr(0, 16));
        InputDecoder d;
        EXPECT_TRUE(d.feed(bytes).empty());
        EXPECT_TRUE(d.in_paste());
        EXPECT_TRUE(d.timeout().empty());
        d.drop_paste();
        EXPECT_FALSE(d.in_paste());
        EXPECT_EQ(d.feed("q"), std::vector<Event>{ch(U'q')});
    }
}

TEST(InputDecoder, LoneEscWaitsForTheTimeOut) {
    InputDecoder d;
    // A lone ESC may begin a sequence, so feed holds it and pending reports it; only timeout turns
    // it into Esc, and a second timeout has nothing left to give.
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_TRUE(d.pending());
    // The rest of the sequence arrives before the time-out: no Esc at all.
    EXPECT_EQ(d.feed("[A"), std::vector<Event>{nk(Key::Up)});
    EXPECT_FALSE(d.pending());

    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_EQ(d.timeout(), std::vector<Event>{nk(Key::Esc)});
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(d.timeout().empty());
}

TEST(InputDecoder, PasteIsNeverCutIntoKeysByATimeOut) {
    InputDecoder d;
    EXPECT_TRUE(d.feed("\x1b[200~buy q").empty());
    EXPECT_TRUE(d.in_paste());
    // Unlike a held ESC, an open paste is not pending, so timeout leaves it alone, even while part
    // of an end marker is held after the next feed.
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(d.timeout().empty());
    EXPECT_TRUE(d.feed("!\x1b[20").empty());
    EXPECT_TRUE(d.timeout().empty());
    EXPECT_EQ(d.feed("1~"), (std::vector<Event>{PasteEvent{"buy q!"}}));
    EXPECT_FALSE(d.in_paste());
    EXPECT_EQ(d.feed("x"), std::vector<Event>{ch(U'x')});
}

TEST(InputDecoder, PastedInvalidUtf8IsRepaired) {
    // Inside a paste an invalid byte becomes U+FFFD, encoded EF BF BD, where outside a paste it
    // would be dropped.
    EXPECT_EQ(decode_input("\x1b[200~a\xff\x1b[201~"), std::vector<Event>{PasteEvent{"a\xEF\xBF\xBD"}});
}

TEST(InputDecoder, GarbageNeverGrowsTheHeldBytesWithoutBound) {
    InputDecoder d;
    // 200 parameter bytes, then a million more, never reach a final byte, and each feed must
    // return nothing.
    std::string junk = "\x1b[";
    junk += std::string(200, '1');
    EXPECT_TRUE(d.feed(junk).empty());
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(d.feed(std::string(10000, '1')).empty());
    // Its final byte ends it and goes with it.
    EXPECT_TRUE(d.feed("z").empty());
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.feed("y"), std::vector<Event>{ch(U'y')});
    // At the time-out an unfinished one is over too.
    EXPECT_TRUE(d.feed(junk).empty());
    EXPECT_TRUE(d.pending());
    EXPECT_TRUE(d.timeout().empty());
    // After timeout the unfinished sequence is gone, so this 1 is an ordinary character, not one
    // more parameter byte.
    EXPECT_EQ(d.feed("1"), std::vector<Event>{ch(U'1')});
}

}  // namespace
}  // namespace halvoran::tui
