// Enter in the Configuration dialog: the checks, the credential store, the
// saved file under APPDATA and the outcome texts.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/testing/memory_credential_store.hpp"
#include "support/fake_broker.hpp"

namespace halvoran::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeBroker;
using testing::MemoryCredentialStore;
using tui::Key;
using tui::KeyCode;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh APPDATA per test; the dialog always saves below it.
class ConfigSave : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern ends up naming the created folder.
        std::string pattern = (fs::temp_directory_path() / "config-dialog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("APPDATA", root_.c_str(), 1);
        app.credential_store = &store;
        app.config.broker.base_url = "https://old.example";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(root_, ec);
    }

    // The dialog saves to halvoran/config.toml under APPDATA.
    fs::path saved_path() const { return root_ / "halvoran" / "config.toml"; }
    std::string saved_text() const { return read_text(saved_path()); }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& op : store.operations()) {
            // A prefix test with rfind at position 0 keeps only the store's write operations.
            if (op.rfind("write", 0) == 0) out.push_back(op);
        }
        return out;
    }
    void open() { open_config_dialog(app); }
    void enter() { handle_config_key(app, KeyCode::named(Key::Enter), {}); }
    ConfigForm& form() { return app.config_form; }

    fs::path root_;
    MemoryCredentialStore store;
    App app;
};

// A dxTrade save trims the URL and account but stores the credentials exactly as typed. It turns a
// debug log of spaces into no setting, drops the other broker's gateway and client id, and leaves
// refresh_ms alone.
TEST_F(ConfigSave, DxTradeStoresTheCredentialsAndWritesTheFileWithoutThem) {
    store.put("username", "old-user");
    store.put("password", "old-pass");
    app.config.broker.broker_type = BrokerType::Ibkr;
    app.config.broker.gateway_address = "10.0.0.1:4002";
    app.config.broker.client_id = 7;
    app.config.tui.refresh_ms = 250;
    open();
    form().broker = 0;
    // The trailing no-break space U+00A0 is trimmed along with the ordinary spaces.
    form().url = "  https://new.example \u00a0";
    form().username = " trader ";
    form().password = "p\u00e4ss word";
    form().account = " ACC-1 ";
    form().allow_live = true;
    form().debug_log = "   ";
    enter();

    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.status, "Config saved");
    EXPECT_EQ(form().message, "");
    // Exactly as typed, surrounding spaces included.
    EXPECT_EQ(store.get("username"), " trader ");
    EXPECT_EQ(store.get("password"), "p\u00e4ss word");

    const BrokerConfig& broker = app.config.broker;
    EXPECT_EQ(broker.broker_type, BrokerType::DxTrade);
    EXPECT_EQ(broker.base_url, "https://new.example");
    EXPECT_EQ(broker.gateway_address, std::nullopt) << "the other broker's settings are dropped";
    EXPECT_EQ(broker.client_id, std::nullopt);
    EXPECT_EQ(app.config.account.id, "ACC-1");
    EXPECT_TRUE(app.config.account.allow_live);
    EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
    EXPECT_EQ(app.config.tui.refresh_ms, 250u) << "not edited here";

    const std::string text = saved_text();
    EXPECT_THAT(text, HasSubstr("broker_type = \"dxtrade\""));
    EXPECT_THAT(text, HasSubstr("base_url = \"https://new.example\""));
    EXPECT_THAT(text, HasSubstr("id = \"ACC-1\""));
    EXPECT_THAT(text, HasSubstr("allow_live = true"));
    // Checking for "trader" makes sure the typed user name appears nowhere in the file, under any
    // key.
    for (const char* absent : {"gateway_address", "client_id", "username", "password", "trader", "debug_log"}) {
        EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
    }
    // Reloading the file must give back exactly the Config held in memory.
    auto loaded = load_config(saved_path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value(), app.config);
}

