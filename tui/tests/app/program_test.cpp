// Start-up in process: configuration, credential migration, debug log, the
// App record and the two error exits, with the in-memory credential store.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "halvoran/app/app.hpp"
#include "halvoran/app/program.hpp"
#include "halvoran/testing/memory_credential_store.hpp"
#include "halvoran/thread_guard.hpp"
#include "support/test_console.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using halvoran::testing::MemoryCredentialStore;
using halvoran::testing::TestConsole;

// Reads in binary mode so the bytes are compared exactly, with no newline translation. A file that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hands run_program a console that the test keeps.
class BorrowedConsole final : public Console {
public:
    // Forwards every call to the test's console. run_program can then own and destroy this wrapper
    // while the TestConsole, with its recorded calls and its screen, stays with the test.
    explicit BorrowedConsole(TestConsole& c) : c_(c) {}
    Result<void> enable_raw_mode() override { return c_.enable_raw_mode(); }
    Result<void> disable_raw_mode() override { return c_.disable_raw_mode(); }
    Result<void> enter_alternate_screen() override { return c_.enter_alternate_screen(); }
    Result<void> leave_alternate_screen() override { return c_.leave_alternate_screen(); }
    void restore() noexcept override { c_.restore(); }
    tui::Backend& backend() override { return c_.backend(); }
    tui::EventSource& events() override { return c_.events(); }

private:
    // A reference, so the TestConsole must outlive every BorrowedConsole; the fixture member does.
    TestConsole& c_;
};

