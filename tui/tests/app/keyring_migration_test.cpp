// The start-up migration against a real Secret Service, run by
// with_private_keyring.sh: the keyring takes the credentials even when the
// file cannot be rewritten, and start-up is told so.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "halvoran/app/program.hpp"
#include "halvoran/credentials.hpp"
#include "halvoran/testing/temp_dir.hpp"

namespace halvoran::app {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SecretService, MigrationThatCannotRewriteTheFileIsReported) {
    if (std::getenv("HALVORAN_KEYRING_PID_FILE") == nullptr) GTEST_SKIP() << "run by with_private_keyring.sh";
    // An older password already in the keyring, as after an earlier start.
    ASSERT_TRUE(save_credentials("trader", "older").ok());

    testing::TempDir dir;
    // Tests run as root, which no folder mode stops; a name with no room for
    // the save's temporary-file suffix makes the rewrite fail.
    const auto path = dir / (std::string(245, 'c') + ".toml");
    const std::string text = "[broker]\nbase_url = \"u\"\nusername = \"trader\"\npassword = \"s3cret\"\n";
    std::ofstream(path, std::ios::binary) << text;
    Config config = load_config(path).value();

    const auto said = migrate_credentials(config, path, default_credential_store());
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "Credentials stored in the keyring but still in " + path.string() +
                         ": config error: Failed to write " + path.string() + ": File name too long");
    auto stored = load_credentials();
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored.value().username, "trader");
    EXPECT_EQ(stored.value().password, "s3cret");
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(config.broker.password.has_value());
}

}  // namespace
}  // namespace halvoran::app
