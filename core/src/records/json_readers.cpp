/*
 * Converts parsed JSON values, or raw JSON text, into order, position, instrument and
 * account-metric records. Order, position, leg, key and metric records go through the event
 * readers via read_by_events. Instruments are read by read_record and read_list, which send each
 * key or array slot to InstrumentLayout::read by its index in the layout's key table.
 * instrument_from_text applies the same layout directly over a JsonTextReader, without building a
 * value first. Each read reports its first failure as a Fail string, which finish turns into a
 * CoreError::Json, and the file also holds helpers for lenient strings, error wording and epoch
 * milliseconds as ISO text.
 */
#include "halvoran/json_readers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "halvoran/json_events.hpp"
#include "halvoran/json_fields.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_text_reader.hpp"
#include "halvoran/number_format.hpp"
#include "halvoran/record_layouts.hpp"
#include "halvoran/text.hpp"

namespace halvoran {

namespace {

using nlohmann::json;
using namespace json_fields;
using json_events::AccountMetricsLayout;
using json_events::OrderLayout;
using json_events::OrderLegLayout;
using json_events::PositionKeyLayout;
using json_events::PositionLayout;

// A long array may not claim more than this before its elements are read.
constexpr std::size_t kFirstReserveBytes = std::size_t{1} << 20;


// A null value clears dst. Otherwise the value must be an object whose values are all strings, and
// a non-string value fails before dst is assigned, so a failed read leaves the earlier map in
// place.
Fail text_map_field(std::optional<std::map<std::string, std::string>>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (auto& [key, value] : v.get_ref<json::object_t&>()) {
        if (!value.is_string()) return invalid_type(value, "a string");
        out.insert_or_assign(key, std::move(value.get_ref<std::string&>()));
    }
    dst = std::move(out);
    return {};
}

// Never fails: any value becomes text or nothing through lenient_opt_string, so the id accepts
// numbers as well as strings.
Fail lenient_text_field(std::optional<std::string>& dst, json&& v) {
    dst = lenient_opt_string(std::move(v));
    return {};
}

// --- instruments, still read from a value -----------------------------------

template <class Layout>
Fail read_record(json&& v, typename Layout::Record& out) {
    // Accepts either an object keyed by the layout's names or an array read by position. Keys
    // whose index is not below n are not layout fields and are skipped. In the array form, fewer
    // than n elements is allowed and leaves the rest of out as constructed. More than n fails only
    // after the first n have been read, so 18 elements for the 17-key instrument layout give
    // "invalid length 18, ...".
    constexpr std::size_t n = Layout::keys.size();
    if (v.is_object()) {
        // std::map order: keys are visited in ascending byte order.
        for (auto& [key, value] : v.get_ref<json::object_t&>()) {
            const std::size_t i = json_events::field_index<Layout>(key);
            if (i >= n) continue;
            if (Fail f = Layout::read(out, i, std::move(value))) return f;
        }
        return {};
    }
    if (v.is_array()) {
        auto& elements = v.get_ref<json::array_t&>();
        const std::size_t count = std::min(elements.size(), n);
        for (std::size_t i = 0; i < count; ++i) {
            if (Fail f = Layout::read(out, i, std::move(elements[i]))) return f;
        }
        if (elements.size() > n) {
            return "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array";
        }
        return {};
    }
    // Any other JSON type fails, naming the layout as the expected type.
    return invalid_type(v, Layout::name);
}

template <class Layout>
Fail read_list(json&& v, std::vector<typename Layout::Record>& out) {
    using Record = typename Layout::Record;
    if (!v.is_array()) return invalid_type(v, "a sequence");
    auto& elements = v.get_ref<json::array_t&>();
    // The reservation is capped in bytes: with the 1 MiB cap and a 200-byte Record, at most 5242
    // slots are reserved up front, and later elements grow the vector normally.
    out.reserve(std::min(elements.size(), kFirstReserveBytes / sizeof(Record)));
    for (auto& element : elements) {
        Record record;
        // The first bad element stops the list; records already pushed stay in out.
        if (Fail f = read_record<Layout>(std::move(element), record)) return f;
        out.push_back(std::move(record));
    }
    return {};
}

// Field index i is the position in keys, and read's switch must keep the same numbering, so adding
// a key means growing the array and adding its case at the matching number.
struct InstrumentLayout {
    using Record = Instrument;
    static constexpr const char* name = "struct Instrument";
    static constexpr std::array<std::string_view, 17> keys{
        "id", "symbol", "description", "type", "subtype", "currency", "currencyPrecision",
        "precision", "pipsSize", "quantityIncrement", "quantityPrecision", "priceIncrement",
        "lotSize", "multiplier", "open", "tradingHours", "additionalFields"};
    static Fail read(Instrument& r, std::size_t i, json&& v) {
        switch (i) {
            case 0: return lenient_text_field(r.id, std::move(v));
            case 1: return text_field(r.symbol, std::move(v));
            case 2: return text_field(r.description, std::move(v));
            case 3: return text_field(r.type, std::move(v));
            case 4: return text_field(r.subtype, std::move(v));
            case 5: return text_field(r.currency, std::move(v));
            case 6: return i32_field(r.currency_precision, std::move(v));
            case 7: return i32_field(r.precision, std::move(v));
            case 8: return f64_field(r.pips_size, std::move(v));
            case 9: return f64_field(r.quantity_increment, std::move(v));
            case 10: return i32_field(r.quantity_precision, std::move(v));
            case 11: return f64_field(r.price_increment, std::move(v));
            case 12: return f64_field(r.lot_size, std::move(v));
            case 13: return f64_field(r.multiplier, std::move(v));
            case 14: return bool_field(r.open, std::move(v));
            case 15: return text_field(r.trading_hours, std::move(v));
            case 16: return text_map_field(r.additional_fields, std::move(v));
            // Not reached for known keys, since callers skip indexes at or past keys.size() before
            // calling read.
            default: return {};
        }
    }
};

template <class T>
Result<T> finish(Fail failure, T&& value) {
    // On failure the partly read value is dropped and only the message survives.
    if (failure) return CoreError(CoreError::Json{std::move(*failure)});
    return std::forward<T>(value);
}

template <class Layout>
Result<typename Layout::Record> record_result(json&& v) {
    typename Layout::Record record;
    Fail f = read_record<Layout>(std::move(v), record);
    return finish(std::move(f), std::move(record));
}

template <class Layout>
Result<std::vector<typename Layout::Record>> list_result(json&& v) {
    std::vector<typename Layout::Record> list;
    Fail f = read_list<Layout>(std::move(v), list);
    return finish(std::move(f), std::move(list));
}

// A record read by the event readers from a value taken apart.
template <class Value, class Kind>
Result<Value> read_by_events(json&& v) {
    // out starts value-initialised and is filled through the Kind adapter as walk_json feeds the
    // reader; reader.finish() supplies the failure, if any.
    Value out{};
    json_events::ValueReader<Kind> reader(Kind{out});
    json_events::walk_json(std::move(v), reader);
    return finish(reader.finish(), std::move(out));
}

// Days since 1970-01-01 to a proleptic Gregorian date, in 64-bit arithmetic
// (eras of 400 years, years starting in March so the leap day comes last).
struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Worked example: 0 days gives z 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year
// 306 and mp 10. That yields day 1, month 1 and year 369 + 1600 + 1 = 1970, that is 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;  // days since 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;                           // [0, 146096]
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // [0, 399]
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;  // March is 0
    const int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Dates whose year falls outside these bounds make millis_to_iso_text return an empty string.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

// Each function maps a key to its index in that layout's key table; the readers here treat an
// index at or past the table size as an unknown key.
std::size_t order_field_index(std::string_view key) { return json_events::field_index<OrderLayout>(key); }
std::size_t order_leg_field_index(std::string_view key) { return json_events::field_index<OrderLegLayout>(key); }
std::size_t position_field_index(std::string_view key) { return json_events::field_index<PositionLayout>(key); }
std::size_t position_key_field_index(std::string_view key) { return json_events::field_index<PositionKeyLayout>(key); }
std::size_t instrument_field_index(std::string_view key) { return json_events::field_index<InstrumentLayout>(key); }
std::size_t account_metrics_field_index(std::string_view key) {
    return json_events::field_index<AccountMetricsLayout>(key);
}

// Describes a value for type errors, with scalars shown with their value; null and any type not
// listed fall to "null".
std::string json_unexpected_text(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_shortest_float(v.get<double>()) + "`";
        case json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "bytes";
        default: return "null";
    }
}

// Null and discarded give no string, and strings are moved out. Integers print in decimal (42
// gives "42") and floats in shortest form. Booleans, arrays, objects and binary are rendered as
// JSON text by dump_json.
std::optional<std::string> lenient_opt_string(json value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return std::nullopt;
        case json::value_t::string: return std::move(value.get_ref<std::string&>());
        case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float: return format_shortest_float(value.get<double>());
        default: return dump_json(value, JsonFloats::Read);
    }
}

