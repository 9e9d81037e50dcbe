/*
 * Parses JSON text held in a borrowed string view, keeping pos_ as the byte offset reached. value,
 * with string, number and literal, parses one value recursively into a nlohmann::json; failures
 * are recorded by set_error as a message with line and column and handed out by take_error. For
 * streaming, begin_object or begin_array pushes a flag onto first_, then next_member or
 * next_element is called before each entry and once more to consume the closing bracket, with
 * read_key and read_value reading the entries. first_.size() is the current nesting depth, so
 * streamed containers count toward the depth limit. finish requires only blanks to remain.
 */
#include "halvoran/json_text_reader.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"

namespace halvoran {

namespace {

using nlohmann::json;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A float token that std::from_chars found out of range: true when it is too
// large, false when it is too small and reads as zero.
bool too_large(std::string_view token) {
    // Called only on tokens that passed number()'s grammar and overflowed from_chars. magnitude is
    // the power of ten of the leading significant digit, and the result is whether magnitude plus
    // the written exponent is positive. "1e400" gives 0 + 400 and is too large, while
    // "0.0001e-400" gives -4 - 400 and reads as zero.
    std::size_t i = token[0] == '-' ? 1 : 0;
    long long magnitude = 0;  // decimal exponent of the first significant digit
    bool found = false;
    long long whole = 0;
    while (i < token.size() && is_digit(token[i])) {
        if (found || token[i] != '0') {
            found = true;
            ++whole;
        }
        ++i;
    }
    if (found) {
        magnitude = whole - 1;
    } else if (i < token.size() && token[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < token.size() && token[i] == '0') {
            ++zeros;
            ++i;
        }
        magnitude = -(zeros + 1);
    }
    while (i < token.size() && token[i] != 'e' && token[i] != 'E') ++i;
    long long exponent = 0;
    if (i < token.size()) {
        ++i;
        bool negative = false;
        if (token[i] == '-' || token[i] == '+') negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            // Digits beyond a billion are ignored, which stops the exponent from overflowing while
            // staying far outside any double's range.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

JsonTextReader::JsonTextReader(std::string_view text) : text_(text) {
    // Three leading bytes matching this prefix are skipped before parsing starts; error columns
    // are still counted from the start of text_.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

void JsonTextReader::skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

std::optional<char> JsonTextReader::peek() {
    skip_blanks();
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
}

std::string JsonTextReader::place(std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

CoreError JsonTextReader::fail_here(std::string_view text) const {
    return CoreError::Json{std::string(text) + place(pos_)};
}

// Points one byte further than fail_here when a character remains, so the column counts the
// offending character itself; the "ab\nx" case above reports column 1.
CoreError JsonTextReader::fail_next(std::string_view text) {
    skip_blanks();
    return CoreError::Json{std::string(text) + place(pos_ < text_.size() ? pos_ + 1 : pos_)};
}

// Always returns false so the parse helpers can write return set_error(...). Only the latest
// message is kept in error_, until take_error empties it.
bool JsonTextReader::set_error(std::string_view text, bool at_next) {
    error_ = std::string(text) + place(at_next && pos_ < text_.size() ? pos_ + 1 : pos_);
    return false;
}

CoreError JsonTextReader::take_error() {
    return CoreError::Json{std::exchange(error_, std::string())};
}

// Matches the whole word byte by byte. Running out of text is an EOF error and a wrong byte is an
// ident error at that byte, so "nul" and "nulx" fail differently.
bool JsonTextReader::literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return set_error("EOF while parsing a value");
        if (text_[pos_] != c) return set_error("expected ident", true);
        ++pos_;
    }
    return true;
}

bool JsonTextReader::string(std::string& out) {
    // pos_ must be on the opening quote; on success it ends just past the closing one.
    ++pos_;  // the opening quote
    out.clear();
    bool raw_high_bytes = false;
    for (;;) {
        if (pos_ >= text_.size()) return set_error("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') break;
        // Raw bytes below 0x20 are rejected; they may appear only as escapes.
        if (static_cast<unsigned char>(c) < 0x20) {
            return set_error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c != '\\') {
            if (static_cast<unsigned char>(c) >= 0x80) raw_high_bytes = true;
            out.push_back(c);
            continue;
        }
        if (pos_ >= text_.size()) return set_error("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& cp) {
                    cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= text_.size()) return set_error("EOF while parsing a string");
                        const int h = hex_value(text_[pos_++]);
                        if (h < 0) return set_error("invalid escape");
                        cp = cp * 16 + static_cast<std::uint32_t>(h);
                    }
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A trailing surrogate is valid only directly after a leading one, and in that
                // case it is consumed below together with it.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return set_error("lone leading surrogate in hex escape");
                    }
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return set_error("lone leading surrogate in hex escape");
                    // Combines the pair into one code point: the pair D800 then DC00 gives
                    // 0x10000.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                halvoran::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return set_error("invalid escape");
        }
    }
    // Escapes always yield whole sequences, so checking the result checks the raw bytes.
    if (raw_high_bytes && !is_valid_utf8(out)) return set_error("invalid UTF-8 in string");
    return true;
}

bool JsonTextReader::number(json& out) {
    const std::size_t start = pos_;
    auto digits = [&] {
        const std::size_t from = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return pos_ > from;
    };
    // Called only when the current byte is '-' or a digit. A leading zero takes no further integer
    // digits, so in "01" the 1 is left for the caller to reject.
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
    } else if (!digits()) {
        return set_error("invalid number");
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        is_float = true;
        if (!digits()) return set_error("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        is_float = true;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return set_error("invalid number");
    }
    // The token is exactly the text matched by the grammar above, so from_chars sees no trailing
    // bytes.
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (!is_float) {
        // Like the value parser: non-negative integers are unsigned, and an
        // integer beyond 64 bits is read as a float.
        if (negative) {
            std::int64_t v = 0;
            // An integer that does not fit, such as 18446744073709551616 or -9223372036854775809,
            // falls through to the float path below.
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                out = v;
                return true;
            }
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                out = v;
                return true;
            }
        }
    }
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        if (too_large(token)) return set_error("number out of range");
        // Underflow keeps the sign, so "-1e-400" reads as -0.0.
        d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last) {
        return set_error("invalid number");
    }
    out = d;
    return true;
}

