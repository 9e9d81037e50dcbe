// The credential store over the freedesktop Secret Service (GNOME Keyring,
// KWallet and others), through libsecret's binary value API so empty values
// and any bytes round-trip.
#include "halvoran/credentials.hpp"

#include "halvoran/text.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace halvoran {

namespace {

SecretSchema make_schema() {
    SecretSchema schema{};
    schema.name = "org.halvoran.Credential";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

const SecretSchema* credential_schema() {
    static const SecretSchema schema = make_schema();
    return &schema;
}

std::string error_text(const GError* error) {
    return escape_controls(error != nullptr && error->message != nullptr ? error->message : "unknown error");
}

// The service is gone or refuses us (locked) versus any other failure.
bool is_access_error(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_ACCESS_DENIED: return true;
            default: return false;
        }
    }
    if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_CLOSED;
    return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

StoreError to_store_error(GError* error) {
    StoreError out{is_access_error(error) ? StoreError::Kind::NoAccess : StoreError::Kind::PlatformFailure,
                   error_text(error)};
    g_error_free(error);
    return out;
}

struct Attributes {
    explicit Attributes(const std::string& entry)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(kCredentialService.data()));
        g_hash_table_insert(table, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// The connected service, or NoAccess when there is no session bus or no
// Secret Service on it.
std::variant<SecretService*, StoreError> connect() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        StoreError out{StoreError::Kind::NoAccess, error_text(error)};
        if (error != nullptr) g_error_free(error);
        return out;
    }
    // GLib's shared bus connection ends the whole process when the bus goes
    // away; a trading client must not die with the desktop's keyring.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        StoreError out{StoreError::Kind::NoAccess, error_text(error)};
        if (error != nullptr) g_error_free(error);
        return out;
    }
    return service;
}

// A failed attempt, and whether a fresh connection may succeed where the
// cached one failed.
struct Failure {
    StoreError error;
    bool retry;
};

Failure from_gerror(GError* error) {
    const bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    return Failure{to_store_error(error), !locked};
}

// libsecret keeps one process-wide service, on GLib's shared session-bus
// connection; GLib hands that connection out for as long as anything holds
// it, even closed. Dropping the service leaves its last holds in idle
// callbacks of the default main context, which nothing else in the program
// runs: run them, so that the next connect opens a fresh connection.
// `service` is the caller's reference, or null when none was reached.
void drop_service_and_bus(SecretService* service) {
    GWeakRef bus;
    g_weak_ref_init(&bus, service != nullptr ? g_dbus_proxy_get_connection(G_DBUS_PROXY(service)) : nullptr);
    if (service != nullptr) g_object_unref(service);
    secret_service_disconnect();
    // Bounded: a call on another thread may still hold the connection.
    for (int round = 0; round < 100; ++round) {
        for (int n = 0; n < 1000 && g_main_context_iteration(nullptr, FALSE) != FALSE; ++n) {
        }
        GObject* alive = static_cast<GObject*>(g_weak_ref_get(&bus));
        if (alive == nullptr) break;
        g_object_unref(alive);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_weak_ref_clear(&bus);
}

// Runs `attempt` on the shared service. After the keyring daemon or the
// session bus restarted, the service and the bus connection under it still
// point at the old ones, so a failure drops both and the operation runs once
// more on fresh ones.
template <class Outcome, class Attempt>
Outcome once_more_on_failure(Attempt attempt) {
    for (int round = 0;; ++round) {
        auto connected = connect();
        Outcome outcome;
        SecretService* service = nullptr;
        if (auto* e = std::get_if<StoreError>(&connected)) {
            outcome.failure = Failure{std::move(*e), true};
        } else {
            service = std::get<SecretService*>(connected);
            outcome = attempt(service);
        }
        const bool again = round == 0 && outcome.failure && outcome.failure->retry;
        if (!again) {
            if (service != nullptr) g_object_unref(service);
            return outcome;
        }
        drop_service_and_bus(service);
    }
}

struct ReadAttempt {
    std::string bytes;
    std::optional<Failure> failure;
};

struct WriteAttempt {
    std::optional<Failure> failure;
};

const char kLocked[] = "the keyring collection is locked";

// Whether the entry exists in a locked collection: the lookup answers nothing
// when the unlock prompt could not be shown or was dismissed.
bool held_locked(SecretService* service, GHashTable* attributes) {
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, credential_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                              &error);
    if (error != nullptr) g_error_free(error);
    bool locked = false;
    for (GList* at = items; at != nullptr; at = at->next) {
        locked = locked || secret_item_get_locked(static_cast<SecretItem*>(at->data)) != FALSE;
    }
    g_list_free_full(items, g_object_unref);
    return locked;
}

// Whether the collection new items go to is locked.
bool default_collection_locked(SecretService* service) {
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, nullptr);
    if (collection == nullptr) return false;
    const bool locked = secret_collection_get_locked(collection) != FALSE;
    g_object_unref(collection);
    return locked;
}

ReadAttempt read_once(SecretService* service, const std::string& name) {
    const Attributes attributes(name);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service, credential_schema(), attributes.table, nullptr, &error);
    if (error != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return {{}, from_gerror(error)};
    }
    if (value == nullptr) {
        const bool locked = held_locked(service, attributes.table);
        if (locked) return {{}, Failure{StoreError{StoreError::Kind::NoAccess, kLocked}, false}};
        return {{}, Failure{StoreError{StoreError::Kind::NoEntry, {}}, false}};
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string bytes(data != nullptr ? data : "", data != nullptr ? length : 0);
    secret_value_unref(value);
    return {std::move(bytes), std::nullopt};
}

WriteAttempt write_once(SecretService* service, const std::string& name, std::string_view value) {
    const Attributes attributes(name);
    const std::string label = "halvoran " + name;
    SecretValue* secret =
        secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(service, credential_schema(), attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                                      &error);
    secret_value_unref(secret);
    std::optional<Failure> failure;
    if (error != nullptr) {
        failure = from_gerror(error);
    } else if (!stored) {
        failure = Failure{StoreError{StoreError::Kind::PlatformFailure, "the item was not stored"}, false};
    }
    // A locked collection is reported as such, whatever words the failure had.
    if (failure && default_collection_locked(service)) {
        failure = Failure{StoreError{StoreError::Kind::NoAccess, kLocked}, false};
    }
    return {std::move(failure)};
}

class SecretServiceStore final : public CredentialStore {
public:
    std::variant<std::string, StoreError> read(std::string_view entry) override {
        const std::string name(entry);
        auto got = once_more_on_failure<ReadAttempt>([&](SecretService* s) { return read_once(s, name); });
        if (got.failure) return std::move(got.failure->error);
        return std::move(got.bytes);
    }

    std::optional<StoreError> write(std::string_view entry, std::string_view value) override {
        const std::string name(entry);
        auto done = once_more_on_failure<WriteAttempt>([&](SecretService* s) { return write_once(s, name, value); });
        if (done.failure) return std::move(done.failure->error);
        return std::nullopt;
    }
};

}  // namespace

CredentialStore& default_credential_store() {
    // Leaked on purpose: detached connection threads may still use it at exit.
    static CredentialStore* const store = new SecretServiceStore();
    return *store;
}

}  // namespace halvoran
