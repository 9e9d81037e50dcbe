// Runs against a real Secret Service; with_private_keyring.sh starts a
// private session bus and an unlocked keyring daemon around it, and starts
// either again whenever it ends.
#include "halvoran/credentials.hpp"

#include <gtest/gtest.h>
#include <gio/gio.h>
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

// A connection of the test's own to the session bus, never GLib's shared one
// that the store uses: the test reaches the keyring by plain D-Bus calls, so
// nothing of its own holds the store's connection or service.
GDBusConnection* own_bus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

// One method call on a connection of the test's own; null on any failure.
GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* arguments, const char* reply_type) {
    GDBusConnection* bus = own_bus();
    if (bus == nullptr) {
        if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    g_object_unref(bus);
    return reply;
}

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

long pid_from(const char* variable) {
    const char* file = std::getenv(variable);
    if (file == nullptr) return 0;
    long pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The keyring's side, reached on connections of the test's own.
class Keyring {
public:
    static long daemon_pid() { return pid_from("HALVORAN_KEYRING_PID_FILE"); }

    static bool served() {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", kSecrets), "(b)");
        if (reply == nullptr) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned != FALSE;
    }

    // Ends the daemon and waits for the script's new one, which starts
    // unlocked. Nothing may call the Secret Service meanwhile: the bus would
    // start a locked daemon of its own.
    static bool restart() { return replace("HALVORAN_KEYRING_PID_FILE"); }

    // Ends the session bus, which takes the keyring with it, and waits for
    // the script's new bus at the same address with a new keyring on it.
    static bool restart_bus() { return replace("HALVORAN_BUS_PID_FILE"); }

    // Deletes every item of the store's entries, locked or not.
    static void remove_entries() {
        for (const char* entry : {"username", "password"}) {
            GVariantBuilder attributes;
            g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
            g_variant_builder_add(&attributes, "{ss}", "service", "halvoran");
            g_variant_builder_add(&attributes, "{ss}", "entry", entry);
            GVariant* found = call(kSecrets, kServicePath, kServiceInterface, "SearchItems",
                                   g_variant_new("(a{ss})", &attributes), "(aoao)");
            ASSERT_NE(found, nullptr) << entry;
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            g_variant_get(found, "(aoao)", &unlocked, &locked);
            for (GVariantIter* items : {unlocked, locked}) {
                const gchar* item = nullptr;
                while (g_variant_iter_loop(items, "&o", &item)) {
                    GVariant* deleted = call(kSecrets, item, "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)");
                    EXPECT_NE(deleted, nullptr) << item;
                    if (deleted != nullptr) g_variant_unref(deleted);
                }
                g_variant_iter_free(items);
            }
            g_variant_unref(found);
        }
    }

    // The default collection, locked or not.
    static std::optional<bool> default_locked() {
        const std::string path = default_collection();
        if (path.empty()) return std::nullopt;
        GVariant* reply = call(kSecrets, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (reply == nullptr) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return locked;
    }

    static bool lock_default() {
        const std::string path = default_collection();
        if (path.empty()) return false;
        const gchar* paths[] = {path.c_str()};
        GVariant* reply = call(kSecrets, kServicePath, kServiceInterface, "Lock",
                               g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
        if (reply == nullptr) return false;
        GVariantIter* locked = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(ao&o)", &locked, &prompt);
        const bool done = g_variant_iter_n_children(locked) == 1;
        g_variant_iter_free(locked);
        g_variant_unref(reply);
        return done;
    }

private:
    static bool replace(const char* pid_file) {
        const long old_pid = pid_from(pid_file);
        if (old_pid <= 0 || ::kill(static_cast<pid_t>(old_pid), SIGTERM) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const long pid = pid_from(pid_file);
            if (pid > 0 && pid != old_pid && ::kill(static_cast<pid_t>(old_pid), 0) != 0 && served()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The object path of the default collection, or "" when there is none.
    static std::string default_collection() {
        GVariant* reply =
            call(kSecrets, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (reply == nullptr) return {};
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string out = std::string(path) == "/" ? "" : path;
        g_variant_unref(reply);
        return out;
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

// The store keeps working after what it had reached was replaced: the
// keyring daemon, or the session bus, which takes the keyring with it (as
// when the desktop session restarts). The rows run in turn on one store, so
// the last restarts the keyring on a bus that was itself restarted.
TEST_F(SecretService, RestartedUnderARunningStore) {
    const struct {
        const char* name;
        bool (*restart)();
    } cases[] = {
        {"keyring daemon", &Keyring::restart},
        {"session bus", &Keyring::restart_bus},
        {"keyring daemon on the new bus", &Keyring::restart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_credentials("before", c.name).ok());
        ASSERT_TRUE(load_credentials().ok());

        ASSERT_TRUE(c.restart());
        auto loaded = load_credentials();
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        EXPECT_EQ(loaded.value().username, "before");
        EXPECT_EQ(loaded.value().password, c.name);

        ASSERT_TRUE(c.restart());
        ASSERT_TRUE(save_credentials("after", c.name).ok());
        loaded = load_credentials();
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        EXPECT_EQ(loaded.value().username, "after");
    }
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
