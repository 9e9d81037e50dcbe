/*
 * Frames and parses TWS wire messages in both directions. FieldWriter reserves a four-byte length
 * prefix and appends each field followed by a NUL. It keeps only the first refusal, and finish
 * turns a refusal or an oversized payload into a failure, or else writes the big-endian length.
 * FrameBuffer gathers socket bytes and yields whole length-prefixed payloads as views into its own
 * buffer, and FieldReader walks their NUL-separated fields. FieldReader latches its first problem,
 * after which every read yields empty or zero values, so decoders can read a whole message and
 * check once.
 */
#include "wire.hpp"

#include "halvoran/text.hpp"
#include "halvoran/tws/client.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvoran::tws::wire {

namespace {

// Overwrites four existing bytes, so the caller must have at + 4 <= out.size(); for example 0x105
// becomes 00 00 01 05.
void put_be32(std::string& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>((v >> 24) & 0xFF);
    out[at + 1] = static_cast<char>((v >> 16) & 0xFF);
    out[at + 2] = static_cast<char>((v >> 8) & 0xFF);
    out[at + 3] = static_cast<char>(v & 0xFF);
}

std::uint32_t get_be32(const char* p) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the upper
    // bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
           std::uint32_t{u[3]};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<unsigned> read_u_escape(std::string_view s, std::size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
}

}  // namespace

CoreError failure(std::string text, int errno_code) {
    return CoreError::Io{std::move(text),
                         errno_code ? std::error_code(errno_code, std::generic_category()) : std::error_code()};
}

FieldWriter::FieldWriter(std::string_view request_name) : name_(request_name) {
    buf_.reserve(256);
    // Placeholder for the length prefix, which finish fills in.
    buf_.assign(4, '\0');
}

void FieldWriter::end_field() { buf_.push_back('\0'); }

FieldWriter& FieldWriter::i(std::int64_t v) {
    // 24 bytes hold any int64 in decimal, sign included.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf_.append(tmp, r.ptr);
    end_field();
    return *this;
}

FieldWriter& FieldWriter::b(bool v) { return i(v ? 1 : 0); }

FieldWriter& FieldWriter::d(double v) {
    // The field is not written, but later calls keep appending; finish then fails, so the partial
    // buffer is never sent.
    if (!std::isfinite(v)) return refuse("a number that is not finite cannot be sent");
    char tmp[64];
    // Uses the shortest form that reads back to the same double, which may have an exponent.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf_.append(tmp, r.ptr);
    end_field();
    return *this;
}

FieldWriter& FieldWriter::max_d(const std::optional<double>& v) {
    if (!v) {
        // An absent value is sent as an empty field.
        end_field();
        return *this;
    }
    return d(*v);
}

FieldWriter& FieldWriter::max_i(const std::optional<int>& v) {
    if (!v) {
        end_field();
        return *this;
    }
    return i(*v);
}

FieldWriter& FieldWriter::dec(double v) {
    if (!std::isfinite(v)) return refuse("a quantity that is not finite cannot be sent");
    char tmp[400];
    // Fixed notation never uses an exponent, so 1e20 is sent as 100000000000000000000; the largest
    // double needs 309 digits, which fits in 400 bytes.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
    buf_.append(tmp, r.ptr);
    end_field();
    return *this;
}

FieldWriter& FieldWriter::text(std::string_view name, std::string_view v) {
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects control bytes, which includes the NUL that would split the field, and every byte
        // of multibyte UTF-8.
        if (u < 0x20 || u > 0x7E) {
            return refuse(std::string(name) + " " + quote_text(v) + " holds a byte outside printable ASCII");
        }
    }
    buf_.append(v);
    end_field();
    return *this;
}

FieldWriter& FieldWriter::literal(std::string_view v) {
    // Not checked, so the caller must pass only bytes that are valid on the wire.
    buf_.append(v);
    end_field();
    return *this;
}

FieldWriter& FieldWriter::refuse(std::string why) {
    // The first reason is kept, so the error names the earliest bad field.
    if (!refused_) refused_ = std::move(why);
    return *this;
}

Result<std::string> FieldWriter::finish() && {
    if (refused_) return failure("refused to send " + name_ + ": " + *refused_, EINVAL);
    // The count excludes the four-byte prefix: fields "3" and "1" make an eight-byte buffer and a
    // payload of 4.
    const std::size_t payload = buf_.size() - 4;
    if (payload > kMaxPayload) return failure("refused to send " + name_ + ": the message is too long", EMSGSIZE);
    put_be32(buf_, 0, static_cast<std::uint32_t>(payload));
    return std::move(buf_);
}

std::string handshake_bytes() {
    const std::string range =
        "v" + std::to_string(kMinServerVersion) + ".." + std::to_string(kMaxServerVersion);
    std::string out("API", 3);
    out.push_back('\0');
    // These four bytes must exist before put_be32 writes the range length into them.
    out.append(4, '\0');
    put_be32(out, 4, static_cast<std::uint32_t>(range.size()));
    out += range;
    return out;
}

void FieldReader::fail(std::string why) {
    // Only the first problem is kept, and ok_ never turns true again.
    if (ok_) {
        ok_ = false;
        problem_ = std::move(why);
    }
}