bool JsonTextReader::open(std::size_t depth) {
    // The bracket is consumed before the check, so the depth error points past it.
    ++pos_;
    if (depth + 1 > kMaxJsonDepth) return set_error("recursion limit exceeded");
    return true;
}

// depth counts the open containers above this value. Each nested array or object passes depth + 1,
// and open fails once that would exceed kMaxJsonDepth.
bool JsonTextReader::value(json& out, std::size_t depth) {
    skip_blanks();
    if (pos_ >= text_.size()) return set_error("EOF while parsing a value");
    const char c = text_[pos_];
    switch (c) {
        case 'n':
            if (!literal("null")) return false;
            out = nullptr;
            return true;
        case 't':
            if (!literal("true")) return false;
            out = true;
            return true;
        case 'f':
            if (!literal("false")) return false;
            out = false;
            return true;
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[': {
            if (!open(depth)) return false;
            out = json::array();
            auto& arr = out.get_ref<json::array_t&>();
            skip_blanks();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                json element;
                if (!value(element, depth + 1)) return false;
                arr.push_back(std::move(element));
                skip_blanks();
                if (pos_ >= text_.size()) return set_error("EOF while parsing a list");
                const char d = text_[pos_];
                if (d == ']') {
                    ++pos_;
                    return true;
                }
                if (d != ',') return set_error("expected `,` or `]`", true);
                ++pos_;
                skip_blanks();
                // A comma must be followed by another value, so a closing bracket there is
                // reported as a trailing comma.
                if (pos_ < text_.size() && text_[pos_] == ']') return set_error("trailing comma", true);
            }
        }
        case '{': {
            if (!open(depth)) return false;
            out = json::object();
            auto& obj = out.get_ref<json::object_t&>();
            skip_blanks();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                skip_blanks();
                if (pos_ >= text_.size()) return set_error("EOF while parsing an object");
                if (text_[pos_] != '"') return set_error("key must be a string", true);
                std::string key;
                if (!string(key)) return false;
                skip_blanks();
                if (pos_ >= text_.size()) return set_error("EOF while parsing an object");
                if (text_[pos_] != ':') return set_error("expected `:`", true);
                ++pos_;
                json member;
                if (!value(member, depth + 1)) return false;
                obj[std::move(key)] = std::move(member);  // a repeated key keeps its last value
                skip_blanks();
                if (pos_ >= text_.size()) return set_error("EOF while parsing an object");
                const char d = text_[pos_];
                if (d == '}') {
                    ++pos_;
                    return true;
                }
                if (d != ',') return set_error("expected `,` or `}`", true);
                ++pos_;
                skip_blanks();
                if (pos_ < text_.size() && text_[pos_] == '}') return set_error("trailing comma", true);
            }
        }
        default:
            if (c == '-' || is_digit(c)) return number(out);
            return set_error("expected value", true);
    }
}

