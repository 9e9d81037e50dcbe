// The stream reader against the tree reader it replaced (reference/), with
// the debug switch on: the same messages, the same failure texts and the
// same "[ws]" lines for every JSON text that the stream and record tests
// spell out, for the paper account's frames, and for many generated parts:
// missing, null, wrong-typed, repeated and unknown fields, deep nesting,
// huge numbers, escapes, NUL bytes, invalid UTF-8 and broken text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dxtrade/frame.hpp"
#include "dxtrade/message_reader.hpp"
#include "fake_dxtrade/paper_account.hpp"
#include "halvoran/json_events.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/order_json.hpp"
#include "halvoran/text.hpp"
#include "message_text.hpp"
#include "reference/tree_reader.hpp"
#include "ws_debug_on.hpp"

namespace halvoran::dxtrade {
namespace {

using namespace testing_support;

// --- what is compared ---------------------------------------------------------

std::string number_text(const std::optional<double>& v) {
    // An absent value prints as "-", which no %a rendering ever is, so absent and present numbers
    // never print alike.
    if (!v) return "-";
    // 48 bytes is room for any %a rendering of a double; the longest, such as
    // "-0x1.fffffffffffffp+1023", is 24 characters.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%a", *v);  // exact, and -0 is not 0
    return buf;
}

// Streams the integers and strings (times, ids, logins) that need no exact float rendering; absent
// prints "-".
template <class T>
std::string opt_text(const std::optional<T>& v) {
    if (!v) return "-";
    std::ostringstream out;
    out << *v;
    return out.str();
}

// Every field of a message in a text, so that a difference shows by name and
// numbers compare exactly (5.0 is not 5, -0.0 is not 0.0).
std::string fingerprint(const WsMessage& m) {
    // Starts from message_text and, for the four kinds below, adds their fields one by one; any
    // other kind is compared by message_text alone.
    std::string out = message_text(m);
    if (const auto* o = m.get_if<WsMessage::Orders>()) {
        out += " account=" + o->account_id;
        for (const Order& order : o->orders) {
            // One line per order: its JSON text, then the fields compared apart from it, with
            // quantity and limit price in hex float so that 5 and 5.0000000001 differ.
            out += "\n  " + order_json_text(order) + " instruments=" +
                   (order.instruments ? order.instruments->text() : "-") + " created=" + opt_text(order.created_time) +
                   " modified=" + opt_text(order.modified_time) + " lastFill=" + opt_text(order.last_fill_time) +
                   " quantity=" + number_text(order.quantity) + " limit=" + number_text(order.limit_price);
        }
    } else if (const auto* p = m.get_if<WsMessage::Positions>()) {
        out += " account=" + p->account_id;
        for (const Position& q : p->positions) {
            // An absent position key prints "-", while a key whose two members are both absent
            // prints "-/-", so the two cases stay apart.
            out += "\n  uid=" + opt_text(q.uid) + " accountId=" + opt_text(q.account_id) + " key=" +
                   (q.position_key ? opt_text(q.position_key->instrument_id) + "/" + opt_text(q.position_key->position_code)
                                   : "-") +
                   " quantity=" + number_text(q.quantity) + " cost=" + number_text(q.cost) +
                   " costBasis=" + number_text(q.cost_basis) + " openCost=" + number_text(q.open_cost) +
                   " marginRate=" + number_text(q.margin_rate) + " time=" + opt_text(q.time) +
                   " modified=" + opt_text(q.modified_time) + " user=" + opt_text(q.user_login) +
                   " takeProfit=" + (q.take_profit ? q.take_profit->text() : "-") +
                   " stopLoss=" + (q.stop_loss ? q.stop_loss->text() : "-") + " symbol=" + opt_text(q.symbol);
        }
    } else if (const auto* q = m.get_if<WsMessage::Quotes>()) {
        for (const Quote& x : q->quotes) {
            out += "\n  " + x.symbol + " " + number_text(x.bid) + " " + number_text(x.ask) + " " + number_text(x.last) +
                   " " + opt_text(x.time);
        }
    } else if (const auto* a = m.get_if<WsMessage::AccountMetrics>()) {
        const AccountMetrics& x = a->metrics;
        out += " account=" + a->account_id;
        // Pointers to the twelve metric members in a fixed order; a metric left out of this list
        // is not compared at all.
        for (const auto* v : {&x.available_funds, &x.open_pl, &x.equity, &x.initial_margin, &x.maintenance_margin,
                              &x.net_liquidation, &x.cash_without_loan, &x.stock_buying_power, &x.settled_funds,
                              &x.day_closed_pl, &x.day_net_pl, &x.day_open_pl}) {
            out += " " + number_text(*v);
        }
    } else if (const auto* u = m.get_if<WsMessage::Unhandled>()) {
        // Messages of other types keep their body, so it is compared as dumped JSON text.
        out += " as text " + dump_json(u->body, JsonFloats::Written);
    }
    return out;
}

// A text followed by json_events::kJsonTextPadding bytes that would change
// it if a parser took them for part of it, as a network buffer may hold.
struct PaddedCopy {
    // The padding is '9' bytes: for the text "5" the buffer holds "5999…", so a parser that read
    // past the view would get another number. bytes is declared before view, so it is built first;
    // view points into bytes, so a copied or moved PaddedCopy would still point at the old buffer.
    explicit PaddedCopy(const std::string& text)
        : bytes(text + std::string(json_events::kJsonTextPadding, '9')), view(bytes.data(), text.size()) {}
    std::string bytes;
    std::string_view view;
};

// The UTF-8 byte order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether simdjson must take the text itself: one JSON value of at most
// 64 KiB, without an integer that may lie beyond 64 bits (simdjson refuses
// those and nlohmann reads them as floats).
bool for_simdjson(std::string_view text) {
    // nlohmann's accept takes a NUL byte for the end of the text.
    if (text.find('\0') != std::string_view::npos || !nlohmann::json::accept(text)) return false;
    // One leading mark is skipped, as both readers do, before the size limit and the digit scan.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // Texts past 64 KiB go to the other parser, which GeneratedLongParts relies on.
    if (text.size() > 64 * 1024) return false;
    // Each maximal run of digits is checked, wherever it stands: integer part, fraction, exponent
    // or inside a string. So the check can only leave out more texts than the integers strictly
    // need.
    for (std::size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // A minus sign right before the run makes it negative; the run then must not exceed the
        // magnitude of the smallest 64-bit integer.
        const bool negative = from > 0 && text[from - 1] == '-';
        // Runs of 20 or more digits always fail, even 18446744073709551615; positive 19-digit runs
        // always pass. For equal lengths the string comparison is numeric: "-9223372036854775809"
        // fails, "-9223372036854775808" passes.
        if (i - from > 19 || (i - from == 19 && negative && text.substr(from, 19) > "9223372036854775808")) return false;
    }
    return true;
}

// Each read is preceded by take_lines(), whose result is thrown away, so the next take holds only
// the "[ws]" lines of that one read.
class Differential : public WsDebugLinesTest {
protected:
    // One part through both readers, the new one also parsing it where it
    // lies; true when all agree.
    bool same_part(const std::string& part) {
        take_lines();
        // The old reader runs once; its text and lines are the reference for both passes of the
        // new reader below.
        auto old_result = reference::tree_read_message(part);
        const std::vector<std::string> old_lines = take_lines();
        const std::string old_text =
            old_result ? fingerprint(old_result.value()) : "failed: " + json_error_text(old_result.error());
        const PaddedCopy padded(part);
        // Depends only on the part, so it is worked out once for both passes.
        const bool short_text = for_simdjson(part);
        bool same = true;
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(in_place ? "parsed in place" : "parsed from a copy");
            // The in-place pass reads the view over the padded buffer, so the bytes after the text
            // are really there.
            auto new_result = in_place ? read_ws_message(padded.view, true) : read_ws_message(part);
            const std::vector<std::string> new_lines = take_lines();
            ++compared_;
            // The fallback answers alike, so a text simdjson wrongly refused
            // shows only here.
            EXPECT_TRUE(!short_text || json_events::last_text_parser() == json_events::TextParser::Simdjson)
                << "simdjson did not read part: " << escape_controls(part);
            // Grows once per pass, like compared_, so GeneratedParts can require more than half of
            // all reads to be of such texts.
            simdjson_read_ += short_text ? 1 : 0;
            const std::string new_text =
                new_result ? fingerprint(new_result.value()) : "failed: " + json_error_text(new_result.error());
            // Values are compared only when both reads succeeded; when either failed, the failure
            // texts in the fingerprints must agree instead.
            const bool same_values = !old_result || !new_result || old_result.value() == new_result.value();
            EXPECT_EQ(new_text, old_text) << "part: " << escape_controls(part);
            EXPECT_EQ(new_lines, old_lines) << "part: " << escape_controls(part);
            EXPECT_TRUE(same_values) << "part: " << escape_controls(part);
            // A mismatch in either pass makes the whole part count as one failure.
            same = same && new_text == old_text && new_lines == old_lines && same_values;
        }
        return same;
    }