// Reads one whole value from the text reader and applies the same rule, so an id written as 42 in
// text also becomes "42".
Result<std::optional<std::string>> lenient_opt_string_text(JsonTextReader& reader) {
    auto value = reader.read_value();
    if (!value) return std::move(value).take_error();
    return lenient_opt_string(std::move(value).value());
}

std::optional<double> lenient_opt_f64(const json& value) {
    // Integer, unsigned and float values all convert to double; a numeric string gives nullopt.
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::string millis_to_iso_text(std::int64_t millis) {
    // Floor division throughout: -1 ms is the last second of 1969.
    std::int64_t seconds = millis / 1000;
    // Trace for -1 ms: seconds becomes -1, days 0 and second_of_day -1. The adjustment below turns
    // that into 86399 on day -1, giving 1969-12-31T23:59:59Z.
    if (millis % 1000 < 0) --seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    // An empty string, not an error result, marks a year outside the supported range.
    if (date.year < kMinYear || date.year > kMaxYear) return "";
    char year[24];
    // Years 0 to 9999 print as four digits. Others carry a sign and at least four digits, so year
    // -5 gives "-0005" and 12345 gives "+12345".
    if (date.year >= 0 && date.year <= 9999) {
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
    } else {
        std::snprintf(year, sizeof year, "%c%04lld", date.year < 0 ? '-' : '+',
                      static_cast<long long>(date.year < 0 ? -date.year : date.year));
    }
    char out[48];
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02dZ", year, date.month, date.day,
                  static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                  static_cast<int>(second_of_day % 60));
    return out;
}

