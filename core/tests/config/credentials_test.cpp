/*
 * Tests load_credentials and save_credentials against the in-memory store, checking results, exact
 * error texts and the order of store calls it records. Loading reads the username entry, then the
 * password entry, and stops at the first failure. Saving writes them in the same order with no
 * rollback, so a failed password write keeps the new username. Each store error kind renders as a
 * fixed text after a "Failed to load <entry> from keyring: " or "Failed to save <entry> to
 * keyring: " prefix. Length and UTF-8 checks refuse an entry before it is written.
 */
#include "halvoran/credentials.hpp"

#include "halvoran/testing/memory_credential_store.hpp"

#include <gtest/gtest.h>

using halvoran::load_credentials;
using halvoran::save_credentials;
using halvoran::StoreError;
using halvoran::testing::MemoryCredentialStore;

namespace {

using Ops = std::vector<std::string>;

// Assumes the error holds the Config alternative and returns its text, which lacks the "config
// error: " prefix that message() adds.
std::string config_text(const halvoran::CoreError& e) { return e.get_if<halvoran::CoreError::Config>()->text; }

// Concatenates n copies of s to build the multi-byte length cases; for example, 640 copies of a
// 4-byte sequence give 2560 bytes.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(LoadCredentials, NothingStoredFailsOnTheUserNameAndSkipsThePassword) {
    MemoryCredentialStore store;
    auto loaded = load_credentials(store);
    ASSERT_FALSE(loaded.ok());
    // With no username, loading stops at once, and the operations log shows the password entry was
    // never read.
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to load username from keyring: No matching entry found in secure storage");
    EXPECT_EQ(store.operations(), (Ops{"read username"}));
}

TEST(LoadCredentials, OnlyUserNameStoredFailsOnThePassword) {
    MemoryCredentialStore store;
    store.put("username", "trader");
    auto loaded = load_credentials(store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(config_text(loaded.error()),
              "Failed to load password from keyring: No matching entry found in secure storage");
    EXPECT_EQ(store.operations(), (Ops{"read username", "read password"}));
}

TEST(LoadCredentials, StoredBytesThatAreNotUtf8) {
    MemoryCredentialStore store;
    store.put("username", "trader");
    // put bypasses every check, so it can plant bytes that load_credentials refuses. The username
    // reads fine and the password fails as BadEncoding.
    store.put("password", "\xff\xfe");
    auto loaded = load_credentials(store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(config_text(loaded.error()), "Failed to load password from keyring: Data is not UTF-8 encoded");
}

TEST(SaveCredentials, WritesUserNameThenPasswordAndLoadReturnsThem) {
    MemoryCredentialStore store;
    const std::string user = "J\xC3\xBCrgen \xE6\xA0\xAA";            // Jürgen 株
    const std::string pass = "p\xC3\xA4ss \xF0\x9F\x94\x91 \" \\ \n";  // päss 🔑 and specials
    ASSERT_TRUE(save_credentials(user, pass, store).ok());
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().username, user);
    EXPECT_EQ(loaded.value().password, pass);
    // Writes come username first, then password, and the stored text, including quote, backslash
    // and newline, comes back unchanged.
    EXPECT_EQ(store.operations(), (Ops{"write username", "write password", "read username", "read password"}));
}

TEST(SaveCredentials, EmptyTextsAreStoredLikeAnyOther) {
    MemoryCredentialStore store;
    store.put("username", "old");
    store.put("password", "old");
    // Empty texts overwrite the old values; they are neither skipped nor treated as a deletion.
    ASSERT_TRUE(save_credentials("", "", store).ok());
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().username, "");
    EXPECT_EQ(loaded.value().password, "");
}

TEST(SaveCredentials, FailedUserNameWriteLeavesBothValues) {
    MemoryCredentialStore store;
    store.put("username", "old-user");
    store.put("password", "old-pass");
    store.fail_writes("username", StoreError{StoreError::Kind::PlatformFailure, "disk on fire"});
    auto saved = save_credentials("new-user", "new-pass", store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()),
              "Failed to save username to keyring: Platform secure storage failure: disk on fire");
    // The failed username write ends the save, so the password write is never tried and both old
    // values stay.
    EXPECT_EQ(store.operations(), (Ops{"write username"}));
    EXPECT_EQ(store.get("username"), "old-user");
    EXPECT_EQ(store.get("password"), "old-pass");
}

TEST(SaveCredentials, FailedPasswordWriteKeepsTheNewUserName) {
    MemoryCredentialStore store;
    store.put("username", "old-user");
    store.put("password", "old-pass");
    store.fail_writes("password", StoreError{StoreError::Kind::NoAccess, "no bus"});
    auto saved = save_credentials("new-user", "new-pass", store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()),
              "Failed to save password to keyring: Couldn't access platform secure storage: no bus");
    // There is no rollback: the username write succeeded before the password write failed, so the
    // store holds the new username with the old password.
    EXPECT_EQ(store.get("username"), "new-user");
    EXPECT_EQ(store.get("password"), "old-pass");
}

