// Runs against a real Secret Service; with_private_keyring.sh starts a
// private session bus and an unlocked keyring daemon around it, and starts
// the daemon again whenever it ends.
#include "halvoran/credentials.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using halvoran::default_credential_store;
using halvoran::load_credentials;
using halvoran::save_credentials;

namespace {

using namespace std::chrono_literals;

std::string config_text(const halvoran::CoreError& e) { return e.get_if<halvoran::CoreError::Config>()->text; }

// The store's items as the store itself names them.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "org.halvoran.Credential";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return &s;
}

// The keyring's side, reached on a connection of the test's own.
class Keyring {
public:
    static long daemon_pid() {
        const char* file = std::getenv("HALVORAN_KEYRING_PID_FILE");
        if (file == nullptr) return 0;
        long pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }

    static bool served() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        g_object_unref(bus);
        if (reply == nullptr) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned != FALSE;
    }

    // Ends the daemon and waits for the script's new one, which starts
    // unlocked. Nothing may call the Secret Service meanwhile: the bus would
    // start a locked daemon of its own.
    static bool restart() {
        const long old_pid = daemon_pid();
        if (old_pid <= 0 || ::kill(static_cast<pid_t>(old_pid), SIGTERM) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const long pid = daemon_pid();
            if (pid > 0 && pid != old_pid && ::kill(static_cast<pid_t>(old_pid), 0) != 0 && served()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static void remove_entries() {
        SecretService* service = fresh_service();
        ASSERT_NE(service, nullptr);
        for (const char* entry : {"username", "password"}) {
            GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
            g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("halvoran"));
            g_hash_table_insert(attributes, const_cast<char*>("entry"), const_cast<char*>(entry));
            GError* error = nullptr;
            secret_service_clear_sync(service, schema(), attributes, nullptr, &error);
            g_hash_table_unref(attributes);
            EXPECT_EQ(error, nullptr) << error->message;
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(service);
    }

    // The default collection, locked or not.
    static std::optional<bool> default_locked() {
        SecretService* service = fresh_service();
        if (service == nullptr) return std::nullopt;
        SecretCollection* collection = default_collection(service);
        g_object_unref(service);
        if (collection == nullptr) return std::nullopt;
        const bool locked = secret_collection_get_locked(collection) != FALSE;
        g_object_unref(collection);
        return locked;
    }

    static bool lock_default() {
        SecretService* service = fresh_service();
        if (service == nullptr) return false;
        SecretCollection* collection = default_collection(service);
        gint locked = 0;
        if (collection != nullptr) {
            GList* objects = g_list_append(nullptr, collection);
            locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
            g_list_free(objects);
            g_object_unref(collection);
        }
        g_object_unref(service);
        return locked == 1;
    }

private:
    // A connection of the test's own, not the process-wide one the store uses.
    static SecretService* fresh_service() {
        return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    }
    static SecretCollection* default_collection(SecretService* service) {
        return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                nullptr);
    }
};

// Each test starts from an unlocked keyring without the store's entries,
// whatever ran before it.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (Keyring::daemon_pid() == 0) GTEST_SKIP() << "run by with_private_keyring.sh";
        if (Keyring::default_locked() != std::optional<bool>(false)) {
            ASSERT_TRUE(Keyring::restart());
        }
        ASSERT_EQ(Keyring::default_locked(), std::optional<bool>(false));
        Keyring::remove_entries();
    }
};

TEST_F(SecretService, MissingEntryThenRoundTrips) {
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

TEST_F(SecretService, StoreKeepsAnyBytes) {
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

// The store keeps working after the daemon it had reached was replaced.
TEST_F(SecretService, KeyringRestartedUnderARunningStore) {
    ASSERT_TRUE(save_credentials("before", "restart").ok());
    ASSERT_TRUE(load_credentials().ok());

    ASSERT_TRUE(Keyring::restart());
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().username, "before");
    EXPECT_EQ(loaded.value().password, "restart");

    ASSERT_TRUE(Keyring::restart());
    ASSERT_TRUE(save_credentials("after", "restart").ok());
    loaded = load_credentials();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value().username, "after");
}

// A locked keyring is a store the program cannot reach, not a missing entry.
TEST_F(SecretService, LockedCollectionIsAnAccessError) {
    ASSERT_TRUE(save_credentials("trader", "pw").ok());
    ASSERT_TRUE(Keyring::lock_default());
    ASSERT_EQ(Keyring::default_locked(), std::optional<bool>(true));

    const std::string prefix = "Couldn't access platform secure storage: ";
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(config_text(loaded.error()).rfind("Failed to load username from keyring: " + prefix, 0), 0u)
        << config_text(loaded.error());
    EXPECT_GT(config_text(loaded.error()).size(), ("Failed to load username from keyring: " + prefix).size());
    auto saved = save_credentials("u", "p");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(config_text(saved.error()).rfind("Failed to save username to keyring: " + prefix, 0), 0u)
        << config_text(saved.error());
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
