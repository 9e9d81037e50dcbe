/*
 * Reads and writes the login's user name and password through a CredentialStore, as UTF-8 text,
 * and turns every failure into a config error. CredentialEntry binds the store to one entry name:
 * read() rejects stored bytes that are not UTF-8, and write() refuses text that is not UTF-8 or is
 * too long before it reaches the store. load_credentials reads the user name entry and then the
 * password entry, and save_credentials writes them in that same order. Each stops at the first
 * failure, so a failed password write leaves the new user name already stored.
 */
#include "halvoran/credentials.hpp"

#include "halvoran/text.hpp"

#include <cstdint>

namespace halvoran {

namespace {
// UTF-16 code units of valid UTF-8 text: one per character, two for
// characters outside the Basic Multilingual Plane (4-byte sequences).
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    // Example: "é" (0xC3 0xA9) counts 1 for its lead byte and nothing for its continuation byte,
    // giving 1. A 4-byte character (lead byte 0xF0 or above) counts 1 as a lead byte plus 1 for
    // its surrogate pair, giving 2.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) units += 1;  // lead byte
        if (c >= 0xF0) units += 1;           // surrogate pair
    }
    return units;
}
}  // namespace

std::string StoreError::text() const {
    switch (kind) {
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::NoAccess: return "Couldn't access platform secure storage: " + system_text;
        case Kind::PlatformFailure: return "Platform secure storage failure: " + system_text;
        case Kind::TooLong:
            // The limit shown is twice kMaxCredentialUtf16Units, while the check in write() counts
            // UTF-16 units.
            return "Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                   std::to_string(kMaxCredentialUtf16Units * 2) + " chars";
    }
    // Reached only for a kind value outside the listed cases; it falls back to the
    // platform-failure text.
    return "Platform secure storage failure: " + system_text;
}

std::variant<std::string, StoreError> CredentialEntry::read() const {
    auto got = store_->read(name_);
    // Only a successful read is checked; a StoreError from the store is returned unchanged.
    if (const auto* bytes = std::get_if<std::string>(&got); bytes != nullptr && !is_valid_utf8(*bytes)) {
        return StoreError{StoreError::Kind::BadEncoding, {}};
    }
    return got;
}

std::optional<StoreError> CredentialEntry::write(std::string_view value) const {
    // Text that could not be read back is refused rather than stored.
    if (!is_valid_utf8(value)) return StoreError{StoreError::Kind::BadEncoding, {}};
    // The limit is counted in UTF-16 units, not bytes, so 4-byte characters use it up twice as
    // fast as the others.
    if (utf16_units(value) > kMaxCredentialUtf16Units) return StoreError{StoreError::Kind::TooLong, {}};
    return store_->write(name_, value);
}

CredentialEntry credential_entry(std::string_view name, CredentialStore& store) {
    return CredentialEntry(store, std::string(name));
}

// The function-try-block turns anything the store throws into a PlatformFailure text, with what()
// made valid UTF-8 first.
Result<Credentials> load_credentials(CredentialStore& store) try {
    Credentials out;
    auto user = credential_entry(kUsernameEntry, store).read();
    if (const auto* e = std::get_if<StoreError>(&user)) {
        return CoreError::config("Failed to load username from keyring: " + e->text());
    }
    auto pass = credential_entry(kPasswordEntry, store).read();
    if (const auto* e = std::get_if<StoreError>(&pass)) {
        return CoreError::config("Failed to load password from keyring: " + e->text());
    }
    // Both reads succeeded by this point, so std::get cannot throw here.
    out.username = std::move(std::get<std::string>(user));
    out.password = std::move(std::get<std::string>(pass));
    return out;
} catch (const std::exception& e) {
    return CoreError::config("Failed to load credentials from keyring: " +
                             StoreError{StoreError::Kind::PlatformFailure, to_valid_utf8(e.what())}.text());
}

Result<void> save_credentials(std::string_view username, std::string_view password, CredentialStore& store) try {
    if (auto e = credential_entry(kUsernameEntry, store).write(username)) {
        return CoreError::config("Failed to save username to keyring: " + e->text());
    }
    if (auto e = credential_entry(kPasswordEntry, store).write(password)) {
        return CoreError::config("Failed to save password to keyring: " + e->text());
    }
    return {};
} catch (const std::exception& e) {
    return CoreError::config("Failed to save credentials to keyring: " +
                             StoreError{StoreError::Kind::PlatformFailure, to_valid_utf8(e.what())}.text());
}

}  // namespace halvoran
