/*
 * Turns JSON text into a stream of calls (key, scalar, open, child_closed) on a ContainerReader,
 * so a record can be filled during parsing without first building a whole document. Texts of up to
 * 64 KiB go through simdjson's DOM, walked recursively by give_element. Larger texts, or ones
 * simdjson refuses, go through nlohmann's SAX parser via TextEvents. walk_json produces the same
 * calls for a value that is already built. Every open is paired with a child_closed on the reader
 * that opened it, and nesting in text stops at kMaxJsonDepth.
 */
#include "halvoran/json_events.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"

namespace halvoran::json_events {

namespace {

using nlohmann::json;

// nlohmann's SAX parser, passed on to the readers; the nesting limit is ours.
class TextEvents {
public:
    // stack_[0] is the root reader, and depth_ 0 means no container is open, so top-level keys and
    // scalars go to the root.
    explicit TextEvents(ContainerReader& root) { stack_[0] = &root; }

    bool null() { return give(Scalar{}); }
    bool boolean(bool v) {
        Scalar s;
        s.kind = Scalar::Kind::Boolean;
        s.flag = v;
        return give(s);
    }
    bool number_integer(json::number_integer_t v) {
        Scalar s;
        s.kind = Scalar::Kind::Integer;
        s.integer = v;
        return give(s);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Scalar s;
        s.kind = Scalar::Kind::Unsigned;
        s.unsigned_integer = v;
        return give(s);
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        Scalar s;
        s.kind = Scalar::Kind::Float;
        s.number = v;
        return give(s);
    }
    bool string(json::string_t& v) {
        Scalar s;
        s.kind = Scalar::Kind::String;
        s.text = &v;
        return give(s);
    }
    bool binary(json::binary_t&) { return false; }
    // The key goes to the reader of the innermost open container. That reader may move from v.
    bool key(json::string_t& v) {
        stack_[depth_]->key(v);
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    bool give(Scalar s) {
        stack_[depth_]->scalar(s);
        return true;
    }
    // open returns the reader for the new container's contents. close later calls child_closed on
    // the reader one level down, the one that opened it.
    bool open(bool object) {
        // Refusing here makes sax_parse stop and return false. At most kMaxJsonDepth containers
        // are ever open at once.
        if (depth_ == kMaxJsonDepth) return false;
        ContainerReader& reader = stack_[depth_]->open(object);
        stack_[++depth_] = &reader;
        return true;
    }
    bool close() {
        // The SAX parser pairs each end with a start, so depth_ does not drop below zero.
        stack_[--depth_]->child_closed();
        return true;
    }

    // The reader of each open container, the root's below them.
    std::array<ContainerReader*, kMaxJsonDepth + 1> stack_{};
    std::size_t depth_ = 0;
};

// Texts up to this size are parsed by simdjson first; its buffers, kept per
// thread, stay this small. Larger ones (a long order list) are read by
// nlohmann's SAX parser, which holds nothing but the event in hand.
constexpr std::size_t kSimdjsonMaxBytes = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The events of a parsed element; false when it nests too deep.
bool give_element(simdjson::dom::element e, ContainerReader& reader, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    // A default Scalar stands for null, which the default branch relies on.
    Scalar s;
    switch (e.type()) {
        case Type::ARRAY: {
            // depth counts the containers already open around e. This matches TextEvents: the root
            // value is at depth 0, and a container at depth kMaxJsonDepth is refused.
            if (depth == kMaxJsonDepth) return false;
            ContainerReader& inner = reader.open(false);
            for (simdjson::dom::element child : simdjson::dom::array(e)) {
                // A failure deep inside returns at once, without child_closed for the containers
                // still open. The caller treats the whole text as failed.
                if (!give_element(child, inner, depth + 1)) return false;
            }
            reader.child_closed();
            return true;
        }
        case Type::OBJECT: {
            if (depth == kMaxJsonDepth) return false;
            ContainerReader& inner = reader.open(true);
            for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
                // The key is copied, because simdjson's key is a view into the parser's buffer and
                // the reader may move from the string it is given.
                std::string key(member.key);
                inner.key(key);
                if (!give_element(member.value, inner, depth + 1)) return false;
            }
            reader.child_closed();
            return true;
        }
        case Type::INT64: {
            // As nlohmann reads it: a number without a sign is unsigned.
            const std::int64_t v = e.get_int64().value_unsafe();
            // Zero also counts as unsigned, so 0 and 5 arrive as Unsigned and -5 as Integer,
            // whichever parser ran.
            if (v >= 0) {
                s.kind = Scalar::Kind::Unsigned;
                s.unsigned_integer = static_cast<std::uint64_t>(v);
            } else {
                s.kind = Scalar::Kind::Integer;
                s.integer = v;
            }
            break;
        }
        case Type::UINT64:
            s.kind = Scalar::Kind::Unsigned;
            s.unsigned_integer = e.get_uint64().value_unsafe();
            break;
        case Type::DOUBLE:
            s.kind = Scalar::Kind::Float;
            s.number = e.get_double().value_unsafe();
            break;
        case Type::BOOL:
            s.kind = Scalar::Kind::Boolean;
            s.flag = e.get_bool().value_unsafe();
            break;
        case Type::STRING: {
            // The reader gets a pointer to this local copy, valid only during the call. That is
            // why the case returns here instead of breaking out to the shared call below.
            std::string text(e.get_string().value_unsafe());
            s.kind = Scalar::Kind::String;
            s.text = &text;
            reader.scalar(s);
            return true;
        }
        default: break;  // null
    }
    reader.scalar(s);
    return true;
}

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input. A text passed as padded
// must have at least kJsonTextPadding readable bytes after it.
static_assert(kJsonTextPadding >= simdjson::SIMDJSON_PADDING);

// One text through simdjson: its answer, or none when simdjson cannot tell
// (whatever it refuses: nlohmann reads some of that, a number beyond 64
// bits say) and no event was given. A text without padding of its own is
// copied into one that has it.
std::optional<bool> read_with_simdjson(std::string_view text, bool padded, ContainerReader& root) {
    // nlohmann skips one leading byte order mark, and only one.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // After one mark is removed, a text still starting with 0xEF, such as a second mark, is left
    // to nlohmann. Texts over the limit would not fit the parser's fixed capacity.
    if (text.size() > kSimdjsonMaxBytes || text.starts_with('\xEF')) return std::nullopt;
    // The parser is sized to the limit once per thread, so parse never has to grow it and threads
    // share nothing.
    thread_local simdjson::dom::parser parser(kSimdjsonMaxBytes);
    const char* where = text.data();
    if (!padded) {
        // The copy's padding is zeroed on every call, since the previous text may have been
        // longer.
        thread_local std::vector<char> copy(kSimdjsonMaxBytes + simdjson::SIMDJSON_PADDING);
        std::memcpy(copy.data(), text.data(), text.size());
        std::memset(copy.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        where = copy.data();
    }
    simdjson::dom::element doc;
    // Passing false means simdjson will not reallocate or copy, since the input is already padded.
    // simdjson parses the whole text before give_element runs, so a failure here has given no
    // events, and nlohmann can start from scratch.
    if (parser.parse(where, text.size(), false).get(doc) != simdjson::SUCCESS) return std::nullopt;
    // Events have been given by now, so a too-deep result is final and nlohmann is not tried.
    return give_element(doc, root, 0);
}

// Per thread, this records which parser handled the latest text.
thread_local TextParser last_parser = TextParser::None;

bool read_text(std::string_view text, bool padded, ContainerReader& root) {
    last_parser = TextParser::None;
    // nlohmann's reader takes a NUL byte for the end of its input.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    try {
        // Any answer from simdjson is final, including false.
        if (const auto read = read_with_simdjson(text, padded, root)) {
            last_parser = TextParser::Simdjson;
            return *read;
        }
        last_parser = TextParser::Nlohmann;
        TextEvents events(root);
        // The true argument makes the whole input one value with nothing after it, and false
        // leaves comments disallowed.
        return json::sax_parse(text.data(), text.data() + text.size(), &events, json::input_format_t::json, true,
                               false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Large unsigned values round. For example, 2^64-1 becomes 1.8446744073709552e19.
double Scalar::as_double() const {
    switch (kind) {
        case Kind::Integer: return static_cast<double>(integer);
        case Kind::Unsigned: return static_cast<double>(unsigned_integer);
        default: return number;
    }
}

// For a String, the text is moved out of the string it points to, so take a value once.
json Scalar::take_value() {
    switch (kind) {
        case Kind::Boolean: return flag;
        case Kind::Integer: return integer;
        case Kind::Unsigned: return unsigned_integer;
        case Kind::Float: return number;
        case Kind::String: return std::move(*text);
        default: return nullptr;
    }
}

// For example, invalid_container(true, "a string") gives "invalid type: map, expected a string".
std::string invalid_container(bool object, std::string_view expected) {
    return std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " + std::string(expected);
}

// Starting again discards any earlier value, so one builder can collect several containers in
// turn.
ContainerReader& ValueBuilder::start(bool object) {
    root_ = object ? json::object() : json::array();
    open_.assign(1, &root_);
    return *this;
}

// Clearing open_ first leaves no pointer into the value after it is moved out.
json ValueBuilder::take() {
    open_.clear();
    return std::move(root_);
}

json& ValueBuilder::insert(json value) {
    json& container = *open_.back();
    if (container.is_array()) {
        container.get_ref<json::array_t&>().push_back(std::move(value));
        return container.get_ref<json::array_t&>().back();
    }
    // A repeated key overwrites the earlier member, so {"a":1,"a":2} keeps a = 2.
    json& member = container.get_ref<json::object_t&>()[key_];
    member = std::move(value);
    return member;
}

// The next insert into an object uses this key.
void ValueBuilder::key(std::string& key) { key_ = std::move(key); }

void ValueBuilder::scalar(Scalar& value) { insert(value.take_value()); }

ContainerReader& ValueBuilder::open(bool object) {
    // Only the newest element is open, so no later insertion moves it.
    open_.push_back(&insert(object ? json::object() : json::array()));
    return *this;
}

void ValueBuilder::child_closed() { open_.pop_back(); }

// A string is moved straight in, and every other scalar goes through lenient_opt_string.
Fail LenientText::scalar(Scalar& v) {
    if (v.kind == Scalar::Kind::String) {
        dst = std::move(*v.text);
    } else {
        dst = lenient_opt_string(v.take_value());
    }
    return {};
}

// The whole container arrives as the value the context's builder collected.
Fail LenientText::close(Context& c, Child&) {
    dst = lenient_opt_string(c.builder.take());
    return {};
}

// Null leaves the field empty. Any other scalar is kept as JSON text.
Fail AnyValue::scalar(Scalar& v) {
    if (v.kind == Scalar::Kind::Null) {
        dst.reset();
    } else {
        dst = JsonText(v.take_value());
    }
    return {};
}

Fail AnyValue::close(Context& c, Child&) {
    dst = JsonText(c.builder.take());
    return {};
}

TextParser last_text_parser() { return last_parser; }

bool read_json_text(std::string_view text, ContainerReader& root) { return read_text(text, false, root); }

bool read_padded_json_text(std::string_view text, ContainerReader& root) { return read_text(text, true, root); }

// Walks with an explicit stack, so a deep value does not deepen the C++ stack, and it applies no
// depth limit. Strings are handed to readers by pointer and may be moved from, so the value is
// consumed by the walk.
void walk_json(json&& value, ContainerReader& root) {
    struct Level {
        json* node;
        std::size_t index;                // arrays
        json::object_t::iterator member;  // objects
        ContainerReader* reader;
    };
    std::vector<Level> levels;
    // Hands over one value: a scalar at once, a container as a new level.
    auto give = [&](json& v, ContainerReader& reader) {
        if (v.is_object()) {
            // The reader returned by open receives this container's contents.
            levels.push_back({&v, 0, v.get_ref<json::object_t&>().begin(), &reader.open(true)});
        } else if (v.is_array()) {
            levels.push_back({&v, 0, {}, &reader.open(false)});
        } else {
            Scalar s;
            switch (v.type()) {
                case json::value_t::boolean: s.kind = Scalar::Kind::Boolean; s.flag = v.get<bool>(); break;
                case json::value_t::number_integer: s.kind = Scalar::Kind::Integer; s.integer = v.get<std::int64_t>(); break;
                case json::value_t::number_unsigned:
                    s.kind = Scalar::Kind::Unsigned;
                    s.unsigned_integer = v.get<std::uint64_t>();
                    break;
                case json::value_t::number_float: s.kind = Scalar::Kind::Float; s.number = v.get<double>(); break;
                case json::value_t::string: s.kind = Scalar::Kind::String; s.text = &v.get_ref<std::string&>(); break;
                // Binary and discarded values reach the reader as null.
                default: break;  // null, and what text cannot hold
            }
            reader.scalar(s);
        }
    };
    give(value, root);
    while (!levels.empty()) {
        Level& top = levels.back();
        ContainerReader& reader = *top.reader;
        json* next = nullptr;
        if (top.node->is_object()) {
            auto& members = top.node->get_ref<json::object_t&>();
            if (top.member != members.end()) {
                // The key is copied, because a map's key is const and the reader may move from
                // what it is given.
                std::string key = top.member->first;
                reader.key(key);
                next = &top.member->second;
                ++top.member;
            }
        } else {
            auto& elements = top.node->get_ref<json::array_t&>();
            if (top.index < elements.size()) next = &elements[top.index++];
        }
        if (next == nullptr) {
            levels.pop_back();
            (levels.empty() ? root : *levels.back().reader).child_closed();
            continue;
        }
        give(*next, reader);  // may add a level; `top` is not used after this
    }
}

}  // namespace halvoran::json_events
