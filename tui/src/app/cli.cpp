/*
 * Describes the command line with CLI11 and parses it into either the two optional paths or an
 * exit code. cli_command builds the parser and keeps handles to its two options. parse_cli names
 * the parser after argv[0] and runs it. Help and version requests print their text and return 0,
 * and parse errors print a usage message on err and return 2.
 */
#include "halvoran/app/cli.hpp"

#include <exception>
#include <ostream>
#include <string>

#include "halvoran/app/cli_command.hpp"

namespace halvoran::app {

CliCommand cli_command() {
    CliCommand cmd;
    cmd.app = std::make_unique<CLI::App>(kAboutText, kProgramName);
    auto& app = *cmd.app;
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersionText, "Print version");
    cmd.config = app.add_option("-c,--config", "Path to config file")->type_name("CONFIG");
    cmd.debug_log = app.add_option("--debug-log", "Write debug logs to this file (overrides config tui.debug_log)")
                        ->type_name("DEBUG_LOG");
    return cmd;
}

namespace {

// Yields the last value when the option was given more than once, and nothing when the handle is
// null or the option was absent.
std::optional<std::string> option_text(const CLI::Option* opt) {
    if (opt == nullptr || opt->count() == 0 || opt->results().empty()) return std::nullopt;
    return opt->results().back();
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // Falls back to the program name when argv is empty or its first entry is null, so the usage
    // line still has a name to print.
    const std::string started_as = (argc > 0 && argv[0] != nullptr) ? argv[0] : kProgramName;
    try {
        CliCommand cmd = cli_command();
        // The usage line names the program the way it was started.
        cmd.app->name(started_as);
        try {
            cmd.app->parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            cmd.app->exit(e, out, err);
            out.flush();
            return 0;
        } catch (const CLI::CallForVersion& e) {
            cmd.app->exit(e, out, err);
            out.flush();
            return 0;
        } catch (const CLI::ParseError& e) {
            err << "error: " << e.what() << "\n\nUsage: " << started_as
                << " [OPTIONS]\n\nFor more information, try '--help'.\n";
            err.flush();
            return 2;
        }
        return Cli{option_text(cmd.config), option_text(cmd.debug_log)};
    } catch (const std::exception& e) {
        // Errors raised outside parsing, such as while building the parser, get the shorter usage
        // line and also return 2.
        err << "error: " << e.what() << "\n\nUsage: " << started_as << " [OPTIONS]\n";
        return 2;
    }
}

}  // namespace halvoran::app
