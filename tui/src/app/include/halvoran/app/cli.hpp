#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace halvoran::app {

inline constexpr const char* kProgramName = "halvoran-tui";
inline constexpr const char* kAboutText = "Tessarine Trader TUI";
inline constexpr const char* kVersionText = "0.9.137 (f9f35c45)";

// The parsed command line.
struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> debug_log;
};

// Either the parsed command line, or the exit code of a run that ends here
// (0 after help or version, 2 after an argument error). The texts have been
// written to `out` (help, version) or `err` (errors with the usage line).
using CliOutcome = std::variant<Cli, int>;

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace halvoran::app
