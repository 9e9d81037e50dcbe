#pragma once

// Reading records straight from JSON text, where a repeated key can still be
// seen and a failure can say where it happened: every failure text ends with
// " at line L column C" (line from 1; column in bytes, of the last byte read,
// or of the next byte for "trailing characters").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvoran/error.hpp"

namespace halvoran {

class JsonTextReader {
public:
    // One leading UTF-8 byte-order mark is skipped, as parse_peer_json skips it.
    explicit JsonTextReader(std::string_view text);

    // The next non-blank byte, not consumed; nullopt at the end of the text.
    std::optional<char> peek();

    // One whole value. Nesting counts from the top of the text and is limited
    // to kMaxJsonDepth; a repeated key inside the value keeps its last value.
    Result<nlohmann::json> read_value();

    // A container read element by element: begin_* consumes the opening bracket;
    // next_* is called before every member or element and answers true when
    // one follows, false when the container closed.
    Result<void> begin_object();
    Result<void> begin_array();
    Result<bool> next_member();
    Result<bool> next_element();
    // A member's key and the colon after it.
    Result<std::string> read_key();

    // Fails with "trailing characters" unless only blanks remain.
    Result<void> finish();

    // `text` followed by the place of the last byte read.
    CoreError fail_here(std::string_view text) const;
    // `text` followed by the place of the next non-blank byte.
    CoreError fail_next(std::string_view text);

private:
    bool value(nlohmann::json& out, std::size_t depth);
    bool string(std::string& out);
    bool number(nlohmann::json& out);
    bool literal(std::string_view word);
    bool open(std::size_t depth);  // consumes the bracket; checks the depth
    bool next(char close, const char* eof_text, const char* expected_text, bool& more);
    bool set_error(std::string_view text, bool at_next = false);
    CoreError take_error();
    void skip_blanks();
    std::string place(std::size_t consumed) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    // One entry per container opened with begin_*: true until its first member.
    std::vector<bool> first_;
    std::string error_;
};

}  // namespace halvoran
