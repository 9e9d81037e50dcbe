#include "halvoran/json_parse.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "halvoran/number_format.hpp"
#include "halvoran/text.hpp"
#include "json_write.hpp"

namespace halvoran {

namespace {

using nlohmann::json;

// Builds the value as nlohmann's plain parse does, and stops at the nesting
// limit. A parse callback would do the same but rescans the parent container
// each time an object closes, which is quadratic in a long array of objects.
class LimitedBuilder {
public:
    explicit LimitedBuilder(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& text) { return dom_.number_float(v, text); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool key(json::string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        // Out of the double range: the same words as the text reader.
        failure_ = e.id == 406 ? std::string("number out of range") : to_valid_utf8(e.what());
        return false;
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    bool open() {
        // depth_ counts the containers already open around this one.
        if (depth_ >= kMaxJsonDepth) {
            failure_ = "recursion limit exceeded";
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::optional<std::string> failure_;
};

void write_scalar(std::string& out, const json& v, JsonFloats floats) {
    switch (v.type()) {
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case json::value_t::number_float: {
            const double d = v.get<double>();
            out += floats == JsonFloats::Written || !std::isfinite(d) ? format_json_number(d)
                                                                       : format_shortest_float(d);
            break;
        }
        case json::value_t::string: detail::append_json_string(out, v.get_ref<const std::string&>()); break;
        default: out += "null"; break;  // null, binary, discarded
    }
}

}  // namespace

Result<json> parse_peer_json(std::string_view text) {
    // nlohmann's reader takes a NUL byte for the end of its input and would
    // accept whatever stood before it.
    if (text.find('\0') != std::string_view::npos) return CoreError(CoreError::Json{"NUL byte in JSON text"});
    try {
        json root;
        LimitedBuilder builder(root);
        const bool read = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                          json::input_format_t::json, true, false);
        if (builder.failure()) return CoreError(CoreError::Json{*builder.failure()});
        if (!read) return CoreError(CoreError::Json{"JSON could not be read"});
        return root;
    } catch (const std::exception& e) {
        return CoreError::from_json(e);
    } catch (...) {
        return CoreError(CoreError::Json{"JSON could not be read"});
    }
}

std::string dump_json(const json& value, JsonFloats floats) {
    std::string out;
    struct Frame {
        const json* node;
        json::const_iterator it;
        bool first;
    };
    std::vector<Frame> stack;
    auto open = [&](const json& v) {
        if (v.is_array() || v.is_object()) {
            if (v.empty()) {
                out += v.is_array() ? "[]" : "{}";
                return;
            }
            out.push_back(v.is_array() ? '[' : '{');
            stack.push_back(Frame{&v, v.cbegin(), true});
        } else {
            write_scalar(out, v, floats);
        }
    };
    open(value);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == top.node->cend()) {
            out.push_back(top.node->is_array() ? ']' : '}');
            stack.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        if (top.node->is_object()) {
            detail::append_json_string(out, top.it.key());
            out.push_back(':');
        }
        const json& child = *top.it;
        ++top.it;
        open(child);  // may grow the stack; `top` is not used after this
    }
    return out;
}

std::string json_error_text(const CoreError& error) {
    if (const auto* j = error.get_if<CoreError::Json>()) return j->message;
    return error.message();
}

}  // namespace halvoran
