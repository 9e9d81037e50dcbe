// Runs against a real Secret Service; with_private_keyring.sh starts a
// private session bus and an unlocked keyring daemon around it.
#include "halvoran/credentials.hpp"

#include <gtest/gtest.h>

using halvoran::default_credential_store;
using halvoran::load_credentials;
using halvoran::save_credentials;

namespace {

std::string config_text(const halvoran::CoreError& e) { return e.get_if<halvoran::CoreError::Config>()->text; }

TEST(SecretService, MissingEntryThenRoundTrips) {
    auto missing = load_credentials();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(config_text(missing.error()),
              "Failed to load username from keyring: No matching entry found in secure storage");

    ASSERT_TRUE(save_credentials("", "").ok());
    auto empty = load_credentials();
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_EQ(empty.value().username, "");
    EXPECT_EQ(empty.value().password, "");

    const std::string user = "J\xC3\xBCrgen \xE6\xA0\xAA\xE5\xBC\x8F";    // Jürgen 株式
    const std::string pass = "p\xC3\xA4ss \xF0\x9F\x94\x91 \"'\\ \t end";  // päss 🔑 and specials
    ASSERT_TRUE(save_credentials(user, pass).ok());
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().username, user);
    EXPECT_EQ(loaded.value().password, pass);

    // A save replaces the entries instead of adding a second item.
    ASSERT_TRUE(save_credentials("second", "again").ok());
    loaded = load_credentials();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().username, "second");
    EXPECT_EQ(loaded.value().password, "again");
}

TEST(SecretService, StoreKeepsAnyBytes) {
    auto& store = default_credential_store();
    const std::string bytes("a\0b\xff", 4);
    ASSERT_FALSE(store.write("password", bytes).has_value());
    auto got = store.read("password");
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), bytes);

    ASSERT_FALSE(store.write("username", "u").has_value());
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(config_text(loaded.error()), "Failed to load password from keyring: Data is not UTF-8 encoded");
}

// Run by the script with a session bus address where nothing listens.
TEST(SecretServiceUnreachable, NoBusIsAnAccessError) {
    const std::string prefix = "Couldn't access platform secure storage: ";
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(config_text(loaded.error()).rfind("Failed to load username from keyring: " + prefix, 0), 0u)
        << config_text(loaded.error());
    auto saved = save_credentials("u", "p");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()).rfind("Failed to save username to keyring: " + prefix, 0), 0u)
        << config_text(saved.error());
}

}  // namespace
