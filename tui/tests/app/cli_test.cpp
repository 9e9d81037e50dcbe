/*
 * Tests parse_cli through a helper that turns strings into argc and argv and captures both output
 * streams. A run yields either a Cli holding the options it took or an exit code. Help and version
 * write to standard output and exit 0. Argument errors write a usage line naming argv[0] to
 * standard error and exit 2.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/cli.hpp"

namespace halvoran::app {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Parsed {
    CliOutcome outcome;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    std::vector<const char*> argv;
    // argv points into the strings of args, which stay alive until parse_cli returns; its length
    // is passed as argc.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto outcome = parse_cli(static_cast<int>(argv.size()), argv.data(), out, err);
    return {std::move(outcome), out.str(), err.str()};
}

TEST(Cli, OptionsAreTaken) {
    // Paths are kept as given, with no expansion of the leading ~.
    auto p = parse({"halvoran-tui", "--config", "/tmp/a.toml", "--debug-log", "~/x.log"});
    ASSERT_TRUE(std::holds_alternative<Cli>(p.outcome));
    const auto& cli = std::get<Cli>(p.outcome);
    EXPECT_EQ(cli.config, "/tmp/a.toml");
    EXPECT_EQ(cli.debug_log, "~/x.log");
    EXPECT_THAT(p.out, IsEmpty());
    EXPECT_THAT(p.err, IsEmpty());

    auto shortform = parse({"halvoran-tui", "-c", "b.toml"});
    ASSERT_TRUE(std::holds_alternative<Cli>(shortform.outcome));
    EXPECT_EQ(std::get<Cli>(shortform.outcome).config, "b.toml");
    // An option that was not given stays nullopt rather than an empty string.
    EXPECT_EQ(std::get<Cli>(shortform.outcome).debug_log, std::nullopt);

    auto none = parse({"halvoran-tui"});
    ASSERT_TRUE(std::holds_alternative<Cli>(none.outcome));
    EXPECT_EQ(std::get<Cli>(none.outcome).config, std::nullopt);

    // An empty value is still a value, which keeps it apart from an absent option.
    auto empty = parse({"halvoran-tui", "--debug-log", ""});
    ASSERT_TRUE(std::holds_alternative<Cli>(empty.outcome));
    EXPECT_EQ(std::get<Cli>(empty.outcome).debug_log, "");
}

TEST(Cli, HelpShowsEveryFixedText) {
    for (const char* flag : {"-h", "--help"}) {
        // The usage line repeats argv[0] exactly, path included.
        auto p = parse({"./build/tui/halvoran-tui", flag});
        ASSERT_TRUE(std::holds_alternative<int>(p.outcome)) << flag;
        EXPECT_EQ(std::get<int>(p.outcome), 0);
        EXPECT_THAT(p.err, IsEmpty());
        for (const char* text : {"Tessarine Trader TUI", "Usage: ./build/tui/halvoran-tui [OPTIONS]", "-c,--config",
                                 "CONFIG", "Path to config file", "--debug-log", "DEBUG_LOG",
                                 "Write debug logs to this file (overrides config tui.debug_log)", "-h,--help",
                                 "Print help", "-V,--version", "Print version"}) {
            EXPECT_THAT(p.out, HasSubstr(text)) << flag;
        }
    }
}

TEST(Cli, VersionIsOneLine) {
    for (const char* flag : {"-V", "--version"}) {
        auto p = parse({"/usr/bin/whatever", flag});
        ASSERT_TRUE(std::holds_alternative<int>(p.outcome));
        EXPECT_EQ(std::get<int>(p.outcome), 0);
        // The version text is a single newline-terminated line, whatever path the program was
        // started from.
        EXPECT_EQ(p.out, "halvoran-tui 0.9.137 (f9f35c45)\n");
        EXPECT_THAT(p.err, IsEmpty());
    }
}

TEST(Cli, ArgumentErrorsExitWithTwoAndTheUsageLine) {
    // These cases cover an unknown long option, each option missing its value, a stray positional
    // argument, a repeated option and an unknown short flag.
    const std::vector<std::vector<std::string>> cases = {
        {"prog", "--nope"},
        {"prog", "--config"},
        {"prog", "-c"},
        {"prog", "--debug-log"},
        {"prog", "extra"},
        {"prog", "-c", "a", "-c", "b"},
        {"prog", "-d", "x"},
    };
    for (const auto& args : cases) {
        auto p = parse(args);
        // args[1] labels each failure so the failing case can be told apart.
        ASSERT_TRUE(std::holds_alternative<int>(p.outcome)) << args[1];
        EXPECT_EQ(std::get<int>(p.outcome), 2) << args[1];
        EXPECT_THAT(p.err, HasSubstr("Usage: prog [OPTIONS]")) << args[1];
        EXPECT_THAT(p.out, IsEmpty()) << args[1];
    }
}

}  // namespace
}  // namespace halvoran::app
