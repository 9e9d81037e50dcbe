#pragma once

// Records read from the events of a JSON parser (scalars, keys, containers
// opening and closing) without building a tree, by the same rules as the
// readers of json_readers.hpp: an object by key (a repeated key keeps its
// last value; of several failing fields the one whose key sorts first is
// named), an array by field position, failure texts word for word.
//
// The events come from JSON text (read_json_text) or from walking a value
// (walk_json), and go to a stack of ContainerReaders: the one on top reads
// the members or elements of the innermost open container and answers a
// reader for each container that opens inside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvoran/json_fields.hpp"
#include "halvoran/records.hpp"

namespace halvoran::json_events {

using json_fields::Fail;

// One scalar as the parser hands it over.
struct Scalar {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String };
    Kind kind = Kind::Null;
    bool flag = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0.0;
    std::string* text = nullptr;  // String: the parser's own, free to move from

    bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
    double as_double() const;
    // As a JSON value, for the shared field kinds; a string moves into it.
    nlohmann::json take_value();
};

class ContainerReader {
public:
    virtual ~ContainerReader() = default;
    // Objects only: the key of the member whose value comes next.
    virtual void key(std::string& key) = 0;
    // The next member's value or element, when it is a scalar.
    virtual void scalar(Scalar& value) = 0;
    // The next member's value or element opens a container; the answer reads
    // what it holds.
    virtual ContainerReader& open(bool object) = 0;
    // The container that the last open() answered for has ended.
    virtual void child_closed() = 0;
};

// Passes over everything it is given.
class Skipper final : public ContainerReader {
public:
    void key(std::string&) override {}
    void scalar(Scalar&) override {}
    ContainerReader& open(bool) override { return *this; }
    void child_closed() override {}
};

// Builds a value from the events of one container, for the few fields held
// as values (and texts made of them). A repeated key keeps its last value.
class ValueBuilder final : public ContainerReader {
public:
    ContainerReader& start(bool object);
    nlohmann::json take();

    void key(std::string& key) override;
    void scalar(Scalar& value) override;
    ContainerReader& open(bool object) override;
    void child_closed() override;

private:
    nlohmann::json& insert(nlohmann::json value);

    nlohmann::json root_;
    std::vector<nlohmann::json*> open_;
    std::string key_;
};

// What the readers of one value share.
struct Context {
    Skipper skipper;
    ValueBuilder builder;  // one value at a time: it reads nested containers itself
};

using Child = std::unique_ptr<ContainerReader>;

// "invalid type: map, expected {}" or "... sequence ...".
std::string invalid_container(bool object, std::string_view expected);

// --- field kinds -----------------------------------------------------------
// Each reads one member value into its field: scalar() for a scalar,
// open() for a container (setting `fail` when a container cannot be the
// value), close() once a container that open() did not skip has ended.
// Every successful read sets the whole field, so a later repeat of a key
// replaces what an earlier one left.

// The kinds that only a scalar can be: a container fails, expecting
// Kind::expected.
template <class Kind>
struct ScalarOnly {
    ContainerReader& open(bool object, Context& c, Child&, Fail& fail) {
        fail = invalid_container(object, Kind::expected);
        return c.skipper;
    }
    Fail close(Context&, Child&) { return {}; }
};

// A JSON string only.
struct Text : ScalarOnly<Text> {
    static constexpr const char* expected = "a string";
    std::optional<std::string>& dst;
    explicit Text(std::optional<std::string>& d) : dst(d) {}
    Fail scalar(Scalar& v) {
        if (v.kind == Scalar::Kind::String) {
            dst = std::move(*v.text);
            return {};
        }
        return json_fields::text_field(dst, v.take_value());
    }
};

// The lenient text: a string itself, a number its text, anything else its
// compact JSON text.
struct LenientText {
    std::optional<std::string>& dst;
    Fail scalar(Scalar& v);
    ContainerReader& open(bool object, Context& c, Child&, Fail&) { return c.builder.start(object); }
    Fail close(Context& c, Child&);
};

