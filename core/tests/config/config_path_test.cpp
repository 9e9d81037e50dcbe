/*
 * Checks which path default_config_path picks by setting or unsetting APPDATA, XDG_CONFIG_HOME and
 * HOME per case and comparing the result or the error text. APPDATA wins, then XDG_CONFIG_HOME,
 * then HOME with .config, each joined with halvoran/config.toml; empty, non-UTF-8 and, for XDG,
 * relative values are skipped as if unset.
 */
#include "halvoran/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

struct PathCase {
    const char* name;
    std::optional<std::string> appdata, xdg, home;
    // Empty: "Cannot determine APPDATA directory".
    std::string expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// nullopt unsets the variable, so an absent variable and an empty one stay distinct cases.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

class DefaultConfigPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DefaultConfigPath, Case) {
    const PathCase& c = GetParam();
    // Every case sets or unsets all three variables, so values left over from an earlier case
    // cannot leak into this one.
    set_or_unset("APPDATA", c.appdata);
    set_or_unset("XDG_CONFIG_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    auto path = halvoran::default_config_path();
    if (c.expected.empty()) {
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().message(), "config error: Cannot determine APPDATA directory");
    } else {
        ASSERT_TRUE(path.ok()) << path.error().message();
        EXPECT_EQ(path.value().string(), c.expected);
    }
}

// Byte 0xFF never occurs in valid UTF-8.
const std::string kBadUtf8 = "/tmp/\xff";

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultConfigPath,
    ::testing::Values(
        PathCase{"AppdataWins", "/win/AppData", "/xdg", "/home/t", "/win/AppData/halvoran/config.toml"},
        PathCase{"XdgConfigHome", std::nullopt, "/xdg", "/home/t", "/xdg/halvoran/config.toml"},
        PathCase{"Home", std::nullopt, std::nullopt, "/home/t", "/home/t/.config/halvoran/config.toml"},
        PathCase{"EmptyVariablesCountAsUnset", "", "", "/home/t", "/home/t/.config/halvoran/config.toml"},
        PathCase{"RelativeXdgIsIgnored", std::nullopt, "rel/xdg", "/home/t", "/home/t/.config/halvoran/config.toml"},
        PathCase{"InvalidUtf8IsSkipped", kBadUtf8, kBadUtf8, "/home/t", "/home/t/.config/halvoran/config.toml"},
        PathCase{"NothingSet", std::nullopt, std::nullopt, std::nullopt, ""},
        PathCase{"OnlyUnusableValues", kBadUtf8, "rel", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