TEST_F(ConfigSave, IbkrParsesTheClientIdAndNeitherStoresNorKeepsCredentials) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> expected;
    };
    // Surrounding spaces and one leading sign are accepted. Text that is empty, has non-digits or
    // a doubled sign, or falls outside int32 gives no id, e.g. 2147483648 is one past the maximum.
    // The save goes ahead in every case.
    const Case cases[] = {
        {"2001", 2001},
        {"  2001 ", 2001},
        {"+7", 7},
        {"-5", -5},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"2147483648", std::nullopt},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"12x", std::nullopt},
        {"+-3", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case reopens from the main mode with the old URL restored, since the previous IBKR
        // save emptied it.
        app.mode = Mode::Configuration;
        app.config.broker.base_url = "https://old.example";
        open();
        form().broker = 1;
        form().gateway = " 127.0.0.1:4002 ";
        form().client_id = c.text;
        form().username = "typed";
        form().password = "typed";
        enter();
        EXPECT_EQ(app.mode, Mode::Main) << c.text;
        EXPECT_EQ(app.config.broker.broker_type, BrokerType::Ibkr) << c.text;
        EXPECT_EQ(app.config.broker.gateway_address, "127.0.0.1:4002") << c.text;
        EXPECT_EQ(app.config.broker.client_id, c.expected) << c.text;
        // An IBKR save empties base_url and keeps no user name, even though credentials were
        // typed.
        EXPECT_EQ(app.config.broker.base_url, "") << c.text;
        EXPECT_EQ(app.config.broker.username, std::nullopt) << c.text;
        auto loaded = load_config(saved_path());
        ASSERT_TRUE(loaded.ok()) << c.text;
        EXPECT_EQ(loaded.value().broker.client_id, c.expected) << c.text;
    }
    // Across every case nothing was written to the store.
    EXPECT_THAT(writes(), IsEmpty());
    EXPECT_THAT(saved_text(), HasSubstr("broker_type = \"ibkr\""));
    EXPECT_THAT(saved_text(), HasSubstr("base_url = \"\""));
}

TEST_F(ConfigSave, ANegativeClientIdShowsItsSignAndSavesBackUnchanged) {
    app.config.broker.broker_type = BrokerType::Ibkr;
    app.config.broker.gateway_address = "gw:1";
    app.config.broker.client_id = -42;
    open();
    // The stored negative id shows with its sign, and saving writes it back as the same integer.
    EXPECT_EQ(form().client_id, "-42");
    enter();
    EXPECT_EQ(app.config.broker.client_id, -42);
    EXPECT_THAT(saved_text(), HasSubstr("client_id = -42"));
}

TEST_F(ConfigSave, FailedChecksChangeNothing) {
    struct Case {
        const char* name;
        std::uint8_t broker;
        std::string url, gateway;
        bool keyring_fails;
        std::string message;
    };
    // Each broker checks only its own required field, and a URL of spaces and a tab counts as
    // empty. A store refusal carries the store's own error text inside the message.
    const Case cases[] = {
        {"URL of spaces only", 0, " \t ", "gw:1", false, "URL is required"},
        {"gateway missing", 1, "https://x", "  ", false, "Gateway address is required"},
        {"keyring refuses", 0, "https://x", "", true,
         "Keyring error: config error: Failed to save username to keyring: Couldn't access platform secure "
         "storage: locked"},
    };
    for (const auto& c : cases) {
        MemoryCredentialStore fresh;
        // A fresh store per case keeps one case's failing writes out of the next.
        app.credential_store = &fresh;
        if (c.keyring_fails) fresh.fail_writes("username", StoreError{StoreError::Kind::NoAccess, "locked"});
        const Config before = app.config;
        open();
        form().broker = c.broker;
        form().url = c.url;
        form().gateway = c.gateway;
        form().username = "u";
        form().password = "p";
        form().account = "NEW";
        enter();
        EXPECT_EQ(form().message, c.message) << c.name;
        EXPECT_EQ(app.mode, Mode::Configuration) << c.name;
        EXPECT_EQ(app.config, before) << c.name;
        // No config file exists after a failed check, so the checks and the credential write both
        // come before the file is saved.
        EXPECT_FALSE(fs::exists(saved_path())) << c.name;
        EXPECT_EQ(fresh.get("username"), std::nullopt) << c.name;
        EXPECT_EQ(app.status, "") << c.name;
    }
}

// After a failed read at open, empty credential fields are not written even if the store becomes
// readable again, while the rest of the config is still saved.
TEST_F(ConfigSave, EmptyFieldsAfterAFailedLoadDoNotOverwriteTheStore) {
    store.put("username", "real-user");
    store.put("password", "real-pass");
    store.fail_reads("username", StoreError{StoreError::Kind::NoAccess, "keyring locked"});
    open();
    EXPECT_EQ(form().username, "");
    EXPECT_FALSE(form().credentials_loaded);
    // Passing nullopt removes the read failure set above.
    store.fail_reads("username", std::nullopt);  // unlocked meanwhile

    form().url = "https://new.example";
    enter();
    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.status, "Config saved");
    EXPECT_THAT(writes(), IsEmpty());
    EXPECT_EQ(store.get("username"), "real-user");
    EXPECT_EQ(store.get("password"), "real-pass");
    EXPECT_EQ(app.config.broker.base_url, "https://new.example") << "the rest is saved";
    EXPECT_THAT(saved_text(), HasSubstr("https://new.example"));
}