    // The frame counterpart of same_part: both readers split a whole frame, and all() renders its
    // tracking id ("-" when absent) and then each message's fingerprint on its own line.
    bool same_frame(const std::string& frame) {
        take_lines();
        const WsFrame old_frame = reference::tree_parse_frame(frame);
        const std::vector<std::string> old_lines = take_lines();
        auto all = [](const WsFrame& f) {
            std::string out = f.tracking_id ? *f.tracking_id : "-";
            for (const auto& m : f.messages) out += "\n" + fingerprint(m);
            return out;
        };
        const PaddedCopy padded(frame);
        bool same = true;
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(in_place ? "parsed in place" : "parsed from a copy");
            // parse_padded_ws_frame gets the view over the padded buffer, parse_ws_frame the plain
            // string.
            const WsFrame new_frame = in_place ? parse_padded_ws_frame(padded.view) : parse_ws_frame(frame);
            const std::vector<std::string> new_lines = take_lines();
            EXPECT_EQ(all(new_frame), all(old_frame)) << "frame: " << escape_controls(frame);
            EXPECT_EQ(new_lines, old_lines) << "frame: " << escape_controls(frame);
            same = same && all(new_frame) == all(old_frame) && new_lines == old_lines;
        }
        return same;
    }

    // Both counters live as long as the fixture, which gtest builds anew for each test, so each
    // test counts only its own reads.
    std::size_t compared_ = 0;
    std::size_t simdjson_read_ = 0;
};