// Runs run_program inside the test process. Output goes to two string streams, credentials go to
// an in-memory store, and the console factory returns either console_error_ or a wrapper around
// console_.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // Named as in the process tests: process id plus test name, cleared first so each test
        // starts from an empty folder.
        dir_ = fs::temp_directory_path() / ("halvoran-startup-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Each start needs a queued q so the event loop ends and run_program returns. SetUp queues
        // one for the first start, and tests that start again push another.
        console_.input.push(tui::char_press(U'q'));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_config(const std::string& text) {
        const auto p = dir_ / "config.toml";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // argv[0] is fixed, and the argv pointers point into args, which lives for the whole call.
    // There is no trailing null pointer; run_program gets the count separately.
    int start(std::vector<std::string> args) {
        args.insert(args.begin(), "halvoran-tui");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        // The factory captures this. When console_error_ is set it returns that error instead of a
        // console, which is how the tests stand in for a missing terminal.
        ProgramEnvironment env{out_, err_, store_, [this]() -> Result<std::unique_ptr<Console>> {
                                   if (console_error_) return *console_error_;
                                   return std::unique_ptr<Console>(std::make_unique<BorrowedConsole>(console_));
                               }};
        return run_program(static_cast<int>(argv.size()), argv.data(), env);
    }

    fs::path dir_;
    std::ostringstream out_, err_;
    MemoryCredentialStore store_;
    // An 80 by 24 screen; the migration test relies on that width when it checks the last screen
    // line.
    TestConsole console_{80, 24};
    // Empty by default, so the factory hands out a console unless a test sets an error.
    std::optional<CoreError> console_error_;
};

// Broker credentials next to other broker and tui settings, so the tests can check that a rewrite
// removes only the two credential keys and keeps the rest.
constexpr const char* kWithCredentials =
    "[broker]\nbase_url = \"https://x.test\"\nusername = \"trader\"\npassword = \"s3cret\"\n\n[tui]\nrefresh_ms = 50\n";

// The first start moves both values into the store and rewrites the file without the keys or the
// secret, while the URL and the refresh setting survive.
TEST_F(Startup, CredentialsMoveFromTheFileToTheStore) {
    const auto path = write_config(kWithCredentials);
    EXPECT_EQ(start({"--config", path.string()}), 0) << err_.str();
    EXPECT_EQ(store_.get("username"), "trader");
    EXPECT_EQ(store_.get("password"), "s3cret");
    const std::string rewritten = slurp(path);
    EXPECT_THAT(rewritten, Not(HasSubstr("username")));
    EXPECT_THAT(rewritten, Not(HasSubstr("password")));
    EXPECT_THAT(rewritten, Not(HasSubstr("s3cret")));
    EXPECT_THAT(rewritten, HasSubstr("https://x.test"));
    EXPECT_THAT(rewritten, HasSubstr("refresh_ms = 50"));

    // The next start finds nothing to move and leaves the file alone.
    const auto ops_before = store_.operations().size();
    // A second q, because the first was consumed by the first start.
    console_.input.push(tui::char_press(U'q'));
    EXPECT_EQ(start({"--config", path.string()}), 0);
    EXPECT_EQ(slurp(path), rewritten);
    // Only store operations from the second start are checked. None of them is a write, so a file
    // with no credentials leads to reads at most.
    for (std::size_t i = ops_before; i < store_.operations().size(); ++i) {
        EXPECT_THAT(store_.operations()[i], Not(HasSubstr("write")));
    }
}

TEST_F(Startup, IncompleteCredentialsAreDroppedButNotStored) {
    // An empty password, an empty username, and a missing password: none of these is a usable
    // pair.
    const std::string texts[] = {
        "[broker]\nbase_url = \"u\"\nusername = \"trader\"\npassword = \"\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"p\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"trader\"\n",
    };
    for (const auto& text : texts) {
        const auto path = write_config(text);
        Config config = load_config(path).value();
        // Called directly rather than through start, so the test sees the Config it leaves behind.
        // Both fields end up cleared, and the file is left untouched.
        migrate_credentials(config, path, store_);
        EXPECT_EQ(config.broker.username, std::nullopt);
        EXPECT_EQ(config.broker.password, std::nullopt);
        EXPECT_EQ(slurp(path), text);  // byte-identical
    }
    // Across all three files the store records no operation at all, so an incomplete pair never
    // reaches it.
    EXPECT_THAT(store_.operations(), IsEmpty());
}

TEST_F(Startup, AStoreThatRefusesLeavesTheFileAsItWas) {
    const auto path = write_config(kWithCredentials);
    // Every write of the password key fails with NoAccess.
    store_.fail_writes("password", StoreError{StoreError::Kind::NoAccess, "no bus"});
    Config config = load_config(path).value();
    migrate_credentials(config, path, store_);
    // Compared byte for byte with the original text, so no partial rewrite took place.
    EXPECT_EQ(slurp(path), kWithCredentials);
    EXPECT_EQ(config.broker.username, std::nullopt);
    EXPECT_EQ(config.broker.password, std::nullopt);
}

// Both log paths are given. Only the command-line one is created, and its sole content is the line
// written when the q quits.
TEST_F(Startup, CommandLineDebugLogWinsOverTheConfiguredOne) {
    const auto configured = dir_ / "configured.log";
    const auto given = dir_ / "given.log";
    const auto path = write_config("[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"" + configured.string() + "\"\n");
    EXPECT_EQ(start({"-c", path.string(), "--debug-log", given.string()}), 0);
    EXPECT_FALSE(fs::exists(configured));
    EXPECT_EQ(slurp(given), "disconnecting\n");
}

// A missing file and a file with an empty broker section both exit with 1. The empty console call
// list shows that a configuration error stops start-up before the terminal is touched.
TEST_F(Startup, ConfigurationErrorsExitWithOne) {
    const auto missing = dir_ / "missing.toml";
    EXPECT_EQ(start({"-c", missing.string()}), 1);
    EXPECT_EQ(err_.str(), "Config error: config error: Config file not found: " + missing.string() +
                              ". Copy config.example.toml to " + missing.string() + "\n");
    EXPECT_THAT(console_.calls, IsEmpty());

    // Clears the error stream so the second check sees only the second run's output.
    err_.str("");
    const auto bad = write_config("[broker]\n");
    EXPECT_EQ(start({"-c", bad.string()}), 1);
    EXPECT_THAT(err_.str(), ::testing::StartsWith("Config error: config error: Failed to parse " + bad.string()));
    EXPECT_THAT(console_.calls, IsEmpty());
}

// A path can hold anything a file name can; echoed raw, it would drive the
// user's terminal (a title, the clipboard, a fake line).
TEST_F(Startup, AConfigPathIsEchoedWithItsControlsEscaped) {
    const std::string dir = dir_.string();
    // A folder whose own name contains control bytes, including a newline, used as the config path
    // in the second case.
    const std::string folder = dir + "/f\x1b]0;x\x07\n";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string path;
        std::string expected_start;
    };
    const Case cases[] = {
        {"missing file", dir + "/a\x1b[2J\rb\xc2\x9b.toml",
         "Config error: config error: Config file not found: " + dir + "/a\\x1b[2J\\x0db\\u{9b}.toml. Copy "},
        {"a folder", folder, "Config error: config error: Failed to read " + dir + "/f\\x1b]0;x\\x07\\x0a: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err_.str("");
        EXPECT_EQ(start({"-c", c.path}), 1);
        const std::string err = err_.str();
        EXPECT_THAT(err, ::testing::StartsWith(c.expected_start));
        // None of ESC, BEL or CR may reach the error stream raw.
        EXPECT_EQ(err.find_first_of("\x1b\x07\r"), std::string::npos);
        // The only newline is the final one, so the path cannot split the message into two lines.
        EXPECT_EQ(err.find('\n'), err.size() - 1);
    }
}

TEST_F(Startup, ATerminalFailureIsPrintedAfterTheConsoleIsRestored) {
    const auto path = write_config("[broker]\nbase_url = \"u\"\n");
    // Makes the second terminal step fail after raw mode has been enabled.
    console_.fail_step = "enter_alternate_screen";
    std::string err_at_restore = "unset";
    // Records what the error stream held at the moment of restore. Empty there, and complete
    // afterwards, means the message was printed only once the terminal was back.
    console_.on_restore = [&] { err_at_restore = err_.str(); };
    EXPECT_EQ(start({"-c", path.string()}), 1);
    EXPECT_EQ(err_at_restore, "");
    EXPECT_EQ(err_.str(), "TUI error: IO error: enter_alternate_screen failed\n");
    // After the failure there is no separate disable or leave call; restore alone undoes what was
    // set up.
    EXPECT_THAT(console_.calls, ElementsAre("enable_raw_mode", "enter_alternate_screen", "restore"));

    err_.str("");
    // Now the factory itself fails, so no console exists, and the message carries the "IO error: "
    // prefix of the CoreError.
    console_error_ = CoreError::from_io_message("no tty");
    EXPECT_EQ(start({"-c", path.string()}), 1);
    EXPECT_EQ(err_.str(), "TUI error: IO error: no tty\n");
}

// Every config field is set to a value other than its default, so each one can be checked where it
// lands in the App and in its config form.
TEST(MakeApp, StartsDisconnectedOnTheMainScreen) {
    MemoryCredentialStore store;
    store.put("username", "trader");
    store.put("password", "pw");
    Config config;
    config.broker.base_url = "https://x.test";
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = "10.0.0.1:4001";
    config.broker.client_id = -7;
    config.account.id = "DU1";
    config.account.allow_live = true;
    config.tui.refresh_ms = 250;
    config.tui.debug_log = "~/d.log";
    // make_app copies the config, takes the refresh interval from it, and keeps a pointer to the
    // store rather than a copy.
    const App app = make_app(config, store);
    EXPECT_EQ(app.config, config);
    EXPECT_EQ(app.refresh_ms, 250u);
    EXPECT_EQ(app.state, TradingState::empty());
    EXPECT_EQ(app.state.status, "Disconnected");
    EXPECT_EQ(app.status, "");
    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.focus, Focus::Positions);
    // No broker and no channel or flag from a connection exists until the user connects.
    EXPECT_FALSE(app.broker || app.event_rx || app.connect_rx || app.order_log_tx || app.connecting);
    EXPECT_EQ(app.order_entry, OrderEntryForm{});
    EXPECT_EQ(app.credential_store, &store);

    // The form holds the config as editable text. For example, client_id -7 becomes "-7", and the
    // Ibkr broker type becomes choice index 1.
    const ConfigForm& f = app.config_form;
    EXPECT_EQ(f.url, "https://x.test");
    // Credentials are read from the store, not from the config, and credentials_loaded records
    // that both reads succeeded.
    EXPECT_EQ(f.username, "trader");
    EXPECT_EQ(f.password, "pw");
    EXPECT_TRUE(f.credentials_loaded);
    EXPECT_EQ(f.gateway, "10.0.0.1:4001");
    EXPECT_EQ(f.client_id, "-7");
    EXPECT_EQ(f.account, "DU1");
    EXPECT_TRUE(f.allow_live);
    EXPECT_EQ(f.broker, 1);
    EXPECT_EQ(f.debug_log, "~/d.log");
    EXPECT_EQ(f.message, "");
    EXPECT_EQ(f.field, 0);
}