// One row per store error kind: name labels the test and its printout, and text is the exact
// wording the error renders as.
struct ErrorTextCase {
    const char* name;
    StoreError error;
    std::string text;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }

class StoreErrorTexts : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(StoreErrorTexts, AppearInEveryMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.text(), c.text);

    // The username is present, so the load gets past it and fails on the password read with the
    // row's error.
    MemoryCredentialStore reads;
    reads.put("username", "u");
    reads.fail_reads("password", c.error);
    EXPECT_EQ(config_text(load_credentials(reads).error()), "Failed to load password from keyring: " + c.text);

    // An empty store is enough for the save, because the first write, the username, already fails.
    MemoryCredentialStore writes;
    writes.fail_writes("username", c.error);
    EXPECT_EQ(config_text(save_credentials("u", "p", writes).error()),
              "Failed to save username to keyring: " + c.text);
}

// The NoEntry, BadEncoding and TooLong rows carry an empty detail and a fixed text. NoAccess and
// PlatformFailure put their detail after a prefix and a colon.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreErrorTexts,
    ::testing::Values(
        ErrorTextCase{"NoEntry", {StoreError::Kind::NoEntry, {}}, "No matching entry found in secure storage"},
        ErrorTextCase{"BadEncoding", {StoreError::Kind::BadEncoding, {}}, "Data is not UTF-8 encoded"},
        ErrorTextCase{"NoAccess", {StoreError::Kind::NoAccess, "Could not connect"},
                      "Couldn't access platform secure storage: Could not connect"},
        ErrorTextCase{"PlatformFailure", {StoreError::Kind::PlatformFailure, "Prompt dismissed"},
                      "Platform secure storage failure: Prompt dismissed"},
        ErrorTextCase{"TooLong", {StoreError::Kind::TooLong, {}},
                      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"}),
    [](const auto& info) { return std::string(info.param.name); });

// fits says whether the save should accept the password; the username in these cases is always
// short enough.
struct LengthCase {
    const char* name;
    std::string password;
    bool fits;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class CredentialLength : public ::testing::TestWithParam<LengthCase> {};

// The limit counts UTF-16 code units: characters outside the Basic
// Multilingual Plane take two, multi-byte UTF-8 characters inside it one.
TEST_P(CredentialLength, LimitIn16BitUnits) {
    const auto& c = GetParam();
    MemoryCredentialStore store;
    auto saved = save_credentials("new-user", c.password, store);
    // The short username is written either way, since it is checked and written before the
    // password.
    EXPECT_EQ(store.get("username"), "new-user");
    if (c.fits) {
        EXPECT_TRUE(saved.ok()) << saved.error().message();
        EXPECT_EQ(store.get("password"), c.password);
        return;
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()),
              "Failed to save password to keyring: Attribute 'password encoded as UTF-16' is longer than "
              "platform limit of 2560 chars");
    // Only the username write is recorded, because an overlong password is refused before the
    // store is asked to write it.
    EXPECT_EQ(store.operations(), (Ops{"write username"}));
}

// The boundary lies between 1280 and 1281 UTF-16 code units. 1280 two-byte UTF-8 characters fit
// and 1281 three-byte ones do not. 640 four-byte characters take two units each, so they make 1280
// units and fit, while one more ASCII character makes 1281.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialLength,
    ::testing::Values(LengthCase{"Ascii1280", std::string(1280, 'x'), true},
                      LengthCase{"Ascii1281", std::string(1281, 'x'), false},
                      LengthCase{"TwoByteUtf8x1280", repeat("\xC3\xA9", 1280), true},
                      LengthCase{"ThreeByteUtf8x1281", repeat("\xE2\x82\xAC", 1281), false},
                      LengthCase{"SurrogatePairsx640", repeat("\xF0\x9F\x94\x91", 640), true},
                      LengthCase{"SurrogatePairsx640PlusOne", repeat("\xF0\x9F\x94\x91", 640) + "x", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaveCredentials, OverlongUserNameIsRefusedBeforeThePassword) {
    MemoryCredentialStore store;
    auto saved = save_credentials(std::string(1281, 'u'), "p", store);
    ASSERT_FALSE(saved.ok());
    // rfind at position 0 checks that the text starts with this prefix; the rest is the TooLong
    // wording.
    EXPECT_EQ(config_text(saved.error()).rfind("Failed to save username to keyring: Attribute", 0), 0u);
    // No operation is recorded at all, because the username's length is checked before anything is
    // written.
    EXPECT_TRUE(store.operations().empty());
}

TEST(SaveCredentials, TextThatIsNotUtf8IsRefused) {
    MemoryCredentialStore store;
    // The password is one byte that the save rejects as not UTF-8, giving the BadEncoding text on
    // save as it does on load.
    auto saved = save_credentials("u", "\xC3", store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()), "Failed to save password to keyring: Data is not UTF-8 encoded");
    // The refused password never reaches the stored entries.
    EXPECT_FALSE(store.get("password").has_value());
}

}  // namespace
