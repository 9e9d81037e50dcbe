#pragma once

// Start-up: command line, configuration, credential migration, debug log,
// the App record and the event loop, and the process's exit code.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "halvoran/app/event_loop.hpp"
#include "halvoran/config.hpp"
#include "halvoran/credentials.hpp"
#include "halvoran/error.hpp"

namespace halvoran::app {

// What start-up uses of the process; main passes the real ones.
struct ProgramEnvironment {
    std::ostream& out;
    std::ostream& err;
    CredentialStore& credentials;
    std::function<Result<std::unique_ptr<Console>>()> open_console;
};

// The whole program after `main`: returns the exit code (0 after q, help or
// version; 1 after a configuration or terminal failure; 2 after an argument error).
int run_program(int argc, const char* const* argv, ProgramEnvironment& env);

// Takes the user name and password out of `config`. When both were present
// and non-empty they are stored, and only then is the file at `path`
// rewritten without them. A store that refuses is ignored; a file that cannot
// be rewritten after the store took them answers the line start-up shows:
// "Credentials stored in the keyring but still in {path}: {error}".
std::optional<std::string> migrate_credentials(Config& config, const std::filesystem::path& path,
                                               CredentialStore& store);

// The console on standard input and output.
Result<std::unique_ptr<Console>> open_posix_console();

}  // namespace halvoran::app
