#pragma once

// Kept apart from cli.hpp: CLI11 is a large header.

#include <memory>

#include <CLI/CLI.hpp>

namespace halvoran::app {

// The command-line definition: options, value names, help, about and version texts.
// The options store into `config` and `debug_log` of the returned holder.
struct CliCommand {
    std::unique_ptr<CLI::App> app;
    CLI::Option* config = nullptr;
    CLI::Option* debug_log = nullptr;
};

CliCommand cli_command();

}  // namespace halvoran::app
