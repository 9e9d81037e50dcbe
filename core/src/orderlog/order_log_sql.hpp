/*
 * Holds the order log's table definition and its insert statement as compile-time constants. The
 * insert names seventeen columns, in table order, after id and logged_at, and binds them to the
 * numbered parameters ?1 to ?17. Together, UNIQUE(order_id, version) and OR REPLACE make a second
 * row for the same order and version take the place of the first instead of failing.
 */
#pragma once

// The order log's two statements, shared with its benchmark's bare loop.

#include <string_view>

namespace halvoran::orderlog {

// SQLite fills id and logged_at itself, through AUTOINCREMENT and the datetime default, so the
// insert never names them. In SQLite, NULLs in a UNIQUE pair never collide, so rows without an
// order_id all stay.
inline constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";

// A replacement deletes the old row and inserts a new one, so the new row gets a fresh id and
// logged_at.
inline constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";

}  // namespace halvoran::orderlog