// When the username read fails with NoEntry, typing only a password still writes both, the
// username as an empty string.
TEST_F(ConfigSave, TypedCredentialsAfterAFailedLoadAreStored) {
    store.fail_reads("username", StoreError{StoreError::Kind::NoEntry, {}});
    open();
    form().password = "only-password";
    enter();
    EXPECT_THAT(writes(), ElementsAre("write username", "write password"));
    EXPECT_EQ(store.get("username"), "");
    EXPECT_EQ(store.get("password"), "only-password");
}

// Empty credentials that were read successfully count as loaded and are written back on save.
TEST_F(ConfigSave, EmptyCredentialsThatWereLoadedAreWrittenBack) {
    store.put("username", "");
    store.put("password", "");
    open();
    EXPECT_TRUE(form().credentials_loaded);
    enter();
    EXPECT_THAT(writes(), ElementsAre("write username", "write password"));
}

// The status asks for a reconnect only while app.broker is set.
TEST_F(ConfigSave, StatusSaysReconnectWhileABrokerIsConnected) {
    app.broker = std::make_shared<FakeBroker>();
    open();
    enter();
    EXPECT_EQ(app.status, "Config saved \u2014 reconnect to apply");
    EXPECT_EQ(app.mode, Mode::Main);

    app.broker.reset();
    app.connecting = true;  // a connect under way is not a connection yet
    open();
    enter();
    EXPECT_EQ(app.status, "Config saved");
}

// The trimmed path is opened at once, with its missing logs folder created. Clearing the field
// later removes the setting from the config and the file, yet the log already open keeps receiving
// lines.
TEST_F(ConfigSave, DebugLogPathIsOpenedAtOnceAndAnEmptyOneClosesNothing) {
    const fs::path log = root_ / "logs" / "debug.log";
    open();
    form().debug_log = " " + log.string() + " ";
    enter();
    EXPECT_EQ(app.config.tui.debug_log, log.string());
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(debug_log_is_open());
    EXPECT_THAT(saved_text(), HasSubstr("debug_log = "));

    open();
    EXPECT_EQ(form().debug_log, log.string());
    form().debug_log.clear();
    enter();
    EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
    EXPECT_THAT(saved_text(), Not(HasSubstr("debug_log")));
    EXPECT_TRUE(debug_log_is_open()) << "the open log stays open";
    debug_log_line("still here\n");
    EXPECT_EQ(read_text(log), "still here\n");
}

TEST_F(ConfigSave, AFailedSaveKeepsTheDialogOpenAndTheChangesInMemory) {
    // A file where the folder should be: the folder cannot be created.
    { std::ofstream(root_ / "halvoran") << "in the way"; }
    open();
    form().url = "https://changed.example";
    form().username = "u";
    form().password = "p";
    // The save fails after the credentials were stored and the config was updated in memory; the
    // message starts with "Save error: config error: " and the dialog stays open.
    enter();
    EXPECT_THAT(form().message, StartsWith("Save error: config error: "));
    EXPECT_EQ(app.mode, Mode::Configuration);
    EXPECT_EQ(app.config.broker.base_url, "https://changed.example");
    EXPECT_EQ(store.get("username"), "u") << "the stored credentials stay stored";

    // Esc after a failed save still keeps the in-memory changes.
    handle_config_key(app, KeyCode::named(Key::Esc), {});
    EXPECT_EQ(app.mode, Mode::Main);
    EXPECT_EQ(app.config.broker.base_url, "https://changed.example") << "the next connect uses it";
}

TEST_F(ConfigSave, SavingAsIbkrEmptiesTheUrlSeenAfterSwitchingBack) {
    open();
    // Space on field 0, where open puts the focus, switches the broker to IBKR.
    handle_config_key(app, KeyCode::character(U' '), {});  // broker field: to IBKR
    form().gateway = "gw:4002";
    enter();
    ASSERT_EQ(app.mode, Mode::Main);
    open();
    EXPECT_EQ(form().broker, 1);
    handle_config_key(app, KeyCode::character(U' '), {});
    EXPECT_EQ(form().broker, 0);
    // The IBKR save emptied base_url, so switching back shows an empty URL field.
    EXPECT_EQ(form().url, "");
}

}  // namespace
}  // namespace halvoran::app
