#pragma once

// An in-memory credential store for tests: records every operation and can
// fail any read or write with a chosen store error. Only test code links it.

#include "halvoran/credentials.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvoran::testing {

class MemoryCredentialStore final : public CredentialStore {
public:
    std::variant<std::string, StoreError> read(std::string_view entry) override;
    std::optional<StoreError> write(std::string_view entry, std::string_view value) override;

    // Stores raw bytes as they are, bypassing every check.
    void put(std::string_view entry, std::string bytes);
    std::optional<std::string> get(std::string_view entry) const;

    // Every later read or write of `entry` fails with `error` (nullopt clears).
    void fail_reads(std::string_view entry, std::optional<StoreError> error);
    void fail_writes(std::string_view entry, std::optional<StoreError> error);

    // "read username", "write password", ... in call order, failed calls included.
    std::vector<std::string> operations() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> entries_;
    std::map<std::string, StoreError, std::less<>> read_errors_;
    std::map<std::string, StoreError, std::less<>> write_errors_;
    std::vector<std::string> operations_;
};

}  // namespace halvoran::testing
