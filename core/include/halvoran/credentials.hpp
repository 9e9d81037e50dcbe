#pragma once

// The dxTrade user name and password, kept in the platform's secret store
// (the Secret Service on Linux) as two entries of the service "halvoran".
// There is no fallback store: without a working secret store the values are
// neither saved nor loaded.

#include "halvoran/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvoran {

inline constexpr std::string_view kCredentialService = "halvoran";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";

// An error of the secret store itself, before an operation names the entry.
struct StoreError {
    enum class Kind {
        NoEntry,          // the entry does not exist
        BadEncoding,      // the stored bytes are not UTF-8 text
        NoAccess,         // no session bus or no Secret Service
        PlatformFailure,  // anything else the store reports
        TooLong,          // value over the platform limit
    };
    Kind kind;
    // The system's own text, for NoAccess and PlatformFailure.
    std::string system_text;

    // The store's error text, e.g. "No matching entry found in secure storage".
    std::string text() const;
};

// What a store implementation provides: raw bytes of one entry of the
// service "halvoran". Implementations must be safe to call from several
// threads at once.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored bytes, or NoEntry, NoAccess or PlatformFailure.
    virtual std::variant<std::string, StoreError> read(std::string_view entry) = 0;
    // Creates or replaces the entry.
    virtual std::optional<StoreError> write(std::string_view entry, std::string_view value) = 0;
};

// The process-wide Secret Service store. Never destroyed, so a connection
// thread still running at exit can keep using it.
CredentialStore& default_credential_store();

// The longest value the store takes, in UTF-16 code units.
inline constexpr std::size_t kMaxCredentialUtf16Units = 1280;

// Handle of one entry. Making it does not touch the store; the checks every
// store gets (UTF-8 text, length limit) are made here.
class CredentialEntry {
public:
    CredentialEntry(CredentialStore& store, std::string name) : store_(&store), name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    std::variant<std::string, StoreError> read() const;
    std::optional<StoreError> write(std::string_view value) const;

private:
    CredentialStore* store_;
    std::string name_;
};

CredentialEntry credential_entry(std::string_view name, CredentialStore& store = default_credential_store());

// Deliberately no stream operator or formatter.
struct Credentials {
    std::string username;
    std::string password;
};

// Reads "username", then "password"; a failed user-name read skips the password.
Result<Credentials> load_credentials(CredentialStore& store = default_credential_store());

// Writes "username", then "password"; a failed user-name write skips the
// password, and a failed password write keeps the new user name.
Result<void> save_credentials(std::string_view username, std::string_view password,
                              CredentialStore& store = default_credential_store());

}  // namespace halvoran
