#pragma once

// Lenient readers of the broker records from JSON. Ids may come as strings or
// numbers and always end up as text; an order's amounts that are not numbers
// are simply absent; every other field is typed strictly, and a value of the
// wrong JSON type fails the whole record (and the whole list it is in).
//
// Failures are CoreError::Json carrying the reader's text (json_error_text):
// "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "invalid length {}, expected fewer elements in array", "duplicate field `{}`".
// Readers of JSON text add " at line L column C".
//
// A record is read from an object by key (keys in ascending byte order, so
// the first failing key in that order is named; undeclared keys are skipped)
// or from an array by field position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvoran/error.hpp"
#include "halvoran/records.hpp"

namespace halvoran {

class JsonTextReader;

// Field position of a JSON key in declaration order; the field count for a
// key the record does not declare. Exact, case-sensitive.
std::size_t order_field_index(std::string_view key);             // 28 when unknown
std::size_t order_leg_field_index(std::string_view key);         // 8
std::size_t position_field_index(std::string_view key);          // 14
std::size_t position_key_field_index(std::string_view key);      // 2
std::size_t instrument_field_index(std::string_view key);        // 17
std::size_t account_metrics_field_index(std::string_view key);   // 12

// null: absent; a string: itself; an integer: its digits; a float: its
// shortest text (12345.0, 1e21); anything else: its compact JSON text.
std::optional<std::string> lenient_opt_string(nlohmann::json value);
// The same rule for the next value of a JSON text; fails only on malformed text.
Result<std::optional<std::string>> lenient_opt_string_text(JsonTextReader& reader);
// A number as a double; every other value (numeric texts included) absent.
std::optional<double> lenient_opt_f64(const nlohmann::json& value);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC, the milliseconds dropped
// (toward the past). Years outside 0000..9999 carry a sign; outside
// -262143..262142 the result is "".
std::string millis_to_iso_text(std::int64_t millis);

// The first placeholder of the failure texts: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string json_unexpected_text(const nlohmann::json& value);

Result<Order> order_from_value(nlohmann::json value);
// The elements of an array, in order; the first failing element fails the list.
Result<std::vector<Order>> orders_from_value(nlohmann::json value);
// An order's legs: null is absent, [] an empty list.
Result<std::optional<std::vector<OrderLeg>>> read_order_leg(nlohmann::json value);
Result<std::optional<PositionKey>> read_position_key(nlohmann::json value);
Result<std::optional<AccountMetrics>> read_account_metrics(nlohmann::json value);
Result<Position> position_from_value(nlohmann::json value);
Result<std::vector<Position>> positions_from_value(nlohmann::json value);
Result<Instrument> instrument_from_value(nlohmann::json value);
Result<std::vector<Instrument>> instruments_from_value(nlohmann::json value);

// An instrument answer straight from JSON text: a repeated declared key fails
// with "duplicate field `{}`", an array form too long with "trailing
// characters", and anything but blanks after the value likewise.
Result<Instrument> instrument_from_text(std::string_view text);

}  // namespace halvoran
