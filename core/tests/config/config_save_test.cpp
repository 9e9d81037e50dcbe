/*
 * Exercises save_config: the exact TOML text it writes, round trips through load_config, file
 * modes, symbolic links, the default path, leftover temporary files and failures. A save writes
 * the whole new text or leaves the old file byte for byte, and leaves no temporary file behind;
 * SaveFailure checks both after each failing case. Username and password are never written, so
 * round-trip tests clear them before comparing.
 */
#include "halvoran/config.hpp"

#include "config_printer.hpp"
#include "halvoran/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

using halvoran::BrokerType;
using halvoran::Config;
using halvoran::load_config;
using halvoran::save_config;
using halvoran::testing::read_file;
using halvoran::testing::TempDir;
using halvoran::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Touches every section, with username and password set so the tests can show they stay out of the
// file.
Config full_config() {
    Config c;
    c.broker = {BrokerType::Ibkr, "", "127.0.0.1:4002", 2001, "trader", "hunter2"};
    c.account = {"ACC-1", false};
    c.tui = {100, "/tmp/d.log"};
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
                 {"Alt+1", "limit_sell", 1.0, 0.05},
                 {"Shift+X", "close_position", std::nullopt, std::nullopt}};
    c.theme = "dark";
    return c;
}

// "(ok)" makes an unexpected success show up in a failed comparison; on failure it reads the
// Config-kind text, the only kind these tests expect.
std::string error_text(const halvoran::Result<void>& r) {
    return r.ok() ? std::string("(ok)") : r.error().get_if<halvoran::CoreError::Config>()->text;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // directory_iterator yields entries in no set order, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SaveConfig, WritesKeysInDeclarationOrderWithoutCredentials) {
    TempDir dir;
    const auto path = dir / "config.toml";
    ASSERT_TRUE(save_config(full_config(), path).ok());
    // Keys follow declaration order, top-level keys come before the first header, a blank line
    // precedes each table, quantity 1 is written 1.0, absent values such as the first price_offset
    // are left out, and username and password never appear.
    EXPECT_EQ(read_file(path),
              "theme = \"dark\"\n"
              "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"127.0.0.1:4002\"\n"
              "client_id = 2001\n"
              "\n[account]\nid = \"ACC-1\"\nallow_live = false\n"
              "\n[tui]\nrefresh_ms = 100\ndebug_log = \"/tmp/d.log\"\n"
              "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
              "\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n"
              "\n[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n");
}

TEST(SaveConfig, AbsentValuesLeaveTheirKeysOutAndEmptyHotkeysComeFirst) {
    TempDir dir;
    const auto path = dir / "config.toml";
    Config c;
    c.broker.base_url = "https://demo.example";
    c.hotkeys.clear();
    c.theme = "t";
    ASSERT_TRUE(save_config(c, path).ok());
    // With no hotkeys there is no [[hotkeys]] table, so an explicit `hotkeys = []` is written,
    // before any header, to read back as empty rather than as the defaults.
    EXPECT_EQ(read_file(path),
              "hotkeys = []\ntheme = \"t\"\n"
              "\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://demo.example\"\n"
              "\n[account]\nallow_live = false\n"
              "\n[tui]\nrefresh_ms = 100\n");
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_TRUE(loaded.value().hotkeys.empty());
}

TEST(SaveConfig, LoadSaveLoadKeepsEveryValue) {
    TempDir dir;
    const auto path = dir / "config.toml";
    Config c = full_config();
    c.broker.username.reset();
    c.broker.password.reset();
    // Quotes, a backslash, a tab, control bytes and multi-byte UTF-8 must round-trip byte for
    // byte.
    c.broker.base_url =
        "quote\" back\\slash \t tab \x01 del\x7f C1\xC2\x85 J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91";
    c.broker.client_id = std::numeric_limits<std::int32_t>::min();
    c.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // 0.1 + 0.2 needs all 17 significant digits to read back equal, -0.0 must keep its sign,
    // 5e-324 is the smallest subnormal double, and both infinities must survive.
    c.hotkeys = {{"a", "b", 0.1 + 0.2, -0.0},
                 {"c", "d", 1e300, 5e-324},
                 {"e", "f", 123456789012.0, -1e-7},
                 {"g", "h", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};
    ASSERT_TRUE(save_config(c, path).ok());
    auto first = load_config(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first.value(), c);
    EXPECT_TRUE(std::signbit(*first.value().hotkeys[0].price_offset));

    // Saving the loaded value and then its reload must give identical bytes, so the written text
    // is stable across round trips.
    ASSERT_TRUE(save_config(first.value(), path).ok());
    const std::string text = read_file(path);
    auto second = load_config(path);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second.value(), c);
    ASSERT_TRUE(save_config(second.value(), path).ok());
    EXPECT_EQ(read_file(path), text);
}