// account_id is spliced in raw, so callers pass JSON: envelope("QUOTE", "12345", "[1]") gives
// {"type":"QUOTE","accountId":12345,"body":[1]}.
std::string envelope(const std::string& type, const std::string& account_id, const std::string& body) {
    return R"({"type":")" + type + R"(","accountId":)" + account_id + R"(,"body":)" + body + "}";
}

// The four types each collected text is wrapped as.
const char* const kTypes[] = {"ORDERS", "POSITIONS", "QUOTE", "ACCOUNT_METRICS"};

// --- the texts the other tests spell out ----------------------------------------

// The raw string literals of a C++ source, adjacent ones joined, and its plain
// literals that hold JSON-looking text.
std::vector<std::string> literals(const std::filesystem::path& file) {
    // The whole source is read at once; a file that cannot be opened gives no literals.
    std::ifstream in(file);
    const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string joined;
    bool joining = false;
    for (std::size_t i = 0; i < src.size();) {
        // A raw literal runs to the first )" after R"(, so only the plain R"( form is recognised.
        // When only spaces and newlines separate it from another R"(, the contents are joined, as
        // the compiler joins adjacent literals.
        if (src.compare(i, 3, "R\"(") == 0) {
            const std::size_t end = src.find(")\"", i + 3);
            // An unclosed raw literal ends the scan; whatever had been joined is still kept at the
            // end.
            if (end == std::string::npos) break;
            joined += src.substr(i + 3, end - i - 3);
            joining = true;
            i = end + 2;
            std::size_t j = i;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\n')) ++j;
            if (src.compare(j, 3, "R\"(") == 0) {
                i = j;
                continue;
            }
            out.push_back(joined);
            joined.clear();
            joining = false;
            continue;
        }
        // A plain literal opens at a quote not preceded by ' (the char literal '"') or R. It
        // closes at the next unescaped quote or at the line end.
        if (src[i] == '"' && (i == 0 || (src[i - 1] != '\'' && src[i - 1] != 'R'))) {
            std::string text;
            std::size_t j = i + 1;
            for (; j < src.size() && src[j] != '"' && src[j] != '\n'; ++j) {
                if (src[j] != '\\' || j + 1 >= src.size()) {
                    text.push_back(src[j]);
                    continue;
                }
                const char e = src[++j];
                switch (e) {
                    case 'n': text.push_back('\n'); break;
                    case 't': text.push_back('\t'); break;
                    case 'r': text.push_back('\r'); break;
                    case '0': text.push_back('\0'); break;
                    case 'x': {
                        int v = 0, n = 0;
                        while (n < 2 && j + 1 < src.size() && std::isxdigit(static_cast<unsigned char>(src[j + 1]))) {
                            // At most two hex digits are taken, each one alone: \x7F gives 7 × 16
                            // + 15 = 127.
                            v = v * 16 + std::stoi(std::string(1, src[++j]), nullptr, 16);
                            ++n;
                        }
                        text.push_back(static_cast<char>(v));
                        break;
                    }
                    default: text.push_back(e); break;
                }
            }
            // Only texts opening with { or [ are kept: "{\"a\":1}" is, "AAPL" is not.
            if (!text.empty() && (text[0] == '{' || text[0] == '[')) out.push_back(text);
            // Steps past the closing quote.
            i = j + 1;
            continue;
        }
        ++i;
    }
    if (joining) out.push_back(joined);
    return out;
}