// The username can be read but the password read fails. Both fields stay empty and
// credentials_loaded is false, so half a pair is never shown.
TEST(MakeApp, ACredentialStoreFailureLeavesTheFieldsEmpty) {
    MemoryCredentialStore store;
    store.put("username", "trader");
    store.fail_reads("password", StoreError{StoreError::Kind::NoAccess, "locked"});
    const ConfigForm f = config_form_from_config(Config{}, store);
    EXPECT_EQ(f.username, "");
    EXPECT_EQ(f.password, "");
    EXPECT_FALSE(f.credentials_loaded);
    EXPECT_EQ(f.gateway, "");
    EXPECT_EQ(f.client_id, "");
    // A default Config gives empty text fields and broker choice index 0.
    EXPECT_EQ(f.broker, 0);
}

}  // namespace
}  // namespace halvoran::app

namespace halvoran::app {
namespace {

// Tests run as root, which no folder mode stops; a name with no room for the
// save's temporary-file suffix makes every rewrite fail, as a read-only
// mount would.
constexpr std::size_t kLongestNameThatCannotBeRewritten = 250;

TEST_F(Startup, MigrationThatCannotRewriteTheFileSaysSoAtEachStart) {
    // 245 'c' characters plus ".toml" make a 250-character file name.
    const auto path = dir_ / (std::string(kLongestNameThatCannotBeRewritten - 5, 'c') + ".toml");
    std::ofstream(path, std::ios::binary) << kWithCredentials;
    const auto log = dir_ / "debug.log";
    const std::string line = "Credentials stored in the keyring but still in " + path.string() +
                             ": config error: Failed to write " + path.string() + ": File name too long";

    // Each start finds the credentials still in the file and tries the move again, so the warning
    // is repeated at every start.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        console_.input.push(tui::char_press(U'q'));
        EXPECT_EQ(start({"--config", path.string(), "--debug-log", log.string()}), 0) << err_.str();
        // The keyring has the credentials; the file still holds them.
        EXPECT_EQ(store_.get("username"), "trader");
        EXPECT_EQ(store_.get("password"), "s3cret");
        EXPECT_EQ(slurp(path), kWithCredentials);
        const auto screen = console_.screen.lines();
        // Only the first ten characters of the folder are matched, because a line holding the
        // 250-character name is far wider than the 80-column screen.
        EXPECT_THAT(screen.back(), HasSubstr("Credentials stored in the keyring but still in " +
                                             dir_.string().substr(0, 10)));
    }
    // The log holds a warning line and then the quit line for each start; both starts append to
    // the same file.
    EXPECT_EQ(slurp(log), line + "\ndisconnecting\n" + line + "\ndisconnecting\n");
    // The warning goes to the screen and the log, never to standard error.
    EXPECT_THAT(err_.str(), IsEmpty());
}

TEST_F(Startup, MigrationThatRewroteTheFileSaysNothing) {
    const auto path = write_config(kWithCredentials);
    const auto log = dir_ / "debug.log";
    EXPECT_EQ(start({"--config", path.string(), "--debug-log", log.string()}), 0);
    EXPECT_EQ(slurp(log), "disconnecting\n");
    // A successful rewrite leaves only the quit line in the log and no credentials message on the
    // last screen line.
    EXPECT_THAT(console_.screen.lines().back(), Not(HasSubstr("Credentials")));
}

// Without --debug-log, the tui.debug_log path from the config is the one opened.
TEST_F(Startup, ConfiguredDebugLogIsOpened) {
    const auto configured = dir_ / "configured.log";
    const auto path = write_config("[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"" + configured.string() + "\"\n");
    EXPECT_EQ(start({"-c", path.string()}), 0) << err_.str();
    EXPECT_EQ(slurp(configured), "disconnecting\n");
}

// Start-up points the report of an exception that escapes a thread body at
// the debug log, with the thread's name and the escaped text.
TEST_F(Startup, AnExceptionEscapingAThreadIsReportedToTheDebugLog) {
    const auto log = dir_ / "debug.log";
    const auto path = write_config("[broker]\nbase_url = \"u\"\n");
    EXPECT_EQ(start({"-c", path.string(), "--debug-log", log.string()}), 0);
    // start has already returned, yet its report target is still the log. A std::exception is
    // reported with its what() text, control bytes escaped like the config paths.
    std::thread([] { run_guarded("probe", [] { throw std::runtime_error("broken \x1b[2J frame"); }); }).join();
    // A thrown value that is not a std::exception has no text, so it is reported as "unknown
    // exception".
    std::thread([] { run_guarded("other", [] { throw 7; }); }).join();
    EXPECT_EQ(slurp(log), "disconnecting\n"
                          "thread probe ended by an exception: broken \\x1b[2J frame\n"
                          "thread other ended by an exception: unknown exception\n");
}

}  // namespace
}  // namespace halvoran::app
