#pragma once

// The one number formatter of the program. Every layout starts from the
// shortest decimal digits that read back as the same double.

#include <optional>
#include <string>

namespace halvoran {

// A plain "{}" number on screen, status and debug-log lines: never an exponent,
// no ".0" on whole values (1, 1.5, 0.00005, 10000000000000000); NaN, inf, -inf.
std::string format_display(double value);

// "{:.N}" on screen (prices {:.2}, quantities {:.1}): exactly `decimals`
// digits after the point, correctly rounded; NaN, inf, -inf. Decimals are clamped to 0..50.
std::string format_fixed(double value, int decimals);

// Numbers inside "Some(…)" diagnostics: 100.0, 0.0001, 5e-5, 1e16; NaN, inf, -inf.
std::string format_debug(double value);
// "Some(100.0)" or "None".
std::string format_debug(const std::optional<double>& value);

// A float read from broker JSON, as text (lenient ids, failure texts, the
// compact text of read values): 12345.0, 0.00001, 5e-6, 1e21; NaN, inf, -inf.
std::string format_shortest_float(double value);

// A number in JSON the program writes (order log, request bodies):
// 150.0, 0.00001, 1e+16, 1.5e-7; NaN and the infinities as null.
std::string format_json_number(double value);

}  // namespace halvoran