// Texts come from three test folders under HALVORAN_SOURCE_DIR, and this file is left out so its
// own generator pieces are not taken as texts.
TEST_F(Differential, EveryJsonTextOfTheOtherTests) {
    std::vector<std::string> texts;
    for (const char* folder : {"core/tests/dxtrade", "core/tests/records", "tests/fake_dxtrade/tests"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(HALVORAN_SOURCE_DIR) / folder)) {
            if (entry.path().extension() != ".cpp" || entry.path().filename() == "stream_reader_differential_test.cpp") {
                continue;
            }
            for (auto& t : literals(entry.path())) texts.push_back(std::move(t));
        }
    }
    // A low count means the scan found far fewer texts than the folders hold, and the comparisons
    // below would prove little.
    ASSERT_GT(texts.size(), 300u);
    std::size_t failures = 0;
    for (const std::string& t : texts) {
        // Seventeen parts per text: the text alone, then for each of the four types as the body,
        // after one mark, after two marks, and wrapped with a numeric accountId.
        std::vector<std::string> parts = {t};
        for (const char* type : kTypes) {
            parts.push_back(envelope(type, R"("A-1")", t));
            parts.push_back(std::string(kByteOrderMark) + envelope(type, R"("A-1")", t));
            parts.push_back(std::string(kByteOrderMark) + std::string(kByteOrderMark) + envelope(type, R"("A-1")", t));
            parts.push_back(envelope(type, "12345", std::string(type) == "ACCOUNT_METRICS" ? R"({"allMetrics":)" + t + "}"
                                                                                          : "[" + t + "]"));
        }
        for (const std::string& part : parts) failures += same_part(part) ? 0 : 1;
        // Two frames per text, the second with a mark before the first copy.
        failures += same_frame("12|" + t + "|" + t) ? 0 : 1;
        failures += same_frame("12|" + std::string(kByteOrderMark) + t + "|" + t) ? 0 : 1;
        // Parts and frames count alike here; past 20 failures the loop stops, since more would
        // only lengthen the report.
        if (failures > 20) break;  // enough to read
    }
    EXPECT_EQ(failures, 0u) << "of " << compared_ << " parts";
}

