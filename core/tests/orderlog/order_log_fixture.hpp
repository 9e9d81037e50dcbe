/*
 * Gives the order-log tests a temporary folder that is deleted with its contents when the object
 * is destroyed. It also gives them a second SQLite connection that reads rows back as typed
 * Values, builders for orders and messages, and a way to run the logger body on the calling
 * thread. A Value keeps SQLite's storage class, so a test can tell integer 0 from real 0.0, or
 * NULL from empty text, and can print each of them on failure. run_logger fills a channel and
 * closes its only sender before the logger reads it, so the logger ends once it has read
 * everything queued. The report helpers turn each OrderLogReport into one line, so a whole list of
 * reports compares with EXPECT_EQ.
 */
#pragma once

// Shared by the order-log tests: a scratch folder and a reader of the rows.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "halvoran/order_log.hpp"

namespace orderlog_test {

namespace fs = std::filesystem;

// A column value as SQLite stored it, type included.
struct Value {
    // The alternatives follow SQLite's storage classes: monostate for NULL, then integer, real and
    // text; query also maps BLOB columns to monostate.
    std::variant<std::monostate, std::int64_t, double, std::string> v;

    Value() = default;
    // Implicit, like the double constructor below, so expected rows can be written as
    // std::int64_t{3} or 10.0; text values go through text() because the string constructor is
    // explicit.
    Value(std::int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    explicit Value(std::string s) : v(std::move(s)) {}

    bool is_text() const { return std::holds_alternative<std::string>(v); }
    const std::string& as_text() const { return std::get<std::string>(v); }
    // Defaulted equality compares the variant, so the storage class counts: an integer 1 never
    // equals the real 1.0.
    bool operator==(const Value&) const = default;
};

inline Value text(std::string s) { return Value(std::move(s)); }
// One shared NULL value for writing expected rows.
inline const Value null{};

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the trailing XXXXXX in this buffer with the name it created, so
        // pattern holds the real folder afterwards.
        std::string pattern = (fs::temp_directory_path() / "orderlog-XXXXXX").string();
        // A failure only marks the test as failed; construction goes on, and path_ keeps the
        // unreplaced pattern.
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    // Copying is deleted so that exactly one object removes the folder.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    // Lets a test write dir / "orders.db" for a path inside the folder.
    fs::path operator/(const fs::path& rest) const { return path_ / rest; }

private:
    fs::path path_;
};

// Opens the file with its own connection, as a second reader would.
class Db {
public:
    explicit Db(const fs::path& path) {
        // READWRITE|CREATE creates a missing file, so a test can lay out a schema before the
        // logger first opens the database.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // sqlite3_exec runs every semicolon-separated statement in sql and allocates the error text
    // itself, so that text is freed on both paths.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "?");
        }
        sqlite3_free(message);
    }

    // Steps the statement until it stops returning SQLITE_ROW; an error during stepping ends the
    // loop without a test failure and returns the rows read so far.
    std::vector<std::vector<Value>> query(const std::string& sql) {
        std::vector<std::vector<Value>> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<Value> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    // Converted to std::int64_t so that the integer constructor is chosen, not the
                    // double one.
                    case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(stmt, i)}); break;
                    case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, i)); break;
                    case SQLITE_TEXT: {
                        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                        // The length comes from sqlite3_column_bytes, read after
                        // sqlite3_column_text, so text with embedded NUL bytes comes back whole.
                        row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
                        break;
                    }
                    // Both SQLITE_NULL and SQLITE_BLOB end up here as monostate.
                    default: row.emplace_back(); break;
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    std::string scalar_text(const std::string& sql) {
        auto rows = query(sql);
        if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].is_text()) {
            ADD_FAILURE() << "no single text from " << sql;
            return {};
        }
        return rows[0][0].as_text();
    }

private:
    sqlite3* db_ = nullptr;
};

inline std::ostream& operator<<(std::ostream& os, const Value& value) {
    if (std::holds_alternative<std::monostate>(value.v)) return os << "NULL";
    if (auto* i = std::get_if<std::int64_t>(&value.v)) return os << *i;
    if (auto* d = std::get_if<double>(&value.v)) return os << *d << "(real)";
    return os << '"' << value.as_text() << '"';
}

