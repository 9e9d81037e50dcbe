#include "halvoran/json_parse.hpp"

#include <cmath>
#include <vector>

#include "halvoran/number_format.hpp"
#include "json_write.hpp"

namespace halvoran {

namespace {

using nlohmann::json;

// Thrown from the parser callback to stop at once; caught below.
struct Refused {
    const char* text;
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
    const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json& parsed) {
        // depth counts the containers already open around this one.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            throw Refused{"recursion limit exceeded"};
        }
        if (event == json::parse_event_t::value && parsed.is_number_float() &&
            !std::isfinite(parsed.get<double>())) {
            throw Refused{"number out of range"};
        }
        return true;
    };
    try {
        return json::parse(text.data(), text.data() + text.size(), limit, true, false);
    } catch (const Refused& r) {
        return CoreError(CoreError::Json{r.text});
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