TEST_F(Differential, ThePaperAccountsFrames) {
    for (const auto& frame : fake_dxtrade::paper_snapshot_frames({40, 300})) EXPECT_TRUE(same_frame(frame));
    EXPECT_TRUE(same_frame(fake_dxtrade::paper_quote_frame(3)));
}

// --- generated parts --------------------------------------------------------------

class Generator {
public:
    // All randomness comes from one mt19937 with a fixed seed. Engine sequences are fixed by the
    // standard, but the distributions are not, so the generated texts repeat only on the same
    // standard library.
    explicit Generator(unsigned seed) : rng_(seed) {}

    // A value in [0, n - 1]; n must be above zero, as each caller ensures (mutate checks for an
    // empty text first).
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

    // Nine times in ten no blank at all.
    std::string ws() { return chance(0.9) ? "" : pick({" ", "\n", "\t ", "\r\n  "}); }

    // One number in a hundred is from the broken list; of the rest, 30% are random integers and
    // the others come from the fixed list.
    std::string number() {
        static const char* const numbers[] = {
            "0", "1", "-1", "5", "100", "100.0", "1e3", "1E+3", "2.5", "-0", "-0.0", "0.1", "187.21", "1e16",
            "1.5e-7", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e308", "1e-400",
            "4.9e-324", "2.4e-324", "2147483648", "1700000000000", "1.7e12", "0.00001", "3.0", "1e+0", "-2E-2"};
        // Numbers no double holds, and texts that are no numbers.
        static const char* const broken[] = {"1e309", "-1e400", "1.7976931348623159e308", "01", "1.", "-", ".5",
                                             "1e", "+1", "0x10", "1e+"};
        if (chance(0.01)) return pick(broken);
        // below(2000000) gives 0 to 1999999, so the integers run from -1000000 to 999999.
        if (chance(0.3)) return std::to_string(static_cast<long long>(below(2000000)) - 1000000);
        return pick(numbers);
    }

    // Pieces hold JSON escapes as they appear in the text; "\\\"" writes backslash and quote.
    std::string string() {
        static const char* const pieces[] = {
            "AAPL", "MSFT", "", "x", "BUY", "SELL", "LIMIT", "O-1", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t",
            "\\u0000", "\\u001f", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xF0\x9F\x98\x80", "|", "\\u2028",
            "a b", "\x7F", "12.5", "NaN", "\xE2\x82\xAC"};
        // What no JSON string may hold: lone surrogates, bad escapes, raw
        // controls, invalid UTF-8 (stray, overlong, surrogate, too large, cut).
        static const char* const broken[] = {"\\ud800", "\\udc00x", "\\x", "\\u12", "\xFF", "\xC3(", "\xC0\xAF",
                                             "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x01", "\xE2\x82", "\t"};
        std::string out = "\"";
        // Zero to two pieces, one more in a fifth of cases, so zero to three; an empty string ""
        // comes out often.
        const std::size_t n = below(3) + (chance(0.2) ? 1 : 0);
        for (std::size_t i = 0; i < n; ++i) out += pick(pieces);
        if (chance(0.01)) out += pick(broken);
        // A raw NUL inside the quotes.
        if (chance(0.002)) out += std::string(1, '\0');
        return out + "\"";
    }

    std::string scalar() {
        // Six even cases: null, a flag, a number twice and a string twice.
        switch (below(6)) {
            case 0: return "null";
            case 1: return chance(0.5) ? "true" : "false";
            case 2:
            case 3: return number();
            default: return string();
        }
    }