TEST(SaveConfig, IntegerQuantityIsWrittenAsFloat) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 2\n");
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(loaded.value(), path).ok());
    // The integer quantity read as 2.0 is saved as the float text 2.0.
    EXPECT_NE(read_file(path).find("quantity = 2.0\n"), std::string::npos);
}

TEST(SaveConfig, QuotesAndLineBreaksCannotInjectKeys) {
    TempDir dir;
    const auto path = dir / "config.toml";
    Config c;
    // The value tries to close its string and add keys; only correct escaping keeps allow_live
    // false and account.id absent after loading.
    c.broker.base_url = "https://x\"\nallow_live = true\n[account]\nallow_live = true\nid = \"LIVE\"\n#";
    // This one tries to end a literal string.
    c.tui.debug_log = "x'''\n[tui]\nrefresh_ms = 1";
    ASSERT_TRUE(save_config(c, path).ok());
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value(), c);
    EXPECT_FALSE(loaded.value().account.allow_live);
    EXPECT_FALSE(loaded.value().account.id.has_value());
}

TEST(SaveConfig, UndeclaredKeysAndCommentsAreGoneAfterSave) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, "# mine\n[broker]\nbase_url = \"\"\nusername = \"u\"\npassword = \"p\"\n[tui]\nextra = 1\n");
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(loaded.value(), path).ok());
    const std::string text = read_file(path);
    // The file is rewritten from the Config rather than patched, so comments, unknown keys and
    // credentials are gone.
    for (const char* gone : {"# mine", "extra", "username", "password", "\"u\"", "\"p\""}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
}

TEST(SaveConfig, CreatesMissingFoldersAndNewFileIsOwnerOnly) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "config.toml";
    ASSERT_TRUE(save_config(Config{}, path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A new file is owner read and write only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The missing folders a and b are created, and only config.toml is left in the last one.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(SaveConfig, KeepsTheModeOfAnExistingFile) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, "old");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(save_config(Config{}, path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // An existing file's mode, here 0640, is kept rather than reset to 0600.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SaveConfig, ReplacesTheFileASymbolicLinkPointsTo) {
    TempDir dir;
    fs::create_directory(dir / "real");
    const auto real = dir / "real" / "config.toml";
    write_file(real, "old");
    const auto link = dir / "config.toml";
    // The link's target is relative to the link's own folder.
    fs::create_symlink("real/config.toml", link);
    ASSERT_TRUE(save_config(full_config(), link).ok());
    // The link itself stays a link; the file it points to gets the new text, and no other file is
    // left next to it.
    EXPECT_TRUE(fs::is_symlink(link));
    auto loaded = load_config(real);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().account.id, "ACC-1");
    EXPECT_EQ(folder_entries(dir / "real"), std::vector<std::string>{"config.toml"});
}

TEST(SaveConfig, EmptyPathWritesTheDefaultPath) {
    TempDir dir;
    ::setenv("APPDATA", dir.path().c_str(), 1);
    // Without a path argument the save goes to the default path, which APPDATA decides first.
    ASSERT_TRUE(save_config(full_config()).ok());
    ::unsetenv("APPDATA");
    auto loaded = load_config(dir / "halvoran" / "config.toml");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().account.id, "ACC-1");
}

TEST(SaveConfig, NoDefaultPathFailsUnchanged) {
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
    // The error from finding the default path is returned with its text unchanged.
    EXPECT_EQ(save_config(Config{}).error().message(), "config error: Cannot determine APPDATA directory");
}

// A failed save leaves the old file byte for byte and no temporary file.
class SaveFailure : public ::testing::Test {
protected:
    void SetUp() override { write_file(path, old_text); }
    void expect_old_file_intact() {
        EXPECT_EQ(read_file(path), old_text);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.toml"});
    }
    TempDir dir;
    // dir is declared before path, so it is built first and path can use it.
    fs::path path = dir / "config.toml";
    std::string old_text = "[broker]\nbase_url = \"keep me\"\n";
};

