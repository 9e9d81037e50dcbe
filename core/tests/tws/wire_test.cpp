/*
 * Tests the wire codec one piece at a time. FieldReader pulls typed values from a NUL-separated
 * payload and, instead of throwing, notes failures for ok() and problem() to report. FieldWriter
 * builds a length-prefixed frame and refuses at finish() any content that would break it.
 * FrameBuffer puts frames back together from chunks of any size and refuses oversized ones.
 * payload() builds reader input the way the wire lays it out.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halvoran::tws::wire {
namespace {

// Every field ends with a NUL, so {"4", "2"} becomes the 4 bytes "4\0" "2\0".
std::string payload(std::initializer_list<std::string_view> fields) {
    std::string p;
    for (auto f : fields) {
        p += f;
        p.push_back('\0');
    }
    return p;
}

TEST(TwsWire, NumbersReadAsTwsMeansThem) {
    struct Row {
        const char* text;
        std::optional<double> want;
    };
    // An empty field, the largest double and NaN all read as unset (nullopt) while ok() stays
    // true; "Infinity" reads as infinity.
    const Row rows[] = {
        {"0.0", 0.0},
        {"196.52", 196.52},
        {"1.0E-4", 1e-4},
        {"1.0e-4", 1e-4},
        {"-20", -20.0},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"", std::nullopt},
        {"1.7976931348623157E308", std::nullopt},
        {"NaN", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string f_bytes = payload({row.text});
        FieldReader f(f_bytes);
        EXPECT_EQ(f.d(), row.want);
        EXPECT_TRUE(f.ok());
    }
    // Trailing junk, a leading blank, a decimal comma and an exponent that overflows each give
    // nullopt and mark the reader bad.
    for (const char* bad : {"12x", " 1", "1,5", "1e999"}) {
        SCOPED_TRACE(bad);
        const std::string f_bytes = payload({bad});
        FieldReader f(f_bytes);
        EXPECT_FALSE(f.d().has_value());
        EXPECT_FALSE(f.ok());
    }
}

// 2147483647 is the largest int, which max_i() reads as unset. dec() reads both an empty field and
// the largest 64-bit value as unset. The last field, 2147483648, is one past the int range.
TEST(TwsWire, IntsAndTheirUnsetForms) {
    const std::string f_bytes = payload({"", "-1", "2147483647", "", "2147483647", "9223372036854775807", "2147483648"});
    FieldReader f(f_bytes);
    EXPECT_EQ(f.i(), 0);  // a plain int field left empty is 0
    EXPECT_EQ(f.i(), -1);
    EXPECT_EQ(f.max_i(), std::nullopt);
    EXPECT_EQ(f.max_i(), std::nullopt);
    EXPECT_EQ(f.dec(), std::nullopt);
    EXPECT_EQ(f.dec(), std::nullopt);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f.i(), 0);
    EXPECT_FALSE(f.ok()) << "an int out of range is a decode failure";
}

TEST(TwsWire, MissingFieldsMakeTheReaderBadNotCrash) {
    const std::string f_bytes = payload({"4", "2"});
    FieldReader f(f_bytes);
    // Skipping both fields leaves nothing to read, so the text() that follows finds no field.
    f.skip(2);
    EXPECT_EQ(f.text(), "");
    EXPECT_FALSE(f.ok());
    EXPECT_NE(f.problem().find("too few fields"), std::string::npos);
}

TEST(TwsWire, EscapesDecodeOnlyWhenAsked) {
    struct Row {
        const char* text;
        const char* want;
    };
    const Row rows[] = {
        {"Caf\\u00e9", "Caf\xc3\xa9"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"lone \\ud83d here", "lone \xef\xbf\xbd here"},
        {"not \\u00zz hex", "not \\u00zz hex"},
        {"short \\u00", "short \\u00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string on_bytes = payload({row.text});
        FieldReader on(on_bytes);
        EXPECT_EQ(on.escaped_text(true), row.want);
        const std::string off_bytes = payload({row.text});
        FieldReader off(off_bytes);
        EXPECT_EQ(off.escaped_text(false), row.text);
    }
}

// Text fields take only printable ASCII. NUL, tab, DEL and non-ASCII bytes each make finish()
// fail, and so does a NaN double.
TEST(TwsWire, WriterRefusesWhatWouldCorruptTheFrame) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"plain", "AAPL", true},
        {"blank and punctuation", "BRK B.~", true},
        {"NUL", std::string("A\0B", 3), false},
        {"tab", "A\tB", false},
        {"DEL", "A\x7f", false},
        {"UTF-8", "Caf\xc3\xa9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FieldWriter w("TEST");
        w.i(1).text("symbol", row.text);
        auto frame = std::move(w).finish();
        EXPECT_EQ(frame.ok(), row.ok);
    }
    FieldWriter nan("TEST");
    nan.d(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(std::move(nan).finish().ok());
}

TEST(TwsWire, WriterLaysOutFramesAndNumbers) {
    FieldWriter w("START_API");
    w.i(71).i(2).i(2001).literal("");
    auto frame = std::move(w).finish();
    ASSERT_TRUE(frame.ok());
    // The length 0x0b = 11 counts "71\0" (3), "2\0" (2), "2001\0" (5) and the empty field's NUL
    // (1), which makes 15 bytes with the prefix.
    EXPECT_EQ(frame.value(), std::string("\0\0\0\x0b" "71\0" "2\0" "2001\0\0", 15));

    FieldWriter n("N");
    n.d(150.25).d(1e-5).d(0).dec(0.5).dec(1234567).max_d(std::nullopt).b(true);
    auto nums = std::move(n).finish();
    ASSERT_TRUE(nums.ok());
    // substr(4) drops the length prefix. Doubles use the shortest form (1e-5 gives "1e-05", 0
    // gives "0"), an unset max_d is empty, and true is "1".
    EXPECT_EQ(nums.value().substr(4), payload({"150.25", "1e-05", "0", "0.5", "1234567", "", "1"}));
}

TEST(TwsWire, FramesAreReassembledAndOversizedOnesRefused) {
    // The 3-byte payload "9\0" "1" is fed one byte at a time. next() yields nothing and no error
    // until the seventh byte completes the frame.
    const std::string a = std::string("\0\0\0\x03" "9\0" "1", 7);
    FrameBuffer frames;
    for (std::size_t k = 0; k < a.size(); ++k) {
        frames.append(a.substr(k, 1));
        auto next = frames.next();
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next.value().has_value(), k + 1 == a.size());
    }
    // The prefix 0x01000000 announces 16777216 bytes. It is refused as soon as the four length
    // bytes are in, before any payload arrives.
    frames.append(std::string("\x01\0\0\0", 4));
    auto big = frames.next();
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("above the limit"), std::string::npos);
}

}  // namespace
}  // namespace halvoran::tws::wire