struct Integer : ScalarOnly<Integer> {
    static constexpr const char* expected = "i64";
    std::optional<std::int64_t>& dst;
    explicit Integer(std::optional<std::int64_t>& d) : dst(d) {}
    Fail scalar(Scalar& v) {
        if (v.kind == Scalar::Kind::Integer) {
            dst = v.integer;
            return {};
        }
        return json_fields::i64_field(dst, v.take_value());
    }
};

struct Number : ScalarOnly<Number> {
    static constexpr const char* expected = "f64";
    std::optional<double>& dst;
    explicit Number(std::optional<double>& d) : dst(d) {}
    Fail scalar(Scalar& v) {
        if (v.is_number()) {
            dst = v.as_double();
            return {};
        }
        return json_fields::f64_field(dst, v.take_value());
    }
};

// The lenient number: a JSON number, everything else absent.
struct LenientNumber {
    std::optional<double>& dst;
    Fail scalar(Scalar& v) {
        dst = v.is_number() ? std::optional<double>(v.as_double()) : std::nullopt;
        return {};
    }
    ContainerReader& open(bool, Context& c, Child&, Fail&) {
        dst.reset();
        return c.skipper;
    }
    Fail close(Context&, Child&) { return {}; }
};

struct Flag : ScalarOnly<Flag> {
    static constexpr const char* expected = "a boolean";
    std::optional<bool>& dst;
    explicit Flag(std::optional<bool>& d) : dst(d) {}
    Fail scalar(Scalar& v) { return json_fields::bool_field(dst, v.take_value()); }
};

// Any value, kept as its compact text; null is absent.
struct AnyValue {
    std::optional<JsonText>& dst;
    Fail scalar(Scalar& v);
    ContainerReader& open(bool object, Context& c, Child&, Fail&) { return c.builder.start(object); }
    Fail close(Context& c, Child&);
};

template <class Layout>
class RecordReader;
template <class Layout>
class ListReader;

template <class Reader>
Reader& child_reader(Child& child, Context& c) {
    if (!child) child = std::make_unique<Reader>(c);
    return static_cast<Reader&>(*child);
}

// Once a child reader's container has ended: its failure, or its value into `dst`.
template <class Reader, class Dst>
Fail take_child(Child& child, Context& c, Dst& dst) {
    auto& reader = child_reader<Reader>(child, c);
    if (Fail f = reader.finish()) return f;
    dst = reader.take();
    return {};
}

// A record that must be there: null fails like any other scalar.
template <class Layout>
struct Record {
    typename Layout::Record& dst;
    Fail scalar(Scalar& v) { return json_fields::invalid_type(v.take_value(), Layout::name); }
    ContainerReader& open(bool object, Context& c, Child& child, Fail&) {
        auto& reader = child_reader<RecordReader<Layout>>(child, c);
        reader.start(object);
        return reader;
    }
    Fail close(Context& c, Child& child) { return take_child<RecordReader<Layout>>(child, c, dst); }
};

// A record or null (absent).
template <class Layout>
struct OptionalRecord {
    std::optional<typename Layout::Record>& dst;
    Fail scalar(Scalar& v) {
        if (v.kind == Scalar::Kind::Null) {
            dst.reset();
            return {};
        }
        return json_fields::invalid_type(v.take_value(), Layout::name);
    }
    ContainerReader& open(bool object, Context& c, Child& child, Fail& fail) {
        typename Layout::Record unused;
        return Record<Layout>{unused}.open(object, c, child, fail);
    }
    Fail close(Context& c, Child& child) { return take_child<RecordReader<Layout>>(child, c, dst); }
};

