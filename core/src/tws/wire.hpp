#pragma once

// The TWS wire format: length-prefixed frames of NUL-terminated text fields.

#include "halvoran/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::tws::wire {

// The reference readers refuse longer payloads; so do we, before allocating.
inline constexpr std::uint32_t kMaxPayload = 0xFFFFFF;

// Builds one outgoing frame. The first refused value makes `finish` fail, so
// nothing of a bad request is ever written.
class FieldWriter {
public:
    explicit FieldWriter(std::string_view request_name);

    FieldWriter& i(std::int64_t v);
    FieldWriter& b(bool v);
    // Shortest text that reads back to the same value; nan and inf refused.
    FieldWriter& d(double v);
    // Unset goes out as an empty field.
    FieldWriter& max_d(const std::optional<double>& v);
    FieldWriter& max_i(const std::optional<int>& v);
    // A quantity as plain decimal text without an exponent.
    FieldWriter& dec(double v);
    // Text from outside: printable ASCII only. A NUL would end the field
    // early and shift every later one, so anything else is refused.
    FieldWriter& text(std::string_view name, std::string_view v);
    // Our own constants, written as they are.
    FieldWriter& literal(std::string_view v);
    // Refuses the request with `why` (a gate the server cannot take).
    FieldWriter& refuse(std::string why);

    // The frame with its length prefix, or the first refusal.
    Result<std::string> finish() &&;

private:
    void end_field();
    std::string name_;
    std::string buf_;
    std::optional<std::string> refused_;
};

// The handshake: "API\0" and the length-prefixed version range.
std::string handshake_bytes();

// Splits a payload into fields and reads them by kind. A missing field or one
// that fails to parse marks the reader bad; callers check `ok()` at the end,
// so a hostile message is a decode failure and never a crash.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) : rest_(payload) {}

    bool ok() const { return ok_; }
    bool at_end() const { return rest_.empty(); }
    // Why it went bad (the first problem).
    const std::string& problem() const { return problem_; }
    int fields_read() const { return read_; }

    std::string_view raw();
    void skip(int n = 1);
    std::string text() { return std::string(raw()); }
    // Text that TWS may write with \uXXXX escapes (server version 153 on).
    std::string escaped_text(bool decode);
    // Empty reads as 0.
    int i();
    std::int64_t i64();
    // Empty or 2147483647 read as unset.
    std::optional<int> max_i();
    // Empty, the largest double and nan read as unset.
    std::optional<double> d();
    // Like `d`, and the integer maxima some servers write for "unset" too.
    std::optional<double> dec();
    bool b() { return i() > 0; }

    void fail(std::string why);

private:
    std::string_view rest_;
    bool ok_ = true;
    int read_ = 0;
    std::string problem_;
};

// Reassembles frames from a byte stream that TCP cuts anywhere.
class FrameBuffer {
public:
    void append(std::string_view bytes);
    // The next whole payload (valid until the next call), nullopt when more
    // bytes are needed, or a protocol failure for an oversized length.
    Result<std::optional<std::string_view>> next();
    std::size_t buffered() const { return buf_.size() - pos_; }
    // The bytes not yet taken, a partial frame included.
    std::string rest() const { return buf_.substr(pos_); }

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

// The first field of a payload as a message id; nullopt when it is no number.
std::optional<int> message_id(std::string_view payload);

// Client failures share one shape: CoreError::Io with a code for the kind.
CoreError failure(std::string text, int errno_code);

}  // namespace halvoran::tws::wire
