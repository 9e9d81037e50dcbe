#pragma once

// The strict field kinds that every record reader shares. Each reads one
// member value into its field and answers the failure text, or nothing on
// success. JSON null leaves the field absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvoran::json_fields {

// A failure text; empty on success.
using Fail = std::optional<std::string>;

// "invalid type: {}, expected {}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// A JSON string only.
Fail text_field(std::optional<std::string>& dst, nlohmann::json&& value);
// A JSON integer in range only; 100.0 and 1e3 fail.
Fail i64_field(std::optional<std::int64_t>& dst, nlohmann::json&& value);
Fail i32_field(std::optional<std::int32_t>& dst, nlohmann::json&& value);
// Any JSON number.
Fail f64_field(std::optional<double>& dst, nlohmann::json&& value);
Fail bool_field(std::optional<bool>& dst, nlohmann::json&& value);

}  // namespace halvoran::json_fields