// A list of records that must be there: null fails like any other scalar.
template <class Layout>
struct List {
    std::vector<typename Layout::Record>& dst;
    Fail scalar(Scalar& v) { return json_fields::invalid_type(v.take_value(), "a sequence"); }
    ContainerReader& open(bool object, Context& c, Child& child, Fail& fail) {
        if (object) {
            fail = invalid_container(true, "a sequence");
            return c.skipper;
        }
        auto& reader = child_reader<ListReader<Layout>>(child, c);
        reader.start();
        return reader;
    }
    Fail close(Context& c, Child& child) { return take_child<ListReader<Layout>>(child, c, dst); }
};

// A list of records or null (absent); [] is an empty list.
template <class Layout>
struct OptionalList {
    std::optional<std::vector<typename Layout::Record>>& dst;
    Fail scalar(Scalar& v) {
        if (v.kind == Scalar::Kind::Null) {
            dst.reset();
            return {};
        }
        return json_fields::invalid_type(v.take_value(), "a sequence");
    }
    ContainerReader& open(bool object, Context& c, Child& child, Fail& fail) {
        std::vector<typename Layout::Record> unused;
        return List<Layout>{unused}.open(object, c, child, fail);
    }
    Fail close(Context& c, Child& child) { return take_child<ListReader<Layout>>(child, c, dst); }
};

// --- records and lists -----------------------------------------------------
// Layout: Record, name ("struct Order"), keys (in declaration order) and
// visit(record, i, f), which calls f with the field kind of field i.

template <class Layout>
std::size_t field_index(std::string_view key) {
    const auto& keys = Layout::keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return keys.size();
}

// One record, from an object or an array.
template <class Layout>
class RecordReader final : public ContainerReader {
public:
    using Value = typename Layout::Record;
    static constexpr std::size_t kFields = Layout::keys.size();

    explicit RecordReader(Context& c) : c_(c) {}

    void start(bool object) {
        record_ = Value{};
        object_ = object;
        field_ = kFields;
        elements_ = 0;
        fails_.clear();
        first_fail_.reset();
    }
    // Once the container has ended: the failure that names the record.
    Fail finish() {
        if (object_) {
            // Keys are compared as the tree readers visit them: in byte order.
            const std::pair<std::size_t, std::string>* named = nullptr;
            for (const auto& f : fails_) {
                if (named == nullptr || Layout::keys[f.first] < Layout::keys[named->first]) named = &f;
            }
            if (named != nullptr) return named->second;
            return {};
        }
        if (first_fail_) return first_fail_;
        if (elements_ > kFields) {
            return "invalid length " + std::to_string(elements_) + ", expected fewer elements in array";
        }
        return {};
    }
    Value take() { return std::move(record_); }

    void key(std::string& key) override {
        field_ = field_index<Layout>(key);
        // A repeated key: only its last value counts.
        if (field_ < kFields) std::erase_if(fails_, [&](const auto& f) { return f.first == field_; });
    }
    void scalar(Scalar& v) override {
        const std::size_t i = next_field();
        if (i >= kFields) return;
        note(i, Layout::visit(record_, i, [&](auto kind) { return kind.scalar(v); }));
    }
    ContainerReader& open(bool object) override {
        const std::size_t i = next_field();
        opened_ = i;
        if (i >= kFields) return c_.skipper;
        Fail fail;
        ContainerReader& reader = Layout::visit(
            record_, i, [&](auto kind) -> ContainerReader& { return kind.open(object, c_, children_[i], fail); });
        note(i, std::move(fail));
        skipped_ = &reader == &c_.skipper;
        return reader;
    }
    void child_closed() override {
        if (opened_ >= kFields || skipped_) return;
        const std::size_t i = opened_;
        note(i, Layout::visit(record_, i, [&](auto kind) { return kind.close(c_, children_[i]); }));
    }

private:
    std::size_t next_field() { return object_ ? field_ : elements_++; }
    void note(std::size_t i, Fail fail) {
        if (!fail) return;
        if (object_) {
            fails_.emplace_back(i, std::move(*fail));
        } else if (!first_fail_) {
            // Fields are read in order and the first failure ends the record.
            first_fail_ = std::move(fail);
        }
    }