// Only order_id, version and status are set; every other field keeps the Order default.
inline halvoran::Order order_with(std::optional<std::string> id, std::optional<std::int64_t> version,
                                  std::optional<std::string> status = std::nullopt) {
    halvoran::Order o;
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

inline halvoran::OrderLogMessage orders_message(std::string account, std::vector<halvoran::Order> orders) {
    return halvoran::OrderLogMessage::Orders{std::move(account), std::move(orders)};
}

// Ordering by id gives insertion order, because AUTOINCREMENT ids only grow.
inline std::vector<Value> order_ids(Db& db) {
    std::vector<Value> ids;
    for (auto& row : db.query("SELECT order_id FROM orders ORDER BY id")) ids.push_back(row[0]);
    return ids;
}

// texts({"1", "4"}) gives the expected result of order_ids.
inline std::vector<Value> texts(std::initializer_list<const char*> list) {
    std::vector<Value> out;
    for (const char* s : list) out.push_back(text(s));
    return out;
}

// The logger's table written by hand, so a test can add a constraint or a trigger.
inline const char* const kOrdersColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT,"
    " order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL,"
    " average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT,"
    " raw_json TEXT, UNIQUE(order_id, version)";

// That table with a trigger that raises `raise` ("ABORT", "FAIL", "ROLLBACK")
// for a row whose instrument is "BAD".
inline std::string table_refusing_bad(const char* raise) {
    // BEFORE INSERT makes RAISE refuse the row before it is stored; the raise kind decides how
    // much of the statement or transaction SQLite undoes.
    return std::string("CREATE TABLE orders (") + kOrdersColumns +
           "); CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.instrument = 'BAD'"
           " BEGIN SELECT RAISE(" +
           raise + ", 'refused'); END;";
}

// Queues the messages and runs the logger body on this thread until the
// queue is drained (every sender gone) or a Stop is met.
inline halvoran::Result<void> run_logger(const fs::path& path, std::vector<halvoran::OrderLogMessage> messages,
                                         halvoran::OrderLogReportSender reports = {}) {
    auto [tx, rx] = halvoran::make_channel<halvoran::OrderLogMessage>();
    // An empty optional from send means the message was queued.
    for (auto& m : messages) EXPECT_FALSE(tx.send(std::move(m)).has_value());
    // Dropping the only sender before the logger starts lets it end when the queue is empty
    // instead of waiting for more messages.
    tx.reset();
    return halvoran::order_logger_thread(path, std::move(rx), std::move(reports));
}

// A report as a line, so that a list of them compares and prints whole.
inline std::string report_line(const halvoran::OrderLogReport& report) {
    using Kind = halvoran::OrderLogReport::Kind;
    // The failure kinds carry text, and the gap kinds carry a row count.
    switch (report.kind) {
        case Kind::LoggerFailed: return "logger failed: " + report.text;
        case Kind::RowsLost: return "rows lost: " + report.text;
        case Kind::WritingAgain: return "writing again after " + std::to_string(report.rows);
        case Kind::EndedInGap: return "ended in a gap of " + std::to_string(report.rows);
    }
    // Reached only for a kind value outside the four cases.
    return "?";
}

// Every report already queued, once the logger has ended.
inline std::vector<std::string> report_lines(halvoran::OrderLogReportReceiver& reports) {
    std::vector<std::string> lines;
    // try_recv never blocks, so the loop stops at the first status that is not Value, whether the
    // queue is empty or closed.
    for (auto r = reports.try_recv(); r.status == halvoran::RecvStatus::Value; r = reports.try_recv()) {
        lines.push_back(report_line(*r.value));
    }
    return lines;
}

// The next report of a running logger (an empty line when none comes).
inline std::string next_report_line(halvoran::OrderLogReportReceiver& reports) {
    // Waits at most 60 seconds; on a timeout or a closed channel the empty string makes the test's
    // comparison fail and shows a readable difference.
    auto r = reports.recv_for(std::chrono::seconds(60));
    return r.status == halvoran::RecvStatus::Value ? report_line(*r.value) : std::string();
}

}  // namespace orderlog_test
