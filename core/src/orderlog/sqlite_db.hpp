#pragma once

// A thin owner of one SQLite connection and its prepared statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvoran/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halvoran::orderlog {

class SqliteStatement {
public:
    SqliteStatement() = default;
    explicit SqliteStatement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    SqliteStatement(SqliteStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters are numbered from 1. Each returns false when SQLite refuses.
    bool bind_text(int index, std::string_view text) noexcept;
    bool bind_text(int index, const std::optional<std::string>& text) noexcept;
    bool bind_int64(int index, const std::optional<std::int64_t>& value) noexcept;
    bool bind_double(int index, const std::optional<double>& value) noexcept;
    bool bind_null(int index) noexcept;

    // Runs the statement once; false on an error and also when it yields a row.
    bool step_done() noexcept;

    // Makes the statement ready for the next run, with every parameter NULL.
    void reset() noexcept;

    // SQLite's text for the last failure of a bind or a run; read it before reset.
    std::string error_text() const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
public:
    // `flags` are SQLite's open flags. The error text is SQLite's.
    static Result<SqliteDb> open(const std::string& filename, int flags);

    SqliteDb() = default;
    SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb() { close(); }

    Result<void> set_busy_timeout(int milliseconds);

    // Runs one or more statements; rows they return are ignored.
    Result<void> exec(const char* sql);
    // True when the last failure was a lock held by another connection.
    bool last_failure_was_busy() const;

    Result<SqliteStatement> prepare(std::string_view sql);

    // True while an explicit transaction is open.
    bool in_transaction() const noexcept;

    void close() noexcept;

private:
    explicit SqliteDb(sqlite3* db) noexcept : db_(db) {}
    CoreError last_error() const;

    sqlite3* db_ = nullptr;
};

}  // namespace halvoran::orderlog