    Context& c_;
    Value record_{};
    bool object_ = true;
    std::size_t field_ = kFields;
    std::size_t elements_ = 0;
    std::size_t opened_ = kFields;
    bool skipped_ = false;
    std::vector<std::pair<std::size_t, std::string>> fails_;
    Fail first_fail_;
    std::array<Child, kFields> children_;
};

// The elements of an array, each a record; the first that fails fails the list.
template <class Layout>
class ListReader final : public ContainerReader {
public:
    using Value = typename Layout::Record;

    explicit ListReader(Context& c) : c_(c), element_(c) {}

    void start() {
        list_.clear();
        fail_.reset();
    }
    Fail finish() { return fail_; }
    std::vector<Value> take() { return std::move(list_); }

    void key(std::string&) override {}
    void scalar(Scalar& v) override {
        if (!fail_) fail_ = json_fields::invalid_type(v.take_value(), Layout::name);
    }
    ContainerReader& open(bool object) override {
        reading_ = !fail_;
        if (!reading_) return c_.skipper;
        element_.start(object);
        return element_;
    }
    void child_closed() override {
        if (!reading_) return;
        if (Fail f = element_.finish()) {
            fail_ = std::move(f);
            list_.clear();
        } else {
            list_.push_back(element_.take());
        }
    }

private:
    Context& c_;
    RecordReader<Layout> element_;
    std::vector<Value> list_;
    Fail fail_;
    bool reading_ = false;
};

// --- one whole value ---------------------------------------------------------

// Reads a whole value (the root of the events) by one field kind.
template <class Kind>
class ValueReader final : public ContainerReader {
public:
    explicit ValueReader(Kind kind) : kind_(kind) {}

    Fail finish() { return std::move(fail_); }

    void key(std::string&) override {}
    void scalar(Scalar& v) override { fail_ = kind_.scalar(v); }
    ContainerReader& open(bool object) override {
        ContainerReader& reader = kind_.open(object, c_, child_, fail_);
        skipped_ = &reader == &c_.skipper;
        return reader;
    }
    void child_closed() override {
        if (!skipped_) fail_ = kind_.close(c_, child_);
    }

private:
    Context c_;
    Kind kind_;
    Child child_;
    Fail fail_;
    bool skipped_ = false;
};

// --- where the events come from -----------------------------------------------

// Hands every event of one JSON text to `root`, which receives the text's
// value as its one element. False when the text is not exactly one JSON
// value (blanks around it allowed; one leading byte order mark skipped),
// holds a NUL byte, or nests deeper than kMaxJsonDepth; `root` may have seen
// part of the events then. Never throws. Short texts are parsed by simdjson,
// long ones and whatever simdjson refuses by nlohmann's SAX parser: the
// events are the same either way.
bool read_json_text(std::string_view text, ContainerReader& root);

// Which parser gave the events of the calling thread's last read_json_text
// or read_padded_json_text (None: neither, a NUL byte say). The fallback
// gives the same events, so only this shows the tests that simdjson took a
// short text it should have taken.
enum class TextParser { None, Simdjson, Nlohmann };
TextParser last_text_parser();

// Readable bytes after a text handed to read_padded_json_text; what they
// hold does not matter.
inline constexpr std::size_t kJsonTextPadding = 64;

// read_json_text for a text followed in memory by kJsonTextPadding readable
// bytes (a message in a network buffer): a short text is parsed where it
// lies instead of being copied first.
bool read_padded_json_text(std::string_view text, ContainerReader& root);

// The same events from a value, taken apart as they are handed over
// (strings move out). Objects give their keys in byte order, each once.
void walk_json(nlohmann::json&& value, ContainerReader& root);

}  // namespace halvoran::json_events