    // Any value; `depth` levels of containers at most.
    std::string value(int depth) {
        // Depth zero or 55% of the time a scalar; of the rest, 2% become a 120 to 135 level nest
        // whatever the depth.
        if (depth <= 0 || chance(0.55)) return scalar();
        if (chance(0.02)) return deep(120 + static_cast<int>(below(16)));
        const bool object = chance(0.5);
        std::string out = object ? "{" : "[";
        // Zero to three members, so empty containers come out too.
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ",";
            out += ws();
            // Keys are mostly one of "a" to "d", so repeated keys are common; the others are
            // random strings, broken ones included.
            if (object) out += (chance(0.8) ? "\"" + std::string(1, static_cast<char>('a' + below(4))) + "\"" : string()) + ":";
            out += value(depth - 1);
        }
        return out + ws() + (object ? "}" : "]");
    }

    std::string deep(int levels) {
        std::string open, close;
        // Each level picks an array or an object: two levels, array then object, give [{"d":1}].
        // Closers are prepended, so they close in reverse order.
        for (int i = 0; i < levels; ++i) {
            const bool array = chance(0.5);
            open += array ? "[" : "{\"d\":";
            close.insert(0, array ? "]" : "}");
        }
        return open + "1" + close;
    }

    // A field value of the kind: s text, L lenient text, i integer, n number,
    // l lenient number, b flag, a any value, k position key, g legs, m metrics.
    std::string field(char kind) {
        // The kind is ignored here, so every field sometimes gets any value of depth 2.
        if (chance(0.03)) return value(2);  // the wrong kind, now and then
        switch (kind) {
            case 's': return chance(0.9) ? string() : "null";
            case 'L': return chance(0.6) ? string() : chance(0.7) ? number() : value(2);
            // Integers from 0 to 1999999999, or now and then any number text.
            case 'i': return chance(0.8) ? std::to_string(below(2000000000)) : number();
            case 'n':
            case 'l': return number();
            case 'b': return chance(0.5) ? "true" : "false";
            case 'a': return value(3);
            case 'k': return record(kPositionKey, 2);
            case 'g': {
                std::string out = "[";
                for (std::size_t i = 0, n = below(3); i < n; ++i) out += (i ? "," : "") + record(kLeg, 2);
                return out + "]";
            }
            // Covers 'm' and any letter not listed above.
            default: return record(kMetrics, 2);
        }
    }

    // One field of a record: its name and the kind letter that field() reads.
    struct Key {
        const char* name;
        char kind;
    };
    static constexpr Key kOrder[] = {
        {"account", 's'},     {"orderId", 'L'},         {"orderCode", 's'},      {"version", 'i'},
        {"clientOrderId", 's'}, {"actionCode", 's'},    {"legCount", 'i'},       {"type", 's'},
        {"instrument", 's'},  {"status", 's'},          {"finalStatus", 'b'},    {"side", 's'},
        {"tif", 's'},         {"legs", 'g'},            {"issueTime", 's'},      {"transactionTime", 's'},
        {"orderChainId", 'L'}, {"quantity", 'l'},       {"limitPrice", 'l'},     {"averagePrice", 'l'},
        {"filledQuantity", 'l'}, {"remainingQuantity", 'l'}, {"rejectReason", 's'}, {"timeInForce", 's'},
        {"instruments", 'a'}, {"createdTime", 'i'},     {"modifiedTime", 'i'},   {"lastFillTime", 'i'}};
    static constexpr Key kLeg[] = {{"instrument", 's'}, {"positionEffect", 's'}, {"price", 'l'},
                                   {"legRatio", 'l'},   {"quantity", 'l'},       {"filledQuantity", 'l'},
                                   {"remainingQuantity", 'l'}, {"averagePrice", 'l'}};
    static constexpr Key kPositionKey[] = {{"instrumentId", 'L'}, {"positionCode", 's'}};
    static constexpr Key kPosition[] = {
        {"uid", 's'},      {"accountId", 's'}, {"positionKey", 'k'}, {"quantity", 'n'}, {"cost", 'n'},
        {"costBasis", 'n'}, {"openCost", 'n'}, {"marginRate", 'n'},  {"time", 'i'},     {"modifiedTime", 'i'},
        {"userLogin", 's'}, {"takeProfit", 'a'}, {"stopLoss", 'a'},  {"symbol", 's'}};
    static constexpr Key kMetrics[] = {
        {"availableFunds", 'n'}, {"openPl", 'n'},    {"equity", 'n'},       {"initialMargin", 'n'},
        {"maintenanceMargin", 'n'}, {"netLiquidation", 'n'}, {"cashWithoutLoan", 'n'}, {"stockBuyingPower", 'n'},
        {"settledFunds", 'n'},   {"dayClosedPl", 'n'}, {"dayNetPl", 'n'},   {"dayOpenPl", 'n'}};
    static constexpr Key kQuote[] = {{"symbol", 's'}, {"bid", 'n'}, {"ask", 'n'}, {"markPrice", 'n'}, {"date", 'i'}};

    // Depth zero or 3% of the time a scalar instead of a record. The array form puts fields in
    // table order, and elements past N get any value.
    template <std::size_t N>
    std::string record(const Key (&keys)[N], int depth) {
        if (depth <= 0 || chance(0.03)) return scalar();
        if (chance(0.15)) {
            // The array form, sometimes too long.
            std::string out = "[";
            // Up to N + 2 elements, so up to two more than the table has.
            const std::size_t n = below(N + 3);
            for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + ws() + (i < N ? field(keys[i].kind) : value(1));
            return out + "]";
        }
        std::string out = "{";
        // Zero to N + 1 members; keys are drawn at random, so a key may come twice or not at all.
        const std::size_t n = below(N + 2);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ",";
            out += ws();
            if (chance(0.1)) {
                // One member in ten has an unknown key, numbered 0 to 2 so that these repeat too.
                out += "\"unknown" + std::to_string(below(3)) + "\":" + value(3);
                continue;
            }
            const Key& k = keys[below(N)];
            out += "\"" + std::string(k.name) + "\":" + ws() + field(k.kind);
            if (chance(0.08)) out += ",\"" + std::string(k.name) + "\":" + field(k.kind);  // repeated
        }
        return out + ws() + "}";
    }

    template <std::size_t N>
    std::string list(const Key (&keys)[N]) {
        // 5% of the time any value stands where the list should be; otherwise zero to four records
        // of depth 3.
        if (chance(0.05)) return value(2);
        std::string out = "[";
        for (std::size_t i = 0, n = below(5); i < n; ++i) out += std::string(i ? "," : "") + ws() + record(keys, 3);
        return out + "]";
    }

    std::string body(const std::string& type) {
        if (type == "ORDERS") return list(kOrder);
        if (type == "POSITIONS") return list(kPosition);
        if (type == "QUOTE") return list(kQuote);
        if (type == "ACCOUNT_METRICS") {
            // Half the time the usual object (20% with "other" first, 10% with a null allMetrics);
            // otherwise a one-element array, an empty or two-element array, or any value.
            switch (below(6)) {
                case 0: return "[" + field('m') + "]";
                case 1: return chance(0.5) ? "[]" : "[" + field('m') + "," + value(1) + "]";
                case 2: return value(2);
                default:
                    return "{" + std::string(chance(0.2) ? "\"other\":1," : "") + "\"allMetrics\":" +
                           (chance(0.1) ? "null" : field('m')) + "}";
            }
        }
        // Types outside the four get any value of depth 3.
        return value(3);
    }

    std::string part() {
        // ORDERS and QUOTE appear twice, so they come up more often; "orders" and the last three
        // are not among kTypes.
        static const char* const types[] = {"ORDERS", "POSITIONS", "QUOTE", "ACCOUNT_METRICS", "ORDERS",
                                            "QUOTE",  "TRADE",     "ACCOUNTS", "MESSAGE", "orders"};
        const std::string type = pick(types);
        const std::string body_text = body(type);
        // Half the time a quoted "ACC-0" to "ACC-2", otherwise any scalar.
        const std::string account = chance(0.5) ? "\"ACC-" + std::to_string(below(3)) + "\"" : scalar();
        std::string out;
        if (chance(0.12)) {
            // The array form, sometimes short or too long.
            out = "[" + ws() + "\"" + type + "\"";
            // n cuts the array: n = 0 gives ["TYPE"] alone, n = 3 adds account, body and one more
            // value.
            const std::size_t n = below(4);
            if (n >= 1) out += "," + account;
            if (n >= 2) out += "," + ws() + body_text;
            if (n >= 3) out += "," + value(1);
            out += "]";
        } else {
            // Type and body always come first; accountId (80%), extra (10%) and a repeated key
            // (3%) follow.
            std::vector<std::string> members = {"\"type\":" + ws() + (chance(0.97) ? "\"" + type + "\"" : scalar()),
                                                "\"body\":" + ws() + body_text};
            if (chance(0.8)) members.push_back("\"accountId\":" + account);
            if (chance(0.1)) members.push_back("\"extra\":" + value(3));
            if (chance(0.03)) members.push_back(pick({"\"type\":\"QUOTE\"", "\"body\":[]", "\"accountId\":1"}));
            // Mostly the type first, as servers write it; the body first sometimes.
            if (chance(0.2)) std::shuffle(members.begin(), members.end(), rng_);
            // Drops the first member: the type, unless the shuffle moved another one there.
            if (chance(0.05)) members.erase(members.begin());
            out = "{";
            for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + ws() + members[i];
            out += ws() + "}";
        }
        out = ws() + out + ws();
        // One random edit in twenty texts, which mostly breaks the JSON.
        if (chance(0.05)) mutate(out);
        // Both readers skip one leading byte order mark, and only one.
        if (chance(0.02)) out.insert(0, std::string(kByteOrderMark).append(chance(0.5) ? "" : kByteOrderMark));
        return out;
    }

    void mutate(std::string& text) {
        // The explicit length of 13 keeps the NUL byte and \xff; a view built from the pointer
        // alone would stop at the NUL.
        static constexpr std::string_view bytes("{}[],:\"\\0a \0\xff", 13);
        if (text.empty()) return;
        const std::size_t at = below(text.size());
        // Truncate at at (at = 0 empties the text), insert one byte, erase one byte or overwrite
        // one byte.
        switch (below(4)) {
            case 0: text.resize(at); break;
            case 1: text.insert(at, 1, bytes[below(bytes.size())]); break;
            case 2: text.erase(at, 1); break;
            default: text[at] = bytes[below(bytes.size())]; break;
        }
    }