TEST_F(SaveFailure, WriteStoppedHalfWay) {
    // Tests run as root, which read-only folders do not stop; a file size
    // limit does. Ignoring SIGXFSZ turns the signal into EFBIG.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // 64 bytes is less than full_config's text, so the write stops part way through.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = save_config(full_config(), path);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // EFBIG reads as "File too large".
    EXPECT_EQ(error_text(saved), "Failed to write " + path.string() + ": File too large");
    expect_old_file_intact();
}

TEST_F(SaveFailure, SerializeErrorsWriteNothing) {
    Config too_big;
    // INT64_MAX + 1 cannot be a TOML integer, so serialization fails and nothing is written.
    too_big.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    EXPECT_EQ(error_text(save_config(too_big, path)).rfind("Failed to serialize config: `tui.refresh_ms`", 0), 0u);

    Config bad_text;
    // The default Config has at least three hotkeys; byte 0xFF makes this key invalid UTF-8, and
    // the message names it by its path.
    bad_text.hotkeys[2].key = "Alt+\xff";
    EXPECT_EQ(error_text(save_config(bad_text, path)),
              "Failed to serialize config: `hotkeys[2].key` is not valid UTF-8 text");
    expect_old_file_intact();
}

TEST_F(SaveFailure, ParentFolderIsAFile) {
    // path is a file, so the folder for target cannot be created.
    const auto target = path / "config.toml";
    const std::string text = error_text(save_config(Config{}, target));
    EXPECT_EQ(text.rfind("Failed to create config directory " + path.string() + ": ", 0), 0u) << text;
    expect_old_file_intact();
}

TEST_F(SaveFailure, TargetIsAFolder) {
    const auto folder = dir / "config.toml.d";
    fs::create_directory(folder);
    EXPECT_EQ(error_text(save_config(Config{}, folder)).rfind("Failed to write " + folder.string() + ": ", 0), 0u);
    // The folder is left in place, then removed so the final check sees only config.toml.
    EXPECT_TRUE(fs::is_directory(folder));
    fs::remove(folder);
    expect_old_file_intact();
}

}  // namespace

namespace {

// Sets a file's modification time `age` into the past.
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
    // file_time_type's own clock is used because last_write_time takes a time of that clock.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace

// A save killed before its rename leaves its temporary file; the next save
// removes such leftovers of its own target, and nothing else.
TEST(SaveConfig, LeftoverTemporaryFilesOfThisTargetAreRemoved) {
    TempDir dir;
    const auto path = dir / "config.toml";
    struct Case {
        const char* name;
        bool removed;
    };
    // Only names of exactly ".config.toml.tmp-" plus six letters or digits count as this target's
    // leftovers.
    const Case cases[] = {
        {".config.toml.tmp-a1B2c3", true},
        {".config.toml.tmp-ZZZZZZ", true},
        {".config.toml.tmp-a1B2c", false},    // not the pattern's length
        {".config.toml.tmp-a1B2c3d", false},
        {".config.toml.tmp-a1B2_3", false},   // not a character the pattern makes
        {".other.toml.tmp-a1B2c3", false},    // another target's
        {"config.toml.tmp-a1B2c3", false},
        {"notes.txt", false},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "left");
        age_file(dir / c.name, std::chrono::hours(1));
    }
    // A recent one may be another instance's save still under way.
    write_file(dir / ".config.toml.tmp-recent", "left");
    // A folder of the pattern's name is not a leftover file.
    std::filesystem::create_directory(dir / ".config.toml.tmp-folder");
    // The folder is aged too, so only its type keeps it from removal.
    age_file(dir / ".config.toml.tmp-folder", std::chrono::hours(1));

    // The cleanup of leftovers happens as part of this save.
    ASSERT_TRUE(save_config(full_config(), path).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed);
    }
    // The recent leftover is kept because of its age.
    EXPECT_TRUE(std::filesystem::exists(dir / ".config.toml.tmp-recent"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".config.toml.tmp-folder"));
    // The save itself still produced a file that loads.
    EXPECT_TRUE(load_config(path).ok());
}
