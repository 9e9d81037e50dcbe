/*
 * Implements the in-memory store, in which every method takes the one mutex. read and write append
 * to the operations log before consulting the per-entry error maps. put, get and the fail setters
 * change or inspect state without being logged.
 */
#include "halvoran/testing/memory_credential_store.hpp"

namespace halvoran::testing {

std::variant<std::string, StoreError> MemoryCredentialStore::read(std::string_view entry) {
    std::lock_guard lock(mutex_);
    operations_.push_back("read " + std::string(entry));
    // A configured read error wins over any stored value.
    if (auto it = read_errors_.find(entry); it != read_errors_.end()) return it->second;
    if (auto it = entries_.find(entry); it != entries_.end()) return it->second;
    // A missing entry reads as NoEntry with an empty detail.
    return StoreError{StoreError::Kind::NoEntry, {}};
}

std::optional<StoreError> MemoryCredentialStore::write(std::string_view entry, std::string_view value) {
    std::lock_guard lock(mutex_);
    operations_.push_back("write " + std::string(entry));
    // A failing write returns before touching entries_, so the old value stays.
    if (auto it = write_errors_.find(entry); it != write_errors_.end()) return it->second;
    entries_.insert_or_assign(std::string(entry), std::string(value));
    return std::nullopt;
}

void MemoryCredentialStore::put(std::string_view entry, std::string bytes) {
    std::lock_guard lock(mutex_);
    // This is not recorded in the operations log.
    entries_.insert_or_assign(std::string(entry), std::move(bytes));
}

std::optional<std::string> MemoryCredentialStore::get(std::string_view entry) const {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(entry); it != entries_.end()) return it->second;
    return std::nullopt;
}

namespace {
void set_error(std::map<std::string, StoreError, std::less<>>& errors, std::string_view entry,
               std::optional<StoreError> error) {
    // A value sets or replaces the entry's error; nullopt removes it, and removing an absent one
    // does nothing.
    if (error) {
        errors.insert_or_assign(std::string(entry), std::move(*error));
    } else if (auto it = errors.find(entry); it != errors.end()) {
        errors.erase(it);
    }
}
}  // namespace

void MemoryCredentialStore::fail_reads(std::string_view entry, std::optional<StoreError> error) {
    std::lock_guard lock(mutex_);
    set_error(read_errors_, entry, std::move(error));
}

void MemoryCredentialStore::fail_writes(std::string_view entry, std::optional<StoreError> error) {
    std::lock_guard lock(mutex_);
    set_error(write_errors_, entry, std::move(error));
}

std::vector<std::string> MemoryCredentialStore::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

}  // namespace halvoran::testing
