/*
 * Converts one nlohmann value into an optional record field. Null clears the field, a value of the
 * matching kind fills it, and anything else returns an error text naming what was found and what
 * was expected. Integers are checked against the target width before they are narrowed.
 */
#include "halvoran/json_fields.hpp"

#include <limits>
#include <utility>

#include "halvoran/json_readers.hpp"

namespace halvoran::json_fields {

namespace {

using nlohmann::json;

std::string invalid_integer(const json& v, std::string_view expected) {
    return "invalid value: " + json_unexpected_text(v) + ", expected " + std::string(expected);
}

template <class Int>
Fail integer_field(std::optional<Int>& dst, json&& v, std::string_view expected) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value cannot be below the minimum, so only the maximum is checked.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_integer(v, expected);
        dst = static_cast<Int>(u);
        return {};
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
            return invalid_integer(v, expected);
        }
        dst = static_cast<Int>(s);
        return {};
    }
    return invalid_type(v, expected);
}

}  // namespace

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + json_unexpected_text(v) + ", expected " + std::string(expected);
}

Fail text_field(std::optional<std::string>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    dst = std::move(v.get_ref<std::string&>());
    return {};
}

Fail i64_field(std::optional<std::int64_t>& dst, json&& v) { return integer_field(dst, std::move(v), "i64"); }
Fail i32_field(std::optional<std::int32_t>& dst, json&& v) { return integer_field(dst, std::move(v), "i32"); }

Fail f64_field(std::optional<double>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    // Integers are accepted too and converted, so 3 is stored as 3.0.
    if (!v.is_number()) return invalid_type(v, "f64");
    dst = v.get<double>();
    return {};
}

Fail bool_field(std::optional<bool>& dst, json&& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    dst = v.get<bool>();
    return {};
}

}  // namespace halvoran::json_fields