Result<Order> order_from_value(json value) {
    return read_by_events<Order, json_events::Record<OrderLayout>>(std::move(value));
}
Result<std::vector<Order>> orders_from_value(json value) {
    return read_by_events<std::vector<Order>, json_events::List<OrderLayout>>(std::move(value));
}

Result<std::optional<std::vector<OrderLeg>>> read_order_leg(json value) {
    return read_by_events<std::optional<std::vector<OrderLeg>>, json_events::OptionalList<OrderLegLayout>>(
        std::move(value));
}

Result<std::optional<PositionKey>> read_position_key(json value) {
    return read_by_events<std::optional<PositionKey>, json_events::OptionalRecord<PositionKeyLayout>>(
        std::move(value));
}

Result<std::optional<AccountMetrics>> read_account_metrics(json value) {
    return read_by_events<std::optional<AccountMetrics>, json_events::OptionalRecord<AccountMetricsLayout>>(
        std::move(value));
}

Result<Position> position_from_value(json value) {
    return read_by_events<Position, json_events::Record<PositionLayout>>(std::move(value));
}
Result<std::vector<Position>> positions_from_value(json value) {
    return read_by_events<std::vector<Position>, json_events::List<PositionLayout>>(std::move(value));
}

// Instruments use read_record and read_list, where object keys are visited in sorted order and a
// repeated key has already collapsed to its last value in the parsed object.
Result<Instrument> instrument_from_value(json value) { return record_result<InstrumentLayout>(std::move(value)); }
Result<std::vector<Instrument>> instruments_from_value(json value) {
    return list_result<InstrumentLayout>(std::move(value));
}

// Reads straight from text, applying members in the order written. A repeated known key fails with
// "duplicate field", where the value path would keep the last value. Unknown keys still have their
// values parsed so the reader moves past them.
Result<Instrument> instrument_from_text(std::string_view text) {
    constexpr std::size_t n = InstrumentLayout::keys.size();
    JsonTextReader reader(text);
    Instrument out;
    // Reads field i from the text; the id is the one lenient field.
    auto read_field = [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto id = lenient_opt_string_text(reader);
            if (!id) return std::move(id).take_error();
            out.id = std::move(id).value();
            return {};
        }
        auto value = reader.read_value();
        if (!value) return std::move(value).take_error();
        // Values for unknown keys are parsed only to move the reader past them.
        if (i >= n) return {};
        // A field error is reported at the position just after the offending value.
        if (Fail f = InstrumentLayout::read(out, i, std::move(value).value())) return reader.fail_here(*f);
        return {};
    };

    const std::optional<char> first = reader.peek();
    if (first == '{') {
        if (auto r = reader.begin_object(); !r) return std::move(r).take_error();
        // seen tracks only layout keys, so an unknown key may repeat.
        std::array<bool, n> seen{};
        for (;;) {
            auto more = reader.next_member();
            if (!more) return std::move(more).take_error();
            if (!more.value()) break;
            auto key = reader.read_key();
            if (!key) return std::move(key).take_error();
            const std::size_t i = instrument_field_index(key.value());
            if (i < n) {
                if (seen[i]) return reader.fail_here("duplicate field `" + key.value() + "`");
                seen[i] = true;
            }
            if (auto r = read_field(i); !r) return std::move(r).take_error();
        }
    } else if (first == '[') {
        if (auto r = reader.begin_array(); !r) return std::move(r).take_error();
        for (std::size_t i = 0;; ++i) {
            auto more = reader.next_element();
            if (!more) return std::move(more).take_error();
            if (!more.value()) break;
            // An element after the n-th fails at that element's first character, instead of with
            // the value path's length message.
            if (i == n) return reader.fail_next("trailing characters");
            if (auto r = read_field(i); !r) return std::move(r).take_error();
        }
    } else {
        // Any other start, including empty input, reads one value so the error can name its type;
        // if that value is itself malformed or missing, the parse error is returned instead.
        auto value = reader.read_value();
        if (!value) return std::move(value).take_error();
        return reader.fail_here(invalid_type(value.value(), InstrumentLayout::name));
    }
    // Anything but blanks after the closing bracket fails here.
    if (auto r = reader.finish(); !r) return std::move(r).take_error();
    return out;
}

}  // namespace halvoran
