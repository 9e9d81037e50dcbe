/*
 * Wraps one SQLite connection and its prepared statements as move-only owners that finalize or
 * close their handle when destroyed. A caller opens a database, prepares a statement, and then on
 * each run binds parameters, calls step_done and calls reset. Failures come back as CoreError
 * carrying SQLite's message text. Extended result codes are switched on at open, which is why
 * last_failure_was_busy masks the code down to its primary value.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace halvoran::orderlog {

namespace {
bool ok(int rc) { return rc == SQLITE_OK; }
}  // namespace

// The current handle is finalized before the other one is taken over, so it is not leaked. The
// moved-from statement is left empty.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// With SQLITE_STATIC, SQLite does not copy the bytes, so the text must stay alive until the
// statement has run or been rebound.
bool SqliteStatement::bind_text(int index, std::string_view text) noexcept {
    // An empty view may carry no pointer, and SQLite binds a null pointer as
    // NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    return ok(sqlite3_bind_text64(stmt_, index, data, static_cast<sqlite3_uint64>(text.size()),
                                  SQLITE_STATIC, SQLITE_UTF8));
}

bool SqliteStatement::bind_text(int index, const std::optional<std::string>& text) noexcept {
    return text ? bind_text(index, std::string_view(*text)) : bind_null(index);
}

bool SqliteStatement::bind_int64(int index, const std::optional<std::int64_t>& value) noexcept {
    return value ? ok(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(*value)))
                 : bind_null(index);
}

bool SqliteStatement::bind_double(int index, const std::optional<double>& value) noexcept {
    return value ? ok(sqlite3_bind_double(stmt_, index, *value)) : bind_null(index);
}

bool SqliteStatement::bind_null(int index) noexcept { return ok(sqlite3_bind_null(stmt_, index)); }

// SQLITE_ROW counts as a failure here, so this suits statements that yield no rows, such as the
// insert.
bool SqliteStatement::step_done() noexcept { return sqlite3_step(stmt_) == SQLITE_DONE; }

// sqlite3_reset alone keeps the old bindings. Clearing them means a parameter left unbound on the
// next run is NULL rather than the previous value.
void SqliteStatement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string SqliteStatement::error_text() const {
    sqlite3* db = stmt_ != nullptr ? sqlite3_db_handle(stmt_) : nullptr;
    return db != nullptr ? sqlite3_errmsg(db) : "no statement";
}

// The handle is wrapped before rc is checked, so a connection that SQLite allocated despite
// failing is still closed by db's destructor. With no handle at all, the text can come only from
// the code.
Result<SqliteDb> SqliteDb::open(const std::string& filename, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return CoreError::from_io_message(sqlite3_errstr(rc));
        return db.last_error();
    }
    // From here on, SQLite reports extended codes such as SQLITE_BUSY_SNAPSHOT rather than the
    // bare primary code.
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Result<void> SqliteDb::set_busy_timeout(int milliseconds) {
    if (!ok(sqlite3_busy_timeout(db_, milliseconds))) return last_error();
    return {};
}

Result<void> SqliteDb::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return CoreError::from_io_message(std::move(text));
}

bool SqliteDb::last_failure_was_busy() const {
    // An extended code keeps its primary code in the low byte. For example, SQLITE_BUSY_SNAPSHOT
    // is 517 = 5 | (2 << 8), and it masks to 5, which is SQLITE_BUSY.
    const int primary = sqlite3_extended_errcode(db_) & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed explicitly, so the view need not end in a NUL byte. The persistent flag
    // tells SQLite the statement will be reused many times.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    SqliteStatement owned(stmt);
    if (rc != SQLITE_OK) return last_error();
    // Text holding only whitespace or comments compiles to no statement, yet still returns
    // SQLITE_OK.
    if (stmt == nullptr) return CoreError::from_io_message("empty statement");
    return owned;
}

// Autocommit is off only between a BEGIN and its COMMIT or ROLLBACK.
bool SqliteDb::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void SqliteDb::close() noexcept {
    // close_v2 also copes with statements that are still alive.
    sqlite3_close_v2(db_);
    // A later close, including the one in the destructor, then passes null, which SQLite treats as
    // a no-op.
    db_ = nullptr;
}

CoreError SqliteDb::last_error() const {
    return CoreError::from_io_message(db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
}

}  // namespace halvoran::orderlog
