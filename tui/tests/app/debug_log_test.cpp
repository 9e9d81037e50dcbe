/*
 * Tests the debug log: a leading "~/" is expanded against HOME, or against the current folder when
 * HOME is unset, and missing folders are made. Reopening appends rather than truncating, a failed
 * open keeps the file already open, and control and format characters are escaped so each logged
 * line stays one line. The fixture gives each test its own scratch folder and restores HOME and
 * the working folder afterwards.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "halvoran/app/debug_log.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so comparisons see exactly what was written, newlines and
// UTF-8 included.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and separate tests from sharing a
        // folder; remove_all clears anything a run with the same id left behind.
        dir_ = fs::temp_directory_path() / ("halvoran-debuglog-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const char* home = std::getenv("HOME");
        if (home) saved_home_ = home;
        // Saved because one test moves into dir_; TearDown restores it before removing dir_, which
        // may then be the current folder.
        saved_cwd_ = fs::current_path();
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
        fs::current_path(saved_cwd_);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::optional<std::string> saved_home_;
    fs::path saved_cwd_;
};

TEST_F(DebugLog, TildePathGoesUnderHomeAndCreatesTheFolder) {
    ::setenv("HOME", dir_.c_str(), 1);
    EXPECT_EQ(expand_debug_log_path("~/logs/a.log"), dir_.string() + "/logs/a.log");
    open_debug_log("~/logs/sub/a.log");
    ASSERT_TRUE(debug_log_is_open());
    debug_log_line("connected to dxtrade\n");
    debug_log_line("active symbol \u2192 AAPL\n");
    EXPECT_EQ(slurp(dir_ / "logs/sub/a.log"), "connected to dxtrade\nactive symbol \u2192 AAPL\n");
}

TEST_F(DebugLog, TildeWithoutHomeCountsFromTheCurrentFolder) {
    ::unsetenv("HOME");
    fs::current_path(dir_);
    EXPECT_EQ(expand_debug_log_path("~/x/b.log"), "./x/b.log");
    open_debug_log("~/x/b.log");
    debug_log_line("disconnecting\n");
    EXPECT_EQ(slurp(dir_ / "x/b.log"), "disconnecting\n");
}

TEST_F(DebugLog, OnlyALeadingTildeSlashIsExpanded) {
    ::setenv("HOME", "/home/trader", 1);
    EXPECT_EQ(expand_debug_log_path("~"), "~");
    EXPECT_EQ(expand_debug_log_path("~\\a"), "~\\a");
    EXPECT_EQ(expand_debug_log_path("a/~/b"), "a/~/b");
    EXPECT_EQ(expand_debug_log_path("~user/a"), "~user/a");
}

TEST_F(DebugLog, AppendsAcrossReopensAndNeverTruncates) {
    const auto path = dir_ / "c.log";
    { std::ofstream(path) << "earlier run\n"; }
    open_debug_log(path.string());
    debug_log_line("one\n");
    open_debug_log(path.string());
    debug_log_line("two\n");
    EXPECT_EQ(slurp(path), "earlier run\none\ntwo\n");
}

TEST_F(DebugLog, AFailedOpenKeepsThePreviousFile) {
    const auto path = dir_ / "d.log";
    open_debug_log(path.string());
    const auto blocker = dir_ / "file";
    { std::ofstream(blocker) << "x"; }
    // Each of these three opens fails, and the line below must still land in d.log.
    open_debug_log((blocker / "sub" / "e.log").string());  // parent is a file
    open_debug_log("");
    open_debug_log(dir_.string());  // a folder
    debug_log_line("still here\n");
    EXPECT_EQ(slurp(path), "still here\n");
}

TEST_F(DebugLog, ControlCharactersInsideALineAreEscaped) {
    const auto path = dir_ / "f.log";
    open_debug_log(path.string());
    debug_log_line("connection failed: Login failed: {\n  \"x\": \"\x1b[2J\"\n}\n");
    const std::string text = slurp(path);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The only raw newline left is the final one, so the embedded newlines were escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(text.rfind("connection failed: Login failed: {", 0), 0u);

    // Format controls as the screen shows them: escaped, not hidden.
    fs::remove(path);
    open_debug_log(path.string());
    debug_log_line("order answer: \uFEFF{\"orderId\":7001} \u202Eok\n");
    EXPECT_EQ(slurp(path), "order answer: \\u{feff}{\"orderId\":7001} \\u{202e}ok\n");
}

}  // namespace
}  // namespace halvoran::app