private:
    // Also drives std::shuffle in part().
    std::mt19937 rng_;
};

// The suite reads a share of the generated sets; the ctest entry labelled
// "long" (HALVORAN_LONG_TESTS set) all of them, which takes minutes under
// the sanitizers.
int generated(int all, int share) { return std::getenv("HALVORAN_LONG_TESTS") != nullptr ? all : share; }

TEST_F(Differential, GeneratedParts) {
    // The fixed seed makes a failing part come back on the next run.
    Generator gen(20240611);
    std::size_t failures = 0;
    // generated() reads the environment each time the condition is tested.
    for (int i = 0; i < generated(20000, 3000) && failures < 20; ++i) failures += same_part(gen.part()) ? 0 : 1;
    EXPECT_EQ(failures, 0u) << "of " << compared_ << " parts";
    // Both counters grow per read, so this requires that over half the reads went to simdjson.
    EXPECT_GT(simdjson_read_, compared_ / 2) << "valid short texts, which simdjson must read";
}

// Long texts take the other parser (past simdjson's share): the same parts
// with blanks after them.
TEST_F(Differential, GeneratedLongParts) {
    Generator gen(9);
    // Trailing blanks are valid JSON, so valid parts stay valid, but 70 KiB puts each past the 64
    // KiB limit and onto the other parser.
    const std::string blanks(70 * 1024, ' ');
    std::size_t failures = 0;
    for (int i = 0; i < generated(3000, 100) && failures < 20; ++i) failures += same_part(gen.part() + blanks) ? 0 : 1;
    EXPECT_EQ(failures, 0u) << "of " << compared_ << " parts";
}

TEST_F(Differential, GeneratedFrames) {
    Generator gen(7);
    std::size_t failures = 0;
    for (int i = 0; i < generated(2000, 600) && failures < 20; ++i) {
        std::string frame;
        // One to three parts, each preceded by its byte length: a 10-byte part becomes "10|"
        // followed by the part, and parts are joined with "|".
        for (std::size_t k = 0, n = 1 + gen.below(3); k < n; ++k) {
            const std::string part = gen.part();
            frame += (k ? "|" : "") + std::to_string(part.size()) + "|" + part;
        }
        failures += same_frame(frame) ? 0 : 1;
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace halvoran::dxtrade