Result<json> JsonTextReader::read_value() {
    json out;
    // Starts at the streaming depth, so a value read inside containers opened by begin_object or
    // begin_array counts them toward the limit.
    if (!value(out, first_.size())) return take_error();
    return out;
}

// Only opens the object and pushes a true flag, and the caller then drives it with next_member.
// Any other leading character fails at that character's column.
Result<void> JsonTextReader::begin_object() {
    skip_blanks();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_] != '{') return fail_next("expected value");
    if (!open(first_.size())) return take_error();
    first_.push_back(true);
    return {};
}

Result<void> JsonTextReader::begin_array() {
    skip_blanks();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_] != '[') return fail_next("expected value");
    if (!open(first_.size())) return take_error();
    first_.push_back(true);
    return {};
}

// first_.back() stays true until the first call for the innermost container. On that call, the
// closer means the container was empty; anything else starts the first entry without being
// consumed. Later calls need a comma or the closer. Reaching the closer pops the flag and sets
// more to false, so depth drops by one.
bool JsonTextReader::next(char close, const char* eof_text, const char* expected_text, bool& more) {
    skip_blanks();
    if (pos_ >= text_.size()) return set_error(eof_text);
    const char c = text_[pos_];
    if (first_.back()) {
        first_.back() = false;
        if (c == close) {
            ++pos_;
            first_.pop_back();
            more = false;
        } else {
            more = true;
        }
        return true;
    }
    if (c == close) {
        ++pos_;
        first_.pop_back();
        more = false;
        return true;
    }
    if (c != ',') return set_error(expected_text, true);
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == close) return set_error("trailing comma", true);
    more = true;
    return true;
}

Result<bool> JsonTextReader::next_member() {
    // Fails unless begin_object or begin_array has opened a container that is not yet closed.
    if (first_.empty()) return fail_here("no object is open");
    bool more = false;
    if (!next('}', "EOF while parsing an object", "expected `,` or `}`", more)) return take_error();
    return more;
}

Result<bool> JsonTextReader::next_element() {
    if (first_.empty()) return fail_here("no array is open");
    bool more = false;
    if (!next(']', "EOF while parsing a list", "expected `,` or `]`", more)) return take_error();
    return more;
}

// Reads a member's key and its colon, leaving pos_ at the value. The caller must read that value
// before calling next_member again.
Result<std::string> JsonTextReader::read_key() {
    skip_blanks();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing an object");
    if (text_[pos_] != '"') return fail_next("key must be a string");
    std::string key;
    if (!string(key)) return take_error();
    skip_blanks();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing an object");
    if (text_[pos_] != ':') return fail_next("expected `:`");
    ++pos_;
    return key;
}

// Trailing blanks are allowed; any other byte fails at its own column.
Result<void> JsonTextReader::finish() {
    skip_blanks();
    if (pos_ < text_.size()) return fail_next("trailing characters");
    return {};
}

}  // namespace halvoran