std::string_view FieldReader::raw() {
    // After a failure every read yields an empty view, so callers need not check between fields.
    if (!ok_) return {};
    if (rest_.empty()) {
        fail("too few fields (" + std::to_string(read_) + " read)");
        return {};
    }
    const void* nul = std::memchr(rest_.data(), '\0', rest_.size());
    std::string_view field;
    if (nul) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nul) - rest_.data());
        field = rest_.substr(0, len);
        rest_.remove_prefix(len + 1);
    } else {
        // An unterminated last field is still a field.
        field = rest_;
        rest_ = {};
    }
    ++read_;
    return field;
}

void FieldReader::skip(int n) {
    for (int k = 0; k < n && ok_; ++k) raw();
}

std::string FieldReader::escaped_text(bool decode) {
    const std::string_view s = raw();
    if (!decode || s.find("\\u") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < s.size();) {
        const auto hi = read_u_escape(s, k);
        // A backslash that does not start a full escape is copied byte by byte.
        if (!hi) {
            out.push_back(s[k++]);
            continue;
        }
        char32_t cp = *hi;
        std::size_t used = 6;
        if (*hi >= 0xD800 && *hi <= 0xDBFF) {
            const auto lo = read_u_escape(s, k + 6);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
                // Joins a surrogate pair: 0xD83D with 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = 0x1F600.
                cp = 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
                used = 12;
            } else {
                // A high surrogate with no low one after it becomes U+FFFD and uses only its own
                // six bytes.
                cp = 0xFFFD;
            }
        } else if (*hi >= 0xDC00 && *hi <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
        k += used;
    }
    return out;
}

int FieldReader::i() {
    const std::string_view s = raw();
    // An empty field reads as 0 without failing.
    if (!ok_ || s.empty()) return 0;
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters or overflow fail the whole reader.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        fail("field " + std::to_string(read_) + " is not an integer: " + quote_text(s));
        return 0;
    }
    return v;
}

std::int64_t FieldReader::i64() {
    const std::string_view s = raw();
    if (!ok_ || s.empty()) return 0;
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        fail("field " + std::to_string(read_) + " is not an integer: " + quote_text(s));
        return 0;
    }
    return v;
}

std::optional<int> FieldReader::max_i() {
    const std::string_view s = raw();
    if (!ok_ || s.empty()) return std::nullopt;
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        fail("field " + std::to_string(read_) + " is not an integer: " + quote_text(s));
        return std::nullopt;
    }
    // INT_MAX stands for an unset value.
    if (v == std::numeric_limits<int>::max()) return std::nullopt;
    return v;
}

std::optional<double> FieldReader::d() {
    const std::string_view s = raw();
    if (!ok_ || s.empty()) return std::nullopt;
    // TWS's own spelling of "unset" is common enough to skip the parse.
    if (s == "1.7976931348623157E308") return std::nullopt;
    double v = 0.0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // For example "1e400" lands here, not under the not-a-number case.
    if (r.ec == std::errc::result_out_of_range) {
        fail("field " + std::to_string(read_) + " is out of range: " + quote_text(s));
        return std::nullopt;
    }
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        fail("field " + std::to_string(read_) + " is not a number: " + quote_text(s));
        return std::nullopt;
    }
    // NaN, or the largest double in any spelling, also means unset.
    if (std::isnan(v) || v == std::numeric_limits<double>::max()) return std::nullopt;
    return v;
}

std::optional<double> FieldReader::dec() {
    auto v = d();
    // INT_MAX and INT64_MAX, read as doubles, also mean unset.
    if (v && (*v == 2147483647.0 || *v == 9223372036854775807.0)) return std::nullopt;
    return v;
}

void FrameBuffer::append(std::string_view bytes) {
    // Compact once the consumed part dominates, so the buffer does not grow
    // with the life of the connection.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(bytes);
}

Result<std::optional<std::string_view>> FrameBuffer::next() {
    // Fewer than four bytes means the length is not complete yet; the empty optional asks for more
    // input.
    if (buf_.size() - pos_ < 4) return std::optional<std::string_view>();
    const std::uint32_t len = get_be32(buf_.data() + pos_);
    // pos_ is not advanced here, so every later call returns the same failure.
    if (len > kMaxPayload) {
        return failure("protocol failure: TWS announced a message of " + std::to_string(len) +
                           " bytes, above the limit of " + std::to_string(kMaxPayload),
                       EPROTO);
    }
    // An incomplete payload leaves pos_ in place, so the same frame is read again once more bytes
    // arrive.
    if (buf_.size() - pos_ - 4 < len) return std::optional<std::string_view>();
    std::string_view payload(buf_.data() + pos_ + 4, len);
    pos_ += 4 + len;
    return std::optional<std::string_view>(payload);
}

std::optional<int> message_id(std::string_view payload) {
    const void* nul = std::memchr(payload.data(), '\0', payload.size());
    const std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - payload.data()) : payload.size();
    int v = 0;
    auto r = std::from_chars(payload.data(), payload.data() + len, v);
    // The message id is the first field; an empty or non-numeric field yields no id.
    if (len == 0 || r.ec != std::errc() || r.ptr != payload.data() + len) return std::nullopt;
    return v;
}

}  // namespace halvoran::tws::wire
